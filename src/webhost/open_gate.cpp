/*
 * Keeps the latest gesture and the times of recent openings under one mutex, so checking a gesture
 * and spending it are one step for concurrent callers.
 */
#include "open_gate.hpp"

namespace ferncove::webhost {

void OpenGate::note_gesture(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    gesture_ = now;
}

std::expected<void, std::string> OpenGate::admit(std::string_view target, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (!gesture_ || now - *gesture_ > kGestureLasts || now < *gesture_)
        return std::unexpected("opening " + std::string(target) + " needs a click or key press in the page first");
    while (!opened_.empty() && now - opened_.front() >= std::chrono::minutes(1)) opened_.pop_front();
    if (opened_.size() >= kPerMinute)
        return std::unexpected("too many outside addresses opened: at most " + std::to_string(kPerMinute) + " a minute");
    // Spent on success alone: a refusal by the rate limit keeps the gesture.
    gesture_.reset();
    opened_.push_back(now);
    return {};
}

}  // namespace ferncove::webhost
