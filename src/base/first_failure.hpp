#pragma once
// The failure that work spread over threads answers: the one with the lowest index in the order a
// plain run would take, whatever thread met it first.
#include <atomic>
#include <cstdint>
#include <expected>
#include <limits>
#include <mutex>
#include <string>

namespace ferncove {

inline constexpr std::uint64_t kNoFailure = std::numeric_limits<std::uint64_t>::max();

class FirstFailure {
public:
    // Keeps text when index comes before the failure kept so far; with first_at_index also when it
    // is at the same index (what a plain run would meet first within one step).
    void record(std::uint64_t index, std::string text, bool first_at_index = false) {
        std::lock_guard lock(mutex_);
        if (index < at_.load() || (first_at_index && index == at_.load())) {
            text_ = std::move(text);
            at_.store(index);
        }
    }
    bool any() const { return at_.load() != kNoFailure; }
    bool before(std::uint64_t index) const { return at_.load() < index; }
    // The lowest failing index so far (kNoFailure: none), for work that stops early past it.
    const std::atomic<std::uint64_t>& at() const { return at_; }
    // Once the work has ended.
    std::expected<void, std::string> result() {
        if (!any()) return {};
        return std::unexpected(std::move(text_));
    }

private:
    std::mutex mutex_;
    std::atomic<std::uint64_t> at_{kNoFailure};
    std::string text_;
};

}  // namespace ferncove
