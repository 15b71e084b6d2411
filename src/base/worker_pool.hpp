#pragma once
// A bounded set of worker threads with a bounded queue: the host's background runtime. Threads
// start as work comes (up to the limit) and end after a minute without work. A task is either
// taken (it will run) or refused at once (nothing of it is kept, it never runs); a thread the
// system will not give is a refusal when no worker exists, never an abort.
#include <pthread.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace ferncove {

class WorkerPool {
public:
    // Starts fn on a new detached thread; false when the system gives no thread.
    using Starter = std::function<bool(std::function<void()>)>;

    WorkerPool(std::string name, std::size_t workers, std::size_t queued, Starter starter = start_thread)
        : state_(std::make_shared<State>()) {
        state_->name = std::move(name);
        state_->max_workers = workers;
        state_->max_queued = queued;
        state_->starter = std::move(starter);
    }
    ~WorkerPool() {
        std::lock_guard lock(state_->mutex);
        state_->closing = true;  // idle workers end; queued tasks still run
        state_->wake.notify_all();
    }
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Takes the task, or refuses it with the system error number (EAGAIN: queue full, or no
    // thread to run it).
    std::expected<void, int> submit(std::function<void()> task) {
        auto& s = *state_;
        std::lock_guard lock(s.mutex);
        if (s.queue.size() >= s.max_queued) return std::unexpected(EAGAIN);
        if (s.queue.size() >= s.idle && s.workers < s.max_workers) {
            if (s.starter([st = state_] { work(st); })) ++s.workers;
            else if (s.workers == 0) return std::unexpected(EAGAIN);
        }
        try {
            s.queue.push_back(std::move(task));
        } catch (const std::bad_alloc&) {
            return std::unexpected(ENOMEM);
        }
        s.wake.notify_one();
        return {};
    }

    static bool start_thread(std::function<void()> fn) {
        try {
            std::thread(std::move(fn)).detach();
            return true;
        } catch (const std::system_error&) {
            return false;
        }
    }

private:
    struct State {
        std::string name;
        std::size_t max_workers = 1, max_queued = 0;
        Starter starter;
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<std::function<void()>> queue;
        std::size_t workers = 0, idle = 0;
        bool closing = false;
    };

    static void work(std::shared_ptr<State> st) {
        auto& s = *st;
        pthread_setname_np(pthread_self(), s.name.substr(0, 15).c_str());
        std::unique_lock lock(s.mutex);
        for (;;) {
            while (!s.queue.empty()) {
                auto task = std::move(s.queue.front());
                s.queue.pop_front();
                lock.unlock();
                try {
                    task();
                } catch (...) {
                    // A task answers its own failures; one that throws anyway must not end the program.
                }
                task = nullptr;  // whatever it holds goes before the next wait
                lock.lock();
            }
            if (s.closing) break;
            ++s.idle;
            const bool more =
                s.wake.wait_for(lock, std::chrono::seconds(60), [&] { return !s.queue.empty() || s.closing; });
            --s.idle;
            if (!more || (s.closing && s.queue.empty())) break;
        }
        --s.workers;
    }

    std::shared_ptr<State> state_;
};

}  // namespace ferncove
