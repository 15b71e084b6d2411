#pragma once
// The native end of the command bridge: a call is a name, JSON arguments (or a raw byte payload),
// the calling window (as an event sink) and a one-shot responder.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/call_args.hpp"
#include "commands/event_sink.hpp"

namespace ferncove {

using RawBytes = Bytes;
using Payload = CallArgs;

struct Answer {
    bool ok = false;
    std::string json;  // success: the answer as compact JSON; failure: the failure value as JSON (a string)
};

struct Call {
    std::string name;
    Payload args = nlohmann::json::object();
    std::shared_ptr<EventSink> window;
    std::function<void(Answer)> respond;  // called exactly once, from any thread
};

// Handles a call of one of the program's own commands and returns true; main thread commands are
// answered before it returns, the two downloads later from a background worker. For any other name
// it leaves the call untouched and returns false; the host then answers "Command {name} not found".
bool dispatch_command(Call& call);

}  // namespace ferncove
