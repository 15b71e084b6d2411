#pragma once
// The one way work fans out over threads: helpers that run beside the calling thread and are
// joined before it goes on, and the parallel-for built on them. They are threads of their own, not
// the bounded worker pool's: the caller waits for them, and a pool whose threads are all busy (the
// fs facility calls a removal from its own pool) would make that wait a deadlock.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <latch>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "base/first_failure.hpp"
#include "base/os_error.hpp"

namespace ferncove {

// Threads for spread work when the caller names none: the machine's, at most 8.
inline unsigned default_threads() { return std::min(8u, std::max(1u, std::thread::hardware_concurrency())); }

// Helper threads, joined when this ends (or at join()). A thread the system will not give is one
// helper fewer, never a failure: the calling thread does what is left.
class HelperThreads {
public:
    HelperThreads() = default;
    ~HelperThreads() { join(); }
    HelperThreads(const HelperThreads&) = delete;
    HelperThreads& operator=(const HelperThreads&) = delete;

    template <class Fn>
    void start(unsigned count, Fn fn) {
        try {
            for (unsigned t = 0; t < count; ++t) threads_.emplace_back(fn);
        } catch (const std::system_error&) {
            // Fewer helpers, same result.
        }
    }
    void join() { threads_.clear(); }
    bool empty() const { return threads_.empty(); }

private:
    std::vector<std::jthread> threads_;
};

// Runs body(context, i) for every i in [0, count) on the calling thread and up to threads - 1
// helpers, each thread taking the next index in order. Every thread first makes its context with
// context(helper), a std::optional: on a helper that runs while first() runs on the caller, and an
// empty one leaves the work to the others; no body starts before first() has ended. body records its own failures in
// failure; an index past the lowest one recorded is not started, and nothing escapes a thread (a
// failed allocation is that index's failure).
template <class Context, class First, class Body>
void parallel_for(std::uint64_t count, unsigned threads, FirstFailure& failure, Context context, First first,
                  Body body) {
    std::atomic<std::uint64_t> next{0};
    std::latch first_done(1);
    auto work = [&](auto& ctx) {
        for (;;) {
            const std::uint64_t i = next.fetch_add(1);
            if (i >= count || i > failure.at().load()) return;
            try {
                body(ctx, i);
            } catch (const std::bad_alloc&) {
                failure.record(i, os_error_text(ENOMEM));
            }
        }
    };
    HelperThreads helpers;
    helpers.start(threads > 1 ? threads - 1 : 0, [&] {
        decltype(context(true)) ctx;
        try {
            ctx = context(true);
        } catch (const std::bad_alloc&) {
        }
        first_done.wait();
        if (ctx) work(*ctx);
    });
    first();
    first_done.count_down();
    if (auto own = context(false)) work(*own);
}

}  // namespace ferncove
