/*
 * Turns page arguments into JSON values and host answers into JSON text. Arguments pass a flat
 * bracket count before they are parsed, while error texts go through quote and come out as JSON
 * strings. Byte answers are written by hand into one buffer, as a number array or as base64.
 */
#include "page_call.hpp"

#include <openssl/evp.h>

#include <algorithm>

#include "facility.hpp"


namespace ferncove::webhost {

namespace {
std::string quote(std::string_view s) {
    // Text that is not valid UTF-8 gets replacement characters; the default handler would throw
    // while an error is being reported.
    return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
}  // namespace

Reply reply_ok(std::string json) { return Reply{true, std::move(json)}; }
Reply reply_error(std::string_view text) { return Reply{false, quote(text)}; }

namespace {
// The deepest nesting of brackets outside strings, counted without recursion; stops once past
// the limit.
std::size_t nesting(std::string_view text) {
    std::size_t depth = 0, deepest = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size() && deepest <= kMaxCallDepth; ++i) {
        const char c = text[i];
        if (in_string) {
            // Steps over the escaped character, so the quote in \" does not end the string.
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}
}  // namespace

std::expected<nlohmann::json, std::string> parse_call_arguments(std::string_view text) {
    if (nesting(text) > kMaxCallDepth)
        return std::unexpected("malformed call: the arguments are nested deeper than " +
                               std::to_string(kMaxCallDepth) + " levels");
    // No callback and no exceptions: bad text yields a discarded value.
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded()) return std::unexpected("malformed call: the arguments are not JSON");
    return parsed;
}

std::string not_offered_text(std::string_view key) {
    return "Command " + std::string(key) + " is not supported by this host";
}

std::string bytes_json(const Bytes& b) {
    std::string s;
    s.reserve(b.size() * 4 + 2);
    s += '[';
    char buf[4];
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i) s += ',';
        auto v = b[i];
        int n = 0;
        if (v >= 100) buf[n++] = static_cast<char>('0' + v / 100);
        // The middle digit is written even when zero: 207 gives 2, then 20 % 10 = 0, then 7.
        if (v >= 10) buf[n++] = static_cast<char>('0' + v / 10 % 10);
        buf[n++] = static_cast<char>('0' + v % 10);
        s.append(buf, n);
    }
    s += ']';
    return s;
}

std::string base64_json(const Bytes& b) {
    // EVP_EncodeBlock takes an int length: long inputs go in pieces of whole 3-byte groups.
    constexpr std::size_t kPiece = 3u << 20;
    std::string out;
    out.reserve(3 + 4 * ((b.size() + 2) / 3));  // and the reply's status mark, put in front of it in place
    // Filling with quotes already sets the opening one. Four bytes make 2 + 4 * 2 = 10 characters,
    // and at ends at 9.
    out.assign(2 + 4 * ((b.size() + 2) / 3), '"');
    std::size_t at = 1;
    for (std::size_t i = 0; i < b.size(); i += kPiece) {
        const std::size_t n = std::min(kPiece, b.size() - i);
        at += static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + at), b.data() + i,
                                                       static_cast<int>(n)));
    }
    // EVP_EncodeBlock ends its output with a NUL, which for non-empty input has overwritten the
    // closing quote.
    out[at] = '"';
    return out;
}

}  // namespace ferncove::webhost
