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

// Argument reading for facility commands, with the same error form as the program's own commands.
class FacilityArgs {
public:
    FacilityArgs(const FacilityCall& call) : command_(call.command), args_(*call.args) {}
    FacilityArgs(std::string_view command, const CallArgs& args) : command_(command), args_(args) {}

    const nlohmann::json* find(std::string_view key) const;
    std::expected<std::string, std::string> text(std::string_view key) const;
    std::expected<std::optional<std::string>, std::string> optional_text(std::string_view key) const;
    std::expected<std::uint64_t, std::string> uint(std::string_view key) const;
    std::expected<Bytes, std::string> bytes(std::string_view key) const;
    std::expected<const nlohmann::json*, std::string> value(std::string_view key) const;
    std::string error(std::string_view key, std::string_view reason) const;

private:
    std::string_view command_;
    const CallArgs& args_;
};

// Bytes as the JSON array of numbers the page receives.
std::string bytes_json(const Bytes& b);


}  // namespace ferncove::webhost
