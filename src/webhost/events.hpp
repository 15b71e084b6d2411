#pragma once
// The application's event listeners: the page's listen/unlisten and every emit, native or from
// the page, delivered to each matching listener through the page's callback.
#include <cstdint>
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

class EventBus {
public:
    // Hands one event object ({"event","id","payload"}) to the page callback `handler`.
    using Deliver = std::function<void(std::uint64_t handler, const std::string& event_json)>;
    void set_deliver(Deliver d);

    std::uint64_t listen(std::string event, ListenTarget target, std::uint64_t handler);
    void unlisten(std::string_view event, std::uint64_t listener_id);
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
