#pragma once
// The background runtime of the two downloads: created on first use, a bounded set of workers (the
// downloads beyond it wait their turn in a bounded queue); nobody waits for a spawned task.
#include <expected>
#include <functional>
#include <string>

namespace ferncove {

// Takes the task, or refuses it at once with the system error's text; a refused task never runs.
std::expected<void, std::string> spawn_background(std::function<void()> task);

}  // namespace ferncove
