/*
 * Keeps the list of event listeners and hands each emitted event to those it matches. One mutex
 * guards the list, the id counter and the deliver function, so calls may come from several
 * threads. emit builds its messages under the lock and sends them after releasing it; without a
 * deliver function they are dropped.
 */
#include "events.hpp"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

namespace ferncove::webhost {

bool event_name_ok(std::string_view name) {
    if (name.empty()) return false;
    return std::ranges::all_of(name, [](unsigned char c) {
        return std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_';
    });
}

void EventBus::set_deliver(Deliver d) {
    std::lock_guard lock(mutex_);
    deliver_ = std::move(d);
}

std::uint64_t EventBus::listen(std::string event, ListenTarget target, std::uint64_t handler) {
    std::lock_guard lock(mutex_);
    // Ids start at 1 and are not reused, so an old id can't remove a later listener.
    auto id = next_id_++;
    listeners_.push_back({id, std::move(event), std::move(target), handler});
    return id;
}

void EventBus::unlisten(std::string_view event, std::uint64_t listener_id) {
    std::lock_guard lock(mutex_);
    // Both id and event must match; otherwise nothing is removed and no error is raised.
    std::erase_if(listeners_, [&](const Listener& l) { return l.id == listener_id && l.event == event; });
}

std::size_t EventBus::listener_count() const {
    std::lock_guard lock(mutex_);
    return listeners_.size();
}

void EventBus::emit(std::string_view event, std::string_view payload_json, const std::optional<std::string>& target) {
    // Deliver outside the lock: a page callback may listen or unlisten in turn.
    std::vector<std::pair<std::uint64_t, std::string>> out;
    Deliver deliver;
    {
        std::lock_guard lock(mutex_);
        deliver = deliver_;
        const std::string name = nlohmann::json(std::string(event)).dump();
        for (const auto& l : listeners_) {
            if (l.event != event) continue;
            // With target "main", listeners for "main" and those with any set pass, and one for
            // "other" is skipped. Without a target the label plays no part.
            if (target && !l.target.any && l.target.label != *target) continue;
            std::string obj = "{\"event\":" + name + ",\"id\":" + std::to_string(l.id) + ",\"payload\":";
            // The payload is spliced in as it stands, so callers must pass finished JSON text; a
            // string needs its quotes already.
            obj += payload_json.empty() ? std::string_view("null") : payload_json;
            obj += "}";
            out.emplace_back(l.handler, std::move(obj));
        }
    }
    if (!deliver) return;
    for (const auto& [handler, obj] : out) deliver(handler, obj);
}

}  // namespace ferncove::webhost
