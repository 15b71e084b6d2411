/*
 * Checks how a profile is turned into JSON text and back into a new profile, and how files holding
 * such text are read and written. Most profile tests save a state into a temporary home, call one
 * command and compare the result, or what is then on disk, with exact expected text. An import
 * builds on the state saved before it, so repeated imports see each other's names. The last test
 * sends the same commands through the runner, where arguments and results are themselves JSON.
 */
#include "commands/profile_config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include <nlohmann/json.hpp>

#include "commands/profiles.hpp"
#include "commands/state.hpp"
#include "fed_fifo.hpp"
#include "test_support.hpp"

namespace ferncove {
namespace {

using test::read_file;
using test::TempHomeTest;
using test::write_file;
namespace fs = std::filesystem;

class ProfileConfigTest : public TempHomeTest {
protected:
    // Loads from disk on each call, so a comparison with it checks what was saved and not just
    // what a command returned.
    AppState state() const { return load_state_from(data_dir()); }
    // A failed ASSERT in a helper leaves only the helper; the test that called it goes on.
    void save(const AppState& s) { ASSERT_TRUE(save_state_to(s, data_dir())); }
};

// The quotes in the name make each JSON step prove its escaping, and the hash has the 64
// characters of a SHA-256 in hexadecimal.
const ModRef kMod{"Better \"Crops\"", "1.2.0", std::string(64, 'a'), "crops.zip_extracted"};

TEST_F(ProfileConfigTest, ExportWritesTheIndentedProfile) {
    save(AppState{std::nullopt, {Profile{"id-1", "Empty", {}}, Profile{"id-2", "Farm é", {kMod}}}, "u"});

    auto empty = export_profile_config("id-1");
    ASSERT_TRUE(empty) << empty.error();
    // An empty list stays on one line as "[]", and the text ends without a newline.
    EXPECT_EQ(*empty, "{\n  \"id\": \"id-1\",\n  \"name\": \"Empty\",\n  \"mods\": []\n}");

    auto one = export_profile_config("id-2");
    ASSERT_TRUE(one) << one.error();
    EXPECT_EQ(*one,
              "{\n"
              "  \"id\": \"id-2\",\n"
              "  \"name\": \"Farm é\",\n"
              "  \"mods\": [\n"
              "    {\n"
              "      \"name\": \"Better \\\"Crops\\\"\",\n"
              "      \"version\": \"1.2.0\",\n"
              "      \"hash\": \"" + std::string(64, 'a') + "\",\n"
              "      \"file_name\": \"crops.zip_extracted\"\n"
              "    }\n"
              "  ]\n"
              "}");

    // Ids are compared exactly: "ID-1" does not find "id-1".
    auto missing = export_profile_config("ID-1");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Profile 'ID-1' not found");
}

// A free name is kept as it is. Otherwise " (Imported)" is added, and if that is taken too, the
// first free number from 2 on. With "Farm", "Farm (Imported)" and "Farm (Imported 3)" taken, the
// result is "Farm (Imported 2)": the gap is used, not the highest number plus one. Letter case and
// trailing spaces make names different.
TEST(ImportName, SuffixRule) {
    struct Case {
        std::vector<std::string> taken;
        std::string name, expected;
    } cases[] = {
        {{}, "Farm", "Farm"},
        {{"Farm"}, "Farm", "Farm (Imported)"},
        {{"Farm", "Farm (Imported)"}, "Farm", "Farm (Imported 2)"},
        {{"Farm", "Farm (Imported)", "Farm (Imported 2)"}, "Farm", "Farm (Imported 3)"},
        {{"Farm", "Farm (Imported)", "Farm (Imported 3)"}, "Farm", "Farm (Imported 2)"},
        {{"farm"}, "Farm", "Farm"},
        {{"Farm (Imported)"}, "Farm", "Farm"},
        {{"Farm "}, "Farm", "Farm"},
        {{""}, "", " (Imported)"},
    };
    for (const auto& c : cases) {
        AppState s;
        // Each profile gets the same id, as only the names matter to the rule.
        for (const auto& n : c.taken) s.profiles.push_back(Profile{"id", n, {}});
        EXPECT_EQ(import_name_for(s, c.name), c.expected) << c.name;
    }
}

TEST_F(ProfileConfigTest, ImportAppendsAnInactiveProfileWithANewIdAndEmptyFolder) {
    // The keys are out of order and one is unknown: both are accepted. The shared id is required
    // in the text but must not be taken over.
    const std::string config = R"({"extra": [1, {"x": null}], "mods": [)" + to_compact_json(kMod) +
                               R"(], "name": "Farm", "id": "shared-id"})";
    save(AppState{"active", {Profile{"active", "Main", {}}}, "u"});
    std::vector<std::string> names;
    std::set<std::string> ids;
    // The same text four times: the first import finds the name free, and each later one meets the
    // names the earlier ones saved.
    for (int i = 0; i < 4; ++i) {
        auto r = import_profile(config);
        ASSERT_TRUE(r) << r.error();
        const Profile& p = r->profiles.back();
        names.push_back(p.name);
        ids.insert(p.id);
        EXPECT_NE(p.id, "shared-id");
        EXPECT_EQ(p.mods, std::vector<ModRef>{kMod});
        EXPECT_EQ(r->active_profile_id, "active");
        EXPECT_TRUE(fs::is_directory(data_dir() / "profiles" / p.id / "Mods"));
        EXPECT_TRUE(fs::is_empty(data_dir() / "profiles" / p.id / "Mods"));
        EXPECT_EQ(state(), *r);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Farm", "Farm (Imported)", "Farm (Imported 2)",
                                               "Farm (Imported 3)"}));
    // A set drops duplicates, so four entries mean that each import got an id of its own.
    EXPECT_EQ(ids.size(), 4u);
    EXPECT_EQ(read_file(data_dir() / "state.json").find("\"extra\""), std::string::npos);
}

