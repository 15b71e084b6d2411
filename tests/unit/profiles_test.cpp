#include "commands/profiles.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <ctime>
#include <functional>
#include <map>
#include <regex>
#include <set>

#include "commands/removal.hpp"
#include "commands/state.hpp"
#include "base/json_text.hpp"
#include "recording_sink.hpp"
#include "test_support.hpp"

namespace ferncove {
namespace {

using test::in_child;
using test::read_file;
using test::snapshot;
using test::TempDir;
using test::TempHomeTest;
using test::Tree;
using test::write_file;
using test::write_mode;
namespace fs = std::filesystem;

// base/d/d/.../d (depth levels) holding one file, made level by level: the library's own
// create_directories refuses paths this deep.
void make_chain(const fs::path& base, int depth, const char* file, std::string_view content) {
    fs::create_directories(base);
    int fd = open(base.c_str(), O_RDONLY | O_DIRECTORY);
    for (int i = 0; i < depth; ++i) {
        mkdirat(fd, "d", 0777);
        const int child = openat(fd, "d", O_RDONLY | O_DIRECTORY);
        close(fd);
        fd = child;
    }
    const int out = openat(fd, file, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_EQ(write(out, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(out);
    close(fd);
}

template <class T>
std::string outcome(const std::expected<T, std::string>& r) {
    return r ? "ok" : r.error();
}

class ProfilesTest : public TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        umask(022);  // the expected permission bits below assume it
    }
    AppState state() const { return load_state_from(data_dir()); }
    fs::path profile_mods(const std::string& id) const { return data_dir() / "profiles" / id / "Mods"; }
    std::string make_profile(const std::string& name) {
        auto s = create_profile(name);
        EXPECT_TRUE(s) << s.error();
        return s->profiles.back().id;
    }
    // A switch and the deletion of the deployment it replaced, as the window does them one after the other.
    std::expected<AppState, std::string> switch_and_clear(const std::string& id) {
        auto r = switch_profile(id);
        clear_old_deployments();
        return r;
    }
    void set_active(const std::optional<std::string>& id) {
        AppState s = state();
        s.active_profile_id = id;
        ASSERT_TRUE(save_state_to(s, data_dir()));
    }
};

TEST_F(ProfilesTest, CreateAddsEmptyProfilesWithFreshIds) {
    auto first = create_profile("Farm");
    ASSERT_TRUE(first) << first.error();
    auto second = create_profile("Farm");
    ASSERT_TRUE(second) << second.error();
    // Neither a repeated nor an empty name is refused; profiles are told apart by id alone.
    auto empty = create_profile("");
    ASSERT_TRUE(empty) << empty.error();

    ASSERT_EQ(empty->profiles.size(), 3u);
    EXPECT_EQ(*empty, state());
    // Creating a profile does not activate it, not even the first one.
    EXPECT_FALSE(empty->active_profile_id);
    // The form of a random UUID in lower case: the third group starts with the version 4, the
    // fourth with 8, 9, a or b.
    const std::regex uuid4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> ids;
    for (const auto& p : empty->profiles) {
        EXPECT_TRUE(std::regex_match(p.id, uuid4)) << p.id;
        EXPECT_TRUE(fs::is_directory(profile_mods(p.id)));
        EXPECT_TRUE(fs::is_empty(profile_mods(p.id)));
        EXPECT_TRUE(p.mods.empty());
        ids.insert(p.id);
    }
    EXPECT_EQ(ids.size(), 3u);
    EXPECT_EQ(empty->profiles[0].name, "Farm");
    EXPECT_EQ(empty->profiles[1].name, "Farm");
    EXPECT_EQ(empty->profiles[2].name, "");
}

TEST_F(ProfilesTest, CreateFailsWhenTheFolderCannotBeMade) {
    write_file(data_dir() / "profiles", "in the way");
    auto r = create_profile("x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Not a directory (os error 20)");
    // The folder is made first, so the failure comes before any state is written.
    EXPECT_FALSE(fs::exists(data_dir() / "state.json"));
}

TEST_F(ProfilesTest, Rename) {
    const std::string a = make_profile("A");
    make_profile("B");
    const std::string before = read_file(data_dir() / "state.json");

    auto missing = rename_profile("nope", "X");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Profile 'nope' not found");
    EXPECT_EQ(read_file(data_dir() / "state.json"), before);

    // The spaces around the name are kept, not trimmed.
    auto renamed = rename_profile(a, "  New name  ");
    ASSERT_TRUE(renamed) << renamed.error();
    EXPECT_EQ(renamed->profiles[0].name, "  New name  ");
    EXPECT_EQ(renamed->profiles[1].name, "B");
    EXPECT_EQ(state(), *renamed);

    // The same name still saves: an unknown member of the file is gone afterwards.
    std::string text = read_file(data_dir() / "state.json");
    // Position 1 is just behind the opening brace, so the new member becomes the first one of the
    // object.
    text.insert(1, "\n  \"extra\": 1,");
    write_file(data_dir() / "state.json", text);
    ASSERT_TRUE(rename_profile(a, "  New name  "));
    EXPECT_EQ(read_file(data_dir() / "state.json").find("\"extra\""), std::string::npos);
}

TEST_F(ProfilesTest, DeleteMovesTheActiveMarkToTheFirstRemaining) {
    const fs::path game_mods = make_game_dir() / "Mods";
    // Stands for mods that are already deployed. Deleting a profile, even the active one, must
    // leave the game's folder alone.
    write_file(game_mods / "deployed.dll", "stays");
    const std::string a = make_profile("A"), b = make_profile("B"), c = make_profile("C");

    set_active(b);
    auto r = delete_profile(b);
    ASSERT_TRUE(r) << r.error();
    // The list was a, b, c with b active; a and c remain, and the mark goes to a.
    EXPECT_EQ(r->active_profile_id, a);
    EXPECT_FALSE(fs::exists(data_dir() / "profiles" / b));

    r = delete_profile(c);  // not active: the mark stays
    ASSERT_TRUE(r);
    EXPECT_EQ(r->active_profile_id, a);

    r = delete_profile(a);
    ASSERT_TRUE(r);
    // With no profile left there is nothing to mark, so the mark is cleared.
    EXPECT_FALSE(r->active_profile_id);
    EXPECT_TRUE(r->profiles.empty());
    EXPECT_EQ(state(), *r);
    EXPECT_EQ(snapshot(game_mods), (Tree{{"deployed.dll", "file 420 stays"}}));
}

TEST_F(ProfilesTest, DeleteRemovesEveryProfileWithThatId) {
    const std::string a = make_profile("A");
    make_profile("B");
    AppState s = state();
    // The list is now A, B, A with the same id twice; both entries must go in one call.
    s.profiles.push_back(s.profiles[0]);
    ASSERT_TRUE(save_state_to(s, data_dir()));
    auto r = delete_profile(a);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->profiles.size(), 1u);
    EXPECT_EQ(r->profiles[0].name, "B");
}

TEST_F(ProfilesTest, DeleteUnknownIdWithAndWithoutFolder) {
    make_profile("A");
    const AppState before = state();
    auto r = delete_profile("unknown");
    ASSERT_TRUE(r) << r.error();
    // An unknown id is a success that changes nothing, not an error as it is for rename and
    // switch.
    EXPECT_EQ(*r, before);

    // A folder without a profile in the state, which a delete by that id still cleans up.
    write_file(data_dir() / "profiles/stray/Mods/file", "x");
    r = delete_profile("stray");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, before);
    EXPECT_FALSE(fs::exists(data_dir() / "profiles/stray"));
}

TEST_F(ProfilesTest, DeleteRefusesIdsThatAreNotOnePathComponent) {
    const std::string a = make_profile("A");
    // Makes "x/.." and "x/keep" lead to things that exist, so only a check of the id itself can
    // refuse them. Joined to the path, "x/.." would mean the folder of all profiles.
    write_file(data_dir() / "profiles" / "x" / "keep", "x");
    const std::string before = read_file(data_dir() / "state.json");
    // The lengths keep the NUL bytes in the strings. Passed on as a C path, the last id would end
    // at the NUL and hit the folder of profile A.
    for (std::string id : {std::string(""), std::string("."), std::string(".."), std::string("x/.."),
                           std::string("x/keep"), std::string("/tmp"), std::string("\0", 1),
                           a + std::string("\0", 1)}) {
        auto r = delete_profile(id);
        ASSERT_FALSE(r) << id;
        EXPECT_EQ(r.error(), "Profile '" + id + "' not found");
    }
    EXPECT_EQ(read_file(data_dir() / "state.json"), before);
    EXPECT_TRUE(fs::exists(data_dir() / "profiles/x/keep"));
    EXPECT_TRUE(fs::is_directory(profile_mods(a)));
}

TEST_F(ProfilesTest, DeleteDropsTheRecordOfAnIdNoFolderCanBear) {
    const std::string a = make_profile("A");
    const std::string odd = a + std::string("\0", 1);  // hand-edited; cut at the NUL it names A's folder
    AppState s = state();
    s.profiles.insert(s.profiles.begin(), Profile{odd, "Odd", {}});
    s.active_profile_id = odd;
    ASSERT_TRUE(save_state_to(s, data_dir()));
    auto r = delete_profile(odd);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, (AppState{a, {Profile{a, "A", {}}}, std::string(kDefaultBackendUrl)}));
    EXPECT_EQ(state(), *r);
    EXPECT_TRUE(fs::is_directory(profile_mods(a)));
}

