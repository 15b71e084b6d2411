// The bounded background runtime: no more workers than its limit, no more waiting tasks than its
// queue, and a refused task never runs.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "base/worker_pool.hpp"

namespace ferncove::test {
namespace {

// Tasks that hold their worker until the gate opens.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    int running = 0, done = 0;
    std::function<void()> task() {
        return [this] {
            std::unique_lock lock(m);
            ++running;
            cv.notify_all();
            cv.wait(lock, [&] { return open; });
            ++done;
            cv.notify_all();
        };
    }
    void wait_for(int* counter, int n) {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return *counter >= n; });
    }
    void release() {
        std::lock_guard lock(m);
        open = true;
        cv.notify_all();
    }
};

TEST(WorkerPool, BoundedWorkersAndQueue) {
    Gate gate;
    std::atomic<int> started{0};
    WorkerPool pool("test", 2, 3, [&](std::function<void()> fn) {
        ++started;
        return WorkerPool::start_thread(std::move(fn));
    });
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(pool.submit(gate.task()));
    gate.wait_for(&gate.running, 2);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.submit(gate.task()));
    std::atomic<bool> refused_ran{false};
    auto refused = pool.submit([&] { refused_ran = true; });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), EAGAIN);
    EXPECT_EQ(started, 2);
    gate.release();
    gate.wait_for(&gate.done, 5);
    ASSERT_TRUE(pool.submit(gate.task()));  // room again
    gate.wait_for(&gate.done, 6);
    EXPECT_FALSE(refused_ran);
    EXPECT_EQ(started, 2);
}

TEST(WorkerPool, NoThreadFromTheSystem) {
    std::atomic<bool> ran{false};
    WorkerPool none("test", 4, 16, [](std::function<void()>) { return false; });
    auto r = none.submit([&] { ran = true; });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), EAGAIN);

    // With one worker already there, a task the system gives no new thread for waits for it.
    Gate gate;
    std::atomic<int> calls{0};
    WorkerPool one("test", 4, 16, [&](std::function<void()> fn) {
        return calls++ == 0 && WorkerPool::start_thread(std::move(fn));
    });
    ASSERT_TRUE(one.submit(gate.task()));
    gate.wait_for(&gate.running, 1);
    ASSERT_TRUE(one.submit(gate.task()));
    gate.release();
    gate.wait_for(&gate.done, 2);
    EXPECT_EQ(calls, 2);
    EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace ferncove::test
