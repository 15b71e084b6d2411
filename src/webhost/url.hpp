#pragma once
// Absolute URLs as the host compares them: parsed with libcurl's URL parser, scheme and host in
// lower case, the default port dropped, no user name or fragment.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace ferncove::webhost {

struct Url {
    std::string scheme;  // "https"
    std::string host;    // "api.github.com"; empty for URLs without an authority ("mailto:x")
    std::optional<std::uint16_t> port;  // only when not the scheme's default
    std::string path;    // "/repos/x"; for URLs without an authority, everything after "scheme:"
    std::string query;   // without "?"
    bool has_userinfo = false;

    // scheme://host[:port]path[?query], or scheme:path without an authority.
    std::string normalized() const;
    // scheme://host[:port]
    std::string origin() const;
};

std::expected<Url, std::string> parse_url(std::string_view text);

// A mailto: address with only the usual fields of its query (to, cc, bcc, subject, body, whatever
// their letter case); the others (attach=, and the like) and any fragment are dropped. Anything
// else is returned as it is.
std::string usual_mailto(std::string_view url);

// A URL pattern of a scope: a URL in which "*" stands for any run of characters ("**" alike),
// compared with the normalized URL. "https://api.github.com/**" admits every path on that host and
// nothing on any other host or port.
bool url_pattern_matches(std::string_view pattern, std::string_view url);

// Glob over a label: "*" any run, "?" one character, "\" takes the next character as it is.
bool glob_matches(std::string_view pattern, std::string_view text);

}  // namespace ferncove::webhost
