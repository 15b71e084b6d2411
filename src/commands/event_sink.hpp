#pragma once
// The one way commands reach the window: send an event with a compact JSON payload to every
// listener of the application. Implementations may be called from any thread.
#include <expected>
#include <string>
#include <string_view>

namespace ferncove {

class EventSink {
public:
    virtual ~EventSink() = default;
    // Fails with a text when the event cannot be delivered (for example, the window is gone).
    virtual std::expected<void, std::string> emit(std::string_view event, std::string payload_json) = 0;
};

}  // namespace ferncove
