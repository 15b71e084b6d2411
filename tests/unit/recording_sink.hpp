#pragma once
// An event sink that records every event as "<name> <payload>", and can be told to fail like a
// window that has gone away.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "commands/event_sink.hpp"

namespace ferncove::test {

class RecordingSink : public EventSink {
public:
    std::expected<void, std::string> emit(std::string_view event, std::string payload) override {
        std::lock_guard g(mutex_);
        events.push_back(std::string(event) + " " + payload);
        changed_.notify_all();
        if (fail_after && events.size() >= *fail_after) return std::unexpected(fail_text);
        return {};
    }
    // A copy, for reading while a download may still be sending.
    std::vector<std::string> taken() {
        std::lock_guard g(mutex_);
        return events;
    }
    // Waits for n events; bounded, so a missing event fails the test instead of hanging it.
    void wait_for_events(size_t n) {
        std::unique_lock g(mutex_);
        changed_.wait_for(g, std::chrono::seconds(20), [&] { return events.size() >= n; });
    }

    std::vector<std::string> events;
    std::optional<size_t> fail_after;  // the n-th event and those after it fail
    std::string fail_text = "window is gone";

private:
    std::mutex mutex_;
    std::condition_variable changed_;
};

}  // namespace ferncove::test
