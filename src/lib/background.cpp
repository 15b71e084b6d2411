#include "background.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace ferncove {

namespace {

// Workers are started when every existing one is busy and end after a minute without work, so
// any number of downloads run side by side and an idle program keeps no threads.
class Runtime {
public:
    void spawn(std::function<void()> task) {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
        if (tasks_.size() > idle_) std::thread([this] { work(); }).detach();
        else wake_.notify_one();
    }

private:
    void work() {
        std::unique_lock lock(mutex_);
        for (;;) {
            while (!tasks_.empty()) {
                auto task = std::move(tasks_.front());
                tasks_.pop_front();
                lock.unlock();
                task();
                lock.lock();
            }
            ++idle_;
            const bool more = wake_.wait_for(lock, std::chrono::seconds(60), [this] { return !tasks_.empty(); });
            --idle_;
            if (!more) return;
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    size_t idle_ = 0;
};

}  // namespace

void spawn_background(std::function<void()> task) {
    static Runtime* runtime = new Runtime();  // lives to the end of the process; workers may outlive main
    runtime->spawn(std::move(task));
}

}  // namespace ferncove
