#pragma once
// JSON texts that every room writes: string literals, and how a found value is described in the
// "invalid type: {found}, expected {what}" texts of argument and record readers.
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace ferncove {

// A JSON string literal for any text (quotes included).
std::string json_quote(std::string_view text);
void append_json_quoted(std::string& out, std::string_view text);

// Text in double quotes with backslash escapes, the way invalid-type texts quote found strings.
std::string debug_quote(std::string_view s);
// How a parsed JSON value is described in "invalid type: {found}, ..." texts.
std::string describe_value(const nlohmann::json&);
// The display of a floating point number in those texts: shortest digits, never an exponent,
// always with a decimal point ("1.0", "0.0001", "-0.0").
std::string describe_float(double);

}  // namespace ferncove