TEST_F(ProfilesTest, SwitchWithoutGameFolderKeepsThePreviousActiveProfile) {
    const std::string a = make_profile("A"), b = make_profile("B");
    set_active(a);
    auto r = switch_profile(b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Could not find Stardew Valley installation. Please ensure the game is installed.");
    EXPECT_EQ(state().active_profile_id, a);

    // There is still no game folder, yet the answer is about the profile: the id is checked first.
    r = switch_profile("unknown");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Profile 'unknown' not found");
}

TEST_F(ProfilesTest, SwitchToProfileWithoutModsFolderLeavesGameModsAlone) {
    const fs::path game = make_game_dir();
    const std::string a = make_profile("A");
    // The profile stays in the state and only its folder is gone. The switch must still succeed
    // and mark it active.
    fs::remove_all(data_dir() / "profiles" / a);
    auto r = switch_profile(a);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(state().active_profile_id, a);
    EXPECT_TRUE(fs::is_directory(game / "Mods"));  // created
    // With no source folder there is nothing to deploy, so a file put here by hand must survive
    // the next switch, which is also one to the profile already active.
    write_file(game / "Mods/by-hand.txt", "x");
    ASSERT_TRUE(switch_profile(a));
    EXPECT_EQ(snapshot(game / "Mods"), (Tree{{"by-hand.txt", "file 420 x"}}));
}

TEST_F(ProfilesTest, SwitchDeploysAnExactCopy) {
    const fs::path game = make_game_dir();
    const std::string a = make_profile("A");
    const fs::path src = profile_mods(a);
    // The modes differ from file to file, so a copy that used default bits would show up in the
    // comparison.
    write_mode(src / "ModA/manifest.json", "{}", fs::perms(0644));
    write_mode(src / "ModA/run.sh", "#!/bin/sh\n", fs::perms(0755));
    write_mode(src / "ModA/secret", "s", fs::perms(0600));
    write_mode(src / ".hidden", "dot", fs::perms(0640));
    write_file(src / "Deep/a/b/c/leaf", "leaf");
    // Has no file that would cause its creation, so the copy must create folders for their own
    // sake.
    fs::create_directories(src / "EmptyFolder");
    write_file(src / "Lonely.dll", std::string(3 << 20, 'z'));  // spans several copy chunks
    // Must be gone afterwards: a switch replaces the folder and does not merge into it.
    write_file(game / "Mods/old-mod/old.dll", "previous");

    auto r = switch_profile(a);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->active_profile_id, a);
    EXPECT_EQ(state(), *r);
    EXPECT_EQ(snapshot(game / "Mods"), snapshot(src));
    // The backup of the previous mods is removed once the copy has succeeded.
    EXPECT_FALSE(fs::exists(game / "Mods.bak"));
}

