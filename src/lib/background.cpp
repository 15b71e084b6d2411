#include "background.hpp"

#include "base/os_error.hpp"
#include "base/worker_pool.hpp"

namespace ferncove {

namespace {
// Downloads are bound by the network, not the processor: eight at once keep a selection of mods
// moving; the rest wait their turn.
constexpr std::size_t kWorkers = 8;
constexpr std::size_t kQueued = 1024;
}  // namespace

std::expected<void, std::string> spawn_background(std::function<void()> task) {
    // Lives to the end of the process; workers may outlive main.
    static auto* runtime = new WorkerPool("downloads", kWorkers, kQueued);
    if (auto r = runtime->submit(std::move(task)); !r) return std::unexpected(os_error_text(r.error()));
    return {};
}

}  // namespace ferncove
