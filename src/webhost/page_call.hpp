#pragma once
// One call of the page as the host carries it: name, JSON arguments or raw bytes, who called, the
// window's event target, and a one-shot responder.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "authority.hpp"
#include "base/call_args.hpp"

namespace ferncove::webhost {

using ferncove::Bytes;
using ferncove::CallArgs;

struct Reply {
    bool ok = false;
    std::string json;  // success: the answer; failure: the failure value (a JSON string for ours)
};
Reply reply_ok(std::string json);
Reply reply_error(std::string_view text);

// Events to every listener of the application; safe from any thread. Fails with a text once the
// window is gone.
class EventTarget {
public:
    virtual ~EventTarget() = default;
    virtual std::expected<void, std::string> emit(std::string_view event, std::string payload_json) = 0;
};

struct PageCall {
    std::string name;
    CallArgs args = nlohmann::json::object();
    Caller caller;
    std::shared_ptr<EventTarget> window;
    std::function<void(Reply)> respond;  // exactly once, from any thread
};

// The program's own commands: answers the call and returns true, or false for a name it does not
// know (the host then answers "Command {name} not found").
using CommandHandler = std::function<bool(PageCall&)>;

// The JSON arguments text of a page call. Nesting is limited to the 128 levels of the program's
// JSON readers and checked before parsing: writing, copying and comparing JSON values recurse, and
// one deep message would overflow the stack. Fails with a "malformed call" text.
inline constexpr std::size_t kMaxCallDepth = 128;
std::expected<nlohmann::json, std::string> parse_call_arguments(std::string_view text);

}  // namespace ferncove::webhost
