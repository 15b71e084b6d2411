#pragma once
// A desktop facility the page reaches by "plugin:{name}|{command}" keys, after the authority has
// admitted the call.
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "authority.hpp"
#include "base/call_args.hpp"
#include "page_call.hpp"

namespace ferncove::webhost {

class HostServices;

struct FacilityCall {
    std::string key;           // "plugin:http|fetch"
    std::string_view command;  // "fetch" (inside key)
    const CallArgs* args;  // valid only during handle(); copy what outlives it
    Scope scope;  // the admitted command scope plus the facility's global scope
    Caller caller;
    std::function<void(Reply)> respond;
};

class Facility {
public:
    virtual ~Facility() = default;
    virtual std::string_view name() const = 0;
    // Added to the page at document start, after the bridge transport, in registration order.
    virtual std::string_view page_script() const { return {}; }
    // The facility's entry of the configuration's facilities' section (null when it has none).
    virtual std::expected<void, std::string> setup(const nlohmann::json& /*config*/, HostServices& /*host*/) {
        return {};
    }
    // Answers the call (now or later, from any thread) and returns true; false when this host does
    // not offer the command.
    virtual bool handle(FacilityCall& call) = 0;
};

std::string not_offered_text(std::string_view key);

// Answers a call and tells the router it was handled: `return answer(call, reply_error(...));`
inline bool answer(FacilityCall& call, Reply r) {
    call.respond(std::move(r));
    return true;
}

// Argument reading for facility commands: the reader the program's own commands use too.
class FacilityArgs : public ArgReader {
public:
    using ArgReader::ArgReader;
    FacilityArgs(const FacilityCall& call) : ArgReader(call.command, *call.args) {}
};

// Bytes as the JSON array of numbers the page receives.
std::string bytes_json(const Bytes& b);
// Bytes as a JSON text of their Base64 (4/3 of the bytes, where an array of numbers costs several
// times them in text and many more in parsed values): the http bodies and the image pixels.
std::string base64_json(const Bytes& b);


}  // namespace ferncove::webhost
