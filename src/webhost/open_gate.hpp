#pragma once
// Outside addresses open only as the user's own doing: each click or key press in the page is good
// for one opening within a few seconds, and only a few open in a minute, so a script can neither
// open one unasked nor thousands in a loop.
#include <chrono>
#include <deque>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace ferncove::webhost {

class OpenGate {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kGestureLasts{5};
    static constexpr std::size_t kPerMinute = 10;

    // A click or key press of the user in the page.
    void note_gesture(Clock::time_point now = Clock::now());
    // Takes the last gesture for opening target, or says why not.
    std::expected<void, std::string> admit(std::string_view target, Clock::time_point now = Clock::now());

private:
    std::mutex mutex_;
    std::optional<Clock::time_point> gesture_;
    std::deque<Clock::time_point> opened_;  // within the last minute
};

}  // namespace ferncove::webhost
