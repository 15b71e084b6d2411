// Hashing files, testing for a mod file with a given hash, and removing mods from profiles.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <functional>

#include "commands/hashing.hpp"
#include "commands/install.hpp"
#include "commands/profiles.hpp"
#include "commands/removal.hpp"
#include "commands/set_aside.hpp"
#include "commands/state.hpp"
#include "fed_fifo.hpp"
#include "test_support.hpp"

namespace ferncove {
namespace {

using test::read_file;
using test::sha256_hex;
using test::TempDir;
using test::write_file;
namespace fs = std::filesystem;

// Runs the hashing, presence and removal commands on real files in temporary folders and checks
// both the answer and what lies on disk afterwards. The Removal fixture lays out a saved state,
// two profile folders and a game folder; a test may alter one of them before it calls a command.
// Checks read the state file and the folders again, because the record, the profile's copy and,
// for the active profile, the game's copy have to change together. The tests with a failed or
// absent save expect moved entries to follow whatever state was saved.
TEST(ComputeFileHash, MatchesTheDigestInOnePieceAcrossBlockEdges) {
    TempDir dir;
    // Checks the helper against a fixed digest first, since the sizes below are measured against
    // it.
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // One byte below, at and above 65536, and a length of three such blocks with 7 bytes left
    // over.
    for (size_t size : {size_t{0}, size_t{1}, size_t{65535}, size_t{65536}, size_t{65537}, size_t{3 * 65536 + 7}}) {
        std::string content(size, '\0');
        // 131 is odd, so any 256 neighbouring bytes all differ (7, 138, 13 and so on), and a lost
        // or doubled byte at an edge changes the digest.
        for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 131 + 7);
        write_file(dir / "f", content);
        EXPECT_EQ(compute_file_hash((dir / "f").string()), sha256_hex(content)) << size;
    }
}

TEST(ComputeFileHash, FailuresGiveTheSystemText) {
    TempDir dir;
    EXPECT_EQ(compute_file_hash((dir / "missing").string()),
              std::unexpected(std::string("No such file or directory (os error 2)")));
    // A directory exists and can be opened, so its error differs from that of a missing path.
    EXPECT_EQ(compute_file_hash(dir.path().string()), std::unexpected(std::string("Is a directory (os error 21)")));
    // Links are followed.
    write_file(dir / "real", "abc");
    fs::create_symlink(dir / "real", dir / "link");
    EXPECT_EQ(compute_file_hash((dir / "link").string()), sha256_hex("abc"));
    // A NUL would cut the path short and hash another file.
    EXPECT_EQ(compute_file_hash((dir / "real").string() + std::string("\0x", 2)),
              std::unexpected(std::string("Invalid argument (os error 22)")));
}

// Only regular files have a hash: a pipe or a device would block the command or never end.
TEST(ComputeFileHash, RefusesWhatIsNotARegularFile) {
    TempDir dir;
    test::FedFifo fifo(dir / "pipe", "abc");
    // Reading would give /dev/null an empty content and /dev/zero an endless one, so the refusal
    // has to come from the kind of file.
    for (const std::string& path : {(dir / "pipe").string(), std::string("/dev/null"), std::string("/dev/zero")})
        EXPECT_EQ(compute_file_hash(path), std::unexpected(std::string("the path is not a regular file"))) << path;
}

// The active profile records a.dll and b_extracted; the idle one records a.dll and a2.dll under
// the same hash. Both profile folders hold all three entries, so each has one that its profile
// does not record. The game holds only the active profile's two.
class Removal : public test::TempHomeTest {
protected:
    void SetUp() override {
        // The test framework calls only the override, so the base set-up has to be called here,
        // before the folders are used.
        TempHomeTest::SetUp();
        // This is the Mods folder inside the game folder, not the game folder itself.
        game_ = make_game_dir() / "Mods";
        AppState s = default_state();
        s.active_profile_id = "active";
        // "ha" and "hb" are plain labels and not digests of the files; removal looks for the
        // recorded text.
        s.profiles = {Profile{"active", "Active", {{"A", "1", "ha", "a.dll"}, {"B", "1", "hb", "b_extracted"}}},
                      Profile{"idle", "Idle", {{"A", "1", "ha", "a.dll"}, {"A2", "1", "ha", "a2.dll"}}}};
        // A fatal failure during set-up keeps the test body from running on a half-made layout.
        ASSERT_TRUE(save_state_to(s, data_dir()).has_value());
        for (const char* id : {"active", "idle"}) {
            write_file(mods(id) / "a.dll", "a");
            write_file(mods(id) / "a2.dll", "a2");
            write_file(mods(id) / "b_extracted/inner/x.txt", "x");
        }
        write_file(game_ / "a.dll", "a");
        write_file(game_ / "b_extracted/inner/x.txt", "x");
    }
    fs::path mods(const std::string& id) const { return data_dir() / "profiles" / id / "Mods"; }
    // Keeps the recorded order. An unknown id gives an empty list, the same as a profile without
    // mods.
    std::vector<std::string> names_of(const AppState& s, const std::string& id) const {
        std::vector<std::string> out;
        for (const auto& p : s.profiles)
            if (p.id == id)
                for (const auto& m : p.mods) out.push_back(m.file_name);
        return out;
    }
    fs::path game_;
};

TEST_F(Removal, ActiveProfileLosesTheEntryInBothFolders) {
    auto r = remove_mod_from_profile("active", "hb");
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(names_of(*r, "active"), std::vector<std::string>{"a.dll"});
    // Reads the file again, since the returned state alone would not show that it was saved.
    EXPECT_EQ(names_of(load_state_from(data_dir()), "active"), std::vector<std::string>{"a.dll"});
    EXPECT_FALSE(fs::exists(mods("active") / "b_extracted"));
    EXPECT_FALSE(fs::exists(game_ / "b_extracted"));
    // The other profile's entry of the same name is a separate copy and must stay.
    EXPECT_TRUE(fs::exists(mods("idle") / "b_extracted"));
}

TEST_F(Removal, InactiveProfileLeavesTheGameAloneAndDropsOnlyTheFirstMatch) {
    // Both idle entries carry "ha"; the first, a.dll, goes and a2.dll keeps its record and file.
    auto r = remove_mod_from_profile("idle", "ha");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(names_of(*r, "idle"), std::vector<std::string>{"a2.dll"});
    EXPECT_FALSE(fs::exists(mods("idle") / "a.dll"));
    EXPECT_TRUE(fs::exists(mods("idle") / "a2.dll"));
    EXPECT_EQ(read_file(game_ / "a.dll"), "a");
}

TEST_F(Removal, UnknownHashSavesTheStateUnchanged) {
    // An extra member disappears on the next save, which shows the file was written again.
    write_file(data_dir() / "state.json",
               R"({"active_profile_id":"active","profiles":[{"id":"idle","name":"Idle","mods":[]}],"backend_url":"u","extra":1})");
    // A hash that matches nothing still succeeds and saves, while an unknown profile, below, is an
    // error.
    auto r = remove_mod_from_profile("idle", "HA");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(read_file(data_dir() / "state.json").find("extra"), std::string::npos);
    EXPECT_EQ(remove_mod_from_profile("ghost", "ha"), std::unexpected(std::string("Profile 'ghost' not found")));
}

TEST_F(Removal, RefusedOrMissingEntriesDeleteNothing) {
    AppState s = load_state_from(data_dir());
    // The first four names would lead to the Mods folder itself or out of it, so nothing may be
    // deleted for them. The fifth is an ordinary name whose file is absent. In all five cases the
    // record still goes.
    s.profiles[0].mods = {{"x", "1", "h1", ""}, {"x", "1", "h2", "."}, {"x", "1", "h3", ".."},
                          {"x", "1", "h4", "../idle"}, {"x", "1", "h5", "gone.dll"}};
    ASSERT_TRUE(save_state_to(s, data_dir()).has_value());
    // Each row has its own hash, so each call drops exactly one record and the list ends up empty.
    for (const char* h : {"h1", "h2", "h3", "h4", "h5"}) ASSERT_TRUE(remove_mod_from_profile("active", h).has_value()) << h;
    EXPECT_TRUE(load_state_from(data_dir()).profiles[0].mods.empty());
    EXPECT_TRUE(fs::exists(mods("active") / "a.dll"));
    EXPECT_TRUE(fs::exists(mods("idle") / "a.dll"));
    EXPECT_TRUE(fs::exists(game_ / "a.dll"));
}

TEST_F(Removal, ALinkIsRemovedAndItsTargetStays) {
    TempDir outside;
    write_file(outside / "keep/me.txt", "precious");
    // The folder must go first, because a link cannot be created over an existing entry.
    fs::remove_all(mods("active") / "b_extracted");
    fs::create_directory_symlink(outside / "keep", mods("active") / "b_extracted");
    ASSERT_TRUE(remove_mod_from_profile("active", "hb").has_value());
    // symlink_status looks at the link itself. Following it would also report nothing if the
    // target had been deleted and a dangling link remained.
    EXPECT_FALSE(fs::exists(fs::symlink_status(mods("active") / "b_extracted")));
    EXPECT_EQ(read_file(outside / "keep/me.txt"), "precious");
}

TEST_F(Removal, AGameEntryThatCannotBeDeletedKeepsTheRecord) {
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
    // Deleting x.txt needs write permission on inner, the folder that holds it. The obstacle lies
    // below the entry being removed, so looking at the entry alone would not find it.
    fs::permissions(game_ / "b_extracted/inner", fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_EQ(remove_mod_from_profile("active", "hb"), std::unexpected(std::string("Permission denied (os error 13)")));
    // The extra parentheses keep the macro from splitting the braced list at its comma.
    EXPECT_EQ(names_of(load_state_from(data_dir()), "active"), (std::vector<std::string>{"a.dll", "b_extracted"}));
    // Refused before anything moved: the record and both entries stay together.
    EXPECT_EQ(read_file(mods("active") / "b_extracted/inner/x.txt"), "x");
    EXPECT_EQ(read_file(game_ / "b_extracted/inner/x.txt"), "x");
}

// A removal or a deletion whose save fails changes nothing: what was moved aside goes back.
TEST_F(Removal, AFailedSavePutsEverythingBack) {
    AppState s = load_state_from(data_dir());
    s.profiles[0].name = std::string(20000, 'n');  // more than the file size limit below lets a save write
    // Has to be saved here, before the child process sets its limit.
    ASSERT_TRUE(save_state_to(s, data_dir()));
    const std::string state_before = read_file(data_dir() / "state.json");
    for (const auto& command : std::vector<std::function<std::expected<AppState, std::string>()>>{
             [] { return remove_mod_from_profile("active", "hb"); }, [] { return delete_profile("idle"); }}) {
        // The signal setting and the size limit last for the rest of a process, and a lowered hard
        // limit cannot be raised again without privileges, so they are confined to a child.
        const std::string out = test::in_child([&]() -> std::string {
            // By default this signal ends the process. Ignored, it lets the write fail with error
            // 27, which the command can then handle.
            std::signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{8192, 8192};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return "not set up";
            auto r = command();
            return r ? "ok" : r.error();
        });
        EXPECT_EQ(out, "File too large (os error 27)");
        // Comparing inside EXPECT_TRUE keeps a failure from printing both texts of over 20000
        // characters.
        EXPECT_TRUE(read_file(data_dir() / "state.json") == state_before);
        EXPECT_EQ(read_file(mods("active") / "b_extracted/inner/x.txt"), "x");
        EXPECT_EQ(read_file(game_ / "b_extracted/inner/x.txt"), "x");
        EXPECT_EQ(read_file(mods("idle") / "a.dll"), "a");
        // The exact set also shows that no temporary file and no folder of moved entries stays
        // behind.
        EXPECT_EQ(test::names_in(data_dir()), (std::set<std::string>{".state.lock", "profiles", "state.json"}));
        EXPECT_EQ(test::names_in(game_), (std::set<std::string>{"a.dll", "b_extracted"}));
    }
}

// What a command killed between its moves and its save left is settled by the saved state alone:
// not saved, it goes back; saved, it goes; while the state file does not load, it waits.
TEST_F(Removal, ALeftoverIsSettledByTheSavedState) {
    const std::string state_text = read_file(data_dir() / "state.json");
    const AwaitedChange removal{"active", "hb", 1};
    // Plays a command that stops after its moves: it moves both copies and never saves. The
    // entries stay away after the lambda returns. A failed ASSERT in here leaves only the lambda,
    // not the test.
    auto killed = [&] {
        auto moved = SetAside::move(data_dir(), removal,
                                    {{mods("active") / "b_extracted", AsideIn::DataDir}, {game_ / "b_extracted", AsideIn::Place}});
        ASSERT_TRUE(moved) << moved.error();
        ASSERT_FALSE(fs::exists(mods("active") / "b_extracted"));
    };
    killed();
    // With an unreadable state nobody can tell whether the removal was saved, so neither putting
    // back nor deleting would be right yet.
    write_file(data_dir() / "state.json", "{ cut short");
    clear_interrupted_installs();
    EXPECT_FALSE(fs::exists(mods("active") / "b_extracted")) << "waits for a state that loads";
    EXPECT_FALSE(fs::exists(game_ / "b_extracted"));

    // The leftover of the first call is still waiting; the old text, which records the mod, now
    // settles it.
    write_file(data_dir() / "state.json", state_text);
    clear_interrupted_installs();
    EXPECT_EQ(read_file(mods("active") / "b_extracted/inner/x.txt"), "x") << "not saved: back in place";
    EXPECT_EQ(read_file(game_ / "b_extracted/inner/x.txt"), "x");

    killed();
    AppState saved = load_state_from(data_dir());
    // b_extracted is the last of the active profile's two records, so this saves the state a
    // finished removal would have left.
    saved.profiles[0].mods.pop_back();
    ASSERT_TRUE(save_state_to(saved, data_dir()));
    clear_interrupted_installs();
    EXPECT_FALSE(fs::exists(mods("active") / "b_extracted")) << "saved: gone";
    EXPECT_EQ(test::names_in(game_), std::set<std::string>{"a.dll"});
    EXPECT_EQ(test::names_in(data_dir()), (std::set<std::string>{".state.lock", "profiles", "state.json"}));
}

TEST_F(Removal, ModFilePresence) {
    // The real digest of the file's content, unlike the labels recorded in the state.
    const std::string ha = sha256_hex("a");
    EXPECT_TRUE(is_mod_file_present("active", "a.dll", ha));
    std::string upper = ha;
    // toupper is undefined for negative values, which a plain char may hold; hence the cast.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The comparison is exact: no folding of case and no trimming. The last row is a well-formed
    // digest of other content.
    for (const std::string& wrong : {upper, " " + ha, ha + " ", sha256_hex("b")})
        EXPECT_FALSE(is_mod_file_present("active", "a.dll", wrong)) << wrong;
    EXPECT_FALSE(is_mod_file_present("active", "b_extracted", ha)) << "a folder has no hash";
    EXPECT_FALSE(is_mod_file_present("active", "missing.dll", ha));
    // Names that do not stand for an entry directly in the folder give false, not an error.
    for (const char* bad : {"", ".", "..", "../active/Mods/a.dll"}) EXPECT_FALSE(is_mod_file_present("active", bad, ha));
    EXPECT_FALSE(is_mod_file_present("..", "a.dll", ha));
    // The state is not consulted: any admissible id with the file counts.
    write_file(mods("not-in-state") / "a.dll", "a");
    EXPECT_TRUE(is_mod_file_present("not-in-state", "a.dll", ha));
}

TEST_F(Removal, ThroughTheCommandTable) {
    // Here the arguments pass through JSON and the answer comes back as ok, a blank, the JSON
    // value and a newline.
    const auto present = test::run_invoke(
        {"is_mod_file_present", R"({"profileId":"active","fileName":"a.dll","expectedHash":")" + sha256_hex("a") + "\"}"});
    EXPECT_EQ(present.out, "ok true\n");
    const auto hash = test::run_invoke({"compute_file_hash", R"({"path":")" + (mods("active") / "a.dll").string() + "\"}"});
    EXPECT_EQ(hash.out, "ok \"" + sha256_hex("a") + "\"\n");
    const auto removed = test::run_invoke({"remove_mod_from_profile", R"({"profileId":"active","modHash":"ha"})"});
    EXPECT_EQ(removed.status, 0) << removed.out;
    // The profile is the active one, so the game's copy goes as well.
    EXPECT_FALSE(fs::exists(game_ / "a.dll"));
}

}  // namespace
}  // namespace ferncove
