/*
 * Parses, compares and trims addresses. parse_url checks the scheme itself, splits addresses
 * without "//" by hand and leaves the rest to libcurl; normalized then joins the parts into the
 * one spelling that url_pattern_matches compares. Both pattern functions share star_match, with
 * escapes and the "?" wildcard switched off for URLs, where "?" begins the query. usual_mailto
 * works on the text directly, without parse_url.
 */
#include "url.hpp"

#include <algorithm>
#include <cctype>
#include <memory>

#include <curl/curl.h>

namespace ferncove::webhost {
namespace {

std::string lower(std::string s) {
    std::ranges::transform(s, s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::optional<std::string> part(CURLU* u, CURLUPart what, unsigned flags = 0) {
    char* out = nullptr;
    if (curl_url_get(u, what, &out, flags) != CURLUE_OK || !out) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
}

// Glob with "*" = any run (including "/"); "\" escapes. Iterative, with one backtrack point.
bool star_match(std::string_view p, std::string_view t, bool escapes) {
    // star is the pattern position after the last run of stars, mark the text position up to which
    // that run reaches. On a mismatch the run takes one more character and matching resumes after
    // it. "a*c" on "abcc": the star first takes nothing, then "b", then "bc", and the last "c"
    // fits.
    std::size_t pi = 0, ti = 0, star = std::string_view::npos, mark = 0;
    while (ti < t.size()) {
        if (pi < p.size() && p[pi] == '*') {
            while (pi < p.size() && p[pi] == '*') ++pi;
            star = pi;
            mark = ti;
            continue;
        }
        if (pi < p.size()) {
            char pc = p[pi];
            std::size_t step = 1;
            bool any = false;
            // A backslash that ends the pattern has nothing to escape and stands for itself.
            if (escapes && pc == '\\' && pi + 1 < p.size()) {
                pc = p[pi + 1];
                step = 2;
            } else if (escapes && pc == '?') {
                any = true;
            }
            if (any || pc == t[ti]) {
                pi += step;
                ++ti;
                continue;
            }
        }
        if (star == std::string_view::npos) return false;
        pi = star;
        ti = ++mark;
    }
    while (pi < p.size() && p[pi] == '*') ++pi;
    // The text is used up, so a pattern remainder other than stars means no match.
    return pi == p.size();
}

}  // namespace

std::string Url::normalized() const {
    if (host.empty()) return scheme + ":" + path + (query.empty() ? "" : "?" + query);
    std::string s = origin() + path;
    if (!query.empty()) s += "?" + query;
    return s;
}

std::string Url::origin() const {
    std::string s = scheme + "://" + host;
    if (port) s += ":" + std::to_string(*port);
    return s;
}

std::expected<Url, std::string> parse_url(std::string_view text) {
    std::string s(text);
    auto colon = s.find(':');
    if (colon == std::string::npos || colon == 0) return std::unexpected("relative URL without a base");
    for (std::size_t i = 0; i < colon; ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (!(std::isalnum(c) || c == '+' || c == '-' || c == '.') || (i == 0 && !std::isalpha(c)))
            return std::unexpected("relative URL without a base");
    }
    Url u;
    u.scheme = lower(s.substr(0, colon));
    if (s.compare(colon + 1, 2, "//") != 0) {
        // No authority: mailto:, tel:, data: and the like.
        std::string rest = s.substr(colon + 1);
        // Cut before the query is looked for: in "tel:1#a?b" the "?" belongs to the fragment.
        auto hash = rest.find('#');
        if (hash != std::string::npos) rest.resize(hash);
        auto q = rest.find('?');
        if (q != std::string::npos) {
            u.query = rest.substr(q + 1);
            rest.resize(q);
        }
        u.path = rest;
        return u;
    }
    std::unique_ptr<CURLU, UrlDeleter> h(curl_url());
    if (!h) return std::unexpected("out of memory");
    // The flag admits schemes libcurl cannot transfer, such as "ferncove".
    auto rc = curl_url_set(h.get(), CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK) return std::unexpected(curl_url_strerror(rc));
    u.host = lower(part(h.get(), CURLUPART_HOST).value_or(""));
    if (u.host.empty()) return std::unexpected("empty host");
    u.has_userinfo = part(h.get(), CURLUPART_USER).has_value() || part(h.get(), CURLUPART_PASSWORD).has_value();
    if (auto p = part(h.get(), CURLUPART_PORT)) {
        bool is_default = (u.scheme == "http" && *p == "80") || (u.scheme == "https" && *p == "443");
        if (!is_default) u.port = static_cast<std::uint16_t>(std::stoul(*p));
    }
    u.path = part(h.get(), CURLUPART_PATH).value_or("/");
    u.query = part(h.get(), CURLUPART_QUERY).value_or("");
    return u;
}

bool url_pattern_matches(std::string_view pattern, std::string_view url) {
    auto u = parse_url(url);
    // normalized leaves user information out, so such a URL would otherwise compare like the same
    // address without it.
    if (!u || u->has_userinfo) return false;
    return star_match(pattern, u->normalized(), false);
}

bool glob_matches(std::string_view pattern, std::string_view text) { return star_match(pattern, text, true); }

std::string usual_mailto(std::string_view url) {
    if (url.size() < 7 || lower(std::string(url.substr(0, 7))) != "mailto:") return std::string(url);
    url = url.substr(0, url.find('#'));
    const auto q = url.find('?');
    std::string out(url.substr(0, q));
    if (q == std::string_view::npos) return out;
    // Changes to "&" after the first kept field: "mailto:x?attach=y&CC=z" becomes "mailto:x?CC=z",
    // and with no field kept there is no "?".
    char sep = '?';
    std::string_view rest = url.substr(q + 1);
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        const std::string_view field = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        // The name as the mail program reads it: percent escapes decoded, any letter case.
        std::string name;
        const std::string_view raw = field.substr(0, field.find('='));
        for (std::size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] == '%' && i + 2 < raw.size() && std::isxdigit(static_cast<unsigned char>(raw[i + 1])) &&
                std::isxdigit(static_cast<unsigned char>(raw[i + 2]))) {
                // "%61ttach" reads as "attach" here and is dropped; an incomplete escape such as
                // "%6" stays as typed.
                name += static_cast<char>(std::stoi(std::string(raw.substr(i + 1, 2)), nullptr, 16));
                i += 2;
            } else {
                name += raw[i];
            }
        }
        name = lower(name);
        if (name != "to" && name != "cc" && name != "bcc" && name != "subject" && name != "body") continue;
        out += sep;
        // The field goes out in its own spelling; the decoded name serves the comparison alone.
        out += field;
        sep = '&';
    }
    return out;
}

}  // namespace ferncove::webhost
