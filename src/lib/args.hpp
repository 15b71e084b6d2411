#pragma once
// Decoding of one command's arguments, key by key in the command's order. Every failure is the
// argument error "invalid args `{key}` for command `{command}`: {reason}".
#include <expected>
#include <string>
#include <string_view>

#include "commands/records.hpp"
#include "dispatch.hpp"

namespace ferncove {

class Args {
public:
    Args(std::string_view command, const Payload& payload) : command_(command), payload_(payload) {}

    std::expected<std::string, std::string> text(std::string_view key) const;
    std::expected<RawBytes, std::string> bytes(std::string_view key) const;
    std::expected<AppState, std::string> app_state(std::string_view key) const;
    std::expected<ModRef, std::string> mod_ref(std::string_view key) const;

private:
    // The value under key, or the argument error for a missing key or a raw byte payload.
    std::expected<const nlohmann::json*, std::string> lookup(std::string_view key) const;
    std::string error(std::string_view key, std::string_view reason) const;

    std::string_view command_;
    const Payload& payload_;
};

}  // namespace ferncove
