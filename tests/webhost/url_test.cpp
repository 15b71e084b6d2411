// URL normalisation, URL patterns of scopes and label globs.
#include "support.hpp"
#include "webhost/url.hpp"

namespace ferncove::webhost::test {
namespace {

// Scheme and host come out in lower case, the fragment and the https default port 443 are dropped
// while 1420 stays, and an empty path becomes a slash. The mailto and tel cases pass unchanged.
TEST(Url, Normalized) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"HTTPS://API.GitHub.com/repos?x=1#frag", "https://api.github.com/repos?x=1"},
        {"https://api.github.com:443/a", "https://api.github.com/a"},
        {"http://localhost:1420", "http://localhost:1420/"},
        {"ferncove://localhost/index.html", "ferncove://localhost/index.html"},
        {"mailto:someone@example.com", "mailto:someone@example.com"},
        {"tel:+123", "tel:+123"},
    };
    for (const auto& c : cases) {
        auto u = parse_url(c.in);
        // Stops the test here, because the next line reads the parsed value.
        ASSERT_TRUE(u) << c.in << ": " << u.error();
        EXPECT_EQ(u->normalized(), c.out);
    }
    // Rejected are text without a scheme, a scheme starting with a digit, and https with no host.
    for (const char* bad : {"", "index.html", "/index.html", "://x", "1http://x", "https://"})
        EXPECT_FALSE(parse_url(bad)) << bad;
}

// A star also runs across slashes, so one after the scheme takes example.com/a/b?c whole. The
// literal slash after github.com keeps out longer host names, and a subdomain in front fails too.
TEST(Url, Patterns) {
    struct Case {
        const char* pattern;
        const char* url;
        bool match;
    } cases[] = {
        {"https://*", "https://example.com/a/b?c", true},
        {"https://*", "http://example.com/", false},
        {"http://*", "http://127.0.0.1:5000/x", true},
        {"mailto:*", "mailto:a@b.c", true},
        {"tel:*", "mailto:a@b.c", false},
        {"https://github.com/**", "https://github.com/Oberwyn/SMAPI/releases/latest", true},
        {"https://github.com/**", "https://github.company.example/x", false},
        {"https://github.com/**", "https://gist.github.com/x", false},
        {"https://github.com/*/x", "https://github.com/a/x", true},
    };
    for (const auto& c : cases) EXPECT_EQ(url_pattern_matches(c.pattern, c.url), c.match) << c.pattern << " " << c.url;
}

// The pattern has to cover the whole text, and case counts. A star may match nothing, a question
// mark takes one character, and a backslash makes the star after it literal.
TEST(Glob, Labels) {
    struct Case {
        const char* pattern;
        const char* text;
        bool match;
    } cases[] = {{"main", "main", true},     {"main", "main2", false}, {"main", "Main", false},
                 {"main*", "main-2", true},  {"*", "", true},          {"m?in", "main", true},
                 {"m\\*", "m*", true},       {"m\\*", "mx", false},    {"", "main", false}};
    for (const auto& c : cases) EXPECT_EQ(glob_matches(c.pattern, c.text), c.match) << c.pattern << " " << c.text;
}

}  // namespace
}  // namespace ferncove::webhost::test