TEST_F(ProfilesTest, SwitchCopiesLinkedFilesAsPlainFiles) {
    const fs::path game = make_game_dir();
    const std::string a = make_profile("A");
    // The expected 488 is 0750, the mode of the file behind the link; the copy takes both bits and
    // content from there.
    write_mode(home() / "outside/real.dll", "content", fs::perms(0750));
    fs::create_symlink(home() / "outside/real.dll", profile_mods(a) / "linked.dll");
    ASSERT_TRUE(switch_profile(a));
    EXPECT_EQ(snapshot(game / "Mods"), (Tree{{"linked.dll", "file 488 content"}}));
}

// The copy fails after it has already put folders into the new game Mods folder: the player gets
// the previous set of mods back, untouched, and the state keeps the previous active profile.
TEST_F(ProfilesTest, FailedCopyRestoresTheGameModsFolder) {
    const fs::path game = make_game_dir();
    struct Case {
        std::string what, error;
        // A plain function pointer is enough because the lambdas capture nothing; each gets the
        // place for the bad entry and a scratch path outside the profile.
        void (*make)(const fs::path& at, const fs::path& scratch);
    } cases[] = {
        {"link to a folder", "the source path is neither a regular file nor a symlink to a regular file",
         [](const fs::path& at, const fs::path& scratch) {
             // The folder must exist, or this would be the broken link case with its other error.
             fs::create_directories(scratch);
             fs::create_directory_symlink(scratch, at);
         }},
        {"pipe", "the source path is neither a regular file nor a symlink to a regular file",
         [](const fs::path& at, const fs::path&) { ASSERT_EQ(mkfifo(at.c_str(), 0644), 0); }},
        {"broken link", "No such file or directory (os error 2)",
         [](const fs::path& at, const fs::path& scratch) { fs::create_symlink(scratch / "gone", at); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string old_id = make_profile("Old"), new_id = make_profile("New");
        set_active(old_id);
        // Each case starts from the same known game folder, whatever the case before it left
        // there.
        fs::remove_all(game / "Mods");
        write_file(game / "Mods/Previous/mod.dll", "previous");
        // The unusual mode shows whether the old folder really comes back with its bits.
        write_mode(game / "Mods/top.txt", "t", fs::perms(0600));
        const Tree before = snapshot(game / "Mods");

        // The bad entry lies two folders deep beside good ones, so the new Mods folder may already
        // be partly filled when the copy fails.
        write_file(profile_mods(new_id) / "First/file", "1");
        fs::create_directories(profile_mods(new_id) / "Deep/Sub");
        c.make(profile_mods(new_id) / "Deep/Sub/bad", home() / "scratch");

        auto r = switch_profile(new_id);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
        EXPECT_EQ(snapshot(game / "Mods"), before);
        // Restoring must use up the backup, since one with files in it would block the next
        // switch.
        EXPECT_FALSE(fs::exists(game / "Mods.bak"));
        EXPECT_EQ(state().active_profile_id, old_id);
    }
}

// Folders of the player's own beside Mods, named like a switch's leftovers of old, are theirs: no
// start, switch or clean-up deletes, moves or merges them.
TEST_F(ProfilesTest, PlayersFoldersBesideModsAreNeverTaken) {
    const fs::path game = make_game_dir();
    const std::string a = make_profile("A");
    write_file(profile_mods(a) / "new.dll", "new");
    ASSERT_TRUE(switch_and_clear(a));
    for (const char* name : {"Mods.bak", "Mods.copying", "Mods.deleting"})
        write_file(game / name / "Mine/mine.dll", std::string("player's ") + name);
    fs::create_directories(game / "Mods.bak/Empty");
    const Tree beside = snapshot(game);

    ASSERT_TRUE(recover_interrupted_switch());
    clear_old_deployments();
    EXPECT_EQ(snapshot(game), beside);
    auto r = switch_and_clear(a);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(snapshot(game), beside);
    EXPECT_EQ(snapshot(game / "Mods"), (Tree{{"new.dll", "file 420 new"}}));
}

// Players keep mods on another disk by making the game's Mods a link: the deployment goes to the
// link's target, the link stays, and nothing of the switch's is left on either side.
TEST_F(ProfilesTest, AModsThatIsALinkStaysALink) {
    const fs::path game = make_game_dir();
    const fs::path elsewhere = home() / "other-disk/StardewMods";
    fs::create_directories(elsewhere);
    fs::create_directory_symlink(elsewhere, game / "Mods");
    const std::string a = make_profile("A"), b = make_profile("B");
    write_file(profile_mods(a) / "ModA/a.dll", "a");
    write_file(profile_mods(b) / "ModB/b.dll", "b");
    for (const std::string& id : {a, b, a}) {
        auto r = switch_and_clear(id);
        ASSERT_TRUE(r) << r.error();
        ASSERT_TRUE(fs::is_symlink(game / "Mods"));
        EXPECT_EQ(fs::read_symlink(game / "Mods"), elsewhere);
        EXPECT_EQ(snapshot(elsewhere), snapshot(profile_mods(id)));
        EXPECT_EQ(std::distance(fs::directory_iterator(game), fs::directory_iterator()), 1);
        EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere.parent_path()), fs::directory_iterator()), 1);
    }
}

