// The JSON forms of the records: exact bytes written, and every reader error with its text.
#include <nlohmann/json.hpp>

#include "commands/records.hpp"
#include "test_support.hpp"

namespace ferncove {
namespace {

// Pins the JSON text of the records byte by byte, in both directions. The writer tests compare
// whole output strings, while the reader tests feed JSON text or an already parsed value and
// compare the error message. The text readers end an error with a line and column; the value
// readers give the same kind of message without a position. read_text folds a reader's result into
// one string, so that a table row can state success and failure alike. kMod is shared by the
// writer tests and the read-back test, so changing one of its fields means changing several
// expected strings.
const ModRef kMod{"Mod", "1.0", "abc", "mod.zip_extracted"};

TEST(RecordWriter, DefaultStateIndentedIsFiveLines) {
    AppState s{std::nullopt, {}, "http://localhost:5000"};
    // An empty list stays on its own line as [], so the count is two braces plus three members.
    EXPECT_EQ(to_indented_json(s),
              "{\n  \"active_profile_id\": null,\n  \"profiles\": [],\n  \"backend_url\": \"http://localhost:5000\"\n}");
    // A missing profile id is written as null and not left out, and no blank follows a colon or
    // comma.
    EXPECT_EQ(to_compact_json(s), R"({"active_profile_id":null,"profiles":[],"backend_url":"http://localhost:5000"})");
}

TEST(RecordWriter, ProfileWithOneModIsTwelveLines) {
    Profile p{"id1", "Farm", {kMod}};
    // One line for each brace, bracket and field: three to open the profile and its two plain
    // fields, one for the list, six for the mod and two to close, which makes twelve.
    EXPECT_EQ(to_indented_json(p),
              "{\n"
              "  \"id\": \"id1\",\n"
              "  \"name\": \"Farm\",\n"
              "  \"mods\": [\n"
              "    {\n"
              "      \"name\": \"Mod\",\n"
              "      \"version\": \"1.0\",\n"
              "      \"hash\": \"abc\",\n"
              "      \"file_name\": \"mod.zip_extracted\"\n"
              "    }\n"
              "  ]\n"
              "}");
    // The list closes on its own line again, now one level deeper than in the state test.
    EXPECT_EQ(to_indented_json(Profile{"i", "n", {}}), "{\n  \"id\": \"i\",\n  \"name\": \"n\",\n  \"mods\": []\n}");
}

TEST(RecordWriter, NestedProfilesIndentBySixAndCompactHasNoBlanks) {
    AppState s{"p", {Profile{"p", "A", {}}, Profile{"q", "B", {kMod}}}, "u"};
    const std::string indented = to_indented_json(s);
    // Inside a state a profile's braces stand at four blanks and its members at six. The fragment
    // ends with the comma and newline, so it also checks the separator between two profiles.
    EXPECT_NE(indented.find("\n    {\n      \"id\": \"p\",\n      \"name\": \"A\",\n      \"mods\": []\n    },\n"),
              std::string::npos)
        << indented;
    // The adjacent raw literals are joined by the language, so the expected text has no break in
    // it.
    EXPECT_EQ(to_compact_json(s),
              R"({"active_profile_id":"p","profiles":[{"id":"p","name":"A","mods":[]},{"id":"q","name":"B","mods":[)"
              R"({"name":"Mod","version":"1.0","hash":"abc","file_name":"mod.zip_extracted"}]}],"backend_url":"u"})");
}

TEST(RecordWriter, EscapesOnlyWhatJsonNeeds) {
    EXPECT_EQ(json_quote("q\"b\\s\b\t\n\f\r\x01\x1f/\x7f\xc3\xa9"),
              "\"q\\\"b\\\\s\\b\\t\\n\\f\\r\\u0001\\u001f/\x7f\xc3\xa9\"");
}

TEST(RecordWriter, SmapiInfoAndProgress) {
    EXPECT_EQ(to_compact_json(SmapiInfo{true, "4.1.0", "/g/StardewModdingAPI"}),
              R"({"installed":true,"version":"4.1.0","path":"/g/StardewModdingAPI"})");
    // Without an installation the two optional fields still appear, as null.
    EXPECT_EQ(to_compact_json(SmapiInfo{}), R"({"installed":false,"version":null,"path":null})");
    EXPECT_EQ(to_compact_json(DownloadProgress{"h", 0}), R"({"hash":"h","pct":0})");
    EXPECT_EQ(to_compact_json(DownloadProgress{"smapi", 100}), R"({"hash":"smapi","pct":100})");
}

// The order of the operations shows in the result: 29/100 as a double, times 100, is just under 29
// and truncates to 28, where multiplying first would give 29. 57 of 100 gives 56 in the same way.
TEST(ProgressRule, DividesFirstThenTruncates) {
    struct Case { std::uint64_t got, total; std::uint32_t pct; };
    // The last two rows show the upper end. More bytes than the total are not capped at 100, so
    // 250 of 100 is 250, and a result too large for 32 bits stops at UINT32_MAX instead of
    // wrapping.
    for (auto c : {Case{29, 100, 28}, Case{57, 100, 56}, Case{1, 3, 33}, Case{100, 100, 100}, Case{0, 100, 0},
                   Case{400, 1000, 40}, Case{250, 100, 250}, Case{UINT64_MAX, 1, UINT32_MAX}})
        EXPECT_EQ(progress_pct(c.got, c.total), c.pct) << c.got << "/" << c.total;
}

TEST(FloatDisplay, PositionalWithDecimalPoint) {
    struct Case { double v; const char* text; };
    // No exponent is used however large the value, whole numbers get a trailing .0, and negative
    // zero keeps its sign. 2^64 shows the shortest digits that identify the double,
    // 18446744073709552, filled up with zeros, and so differs from the exact 18446744073709551616.
    for (auto c : {Case{1.5, "1.5"}, Case{1.0, "1.0"}, Case{-0.0, "-0.0"}, Case{0.0001, "0.0001"},
                   Case{1e21, "1000000000000000000000.0"}, Case{18446744073709551616.0, "18446744073709552000.0"},
                   Case{-2.25, "-2.25"}})
        EXPECT_EQ(describe_float(c.v), c.text);
}

// Reading from JSON text: the text, the record it is read as, and the error (empty: reads).
struct TextCase {
    // "AppState" picks the state reader; any other name is read as a profile.
    const char* record;
    // An owned string, because some rows are joined at run time.
    std::string text;
    std::string error;
};

// Drops the record that was read, so the table below checks only that a text is accepted.
// ReadsValuesBackEqual checks the values.
std::string read_text(const TextCase& c) {
    // The view makes this compare characters; two plain char pointers would compare addresses.
    if (std::string_view(c.record) == "AppState") {
        auto r = app_state_from_text(c.text);
        return r ? "" : r.error();
    }
    auto r = profile_from_text(c.text);
    return r ? "" : r.error();
}

// Reading stops at the first error, so {"id":5} reports the wrong type and not the missing name.
// Columns count from 1 within a line, and column 0 means that nothing of that line was read.
TEST(TextReader, ErrorTextsAndPositions) {
    // 31 bytes long, which gives the columns of the trailing-text rows: a second profile starts at
    // 32, and the x after a blank is at 33.
    const std::string ok_profile = R"({"id":"a","name":"b","mods":[]})";
    // A wrong scalar is reported at its last byte, so true in {"id":true} gives column 10. A wrong
    // list or object is reported before its opening bracket, so [] in the same place gives column
    // 6. A missing field is known only at the closing brace, a duplicate one at the end of its
    // second key. Unknown members are skipped but still parsed, so bad syntax inside them fails
    // the read.
    const TextCase cases[] = {
        // records
        {"Profile", "{}", "missing field `id` at line 1 column 2"},
        {"Profile", R"(["a","b"])", "invalid length 2, expected struct Profile with 3 elements at line 1 column 9"},
        {"Profile", "", "EOF while parsing a value at line 1 column 0"},
        {"Profile", "  \n", "EOF while parsing a value at line 2 column 0"},
        {"Profile", "{\n  \"id\": \"x\",\n  \"name\": \"y\"\n}", "missing field `mods` at line 4 column 1"},
        {"Profile", R"({"ID":"x","name":"n","mods":[]})", "missing field `id` at line 1 column 31"},
        {"Profile", R"({"id":"a","id":"b"})", "duplicate field `id` at line 1 column 14"},
        {"Profile", R"(["a","b",[],1])", "trailing characters at line 1 column 13"},
        {"Profile", R"(["a","b",[],])", "trailing comma at line 1 column 13"},
        {"Profile", R"({"id":"a",})", "trailing comma at line 1 column 11"},
        {"Profile", ok_profile + " x", "trailing characters at line 1 column 33"},
        {"Profile", ok_profile + ok_profile, "trailing characters at line 1 column 32"},
        {"Profile", ok_profile + " \n\t\r ", ""},
        {"Profile", R"({"id":"a","name":"b","mods":[],"version":7,"x":{"y":[null,true,false,-1.5e3,"s\n"]}})", ""},
        {"AppState", R"([null,[],"u"])", ""},
        {"AppState", R"({"profiles":[],"backend_url":"u"})", ""},
        {"AppState", R"([null,[]])", "invalid length 2, expected struct AppState with 3 elements at line 1 column 9"},
        {"AppState", R"({"profiles":[]})", "missing field `backend_url` at line 1 column 15"},
        {"AppState", R"({"active_profile_id":null,"profiles":[["a","b",[["n","v","h"]]]],"backend_url":"u"})",
         "invalid length 3, expected struct ModRef with 4 elements at line 1 column 61"},
        // wrong types
        {"Profile", R"({"id":5})", "invalid type: integer `5`, expected a string at line 1 column 7"},
        {"Profile", R"({"id":-5})", "invalid type: integer `-5`, expected a string at line 1 column 8"},
        {"Profile", R"({"id":1.0})", "invalid type: floating point `1.0`, expected a string at line 1 column 9"},
        {"Profile", R"({"id":18446744073709551616})",
         "invalid type: floating point `18446744073709552000.0`, expected a string at line 1 column 26"},
        {"Profile", R"({"id":true})", "invalid type: boolean `true`, expected a string at line 1 column 10"},
        {"Profile", R"({"id":null})", "invalid type: null, expected a string at line 1 column 10"},
        {"Profile", R"({"id":[]})", "invalid type: sequence, expected a string at line 1 column 6"},
        {"Profile", R"({"id":"a","name":"b","mods":{}})", "invalid type: map, expected a sequence at line 1 column 28"},
        {"AppState", R"({"active_profile_id":false})", "invalid type: boolean `false`, expected a string at line 1 column 26"},
        {"AppState", "5", "invalid type: integer `5`, expected struct AppState at line 1 column 1"},
        {"Profile", "1.5", "invalid type: floating point `1.5`, expected struct Profile at line 1 column 3"},
        {"Profile", R"("x\"y\u001f")", "invalid type: string \"x\\\"y\\u{1f}\", expected struct Profile at line 1 column 12"},
        {"AppState", R"({"profiles":[["a","b",["m"]]]})",
         "invalid type: string \"m\", expected struct ModRef at line 1 column 26"},
        // syntax
        {"Profile", "nul", "EOF while parsing a value at line 1 column 3"},
        {"Profile", "nulx", "expected ident at line 1 column 4"},
        {"Profile", R"({"id" "a"})", "expected `:` at line 1 column 7"},
        {"Profile", R"({"id":"a" "name":"b"})", "expected `,` or `}` at line 1 column 11"},
        {"Profile", R"(["a" "b"])", "expected `,` or `]` at line 1 column 6"},
        {"Profile", "{1:2}", "key must be a string at line 1 column 2"},
        {"Profile", R"({"id":"\x"})", "invalid escape at line 1 column 9"},
        {"Profile", R"({"id":"\u12"})", "invalid escape at line 1 column 12"},
        {"Profile", R"({"id":"\uDC00"})", "lone leading surrogate in hex escape at line 1 column 13"},
        {"Profile", R"({"id":"\uD800x"})", "unexpected end of hex escape at line 1 column 14"},
        {"Profile", R"({"id":"\uD800\u0041"})", "lone leading surrogate in hex escape at line 1 column 19"},
        {"Profile", R"({"id":"a)", "EOF while parsing a string at line 1 column 8"},
        {"Profile", "{\"id\":\"a\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 9"},
        {"Profile", "[", "EOF while parsing a list at line 1 column 1"},
        {"Profile", "{", "EOF while parsing an object at line 1 column 1"},
        {"Profile", R"({"id")", "EOF while parsing an object at line 1 column 5"},
        {"Profile", R"({"id":)", "EOF while parsing a value at line 1 column 6"},
        {"Profile", R"({"x":tru})", "expected ident at line 1 column 9"},
        {"Profile", R"({"x":-})", "invalid number at line 1 column 7"},
        {"Profile", R"({"x":01})", "invalid number at line 1 column 7"},
        {"Profile", R"({"x":1.})", "invalid number at line 1 column 8"},
        {"Profile", R"({"x":[1,]})", "expected value at line 1 column 9"},
        {"Profile", R"({"x":@})", "expected value at line 1 column 6"},
        {"Profile", R"({"id":1e999})", "number out of range at line 1 column 11"},
        {"Profile", "{\"x\":\"\x02\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 6"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_text(c), c.error) << c.record << " " << c.text;
}

TEST(TextReader, NestsAtMost127Levels) {
    auto nested = [](int levels) {  // the profile object is level 1; the member adds the rest
        // Adds levels - 1 bracket pairs, so levels must be at least 1: zero would turn into a huge
        // unsigned count. The brackets belong to an unknown member, which shows that skipped
        // values count towards the depth too.
        return R"({"x":)" + std::string(static_cast<size_t>(levels - 1), '[') +
               std::string(static_cast<size_t>(levels - 1), ']') + R"(,"id":"a","name":"b","mods":[]})";
    };
    EXPECT_TRUE(profile_from_text(nested(127)));
    // The error is at the bracket that opens level 128: five bytes of {"x": and then 127 brackets
    // make column 132.
    EXPECT_EQ(profile_from_text(nested(128)).error(), "recursion limit exceeded at line 1 column 132");
}

TEST(TextReader, ReadsValuesBackEqual) {
    // The quote and newline in the name and the non-ASCII letter take escaping and UTF-8 through
    // the round trip, and the repeated mod must come back twice.
    AppState s{"p", {Profile{"p", "Fa\"rm\n", {kMod, kMod}}, Profile{"q", "é", {}}}, "http://x:5000/"};
    EXPECT_EQ(app_state_from_text(to_indented_json(s)), s);
    EXPECT_EQ(app_state_from_text(to_compact_json(s)), s);
    // The pair d83e dd86 joins into the single code point U+1F986, four bytes in UTF-8. The
    // escaped slash reads as a plain slash.
    auto escaped = profile_from_text(R"({"id":"\u00e9\ud83e\udd86\/","name":"","mods":[]})");
    // Stops here on a failed read, since the next line dereferences the result.
    ASSERT_TRUE(escaped);
    EXPECT_EQ(escaped->id, "\xc3\xa9\xf0\x9f\xa6\x86/");
}

// Reading from a parsed value (command arguments).
TEST(ValueReader, ErrorTexts) {
    struct Case {
        // Unlike the text table, this one reads ModRef on its own.
        const char* record;
        const char* json;
        const char* error;  // empty: reads
    };
    // A parsed value knows no position, so no line or column follows. A list that is too long also
    // reads differently: five elements for a ModRef is an invalid length here, while the text
    // reader calls a surplus element trailing characters.
    const Case cases[] = {
        {"Profile", "{}", "missing field `id`"},
        {"Profile", R"({"id":"a","name":"b"})", "missing field `mods`"},
        {"Profile", R"({"ID":"a","name":"b","mods":[]})", "missing field `id`"},
        {"Profile", R"(["a","b"])", "invalid length 2, expected struct Profile with 3 elements"},
        {"Profile", R"({"id":"a","name":"b","mods":5})", "invalid type: integer `5`, expected a sequence"},
        {"Profile", R"({"id":"a","name":"b","mods":[],"version":{"deep":[1]}})", ""},
        {"ModRef", R"(["a","b","c","d","e"])", "invalid length 5, expected fewer elements in array"},
        {"ModRef", R"("x")", "invalid type: string \"x\", expected struct ModRef"},
        {"ModRef", R"({"name":"n","version":"v","hash":5,"file_name":"f"})", "invalid type: integer `5`, expected a string"},
        {"ModRef", R"({"version":1,"name":2})", "invalid type: integer `2`, expected a string"},  // keys in byte order
        {"ModRef", R"({"name":"n","version":"v","hash":"h","file_name":"f","size":12})", ""},
        {"ModRef", R"({"name":"n","version":1.5})", "invalid type: floating point `1.5`, expected a string"},
        {"ModRef", R"({"name":null})", "invalid type: null, expected a string"},
        {"ModRef", R"({"name":-3})", "invalid type: integer `-3`, expected a string"},
        {"ModRef", R"({"name":true})", "invalid type: boolean `true`, expected a string"},
        {"ModRef", R"({"name":[]})", "invalid type: sequence, expected a string"},
        {"ModRef", R"({"name":{}})", "invalid type: map, expected a string"},
        {"AppState", R"([null,[],"u"])", ""},
        {"AppState", R"({"profiles":[],"backend_url":"u"})", ""},
        {"AppState", R"([null,[]])", "invalid length 2, expected struct AppState with 3 elements"},
        {"AppState", "null", "invalid type: null, expected struct AppState"},
        {"AppState", R"({"profiles":[5],"backend_url":"u"})", "invalid type: integer `5`, expected struct Profile"},
    };
    for (const auto& c : cases) {
        // The parser throws on malformed JSON, so a row can only hold valid text; syntax errors
        // belong in the text table.
        const auto v = nlohmann::json::parse(c.json);
        // Starts empty for each row and stays so when the read succeeds, which matches the rows
        // with an empty error.
        std::string err;
        const std::string_view rec = c.record;
        // Each result lives only inside its own if, and any name but the first two falls through
        // to the ModRef reader.
        if (rec == "AppState") { if (auto r = app_state_from_value(v); !r) err = r.error(); }
        else if (rec == "Profile") { if (auto r = profile_from_value(v); !r) err = r.error(); }
        else if (auto r = mod_ref_from_value(v); !r) err = r.error();
        EXPECT_EQ(err, c.error) << c.json;
    }
}

// A number in a command argument and the same number in a state file are described alike.
TEST(NumberDescription, TextAndValueReadersAgree) {
    // The rows sit on the edges of the integer types. 2^64 - 1 and -2^63 are still integers, and
    // one step beyond either becomes a floating point number with rounded digits. An integer -0
    // loses its sign, while -0.0 and -0e0 keep it.
    const std::pair<const char*, const char*> cases[] = {
        {"-0", "integer `0`"},
        {"0", "integer `0`"},
        {"-5", "integer `-5`"},
        {"-0.0", "floating point `-0.0`"},
        {"-0e0", "floating point `-0.0`"},
        {"1.0", "floating point `1.0`"},
        {"18446744073709551615", "integer `18446744073709551615`"},
        {"18446744073709551616", "floating point `18446744073709552000.0`"},
        {"-9223372036854775808", "integer `-9223372036854775808`"},
        {"-9223372036854775809", "floating point `-9223372036854776000.0`"},
    };
    for (const auto& [number, found] : cases) {
        SCOPED_TRACE(number);
        // The number goes in as text, so both parsers see its exact spelling; a C++ literal would
        // already have lost the difference between -0 and 0.
        const std::string text = std::string(R"({"id":)") + number + "}";
        const std::string expected = std::string("invalid type: ") + found + ", expected a string";
        EXPECT_EQ(profile_from_value(nlohmann::json::parse(text)).error(), expected);
        // The number ends just before the closing brace, so its last byte is at size - 1:
        // {"id":-5} has 9 bytes and gives column 8.
        EXPECT_EQ(profile_from_text(text).error(),
                  expected + " at line 1 column " + std::to_string(text.size() - 1));
    }
}

// The parser has already dropped the first value before the reader sees the object, so no
// duplicate can be reported. The text reader refuses the same input with a duplicate field error.
TEST(ValueReader, RepeatedKeyKeepsTheLast) {
    auto r = mod_ref_from_value(
        nlohmann::json::parse(R"({"name":"a","name":"b","version":"v","hash":"h","file_name":"f"})"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->name, "b");
}

}  // namespace
}  // namespace ferncove
