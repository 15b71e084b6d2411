#pragma once
// The table of the program's own commands: one row per command, its thread, and a handler that
// decodes the arguments in order, runs the command and encodes the answer.
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "args.hpp"
#include "commands/records.hpp"

namespace ferncove {

// Success: the answer as compact JSON. Failure: the command error or argument error as plain text.
using Outcome = std::expected<std::string, std::string>;

enum class Runs { MainThread, Background };

struct CommandRow {
    std::string_view name;
    Runs runs;
    Outcome (*handler)(const Args& args, const std::shared_ptr<EventSink>& window);
};

std::span<const CommandRow> command_table();

// Answer encoding, compact.
inline std::string encode(const AppState& s) { return to_compact_json(s); }
inline std::string encode(const SmapiInfo& s) { return to_compact_json(s); }
inline std::string encode(const std::string& s) { return json_quote(s); }
inline std::string encode(const std::optional<std::string>& s) { return s ? json_quote(*s) : "null"; }
inline std::string encode(bool b) { return b ? "true" : "false"; }

template <class T>
Outcome answer(const std::expected<T, std::string>& r) {
    if (!r) return std::unexpected(r.error());
    if constexpr (std::is_void_v<T>) return std::string("null");
    else return encode(*r);
}
template <class T>
    requires(!std::is_void_v<T>)
Outcome answer(const T& value) {
    return encode(value);
}

}  // namespace ferncove

// Inside a handler: decode one argument or return its error.
#define FERNCOVE_ARG(var, expr)                                       \
    auto var##_arg = (expr);                                          \
    if (!var##_arg) return std::unexpected(std::move(var##_arg.error())); \
    auto& var = *var##_arg