// What the game or the player wrote into a deployment goes back to the profile it came from
// before the deployment is deleted, and comes back with the next switch to that profile.
TEST_F(ProfilesTest, WhatIsWrittenIntoADeploymentGoesBackToItsProfile) {
    const fs::path game = make_game_dir();
    const std::string a = make_profile("A"), b = make_profile("B");
    write_file(profile_mods(a) / "Mod/manifest.json", "{\"Name\":\"Mod\"}");
    write_file(profile_mods(a) / "Mod/Mod.dll", "code");
    write_file(profile_mods(a) / "Loose.dll", "loose");
    write_file(profile_mods(b) / "Other/other.dll", "other");
    ASSERT_TRUE(switch_and_clear(a));

    write_file(game / "Mods/Mod/config.json", "{\"Speed\":3}");       // the mod's settings on first run
    write_file(game / "Mods/Mod/data/save.json", "saved");            // and data of its own
    write_file(game / "Mods/Mod/manifest.json", "{\"Name\":\"Mine\"}");  // edited by the player
    write_file(game / "Mods/Loose.dll", "LOOSE");                     // same size, newer
    fs::remove(game / "Mods/Mod/Mod.dll");                            // gone from the game only
    Tree expected = snapshot(game / "Mods");
    expected["Mod/Mod.dll"] = "file 420 code";

    ASSERT_TRUE(switch_and_clear(b));
    EXPECT_EQ(snapshot(profile_mods(a)), expected);
    EXPECT_EQ(snapshot(profile_mods(b)), (Tree{{"Other", "dir 493"}, {"Other/other.dll", "file 420 other"}}));
    ASSERT_TRUE(switch_and_clear(a));
    EXPECT_EQ(snapshot(game / "Mods"), expected);
    EXPECT_EQ(std::distance(fs::directory_iterator(game), fs::directory_iterator()), 1);
}

