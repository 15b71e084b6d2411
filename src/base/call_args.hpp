#pragma once
// One call's arguments as the page sent them (a JSON value, or raw bytes), and their reading key by
// key. Both the program's commands and the host's facilities read theirs this way, so a wrong
// argument reads alike wherever it was sent: "invalid args `{key}` for command `{command}`: {reason}".
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace ferncove {

using Bytes = std::vector<std::uint8_t>;
using CallArgs = std::variant<nlohmann::json, Bytes>;

class ArgReader {
public:
    ArgReader(std::string_view command, const CallArgs& args) : command_(command), args_(args) {}

    // The value under key, or nothing (also for a raw byte payload).
    const nlohmann::json* find(std::string_view key) const;
    // The value under key, or the argument error for a missing key or a raw byte payload.
    std::expected<const nlohmann::json*, std::string> value(std::string_view key) const;
    std::expected<std::string, std::string> text(std::string_view key) const;
    // Absent or null is no text.
    std::expected<std::optional<std::string>, std::string> optional_text(std::string_view key) const;
    std::expected<std::uint64_t, std::string> uint(std::string_view key) const;
    // A JSON array of numbers 0..255.
    std::expected<Bytes, std::string> bytes(std::string_view key) const;
    std::string error(std::string_view key, std::string_view reason) const;

private:
    std::string_view command_;
    const CallArgs& args_;
};

}  // namespace ferncove
