#pragma once
// The application's event listeners: the page's listen/unlisten and every emit, native or from
// the page, delivered to each matching listener through the page's callback.
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ferncove::webhost {

// Which emits a listener hears: all of them (Any), or those for one label plus the untargeted ones.
struct ListenTarget {
    bool any = true;
    std::string label;
};

// What the page may register and send: one emit is one text however many listen, and the
// listeners are few.
inline constexpr std::size_t kMaxListenersPerEvent = 256;
inline constexpr std::size_t kMaxListeners = 1024;
inline constexpr std::size_t kMaxPayload = 1u << 20;  // bytes of a page's emit, as JSON text

class EventBus {
public:
    // A listener's page callback and its id, which its event object ({"event","id","payload"}) carries.
    struct Recipient {
        std::uint64_t handler, id;
    };
    // Hands one event to all its recipients at once: the payload is one shared text, never a copy
    // per listener.
    using Deliver = std::function<void(const std::string& event, std::string_view payload_json,
                                       const std::vector<Recipient>& to)>;
    void set_deliver(Deliver d);

    // The listener's id, or the text of the limit it would pass.
    std::expected<std::uint64_t, std::string> listen(std::string event, ListenTarget target, std::uint64_t handler);
    void unlisten(std::string_view event, std::uint64_t listener_id);
    // Every listener goes (a new page registers its own).
    void clear();
    // To every listener of the event (target none), or to those that hear the target's label.
    void emit(std::string_view event, std::string_view payload_json, const std::optional<std::string>& target = {});
    std::size_t listener_count() const;

private:
    struct Listener {
        std::uint64_t id;
        std::string event;
        ListenTarget target;
        std::uint64_t handler;
    };
    mutable std::mutex mutex_;
    std::vector<Listener> listeners_;
    std::uint64_t next_id_ = 1;
    Deliver deliver_;
};

// Event names: letters, digits, "-", "/", ":" and "_", not empty.
bool event_name_ok(std::string_view name);

}  // namespace ferncove::webhost