// The whole message is compared, position included. For the duplicate field, the second "id" fills
// columns 11 to 14 and the error points at its closing quote, column 14.
TEST_F(ProfileConfigTest, ImportRefusesWhatIsNotAProfile) {
    const std::string p = "Failed to parse profile configuration: ";
    struct Case {
        std::string text, error;
    } cases[] = {
        {"", p + "EOF while parsing a value at line 1 column 0"},
        {"{}", p + "missing field `id` at line 1 column 2"},
        {"{\n  \"id\": \"a\",\n  \"name\": \"b\"\n}", p + "missing field `mods` at line 4 column 1"},
        {R"({"id":"a","name":"b","mods":"x"})", p + "invalid type: string \"x\", expected a sequence at line 1 column 31"},
        {R"({"id":"a","name":"b","mods":[]} x)", p + "trailing characters at line 1 column 33"},
        {R"(["a","b"])", p + "invalid length 2, expected struct Profile with 3 elements at line 1 column 9"},
        {R"({"id":"a","id":"b","name":"b","mods":[]})", p + "duplicate field `id` at line 1 column 14"},
    };
    for (const auto& c : cases) {
        auto r = import_profile(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error(), c.error);
    }
    // Refused text leaves no trace: not even the data folder is created.
    EXPECT_FALSE(fs::exists(data_dir()));
}

TEST_F(ProfileConfigTest, ImportFolderFailureSavesNothing) {
    save(default_state());
    const std::string before = read_file(data_dir() / "state.json");
    // A plain file where the folder of profiles belongs makes creating the new profile's folder
    // fail with "Not a directory". The new profile must then not appear in the saved state.
    write_file(data_dir() / "profiles", "in the way");
    auto r = import_profile(R"({"id":"a","name":"b","mods":[]})");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Failed to create mods directory for profile: Not a directory (os error 20)");
    EXPECT_EQ(read_file(data_dir() / "state.json"), before);
}

TEST_F(ProfileConfigTest, ExportThenImportRoundTrip) {
    // The second mod has an empty name and version, which have to survive the trip as empty
    // strings.
    save(AppState{std::nullopt, {Profile{"p1", "Farm", {kMod, ModRef{"", "", "h", "f.dll"}}}}, "u"});
    auto text = export_profile_config("p1");
    ASSERT_TRUE(text);
    auto r = import_profile(*text);
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->profiles.size(), 2u);
    // The exported profile is still in the state, so its name is taken and the copy gets the
    // suffix.
    EXPECT_EQ(r->profiles[1].name, "Farm (Imported)");
    EXPECT_EQ(r->profiles[1].mods, r->profiles[0].mods);
}