// What no deployment of ours put into Mods (the player's own mods before the first switch, a
// folder added by hand later) is kept beside it, byte for byte, and the window is told where.
TEST_F(ProfilesTest, ThePlayersOwnModsAreKeptBesideMods) {
    const fs::path game = make_game_dir();
    const std::string a = make_profile("A"), b = make_profile("B");
    write_file(profile_mods(a) / "ModA/a.dll", "a");
    write_file(profile_mods(b) / "ModB/b.dll", "b");
    write_mode(game / "Mods/HandInstalled/manifest.json", "{}", fs::perms(0600));
    write_file(game / "Mods/HandInstalled/assets/big.bin", std::string(5000, 'x'));
    write_file(game / "Mods/readme.txt", "mine");
    const Tree players = snapshot(game / "Mods");

    test::RecordingSink events;
    auto r = switch_profile(a, &events);
    ASSERT_TRUE(r) << r.error();
    clear_old_deployments();
    const std::string day = [] {
        const std::time_t now = std::time(nullptr);
        char text[16];
        std::strftime(text, sizeof text, "%Y-%m-%d", std::localtime(&now));
        return std::string(text);
    }();
    const fs::path kept = game / ("Mods.kept-" + day);
    EXPECT_EQ(snapshot(kept), players);
    EXPECT_EQ(events.events, std::vector<std::string>{"mods-kept {\"path\":" + json_quote(kept.string()) + "}"});
    EXPECT_EQ(snapshot(game / "Mods"), snapshot(profile_mods(a)));

    // Later, a mod of the player's own beside ours: only it is kept, in a kept folder of its own.
    write_file(game / "Mods/LaterByHand/x.dll", "later");
    r = switch_profile(b, &events);
    ASSERT_TRUE(r) << r.error();
    clear_old_deployments();
    EXPECT_EQ(snapshot(kept), players);
    EXPECT_EQ(snapshot(game / ("Mods.kept-" + day + "-2")), (Tree{{"LaterByHand", "dir 493"}, {"LaterByHand/x.dll", "file 420 later"}}));
    EXPECT_EQ(snapshot(profile_mods(a)), (Tree{{"ModA", "dir 493"}, {"ModA/a.dll", "file 420 a"}}));
    EXPECT_EQ(events.events.size(), 2u);
    EXPECT_EQ(std::distance(fs::directory_iterator(game), fs::directory_iterator()), 3);
}

TEST_F(ProfilesTest, SwitchRefusesAnIdTheStateHoldsButNoPathMayUse) {
    const fs::path game = make_game_dir();
    write_file(game / "Mods/keep", "k");
    AppState s = default_state();
    // The lookup by id would find this profile. As a path, "profiles/../Mods" would leave the
    // folder of profiles, so the id must be refused all the same.
    s.profiles.push_back(Profile{"..", "odd", {}});
    ASSERT_TRUE(save_state_to(s, data_dir()));
    auto r = switch_profile("..");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Profile '..' not found");
    EXPECT_EQ(snapshot(game / "Mods"), (Tree{{"keep", "file 420 k"}}));
    EXPECT_FALSE(state().active_profile_id);
}

// A switch whose state cannot be saved answers the system's error and leaves the previous
// deployment in the game, whole, with nothing beside it.
TEST_F(ProfilesTest, ASwitchThatCannotBeSavedKeepsThePreviousDeployment) {
    const fs::path game = make_game_dir();
    const std::string old_id = make_profile("Old"), new_id = make_profile("New");
    write_file(profile_mods(old_id) / "old.dll", "old");
    write_file(profile_mods(new_id) / "new.dll", "new");
    ASSERT_TRUE(switch_and_clear(old_id));
    AppState s = state();
    s.profiles[1].name = std::string(20000, 'n');  // more than the file size limit below lets a save write
    ASSERT_TRUE(save_state_to(s, data_dir()));
    const std::string state_before = read_file(data_dir() / "state.json");
    const Tree before = snapshot(game);

    const std::string out = in_child([&] {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{8192, 8192};
        return setrlimit(RLIMIT_FSIZE, &limit) == 0 ? outcome(switch_profile(new_id)) : "not set up";
    });
    EXPECT_EQ(out, "File too large (os error 27)");
    EXPECT_EQ(snapshot(game), before);
    EXPECT_EQ(read_file(data_dir() / "state.json"), state_before);
}

