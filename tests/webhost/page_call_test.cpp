// The arguments text of a page call: JSON, refused before parsing when it nests too deep for the
// host's recursive JSON handling.
#include "support.hpp"

namespace ferncove::webhost::test {
namespace {

std::string arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(CallArguments, NestingBeyondTheLimitIsRefused) {
    const std::string too_deep = "malformed call: the arguments are nested deeper than 128 levels";
    const std::string brackets(200, '[');
    struct Case {
        std::string text, error;  // no error: accepted
    } cases[] = {
        {arrays(128), ""},
        {arrays(129), too_deep},
        {R"({"event":"deep","payload":)" + arrays(127) + "}", ""},
        {R"({"event":"deep","payload":)" + arrays(128) + "}", too_deep},
        {std::string(100000, '[') + std::string(100000, ']'), too_deep},
        // Unclosed: refused for its depth before the parser would find it incomplete.
        {std::string(100000, '['), too_deep},
        {[] {
             std::string s;
             for (int i = 0; i < 129; ++i) s += R"({"a":)";
             return s + "1" + std::string(129, '}');
         }(),
         too_deep},
        // Brackets inside texts, escaped quotes included, are not nesting.
        {R"({"name":")" + brackets + R"("})", ""},
        {R"({"name":"\")" + brackets + R"(\\"})", ""},
        {R"(["\\\"[[[", )" + arrays(127) + "]", ""},
        {R"(["\\", )" + arrays(128) + "]", too_deep},
        {"{\"name\":", "malformed call: the arguments are not JSON"},
    };
    for (const auto& c : cases) {
        auto r = parse_call_arguments(c.text);
        if (c.error.empty()) EXPECT_TRUE(r.has_value()) << c.text.substr(0, 60) << ": " << r.error();
        else EXPECT_EQ(r ? std::string("accepted") : r.error(), c.error) << c.text.substr(0, 60);
    }
    EXPECT_EQ(parse_call_arguments(R"({"name":"[{"})").value(), nlohmann::json({{"name", "[{"}}));
}

}  // namespace
}  // namespace ferncove::webhost::test
