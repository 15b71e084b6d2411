/*
 * Keeps the page's listeners in one list behind a mutex and hands each event to those whose name
 * and target match. listen adds an entry and returns the id that unlisten later needs, together
 * with the event name. emit picks the recipients under the lock, then calls the function given to
 * set_deliver once for the whole group. Until that function is set, emits are dropped.
 */
#include "events.hpp"

#include <algorithm>
#include <cctype>

namespace ferncove::webhost {

bool event_name_ok(std::string_view name) {
    if (name.empty()) return false;
    // The parameter is unsigned char because std::isalnum is undefined for a negative char, which
    // a UTF-8 byte can be.
    return std::ranges::all_of(name, [](unsigned char c) {
        return std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_';
    });
}

void EventBus::set_deliver(Deliver d) {
    std::lock_guard lock(mutex_);
    deliver_ = std::move(d);
}

std::expected<std::uint64_t, std::string> EventBus::listen(std::string event, ListenTarget target,
                                                           std::uint64_t handler) {
    std::lock_guard lock(mutex_);
    if (listeners_.size() >= kMaxListeners)
        return std::unexpected("the page already has the limit of " + std::to_string(kMaxListeners) + " event listeners");
    if (std::ranges::count(listeners_, event, &Listener::event) >= static_cast<std::ptrdiff_t>(kMaxListenersPerEvent))
        return std::unexpected("the event " + event + " already has the limit of " + std::to_string(kMaxListenersPerEvent) +
                               " listeners");
    // Ids start at 1 and clear does not reset them, so a late unlisten for a cleared listener
    // cannot hit a newer one.
    auto id = next_id_++;
    listeners_.push_back({id, std::move(event), std::move(target), handler});
    return id;
}

void EventBus::unlisten(std::string_view event, std::uint64_t listener_id) {
    std::lock_guard lock(mutex_);
    std::erase_if(listeners_, [&](const Listener& l) { return l.id == listener_id && l.event == event; });
}

void EventBus::clear() {
    std::lock_guard lock(mutex_);
    listeners_.clear();
}

std::size_t EventBus::listener_count() const {
    std::lock_guard lock(mutex_);
    return listeners_.size();
}

void EventBus::emit(std::string_view event, std::string_view payload_json, const std::optional<std::string>& target) {
    // Deliver outside the lock: a page callback may listen or unlisten in turn.
    std::vector<Recipient> to;
    Deliver deliver;
    {
        std::lock_guard lock(mutex_);
        deliver = deliver_;
        for (const auto& l : listeners_) {
            if (l.event != event) continue;
            // With target "main", a listener for "main" and an Any listener pass, and one for
            // "side" is skipped.
            if (target && !l.target.any && l.target.label != *target) continue;
            to.push_back({l.handler, l.id});
        }
    }
    if (!deliver || to.empty()) return;
    deliver(std::string(event), payload_json.empty() ? std::string_view("null") : payload_json, to);
}

}  // namespace ferncove::webhost