// Once the new deployment stands, the switch answers it, before the old one is deleted; an old
// deployment that cannot be deleted stays aside, tried again later, and no switch fails for it.
TEST_F(ProfilesTest, AnOldDeploymentThatCannotBeDeletedNeverFailsASwitch) {
    const fs::path game = make_game_dir();
    const std::string old_id = make_profile("Old"), new_id = make_profile("New");
    write_file(profile_mods(old_id) / "Locked/inner.txt", "inner");
    write_file(profile_mods(new_id) / "new.dll", "new");
    ASSERT_TRUE(switch_and_clear(old_id));
    fs::permissions(game / "Mods/Locked", fs::perms(0555));

    const std::string out = in_child([&] {
        // Permissions do not bind the superuser: be a plain user for this.
        if (geteuid() == 0) {
            std::error_code ec;
            for (const auto& e : fs::recursive_directory_iterator(home(), ec)) lchown(e.path().c_str(), 65534, 65534);
            if (chown(home().c_str(), 65534, 65534) != 0 || setgid(65534) != 0 || setuid(65534) != 0) return std::string("not set up");
        }
        std::string log;
        for (const std::string& id : {new_id, old_id, new_id}) {
            auto r = switch_profile(id);
            log += outcome(r) + (r && *r == state() && r->active_profile_id == id ? " recorded" : " not recorded");
            log += " " + std::to_string(std::distance(fs::directory_iterator(game), fs::directory_iterator())) + ";";
            clear_old_deployments();
        }
        return log;
    });
    // Each answer comes with the old deployment still aside; the one that cannot go stays.
    EXPECT_EQ(out, "ok recorded 2;ok recorded 3;ok recorded 3;");
    EXPECT_EQ(snapshot(game / "Mods"), snapshot(profile_mods(new_id)));
    fs::permissions(game, fs::perms(0755));
    for (const auto& e : fs::directory_iterator(game))
        if (e.path().filename() != "Mods") fs::permissions(e.path() / "Locked", fs::perms(0755));
    clear_old_deployments();
    EXPECT_EQ(std::distance(fs::directory_iterator(game), fs::directory_iterator()), 1);
}

// Two profiles with the same names and other contents, so a mixture of the two shows, and what
// is checked after a switch was killed: the state and the game folder tell one story.
class KilledSwitchTest : public ProfilesTest {
protected:
    void SetUp() override {
        ProfilesTest::SetUp();
        game = make_game_dir();
        a = make_profile("A");
        b = make_profile("B");
        unsigned seed = 7;
        auto next_random = [&] { return (seed = seed * 1103515245 + 12345) >> 16; };
        for (int f = 0; f < 10; ++f)
            for (int i = 0; i < 25; ++i) {
                const std::string rel = "Mod" + std::to_string(f) + "/" + (i % 3 ? "assets/" : "") + std::to_string(i);
                write_file(profile_mods(a) / rel, "a" + std::string(500 + next_random() % 4000, 'a'));
                if (f % 2) write_file(profile_mods(b) / rel, "b" + std::string(500 + next_random() % 4000, 'b'));
            }
        write_file(profile_mods(b) / "OnlyB/x.dll", "only b");
        original = {{a, snapshot(profile_mods(a))}, {b, snapshot(profile_mods(b))}};
        // SMAPI's bundled mods as its installation leaves them: in Mods, and named in its record.
        write_file(game / "Mods/ConsoleCommands/ConsoleCommands.dll", "MZ console");
        write_file(game / "Mods/ConsoleCommands/manifest.json", R"({"UniqueID":"SMAPI.ConsoleCommands"})");
        write_file(game / "Mods/SaveBackup/SaveBackup.dll", "MZ backup");
        write_file(game / "Mods/SaveBackup/manifest.json", R"({"UniqueID":"SMAPI.SaveBackup"})");
        write_file(game / ".ferncove-smapi-mods", "ConsoleCommands\nSaveBackup\n");
        bundled = snapshot(game / "Mods");
    }

    // The profile's files with SMAPI's bundled mods beside them, as the game's Mods must hold them.
    Tree deployed_tree(const std::string& id) const {
        Tree t = snapshot(profile_mods(id));
        t.insert(bundled.begin(), bundled.end());
        return t;
    }

    // What the game writes into the deployment between switches (a mod's settings): it must never
    // be lost, whichever way recovery goes.
    void game_writes(int round) {
        write_file(game / "Mods/Mod1/config.json", "written in round " + std::to_string(round));
        written = read_file(game / "Mods/Mod1/config.json");
        const std::string backup = "backup of round " + std::to_string(round);
        write_file(game / "Mods/SaveBackup/Farm_1.zip", backup);
        bundled["SaveBackup/Farm_1.zip"] = "file 420 " + backup;
    }

    // After a killed switch and the next start: the state names the profile whose files stand in
    // the game, file for file; what the game wrote is in the game or back in its profile; no
    // profile lost or mixed anything; SMAPI's bundled mods stand in the game with what was written
    // into them, in no profile; nothing of ours is left beside Mods. Answers the active id.
    std::string check_story(const std::string& deployed_from, const std::string& names) {
        EXPECT_TRUE(recover_interrupted_switch()) << names;
        clear_old_deployments();
        const std::string active = state().active_profile_id.value_or("none");
        const std::string config = "Mod1/config.json";
        Tree expected = deployed_tree(active);
        if (active == deployed_from) expected[config] = "file 420 " + written;  // still only in the game
        else EXPECT_EQ(read_file(profile_mods(deployed_from) / config), written) << names;
        EXPECT_EQ(snapshot(game / "Mods"), expected) << names;
        for (const auto& [id, tree] : original) {
            Tree now = snapshot(profile_mods(id));
            now.erase(config);
            Tree was = tree;
            was.erase(config);
            EXPECT_EQ(now, was) << names;
        }
        EXPECT_EQ(test::names_in(game), (std::set<std::string>{".ferncove-smapi-mods", "Mods"})) << names;
        return active;
    }

