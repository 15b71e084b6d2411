/*
 * Sends a call down one path: origin check, then authority and facility, or the command handler.
 * Refusals, unknown names and exceptions become error replies through one guarded responder.
 */
#include "router.hpp"

#include <atomic>
#include <memory>

#include "base/command_not_found.hpp"

namespace ferncove::webhost {
namespace {

// Wraps a responder so that only its first answer goes out, whatever the code after a failure does.
std::function<void(Reply)> once(std::function<void(Reply)> respond) {
    // Copies of the returned function share this flag through the pointer, and exchange lets one
    // thread win when two answer together.
    auto done = std::make_shared<std::atomic<bool>>(false);
    return [respond = std::move(respond), done](Reply r) {
        if (!done->exchange(true) && respond) respond(std::move(r));
    };
}

}  // namespace

void Router::route(PageCall call) const {
    call.respond = once(std::move(call.respond));
    // A separate copy, since the handler gets call by reference and may move the responder out
    // before it throws or returns false.
    auto respond = call.respond;
    try {
        if (!call.caller.local_origin) {
            // Pages from anywhere else reach nothing, the program's own commands included.
            respond(reply_error(not_allowed_by_acl(call.name)));
            return;
        }
        if (call.name.starts_with("plugin:")) {
            auto scope = authority_.admit(call.name, call.caller);
            if (!scope) {
                respond(reply_error(scope.error()));
                return;
            }
            auto it = facilities_.find(key_facility(call.name));
            if (it == facilities_.end()) {
                respond(reply_error(command_not_found(call.name)));
                return;
            }
            // The arguments go by address into call, which ends with route; a facility that
            // answers later must take what it needs before handle returns.
            FacilityCall fc{call.name, {}, &call.args, std::move(*scope), call.caller, respond};
            fc.command = key_command(fc.key);
            if (!it->second->handle(fc)) respond(reply_error(not_offered_text(call.name)));
            return;
        }
        if (!handler_ || !handler_(call)) respond(reply_error(command_not_found(call.name)));
    } catch (const std::exception& e) {
        respond(reply_error(std::string("internal error: ") + e.what()));
    } catch (...) {
        respond(reply_error("internal error"));
    }
}

}  // namespace ferncove::webhost
