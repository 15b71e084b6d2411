// Installing a mod handed over as bytes, and recording one without files.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "commands/install.hpp"
#include "commands/profiles.hpp"
#include "commands/set_aside.hpp"
#include "commands/state.hpp"
#include "test_support.hpp"
#include "zip_fixture.hpp"

namespace ferncove {
namespace {

using namespace std::chrono_literals;
using test::Bytes;
using test::make_raw_zip;
using test::read_file;
namespace fs = std::filesystem;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }
// Fills ModRef in the order name, version, hash, file name. The display name is built from the
// hash, so two calls with the same arguments compare equal, and the expectations below rely on
// that.
ModRef mod(std::string hash, std::string file_name) { return ModRef{"Mod " + hash, "1.0", hash, file_name}; }

class Install : public test::TwoProfilesTest {
protected:
    // make_game_dir() does not create this folder: a test can check that it is absent to prove
    // that nothing was deployed.
    fs::path game_mods() const { return home() / ".steam/steam/steamapps/common/Stardew Valley/Mods"; }
};

// Only the last four characters count, in any letter case, so a bare ".zip" is an archive and
// "zip" is not. "Mod.zip_extracted" has to be refused because it is the form of name an unpacked
// archive is recorded under.
TEST(ArchiveName, EndsWithZipInAnyLetterCase) {
    for (const char* yes : {"Mod.zip", "Mod.ZIP", "a.Zip", ".zip", "x.tar.zip"}) EXPECT_TRUE(is_archive_name(yes)) << yes;
    for (const char* no : {"Mod.zip.bak", "Mod.zipx", "Mod.zip_extracted", "zip", "Mod.7z", "Modzip", ""})
        EXPECT_FALSE(is_archive_name(no)) << no;
}

TEST_F(Install, ArchiveIsUnpackedIntoItsOwnFolderAndCopiedToTheGame) {
    make_game_dir();
    // The entry for the folder "Mod/" comes after the file inside it, so unpacking has to cope
    // with a folder that already exists by then.
    const Bytes zip = make_raw_zip({{.name = "Mod/manifest.json", .data = "{}"}, {.name = "Mod/"}});
    // The record's own file name is replaced for an archive: "Mod.ZIP" is recorded as
    // "Mod.ZIP_extracted", with the suffix added to the name as given and its letter case kept.
    auto r = install_mod_to_profile("active", "Mod.ZIP", zip, mod("h1", "ignored for archives"));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_FALSE(fs::exists(mods("active") / "Mod.ZIP"));
    EXPECT_EQ(read_file(mods("active") / "Mod.ZIP_extracted/Mod/manifest.json"), "{}");
    EXPECT_EQ(read_file(game_mods() / "Mod.ZIP_extracted/Mod/manifest.json"), "{}");
    EXPECT_FALSE(fs::exists(game_mods() / "Mod.ZIP"));
    const std::vector<ModRef> want = {mod("h1", "Mod.ZIP_extracted")};
    EXPECT_EQ(r->profiles[0].mods, want);
    EXPECT_EQ(mods_of("active"), want);
}

// Players keep mods elsewhere through a game Mods folder that is a link, and a game folder may be
// read-only while its Mods folder is not: an installation into the active profile writes into the
// folder Mods leads to, on its file system, and keeps the link; it needs no other folder writable.
TEST_F(Install, IntoAGameModsFolderThatIsALinkOrInAReadOnlyGameFolder) {
    const fs::path game = make_game_dir();
    // mkdtemp overwrites the trailing X characters in place, so this has to be a writable array
    // and not a pointer to a literal.
    char other[] = "/dev/shm/ferncove-mods-XXXXXX";
    ASSERT_NE(mkdtemp(other), nullptr);
    const fs::path elsewhere = other;  // another file system than the home, where there is one
    const struct {
        const char* what;
        std::function<void()> lay_out;
        fs::path deployment;
    } cases[] = {
        {"a link to a folder on another file system", [&] { fs::create_directory_symlink(elsewhere, game / "Mods"); },
         elsewhere},
        {"a read-only game folder", [&] {
             // Mods has to be made while the game folder can still be written; with mode 0555
             // nothing more can be created directly in it.
             fs::create_directory(game / "Mods");
             fs::permissions(game, fs::perms(0555));
         }, game / "Mods"},
    };
    const Bytes zip = make_raw_zip({{.name = "Mod/manifest.json", .data = "{}"}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.lay_out();
        // Giving up root cannot be undone within a process, so the installation runs in a child
        // and reports back as text. Root would also ignore the 0555 mode, and the read-only case
        // would then prove nothing.
        const std::string out = test::in_child([&]() -> std::string {
            // When run as root, the folder made by mkdtemp belongs to root. It is handed over
            // before the privileges are dropped, as afterwards neither the chown nor a write into
            // the folder would succeed.
            if (geteuid() == 0 && chown(other, 65534, 65534) != 0) return "not set up";
            if (!test::become_unprivileged_owner_of(home())) return "not set up";
            // One archive and one plain file, so that both the unpacked folder and the single file
            // are carried to the game under these conditions.
            for (const auto& [name, bytes] : {std::pair{"Mod.zip", zip}, std::pair{"plain.dll", bytes_of("dll")}}) {
                auto r = install_mod_to_profile("active", name, bytes, mod(name, name));
                if (!r) return r.error();
            }
            return "ok";
        });
        EXPECT_EQ(out, "ok");
        // The names are compared as a whole set, so a temporary entry left behind in the
        // deployment folder fails the test as well.
        EXPECT_EQ(test::names_in(c.deployment), (std::set<std::string>{"Mod.zip_extracted", "plain.dll"}));
        EXPECT_EQ(read_file(c.deployment / "Mod.zip_extracted/Mod/manifest.json"), "{}");
        // Read through the game's own path this time: in the first case this only works if the
        // link still leads to the other folder.
        EXPECT_EQ(read_file(game / "Mods/plain.dll"), "dll");
        EXPECT_EQ(test::names_in(game), std::set<std::string>{"Mods"});
        EXPECT_EQ(fs::is_symlink(game / "Mods"), c.deployment == elsewhere) << "the link stays a link";
        // Removing Mods needs write permission on its parent, so the mode is restored first. For
        // the link, remove_all deletes the link itself and not what it leads to, which is why that
        // folder is removed separately after the loop.
        fs::permissions(game, fs::perms(0755));
        fs::remove_all(game / "Mods");
        fs::remove_all(mods("active"));
    }
    fs::remove_all(elsewhere);
}

TEST_F(Install, PlainFileIntoAnInactiveProfileLeavesTheGameAlone) {
    make_game_dir();
    // Both names contain ".zip" without ending in it, so the bytes are stored as they are, under
    // the given name, and nothing is unpacked.
    for (const char* name : {"Mod.zip.bak", "Mod.zip_extracted"}) {
        auto r = install_mod_to_profile("idle", name, bytes_of("plain bytes"), mod(name, name));
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_EQ(read_file(mods("idle") / name), "plain bytes");
    }
    EXPECT_EQ(mods_of("idle"), (std::vector{mod("Mod.zip.bak", "Mod.zip.bak"), mod("Mod.zip_extracted", "Mod.zip_extracted")}));
    EXPECT_FALSE(fs::exists(game_mods()));
}

TEST_F(Install, SameHashTwiceKeepsOneRecordButRewritesTheFile) {
    ASSERT_TRUE(install_mod_to_profile("idle", "a.dll", bytes_of("first"), mod("h", "a.dll")).has_value());
    auto r = install_mod_to_profile("idle", "b.dll", bytes_of("second"), mod("h", "b.dll"));
    ASSERT_TRUE(r.has_value());
    // The second call succeeds and writes b.dll, but the hash "h" is already recorded, so the
    // first record stays as it was, with a.dll as its file name.
    EXPECT_EQ(mods_of("idle"), std::vector{mod("h", "a.dll")});
    EXPECT_EQ(read_file(mods("idle") / "b.dll"), "second");
    // Hashes are compared exactly: letter case counts.
    ASSERT_TRUE(install_mod_to_profile("idle", "c.dll", bytes_of("third"), mod("H", "c.dll")).has_value());
    // "H" counts as a different hash from "h", which makes this the second record.
    EXPECT_EQ(mods_of("idle").size(), 2u);
}

// make_game_dir() is not called here. A missing game is not an error: the mod is still recorded in
// the active profile.
TEST_F(Install, ActiveProfileWithoutAGameFolderCopiesNothing) {
    auto r = install_mod_to_profile("active", "m.dll", bytes_of("x"), mod("h", "m.dll"));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(mods_of("active"), std::vector{mod("h", "m.dll")});
}

TEST_F(Install, RefusedNamesTouchNothing) {
    // Starting without a data folder makes any write visible, since even an empty folder or a
    // fresh state file would bring it back.
    fs::remove_all(data_dir());
    // The explicit length keeps the NUL inside the string. Built from the literal alone it would
    // end at the NUL and become "a", an ordinary name.
    const std::string nul("a\0b", 3);
    for (const std::string& bad : {std::string(""), std::string("."), std::string(".."), std::string("a/b"),
                                   std::string("../../evil"), nul}) {
        // The file name itself, and the record's name of a plain (not archive) file.
        for (const auto& [file_name, ref_name] : {std::pair{bad, std::string("ok.dll")}, std::pair{std::string("ok.dll"), bad}}) {
            auto r = install_mod_to_profile("active", file_name, bytes_of("x"), mod("h", ref_name));
            ASSERT_FALSE(r.has_value());
            // The error quotes the bad name whichever of the two arguments carried it.
            EXPECT_EQ(r.error(), invalid_file_name(bad));
        }
        EXPECT_FALSE(fs::exists(data_dir())) << "nothing may be created";
    }
    // A profile id such as ".." gets the answer for an unknown profile, and no folder is made for
    // it either.
    EXPECT_EQ(install_mod_to_profile("..", "ok.dll", bytes_of("x"), mod("h", "ok.dll")),
              std::unexpected(std::string("Profile '..' not found")));
    EXPECT_FALSE(fs::exists(data_dir()));
}

TEST_F(Install, AnArchiveNameDoesNotCheckTheRecordsOwnName) {
    // "../x" would be refused for a plain file. Here it is never used, because the record gets the
    // name of the unpacked folder instead.
    auto r = install_mod_to_profile("idle", "m.zip", make_raw_zip({{.name = "f", .data = "1"}}), mod("h", "../x"));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(mods_of("idle"), std::vector{mod("h", "m.zip_extracted")});
}

TEST_F(Install, FailuresLeaveNothingBehind) {
    const fs::path game = make_game_dir();
    // Kept to compare byte for byte at the end, so a failed installation may not change the state
    // file even in its layout.
    const auto before = read_file(data_dir() / "state.json");
    // A full SHA-256 in hexadecimal, but of different bytes. The short "h" of the other cases is
    // not such a digest, so those cases get past the hash check and fail for their own reasons.
    const std::string other = test::sha256_hex("other bytes");
    struct Case {
        std::string profile, file_name, bytes;
        ModRef ref;
        std::string error;
    } const cases[] = {
        {"idle", "bad.zip", "not a zip, really not", mod("h", "bad.zip"), "invalid Zip archive: Could not find EOCD"},
        {"ghost", "m.dll", "x", mod("h", "m.dll"), "Profile 'ghost' not found"},
        // Active profile, and the record names an entry that was never stored.
        {"active", "real.dll", "x", mod("h", "other.dll"), "No such file or directory (os error 2)"},
        // A hash that can be checked must be the bytes' own.
        {"active", "m.dll", "x", mod(other, "m.dll"),
         "SHA-256 mismatch: expected " + other + ", received " + test::sha256_hex("x")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(install_mod_to_profile(c.profile, c.file_name, bytes_of(c.bytes), c.ref), std::unexpected(c.error));
        // is_empty throws for a path that does not exist, so the Mods folder has to be there in
        // each case, also for the unknown profile "ghost".
        EXPECT_TRUE(fs::is_empty(mods(c.profile))) << c.error;
        // With Mods as the only entry, a leftover .staging folder beside it would be noticed.
        EXPECT_EQ(test::names_in(data_dir() / "profiles" / c.profile), std::set<std::string>{"Mods"}) << c.error;
        // The game's Mods folder may have been created before the failure, which is accepted as
        // long as nothing is in it.
        EXPECT_TRUE(!fs::exists(game_mods()) || fs::is_empty(game_mods())) << c.error;
        // Counts the entries directly in the game folder: one if Mods exists, otherwise none. A
        // temporary folder next to Mods would make it two.
        EXPECT_EQ(std::distance(fs::directory_iterator(game), fs::directory_iterator()), fs::exists(game_mods()) ? 1 : 0);
    }
    EXPECT_EQ(read_file(data_dir() / "state.json"), before);
}

TEST_F(Install, AnArchiveOfUnsafeNamesGivesAnEmptyFolder) {
    const Bytes zip = make_raw_zip({{.name = "../up.txt", .data = "x"}, {.name = "/abs", .data = "x"}});
    // Entries that would land outside the folder are left out without failing the installation, so
    // the call succeeds and the mod is recorded with an empty folder.
    ASSERT_TRUE(install_mod_to_profile("idle", "evil.zip", zip, mod("h", "evil.zip")).has_value());
    EXPECT_TRUE(fs::is_empty(mods("idle") / "evil.zip_extracted"));
    EXPECT_FALSE(fs::exists(mods("idle") / "evil.zip"));
    EXPECT_FALSE(fs::exists(mods("idle") / "up.txt"));
    EXPECT_FALSE(fs::exists(data_dir() / "profiles/idle/up.txt"));
}

TEST_F(Install, InstallationsOfOneTargetWaitForEachOther) {
    const fs::path target = mods("idle") / "same.dll";
    std::atomic<bool> done = false;
    // Declared outside the block so that it can be joined after the lock is gone. Joining while
    // the lock is held would wait forever, as the thread itself waits for that lock.
    std::thread installer;
    {
        InstallTargetLock held(target);  // as a download of that name in progress would
        installer = std::thread([&] {
            EXPECT_TRUE(install_mod_to_profile("idle", "same.dll", bytes_of("mine"), mod("h", "same.dll")).has_value());
            done = true;
        });
        // Gives the installer time to reach the lock. On a slow machine the checks below may pass
        // without it having got there, but the delay cannot make correct code fail.
        std::this_thread::sleep_for(200ms);
        EXPECT_FALSE(done.load());
        EXPECT_FALSE(fs::exists(target)) << "the file is not written while another installation holds it";
    }
    installer.join();
    EXPECT_EQ(read_file(target), "mine");
    // Other names are not held up by it.
    InstallTargetLock other(mods("idle") / "other.dll");
    // This thread still holds the lock for other.dll. If the lock covered the whole folder and not
    // one name, this call would never return.
    EXPECT_TRUE(install_mod_to_profile("idle", "free.dll", bytes_of("y"), mod("h2", "free.dll")).has_value());
}

TEST_F(Install, StartUpFinishesOrDropsWhatKilledInstallationsLeft) {
    const fs::path game = make_game_dir();
    // Each folder in .staging stands for one installation: "done" holds the finished entry under
    // its final name, and "record" holds the hash it was to be recorded with.
    const fs::path staging = data_dir() / "profiles/active/.staging";
    // Killed after its record was saved: finished into the profile and the game.
    test::write_file(staging / "a/done/Saved.zip_extracted/Mod/f.txt", "saved");
    test::write_file(staging / "a/record", "h");
    // The saved hash "h" equals the content of a/record, which shows that the save took place and
    // the files may be moved into place.
    ASSERT_TRUE(register_mod_with_profile("active", mod("h", "Saved.zip_extracted")));
    // An update under the same name killed at its save: the record is the older one, and so are
    // the files.
    test::write_file(mods("active") / "Old.zip_extracted/Mod/f.txt", "old");
    ASSERT_TRUE(register_mod_with_profile("active", mod("h-old", "Old.zip_extracted")));
    test::write_file(staging / "f/done/Old.zip_extracted/Mod/f.txt", "new");
    test::write_file(staging / "f/done/Old.zip_extracted/Mod/g.txt", "new");
    // "h-new" differs from the recorded "h-old", so the save never took place and the staged files
    // have to be dropped.
    test::write_file(staging / "f/record", "h-new");
    // Killed before: a partial download, a finished mod nobody recorded, a partial game copy.
    test::write_file(staging / "b/Partial.zip", "PK");
    // Complete, but there is no "record" file beside it and no profile lists it, so it is dropped
    // like the partial download.
    test::write_file(staging / "c/done/unrecorded.dll", "x");
    fs::create_directories(game_mods());
    // This object is still in scope during the checks below, so its destructor cannot be what
    // clears the partial copy away.
    auto killed_copy = SetAside::scratch(data_dir(), game_mods());
    ASSERT_TRUE(killed_copy) << killed_copy.error();
    test::write_file(killed_copy->folder() / "Saved.zip_extracted/Mod/f.txt", "sa");
    // A player's folders, whatever their names, are not ours.
    test::write_file(game / ".ferncove-incoming-d/keep.txt", "mine");
    test::write_file(game_mods() / ".ferncove-1234/keep.txt", "mine");
    // Still being written by a running installation.
    test::write_file(staging / "e/Running.zip", "PK");
    // A flock belongs to the open file description, not to the process. The clean-up opens the
    // folder anew and so finds it locked, just as if another process were installing. The
    // descriptor has to stay open until the checks are done.
    const int running = ::open((staging / "e").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_EQ(::flock(running, LOCK_EX), 0);

    clear_interrupted_installs();
    EXPECT_EQ(read_file(mods("active") / "Saved.zip_extracted/Mod/f.txt"), "saved");
    EXPECT_EQ(read_file(game_mods() / "Saved.zip_extracted/Mod/f.txt"), "saved");
    EXPECT_EQ(test::names_in(mods("active")), (std::set<std::string>{"Old.zip_extracted", "Saved.zip_extracted"}));
    // g.txt exists only in the staged update, so its absence shows that the two versions were not
    // merged.
    EXPECT_EQ(test::names_in(mods("active") / "Old.zip_extracted/Mod"), std::set<std::string>{"f.txt"});
    EXPECT_EQ(read_file(mods("active") / "Old.zip_extracted/Mod/f.txt"), "old");
    EXPECT_EQ(test::names_in(game), (std::set<std::string>{".ferncove-incoming-d", "Mods"}));
    EXPECT_EQ(test::names_in(game_mods()), (std::set<std::string>{".ferncove-1234", "Saved.zip_extracted"}));
    // Only the locked folder survives; the finished and the dropped ones are all gone from
    // staging.
    EXPECT_EQ(test::names_in(staging), std::set<std::string>{"e"});
    ::close(running);
}

TEST_F(Install, ASwitchFinishesAnInstallationKilledAfterItsSave) {
    make_game_dir();
    // The mod is recorded but its file is still in staging, as after a kill between the save and
    // the move into Mods.
    test::write_file(data_dir() / "profiles/idle/.staging/a/done/Saved.dll", "saved");
    test::write_file(data_dir() / "profiles/idle/.staging/a/record", "h");
    ASSERT_TRUE(register_mod_with_profile("idle", mod("h", "Saved.dll")));
    // clear_interrupted_installs() is not called here: the switch itself has to bring the staged
    // file into the profile, or the game would lack a recorded mod.
    ASSERT_TRUE(switch_profile("idle").has_value());
    EXPECT_EQ(read_file(game_mods() / "Saved.dll"), "saved") << "the deployment holds every recorded mod";
    EXPECT_EQ(read_file(mods("idle") / "Saved.dll"), "saved");
}

TEST_F(Install, RegisterRecordsWithoutFiles) {
    auto r = register_mod_with_profile("idle", mod("h", "nowhere.dll"));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(mods_of("idle"), std::vector{mod("h", "nowhere.dll")});
    EXPECT_FALSE(fs::exists(mods("idle")));
    // Registering a known hash again is a success that changes nothing; the new file name is
    // ignored.
    ASSERT_TRUE(register_mod_with_profile("idle", mod("h", "again.dll")).has_value());
    EXPECT_EQ(mods_of("idle"), std::vector{mod("h", "nowhere.dll")});
    EXPECT_EQ(register_mod_with_profile("ghost", mod("h", "x")), std::unexpected(std::string("Profile 'ghost' not found")));
}

TEST_F(Install, ThroughTheCommandTable) {
    // The bytes travel as a JSON array of numbers: [104,105] arrives as the two characters "hi".
    const auto r = test::run_invoke({"install_mod_to_profile",
                                     R"({"profileId":"idle","fileName":"m.dll","modBytes":[104,105],)"
                                     R"("modRef":{"name":"M","version":"1","hash":"h","file_name":"m.dll"}})"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(read_file(mods("idle") / "m.dll"), "hi");
    // 300 does not fit in a byte, whose largest value is 255. modRef is absent too, but the error
    // names modBytes.
    const auto bad = test::run_invoke({"install_mod_to_profile", R"({"profileId":"idle","fileName":"m.dll","modBytes":[300]})"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_TRUE(bad.out.starts_with("err \"invalid args `modBytes` for command `install_mod_to_profile`")) << bad.out;
}

}  // namespace
}  // namespace ferncove