    // The names in dir, a switch's random tags left out.
    static std::string names_in(const fs::path& dir) {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) {
            const std::string name = e.path().filename().string();
            names.insert(name.find(".ferncove-") == std::string::npos ? name : name.substr(0, name.rfind('-')));
        }
        std::string text;
        for (const auto& n : names) text += " " + n;
        return text;
    }

    pid_t start(const std::string& id) {
        const std::string args = R"({"profileId":")" + id + R"("})";
        const pid_t pid = fork();
        if (pid == 0) {
            const int devnull = open("/dev/null", O_WRONLY);
            dup2(devnull, STDOUT_FILENO);
            execl(FERNCOVE_INVOKE, FERNCOVE_INVOKE, "switch_profile", args.c_str(), nullptr);
            _exit(127);
        }
        return pid;
    }

    fs::path game;
    std::string a, b, written;
    std::map<std::string, Tree> original;
    Tree bundled;
};

// Switches killed at random moments, from the runner's bare start to the end of its deletion.
TEST_F(KilledSwitchTest, AtRandomMoments) {
    auto quickest = [&](const std::string& id) {
        auto best = std::chrono::microseconds::max();
        for (int i = 0; i < 3; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            waitpid(start(id), nullptr, 0);
            best = std::min(best, std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0));
        }
        return static_cast<unsigned>(best.count());
    };
    const unsigned bare = quickest("no such profile"), whole = std::max(quickest(a), bare + 1);
    ASSERT_EQ(snapshot(game / "Mods"), deployed_tree(a));

    unsigned seed = 2024;
    auto next_random = [&] { return (seed = seed * 1103515245 + 12345) >> 16; };
    std::map<std::string, int> left;  // what the kills left beside Mods, and the outcome, for the log
    std::string deployed = a;
    for (int round = 0; round < 100; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        game_writes(round);
        const std::string target = deployed == a ? b : a;
        const pid_t pid = start(target);
        usleep(bare + next_random() % (whole - bare));
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        const std::string names = names_in(game);
        deployed = check_story(deployed, names);
        ++left[names + (deployed == target ? " -> rolled forward" : " -> stayed")];
        if (HasFailure()) break;
    }
    std::printf("killed 100 switches between %u and %u us; left in the game folder:\n", bare, whole);
    for (const auto& [names, n] : left) std::printf("  %3d x%s\n", n, names.c_str());
}

#if defined(__x86_64__)
// Runs a switch to id in the runner and kills it right after the nth call, on any of its threads,
// that changes a folder or makes a write durable. Answers that call's name, or "" when the switch
// ended before it.
std::string kill_after_step(int n, const std::string& id) {
    const std::string args = R"({"profileId":")" + id + R"("})";
    const pid_t pid = fork();
    if (pid == 0) {
        const int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, STDOUT_FILENO);
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        raise(SIGSTOP);
        execl(FERNCOVE_INVOKE, FERNCOVE_INVOKE, "switch_profile", args.c_str(), nullptr);
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL | PTRACE_O_TRACECLONE);
    ptrace(PTRACE_SYSCALL, pid, nullptr, 0);
    int seen = 0;
    std::map<pid_t, std::string> calls;  // per thread, the counted call it is in
    for (;;) {
        const pid_t t = waitpid(-1, &status, __WALL);
        if (t < 0) return "";
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            if (t == pid) return "";
            continue;
        }
        int signal = 0;
        if (WSTOPSIG(status) == (SIGTRAP | 0x80)) {
            __ptrace_syscall_info info{};
            ptrace(PTRACE_GET_SYSCALL_INFO, t, sizeof info, &info);
            std::string& call = calls[t];
            if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
                const auto nr = info.entry.nr;
                const auto* in = info.entry.args;
                call = nr == SYS_renameat2 ? (in[4] & RENAME_EXCHANGE ? "exchange" : "rename")
                     : nr == SYS_rename || nr == SYS_renameat ? "rename"
                     : nr == SYS_mkdir || nr == SYS_mkdirat ? "mkdir"
                     : nr == SYS_rmdir || (nr == SYS_unlinkat && (in[2] & AT_REMOVEDIR)) ? "rmdir"
                     : nr == SYS_unlink ? "unlink"
                     : nr == SYS_fsync || nr == SYS_fdatasync ? "fsync"
                     : "";
            } else if (info.op == PTRACE_SYSCALL_INFO_EXIT && !call.empty() && !info.exit.is_error && ++seen == n) {
                kill(pid, SIGKILL);
                while (waitpid(-1, &status, __WALL) != pid || !WIFSIGNALED(status)) {
                }
                return call;
            }
        } else if (WSTOPSIG(status) != SIGTRAP && WSTOPSIG(status) != SIGSTOP) {
            signal = WSTOPSIG(status);  // the exec, a new thread's start and clone events stay ours
        }
        ptrace(PTRACE_SYSCALL, t, nullptr, signal);
    }
}