TEST_F(ProfileConfigTest, ReadAndWriteConfigFiles) {
    // Fixes the permissions of new files for the check below, whatever umask the tests were
    // started with: 0666 without the bits of 022 is 0644.
    umask(022);
    const fs::path file = home() / "farm.json";
    ASSERT_TRUE(write_config_file(file.string(), "a much longer first content"));
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // Shorter than the first content, so a write that did not cut the old file would leave its
    // tail behind.
    ASSERT_TRUE(write_config_file(file.string(), "short é"));
    EXPECT_EQ(read_file(file), "short é");
    EXPECT_EQ(read_config_file(file.string()), "short é");

    auto no_folder = write_config_file((home() / "missing/f.json").string(), "x");
    ASSERT_FALSE(no_folder);
    EXPECT_EQ(no_folder.error(), "No such file or directory (os error 2)");
    EXPECT_FALSE(fs::exists(home() / "missing"));

    // The byte E9 opens a three-byte sequence in UTF-8, but the text ends there, so reading has to
    // fail rather than return broken text.
    write_file(home() / "latin1.json", "caf\xE9");
    struct Case {
        fs::path path;
        std::string error;
    } cases[] = {
        {home() / "latin1.json", "stream did not contain valid UTF-8"},
        {home(), "Is a directory (os error 21)"},
        {home() / "absent.json", "No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        auto r = read_config_file(c.path.string());
        ASSERT_FALSE(r) << c.path;
        EXPECT_EQ(r.error(), c.error);
    }

    // A NUL byte must not shorten the path to another file's name.
    auto cut = write_config_file(file.string() + std::string("\0.bak", 5), "x");
    ASSERT_FALSE(cut);
    // Cut at the NUL, the path would be farm.json itself, and this would now read "x".
    EXPECT_EQ(read_file(file), "short é");
}

// A pipe or a device would block the command or fill memory; a configuration is a small regular file.
TEST_F(ProfileConfigTest, ConfigFilesMustBeSmallRegularFiles) {
    const std::string not_regular = "the path is not a regular file";
    const std::string too_large = "the file is too large for a profile configuration (more than 64 MiB)";
    test::FedFifo fed(home() / "fed", "{}");
    auto sized = [&](const char* name, off_t size) {
        const auto p = home() / name;
        write_file(p, "");
        // Growing the file this way fills it with zero bytes without writing them out one by one.
        // Zero bytes are valid UTF-8, so the size alone decides the outcome.
        fs::resize_file(p, static_cast<std::uintmax_t>(size));
        return p;
    };
    // 64 * 1048576 = 67108864 bytes. A file of exactly this size is read whole, and one byte more
    // is refused.
    const off_t limit = off_t{64} << 20;
    struct Case {
        fs::path path;
        std::optional<std::string> error;  // none: read whole
    } reads[] = {
        {home() / "fed", not_regular},
        {"/dev/zero", not_regular},
        {"/dev/null", not_regular},
        {sized("limit.json", limit), std::nullopt},
        {sized("over.json", limit + 1), too_large},
    };
    for (const auto& c : reads) {
        auto r = read_config_file(c.path.string());
        if (c.error) EXPECT_EQ(r, std::unexpected(*c.error)) << c.path;
        else EXPECT_EQ(r.value_or("?").size(), static_cast<size_t>(limit)) << c.path;
    }

    // A pipe with a reader waiting: nothing is written into it.
    const auto pipe = home() / "pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // With O_NONBLOCK, opening the reading end returns at once although nobody has the pipe open
    // for writing.
    const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(write_config_file(pipe.string(), "{}"), std::unexpected(not_regular));
    char buf[8];
    // An empty pipe without a writer gives 0, and an error gives -1; a positive count would mean
    // that some of the content got through.
    EXPECT_LE(::read(reader, buf, sizeof buf), 0);
    ::close(reader);
    // Nobody reading: still refused as what it is.
    EXPECT_EQ(write_config_file(pipe.string(), "{}"), std::unexpected(not_regular));
    // A write to /dev/null would succeed and lose the content, so it is refused like the pipe.
    EXPECT_EQ(write_config_file("/dev/null", "{}"), std::unexpected(not_regular));
}

TEST_F(ProfileConfigTest, ThroughTheRunner) {
    save(AppState{std::nullopt, {Profile{"p1", "Farm", {kMod}}}, "u"});
    auto r = test::run_invoke({"export_profile_config", R"({"profileId":"p1"})"});
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string exported = *export_profile_config("p1");
    // The exported text has several lines, but as a quoted JSON string its newlines are escaped
    // and the answer stays on one line.
    EXPECT_EQ(r.out, "ok " + json_quote(exported) + "\n");

    const fs::path file = home() / "out.json";
    // Built with the library because the content holds quotes and newlines, which need escaping
    // once more inside the arguments.
    nlohmann::json args = {{"path", file.string()}, {"content", exported}};
    r = test::run_invoke({"write_config_file", args.dump()});
    EXPECT_EQ(r.out, "ok null\n");
    r = test::run_invoke({"read_config_file", nlohmann::json{{"path", file.string()}}.dump()});
    EXPECT_EQ(r.out, "ok " + json_quote(exported) + "\n");
    r = test::run_invoke({"import_profile", nlohmann::json{{"profileJson", exported}}.dump()});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(state().profiles.at(1).name, "Farm (Imported)");
    // "{}" is a valid argument as a string, so the error comes from parsing the profile and its
    // position counts within that inner text.
    r = test::run_invoke({"import_profile", R"({"profileJson":"{}"})"});
    EXPECT_EQ(r.out, "err \"Failed to parse profile configuration: missing field `id` at line 1 column 2\"\n");
}

}  // namespace
}  // namespace ferncove
