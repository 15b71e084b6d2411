#pragma once
// The background runtime of the two downloads: created on first use, runs any number of tasks at
// once (a worker per task in flight, reused when idle); nobody waits for a spawned task.
#include <functional>

namespace ferncove {

void spawn_background(std::function<void()> task);

}  // namespace ferncove
