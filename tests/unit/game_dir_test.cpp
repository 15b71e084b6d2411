#include "commands/game_dir.hpp"

#include <sys/stat.h>

#include <fstream>

#include "commands/state.hpp"
#include "test_support.hpp"

namespace ferncove {
namespace {

using test::TempDir;
using test::TempHomeTest;
namespace fs = std::filesystem;

// Both paths are relative to the home folder, and the first one has precedence.
constexpr const char* kSteam1 = ".steam/steam/steamapps/common/Stardew Valley";
constexpr const char* kSteam2 = ".local/share/Steam/steamapps/common/Stardew Valley";

enum class At { Nothing, Folder, File, LinkToFolder, DanglingLink };

// Sets up one candidate path. For Nothing not even the parent folder is made; scratch is where
// links point and is used by the two link kinds only.
void place(const fs::path& p, At what, const fs::path& scratch) {
    if (what == At::Nothing) return;
    fs::create_directories(p.parent_path());
    switch (what) {
        case At::Folder: fs::create_directories(p); break;
        case At::File: test::write_file(p, "not a folder"); break;
        case At::LinkToFolder: fs::create_directories(scratch); fs::create_directory_symlink(scratch, p); break;
        // The target is never created, so the link itself exists but following it fails.
        case At::DanglingLink: fs::create_symlink(scratch / "missing", p); break;
        case At::Nothing: break;
    }
}

TEST(GameDirLookup, FirstExistingCandidateWins) {
    // What counts is whether the path exists once links are followed. A dangling link is therefore
    // skipped, while a regular file is accepted and even beats a real folder in second place.
    struct Case {
        At first, second;
        int expected;  // 0 none, 1 or 2 the candidate
    } cases[] = {
        {At::Folder, At::Folder, 1},
        {At::Nothing, At::Folder, 2},
        {At::DanglingLink, At::Folder, 2},
        {At::DanglingLink, At::Nothing, 0},
        {At::LinkToFolder, At::Nothing, 1},
        {At::File, At::Folder, 1},
        {At::Nothing, At::Nothing, 0},
    };
    for (const auto& c : cases) {
        // A new home for each row, so nothing placed for one row can be found by the next.
        TempDir home;
        place(home / kSteam1, c.first, home / "elsewhere1");
        place(home / kSteam2, c.second, home / "elsewhere2");
        auto found = stardew_default_install_path_in(home.path());
        // The trace prints the enum values as numbers: "case 4/1" is a dangling link first and a
        // folder second.
        SCOPED_TRACE(testing::Message() << "case " << static_cast<int>(c.first) << "/" << static_cast<int>(c.second));
        if (c.expected == 0) EXPECT_FALSE(found);
        else EXPECT_EQ(found, home / (c.expected == 1 ? kSteam1 : kSteam2));
    }
}

TEST(GameDirLookup, UnreadableParentDoesNotCount) {
    // Permission bits don't stop root, so the first candidate would be found and the test would
    // fail.
    if (geteuid() == 0) GTEST_SKIP() << "root reads every folder";
    TempDir home;
    fs::create_directories(home / kSteam1);
    fs::create_directories(home / kSteam2);
    // Without access to .steam the first candidate can't be examined. That counts as absent
    // instead of ending the lookup with an error.
    fs::permissions(home / ".steam", fs::perms::none);
    EXPECT_EQ(stardew_default_install_path_in(home.path()), home / kSteam2);
    // Access is given back so that the temporary home can be removed.
    fs::permissions(home / ".steam", fs::perms::owner_all);
}

TEST(Utf8Lossy, ReplacesEachMaximalInvalidPrefix) {
    // U+FFFD, the replacement character, as its three UTF-8 bytes.
    const std::string R = "\xEF\xBF\xBD";
    // Some literals are split, as in "a\xFF" "b", because a hex escape would otherwise take the
    // following b as another digit. The bytes E2 82 are a proper start of a sequence and give one
    // replacement, while A0 may not follow ED, so each of those three bytes is replaced alone.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain é", "plain é"},
        {"a\xFF" "b", "a" + R + "b"},
        {"\xE2\x82", R},                  // cut-off three-byte sequence: one replacement
        {"\xE2\x82" "x", R + "x"},
        {"\xF0\x9F\x98", R},
        {"\xED\xA0\x80", R + R + R},      // surrogate: the lead byte alone is the invalid prefix
        {"\xC0\xAF", R + R},              // overlong
        {"\xF4\x90\x80\x80", R + R + R + R},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
        // Text is valid exactly when the conversion leaves it unchanged.
        EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << c.in;
    }
}

class GameModsDirTest : public TempHomeTest {};

TEST_F(GameModsDirTest, StardewQueryCreatesNothingGameQueryCreates) {
    const fs::path game = make_game_dir();
    const std::string mods = (game / "Mods").string();
    EXPECT_EQ(get_stardew_mods_dir(), mods);
    // The first query only names the folder. This check must come before the second query, which
    // creates it.
    EXPECT_FALSE(fs::exists(game / "Mods"));
    auto answered = get_game_mods_dir();
    ASSERT_TRUE(answered) << answered.error();
    EXPECT_EQ(*answered, mods);
    EXPECT_TRUE(fs::is_directory(game / "Mods"));
}

TEST_F(GameModsDirTest, NoGameFolderAnswersNull) {
    auto answered = get_game_mods_dir();
    ASSERT_TRUE(answered);
    // Two layers: the call succeeded, but the optional path inside is empty. A missing game is not
    // an error.
    EXPECT_FALSE(*answered);
    EXPECT_FALSE(get_stardew_mods_dir());
}

TEST_F(GameModsDirTest, RegularFileAsGameFolder) {
    const fs::path game = home() / kSteam1;
    // A file at the candidate path passes the lookup, so the first query still answers a path
    // below it. Creating that folder then fails with ENOTDIR, which is error 20 on Linux.
    test::write_file(game, "x");
    EXPECT_EQ(get_stardew_mods_dir(), (game / "Mods").string());
    auto answered = get_game_mods_dir();
    ASSERT_FALSE(answered);
    EXPECT_EQ(answered.error(), "Not a directory (os error 20)");
}

TEST_F(GameModsDirTest, NonUtf8GamePath) {
    // The byte FF can't occur in UTF-8, but Linux accepts it in a file name.
    const fs::path odd_home = home() / "h\xFFme";
    fs::create_directories(odd_home / kSteam1);
    setenv("HOME", odd_home.c_str(), 1);
    auto answered = get_game_mods_dir();
    ASSERT_TRUE(answered);
    // The answer is empty although the folder exists afterwards: creating it works on the raw
    // bytes, and only the conversion to text fails.
    EXPECT_FALSE(*answered);
    EXPECT_TRUE(fs::is_directory(odd_home / kSteam1 / "Mods"));
    // This query replaces the bad byte instead, so its answer is for display and doesn't name the
    // real folder.
    EXPECT_EQ(get_stardew_mods_dir(), (home() / "h\xEF\xBF\xBDme" / kSteam1 / "Mods").string());
}

TEST_F(GameModsDirTest, ProfileModsDirForAnyAdmittedId) {
    // The id only has to be usable as a folder name; it isn't looked up in the state, and no state
    // file is written.
    auto answered = get_profile_mods_dir("not-in-the-state");
    ASSERT_TRUE(answered) << answered.error();
    const fs::path expected = data_dir() / "profiles/not-in-the-state/Mods";
    EXPECT_EQ(*answered, expected.string());
    EXPECT_TRUE(fs::is_directory(expected));
    EXPECT_FALSE(fs::exists(data_dir() / "state.json"));
}

TEST_F(GameModsDirTest, ProfileModsDirRefusedIdsCreateNothing) {
    // Ids that are empty, name another folder or hold a zero byte. The explicit lengths keep the
    // zero bytes, at which a plain literal would be cut off.
    for (std::string id : {std::string(""), std::string("."), std::string(".."), std::string("a/b"),
                           std::string("/abs"), std::string("a\0b", 3), std::string("\0", 1)}) {
        auto answered = get_profile_mods_dir(id);
        ASSERT_FALSE(answered) << id;
        EXPECT_EQ(answered.error(), "Profile '" + id + "' not found");
    }
    EXPECT_FALSE(fs::exists(data_dir()));
}

TEST_F(GameModsDirTest, ProfileModsDirCreateFailure) {
    // A file takes the place of a parent folder, so creating anything below it has to fail.
    test::write_file(data_dir() / "profiles", "a file where the folder goes");
    auto answered = get_profile_mods_dir("p");
    ASSERT_FALSE(answered);
    EXPECT_EQ(answered.error(), "Not a directory (os error 20)");
}

TEST_F(GameModsDirTest, ThroughTheRunner) {
    const fs::path game = make_game_dir();
    // The runner is given the test's home explicitly, so that it looks in the same folders as this
    // process.
    const std::vector<std::string> env = {"HOME=" + home().string()};
    auto r = test::run_invoke({"get_stardew_mods_dir"}, env);
    EXPECT_EQ(r.out, "ok " + json_quote((game / "Mods").string()) + "\n");
    EXPECT_FALSE(fs::exists(game / "Mods"));
    r = test::run_invoke({"get_game_mods_dir", "[1,2]"}, env);  // arguments are not looked at
    EXPECT_EQ(r.out, "ok " + json_quote((game / "Mods").string()) + "\n");
    EXPECT_TRUE(fs::is_directory(game / "Mods"));
    r = test::run_invoke({"get_profile_mods_dir", R"({"profileId":".."})"}, env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "err \"Profile '..' not found\"\n");
    r = test::run_invoke({"get_profile_mods_dir", R"({"profileId":"abc"})"}, env);
    EXPECT_EQ(r.out, "ok " + json_quote((data_dir() / "profiles/abc/Mods").string()) + "\n");
}

}  // namespace
TEST(DeploymentDir, FollowsALinkToAFolderOnly) {
    TempDir t;
    const auto other = t.path() / "other-disk";
    fs::create_directories(other / "mods");
    const auto game = t.path() / "game";
    fs::create_directories(game / "plain");
    fs::create_directory_symlink(other / "mods", game / "linked");
    fs::create_symlink(t.path() / "nowhere", game / "dangling");
    std::ofstream(other / "file") << "x";
    fs::create_symlink(other / "file", game / "to-file");

    EXPECT_EQ(deployment_dir(game / "linked"), fs::canonical(other / "mods"));
    for (const char* name : {"plain", "absent", "dangling", "to-file"})
        EXPECT_EQ(deployment_dir(game / name), game / name) << name;
}

}  // namespace ferncove