// A switch killed after each of its steps in turn, the exchange that makes it take effect and
// every step between it and the state's save included.
TEST_F(KilledSwitchTest, AfterEachStep) {
    ASSERT_TRUE(switch_and_clear(a));
    std::string deployed = a;
    std::map<std::string, int> steps;
    int n = 1;
    for (;; ++n) {
        SCOPED_TRACE("step " + std::to_string(n));
        game_writes(n);
        const std::string target = deployed == a ? b : a;
        const std::string step = kill_after_step(n, target);
        if (step.empty()) break;
        deployed = check_story(deployed, names_in(game));
        ++steps[step + (deployed == target ? " -> rolled forward" : " -> stayed")];
        if (HasFailure()) return;
    }
    std::printf("killed a switch after each of its %d steps:\n", n - 1);
    for (const auto& [step, count] : steps) std::printf("  %3d x %s\n", count, step.c_str());
    // The kill right after the exchange is the one between the new deployment and the state.
    EXPECT_GT(steps["exchange -> rolled forward"], 0);
}
#endif

// Whatever the unpacker can write, the program can deploy, remove and delete: a tree deeper than
// the number of files a process may open.
TEST_F(ProfilesTest, DeepTreesWorkUnderTheUsualOpenFileLimit) {
    const fs::path game = make_game_dir();
    const std::string id = make_profile("Deep");
    const fs::path deep = profile_mods(id) / "deep_extracted";
    make_chain(deep, 1100, "leaf.txt", "bottom");
    write_file(profile_mods(id) / "other.dll", "o");
    AppState s = state();
    s.profiles[0].mods = {ModRef{"Deep", "1", "hd", "deep_extracted"}};
    ASSERT_TRUE(save_state_to(s, data_dir()));

    auto limited = [](auto command) {
        return in_child([&] {
            const rlimit limit{1024, 1024};
            setrlimit(RLIMIT_NOFILE, &limit);
            return outcome(command());
        });
    };
    EXPECT_EQ(limited([&] { return switch_profile(id); }), "ok");
    EXPECT_EQ(snapshot(game / "Mods"), snapshot(profile_mods(id)));
    EXPECT_EQ(limited([&] { return switch_profile(id); }), "ok");  // over the deep deployment
    EXPECT_EQ(snapshot(game / "Mods"), snapshot(profile_mods(id)));
    EXPECT_EQ(limited([&] { return remove_mod_from_profile(id, "hd"); }), "ok");
    EXPECT_FALSE(fs::exists(game / "Mods/deep_extracted"));
    EXPECT_FALSE(fs::exists(deep));
    make_chain(deep, 1100, "again.txt", "x");
    EXPECT_EQ(limited([&] { return delete_profile(id); }), "ok");
    EXPECT_FALSE(fs::exists(data_dir() / "profiles" / id));
    EXPECT_EQ(snapshot(game / "Mods"), (Tree{{"other.dll", "file 420 o"}}));
}

TEST_F(ProfilesTest, ThroughTheRunner) {
    const fs::path game = make_game_dir();
    auto r = test::run_invoke({"create_profile", R"({"name":"Main"})"});
    ASSERT_EQ(r.status, 0) << r.out;
    // The id is generated, so the later commands have to take it from the saved state.
    const std::string id = state().profiles.at(0).id;
    EXPECT_EQ(r.out, "ok " + to_compact_json(state()) + "\n");
    // Put straight into the profile's folder, with no record in the state: a switch deploys what
    // lies in the folder, not what the list says.
    write_file(profile_mods(id) / "m.dll", "m");

    r = test::run_invoke({"rename_profile", R"({"profileId":")" + id + R"(","newName":"Renamed"})"});
    EXPECT_EQ(r.status, 0) << r.out;
    r = test::run_invoke({"switch_profile", R"({"profileId":")" + id + R"("})"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(read_file(game / "Mods/m.dll"), "m");
    EXPECT_EQ(state().active_profile_id, id);
    EXPECT_EQ(state().profiles.at(0).name, "Renamed");
    r = test::run_invoke({"delete_profile", R"({"profileId":")" + id + R"("})"});
    // The deleted profile was both active and the last one, so the mark turns into null and the
    // list is empty.
    EXPECT_EQ(r.out, "ok {\"active_profile_id\":null,\"profiles\":[],\"backend_url\":" +
                         json_quote(kDefaultBackendUrl) + "}\n");
    r = test::run_invoke({"switch_profile", R"({"profileId":"gone"})"});
    EXPECT_EQ(r.out, "err \"Profile 'gone' not found\"\n");
}

}  // namespace
}  // namespace ferncove
