// SMAPI detection and installation: folders set up by hand, installer archives built here.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "commands/smapi.hpp"
#include "test_support.hpp"
#include "fed_fifo.hpp"
#include "loopback_http.hpp"
#include "recording_sink.hpp"

namespace ferncove {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// ---- archives ---------------------------------------------------------------------------------

struct Item {
    std::string name;
    std::string data;
    bool folder = false;
    std::optional<std::uint32_t> unix_mode;  // stored in the external attributes
    bool stored = false;                     // no compression, so tests can damage the bytes
    bool encrypted = false;
};

Bytes make_zip(const std::vector<Item>& items, std::string_view comment = {}) {
    TempDir dir;
    const auto path = dir / "a.zip";
    int err = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!za) throw std::runtime_error("zip_open");
    for (const auto& it : items) {
        zip_int64_t idx;
        if (it.folder) {
            idx = zip_dir_add(za, it.name.c_str(), 0);
        } else {
            zip_source_t* src = zip_source_buffer(za, it.data.data(), it.data.size(), 0);
            idx = zip_file_add(za, it.name.c_str(), src, 0);
        }
        if (idx < 0) throw std::runtime_error("zip add: " + it.name);
        if (it.unix_mode)
            zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                             *it.unix_mode << 16);
        if (it.stored) zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0);
        if (it.encrypted &&
            zip_file_set_encryption(za, static_cast<zip_uint64_t>(idx), ZIP_EM_AES_256, "secret") != 0)
            throw std::runtime_error("zip encryption");
    }
    if (!comment.empty()) zip_set_archive_comment(za, comment.data(), static_cast<zip_uint16_t>(comment.size()));
    if (zip_close(za) != 0) throw std::runtime_error("zip_close");
    auto text = read_file(path);
    return Bytes(text.begin(), text.end());
}

std::string as_text(const Bytes& b) { return std::string(b.begin(), b.end()); }

constexpr const char* kDatName = "SMAPI 4.1.10 installer/internal/linux/install.dat";

// The installer archive around one inner archive.
Bytes make_installer(const std::vector<Item>& inner, std::string dat_name = kDatName) {
    return make_zip({{std::move(dat_name), as_text(make_zip(inner))}});
}

std::string manifest_with(std::vector<std::string> names) {
    std::string libs;
    for (const auto& n : names) libs += (libs.empty() ? "" : ",") + ("\"" + n + "\":{\"type\":\"project\"}");
    return "{\"runtimeTarget\":{\"name\":\"x\"},\"libraries\":{" + libs + "}}";
}

// SMAPI's launcher: a small script that starts SMAPI, told apart by its tag.
std::string launcher(std::string_view tag = "smapi") {
    return "#!/bin/sh\n# " + std::string(tag) + "\nexec \"$(dirname \"$0\")/StardewModdingAPI.dll\" \"$@\"\n";
}

// The inner archive's files with SMAPI's launcher last, so any failure comes before it.
std::vector<Item> with_launcher(std::vector<Item> items) {
    items.push_back({"StardewModdingAPI", launcher()});
    return items;
}

// What a release delivers, in small: SMAPI's launcher, its manifest and a bundled mod.
std::vector<Item> smapi_files(std::string_view tag = "smapi") {
    return {{"StardewModdingAPI", launcher(tag)},
            {"StardewModdingAPI.deps.json", manifest_with({"StardewModdingAPI/4.1.10"})},
            {"smapi-internal/config.json", "{}"},
            {"Mods/ConsoleCommands/manifest.json", "{}"}};
}

unsigned perms(const fs::path& p) {
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) return 0xFFFFFFFF;
    return st.st_mode & 07777;
}

unsigned created_file_perms() {
    mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

// ---- detection --------------------------------------------------------------------------------

struct DetectCase {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;  // name -> content; "DIR" makes a folder
    bool installed;
    std::optional<std::string> version;
    const char* launcher = "StardewModdingAPI";
};

TEST(SmapiDetect, Table) {
    const std::vector<DetectCase> cases = {
        {"plain game folder", {{"StardewValley", "game"}, {"Stardew Valley.deps.json", "{}"}}, false, {}},
        {"SMAPI's other files without the launcher",
         {{"StardewModdingAPI.deps.json", manifest_with({"StardewModdingAPI/4.1.10"})},
          {"StardewValley-original", "game"}},
         false, {}},
        {"kept game launcher but no SMAPI manifest", {{"StardewValley", "s"}, {"StardewValley-original", "g"}},
         false, {}},
        {"folder as launcher", {{"StardewModdingAPI", "DIR"}}, true, {}},
        {"manifest missing", {{"StardewModdingAPI", "x"}}, true, {}},
        {"libraries an array", {{"StardewModdingAPI", "x"}, {"StardewModdingAPI.deps.json", R"({"libraries":[]})"}},
         true, {}},
        {"libraries a string", {{"StardewModdingAPI", "x"}, {"StardewModdingAPI.deps.json", R"({"libraries":"a"})"}},
         true, {}},
        {"libraries absent", {{"StardewModdingAPI", "x"}, {"StardewModdingAPI.deps.json", R"({"targets":{}})"}},
         true, {}},
        {"toolkit name does not carry the prefix",
         {{"StardewModdingAPI", "x"},
          {"StardewModdingAPI.deps.json", manifest_with({"StardewModdingAPI.Toolkit/1.0.0", "StardewModdingAPI/4.1.10"})}},
         true, "4.1.10"},
        {"smallest name in byte order wins",
         {{"StardewModdingAPI", "x"},
          {"StardewModdingAPI.deps.json", manifest_with({"StardewModdingAPI/4.1.10", "StardewModdingAPI/3.18.6"})}},
         true, "3.18.6"},
        {"prefix alone passed over, form of version unchecked",
         {{"StardewModdingAPI", "x"},
          {"StardewModdingAPI.deps.json", manifest_with({"StardewModdingAPI/", "StardewModdingAPI/x"})}},
         true, "x"},
        {"text after the value",
         {{"StardewModdingAPI", "x"}, {"StardewModdingAPI.deps.json", manifest_with({"StardewModdingAPI/1"}) + " x"}},
         true, {}},
        {"white space around the value",
         {{"StardewModdingAPI", "x"},
          {"StardewModdingAPI.deps.json", "\n\t " + manifest_with({"StardewModdingAPI/1"}) + "\r\n"}},
         true, "1"},
        {"empty manifest", {{"StardewModdingAPI", "x"}, {"StardewModdingAPI.deps.json", ""}}, true, {}},
        {"manifest not UTF-8",
         {{"StardewModdingAPI", "x"},
          {"StardewModdingAPI.deps.json", "{\"libraries\":{\"StardewModdingAPI/1\xff\":{}}}"}},
         true, {}},
        {"byte order mark before the value",
         {{"StardewModdingAPI", "x"},
          {"StardewModdingAPI.deps.json", "\xEF\xBB\xBF" + manifest_with({"StardewModdingAPI/1"})}},
         true, {}},
        {"folder prepared by our installation",
         {{"StardewValley", launcher()}, {"StardewValley-original", "game"},
          {"StardewModdingAPI.deps.json", manifest_with({"StardewModdingAPI/4.1.10"})}},
         true, "4.1.10", "StardewValley"},
        {"prepared folder whose manifest is the game's copy",
         {{"StardewValley", launcher()}, {"StardewValley-original", "game"},
          {"StardewModdingAPI.deps.json", manifest_with({"StardewValley/1.6.0"})}},
         true, {}, "StardewValley"},
        // Whether "StardewValley" is SMAPI's launcher is told by the file itself.
        {"game update put the game's own launcher back",
         {{"StardewValley", "#!/bin/sh\nexec ./StardewValley.bin\n"}, {"StardewValley-original", "game"},
          {"StardewModdingAPI.deps.json", manifest_with({"StardewModdingAPI/4.1.10"})}},
         false, {}},
        {"SMAPI's launcher without a kept game launcher", {{"StardewValley", launcher()}}, true, {}, "StardewValley"},
        {"a large file naming SMAPI is no launcher script",
         {{"StardewValley", "StardewModdingAPI" + std::string(2 << 20, 'x')}, {"StardewValley-original", "game"}},
         false, {}},
        {"SMAPI's launcher in a folder of that name", {{"StardewValley", "DIR"}, {"StardewValley-original", "g"}},
         false, {}},
        // What our installation records beside the launcher, when the manifest names no version.
        {"recorded version",
         {{"StardewValley", launcher()}, {"StardewModdingAPI.deps.json", manifest_with({"StardewValley/1.6.0"})},
          {".ferncove-smapi-version", "4.1.10"}},
         true, "4.1.10", "StardewValley"},
        {"the manifest's version comes first",
         {{"StardewValley", launcher()}, {"StardewModdingAPI.deps.json", manifest_with({"StardewModdingAPI/4.1.9"})},
          {".ferncove-smapi-version", "4.1.10"}},
         true, "4.1.9", "StardewValley"},
        {"empty record", {{"StardewValley", launcher()}, {".ferncove-smapi-version", ""}}, true, {}, "StardewValley"},
        // The manifest is read like every other JSON text: at most 127 levels deep.
        {"manifest 127 levels deep",
         {{"StardewModdingAPI", "x"},
          {"StardewModdingAPI.deps.json", R"({"x":)" + std::string(126, '[') + std::string(126, ']') +
                                              R"(,"libraries":{"StardewModdingAPI/1":{}}})"}},
         true, "1"},
        {"manifest 128 levels deep",
         {{"StardewModdingAPI", "x"},
          {"StardewModdingAPI.deps.json", R"({"x":)" + std::string(127, '[') + std::string(127, ']') +
                                              R"(,"libraries":{"StardewModdingAPI/1":{}}})"}},
         true, {}},
        {"libraries repeated: the last counts",
         {{"StardewModdingAPI", "x"},
          {"StardewModdingAPI.deps.json", R"({"libraries":{"StardewModdingAPI/1":{}},"libraries":{"StardewModdingAPI/2":{}}})"}},
         true, "2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir game;
        for (const auto& [name, content] : c.files) {
            if (content == "DIR") fs::create_directories(game / name);
            else write_file(game / name, content);
        }
        const SmapiInfo info = detect_smapi_in(game.path());
        EXPECT_EQ(info.installed, c.installed);
        EXPECT_EQ(info.version, c.version);
        if (c.installed) EXPECT_EQ(info.path, (game / c.launcher).string());
        else EXPECT_EQ(info.path, std::nullopt);
    }
}

TEST(SmapiDetect, DanglingLinkIsNoLauncher) {
    TempDir game;
    fs::create_symlink(game / "nowhere", game / "StardewModdingAPI");
    EXPECT_EQ(detect_smapi_in(game.path()), SmapiInfo{});
    EXPECT_EQ(detect_smapi_in(std::nullopt), SmapiInfo{});
}

// Detection reads files only: a named pipe in a file's place is passed over, never waited on.
TEST(SmapiDetect, PipesAreNoFiles) {
    TempDir game;
    write_file(game / "StardewModdingAPI", "x");
    test::FedFifo manifest(game / "StardewModdingAPI.deps.json", manifest_with({"StardewModdingAPI/1"}));
    EXPECT_EQ(detect_smapi_in(game.path()), (SmapiInfo{true, std::nullopt, (game / "StardewModdingAPI").string()}));
    fs::remove(game / "StardewModdingAPI");
    test::FedFifo launcher_pipe(game / "StardewValley", launcher());
    EXPECT_EQ(detect_smapi_in(game.path()), SmapiInfo{});
}

class SmapiCommand : public test::TempHomeTest {};

TEST_F(SmapiCommand, DetectWithoutGameFolderAndThroughTheRunner) {
    EXPECT_EQ(detect_smapi(), SmapiInfo{});
    const auto game = make_game_dir();
    write_file(game / "StardewModdingAPI", "x");
    write_file(game / "StardewModdingAPI.deps.json", manifest_with({"StardewModdingAPI/4.0.0"}));
    auto r = test::run_invoke({"detect_smapi", "[1,2]"});  // arguments are not looked at
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "ok {\"installed\":true,\"version\":\"4.0.0\",\"path\":" +
                         json_quote((game / "StardewModdingAPI").string()) + "}\n");
}

// ---- installation -----------------------------------------------------------------------------

class SmapiInstall : public ::testing::Test {
protected:
    TempDir root;
    fs::path game = root / "Stardew Valley";

    void make_plain_game() {
        write_file(game / "StardewValley", "game launcher");
        write_file(game / "Stardew Valley.deps.json", manifest_with({"StardewValley/1.6.0"}));
    }
    std::expected<void, std::string> install(const Bytes& archive) { return install_smapi_impl(archive, game); }
};

TEST_F(SmapiInstall, PutsSmapiInPlaceOfTheGameLauncher) {
    make_plain_game();
    auto inner = smapi_files();
    inner.push_back({"tools/run.sh", "#!/bin/sh\n", false, 0100644});
    inner.push_back({"tools/run.SH", "#!/bin/sh\n", false, 0100755});
    inner.push_back({"readme.txt", "hi", false, 0104777});
    inner.push_back({"foo\\bar.txt", "bar"});
    inner.push_back({"empty/", "", true});
    inner.push_back({"./odd//name.txt", "odd"});
    ASSERT_EQ(install(make_installer(inner)), (std::expected<void, std::string>{}));

    EXPECT_EQ(read_file(game / "StardewValley-original"), "game launcher");
    EXPECT_EQ(read_file(game / "StardewValley"), launcher());
    EXPECT_EQ(perms(game / "StardewValley"), 0755u);
    EXPECT_FALSE(fs::exists(game / "StardewModdingAPI"));
    // The game's manifest replaces SMAPI's.
    EXPECT_EQ(read_file(game / "StardewModdingAPI.deps.json"), read_file(game / "Stardew Valley.deps.json"));
    EXPECT_EQ(read_file(game / "Mods/ConsoleCommands/manifest.json"), "{}");
    EXPECT_EQ(perms(game / "tools/run.sh"), 0755u);
    EXPECT_EQ(perms(game / "tools/run.SH"), created_file_perms());
    EXPECT_EQ(perms(game / "readme.txt"), created_file_perms());
    EXPECT_EQ(read_file(game / "foo/bar.txt"), "bar");
    EXPECT_FALSE(fs::exists(game / "empty"));
    EXPECT_EQ(read_file(game / "odd/name.txt"), "odd");

    // Detection finds the launcher under its new name, and the version the installation recorded
    // (the manifest is the game's).
    EXPECT_EQ(detect_smapi_in(game), (SmapiInfo{true, "4.1.10", (game / "StardewValley").string()}));
}

TEST_F(SmapiInstall, WithoutGameManifestSmapiKeepsItsOwnAndIsDetectedWithVersion) {
    write_file(game / "StardewValley", "game launcher");
    ASSERT_TRUE(install(make_installer(smapi_files())));
    EXPECT_EQ(read_file(game / "StardewModdingAPI.deps.json"), manifest_with({"StardewModdingAPI/4.1.10"}));
    EXPECT_EQ(detect_smapi_in(game), (SmapiInfo{true, "4.1.10", (game / "StardewValley").string()}));
}

// Without SMAPI's launcher the game would be left without one: refused before anything moves.
TEST_F(SmapiInstall, RefusesAnInnerArchiveWithoutSmapisLauncher) {
    const std::string missing = "SMAPI installer does not contain StardewModdingAPI";
    const std::string not_smapi = "SMAPI installer's StardewModdingAPI does not start SMAPI";
    struct Case {
        const char* what;
        std::vector<Item> inner;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"no launcher", {{"smapi-internal/a.dll", "a"}}, missing},
        {"only a folder of that name", {{"StardewModdingAPI/", "", true}, {"a.dll", "a"}}, missing},
        {"launcher in a subfolder", {{"tools/StardewModdingAPI", launcher()}}, missing},
        {"a launcher that does not start SMAPI", {{"StardewModdingAPI", "#!/bin/sh\necho hello\n"}}, not_smapi},
        {"too large for a launcher script", {{"StardewModdingAPI", launcher() + std::string(2 << 20, '#')}}, not_smapi},
        {"the last of two entries counts", {{"StardewModdingAPI", launcher()}, {"./StardewModdingAPI", "MZ"}}, not_smapi},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const auto target = dir / "game";
        write_file(target / "StardewValley", "game launcher");
        EXPECT_EQ(install_smapi_impl(make_installer(c.inner), target), std::unexpected(c.error));
        EXPECT_EQ(read_file(target / "StardewValley"), "game launcher");
        EXPECT_EQ(std::distance(fs::directory_iterator(target), fs::directory_iterator()), 1) << "nothing written";
    }
    // Named through "." pieces or backslashes it is still the launcher.
    for (const char* name : {"./StardewModdingAPI", ".\\StardewModdingAPI"}) {
        SCOPED_TRACE(name);
        TempDir dir;
        ASSERT_TRUE(install_smapi_impl(make_installer({{name, launcher()}}), dir / "game"));
        EXPECT_EQ(read_file(dir / "game/StardewValley"), launcher());
    }
}

// Whatever the folder held, the game's newest own launcher ends as "StardewValley-original" and
// SMAPI's as "StardewValley".
TEST_F(SmapiInstall, TheNewestGameLauncherIsTheOneKept) {
    struct Case {
        const char* what;
        std::optional<std::string> launcher, kept;  // before: "StardewValley", "StardewValley-original"
        std::vector<Item> inner;
        std::optional<std::string> kept_after;
    };
    const std::vector<Case> cases = {
        {"plain game", "game", std::nullopt, smapi_files("new"), "game"},
        {"SMAPI installed before", launcher("old"), "game", smapi_files("new"), "game"},
        {"game updated since", "game v2", "game v1", smapi_files("new"), "game v2"},
        {"game updated, and SMAPI brings a file of the launcher's name", "game v2", "game v1",
         {{"StardewValley", "smapi's copy"}, {"StardewModdingAPI", launcher("new")}}, "game v2"},
        {"no launcher at all", std::nullopt, "game", smapi_files("new"), "game"},
        {"nothing of the game", std::nullopt, std::nullopt, smapi_files("new"), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const auto target = dir / "game";
        fs::create_directories(target);
        if (c.launcher) write_file(target / "StardewValley", *c.launcher);
        if (c.kept) write_file(target / "StardewValley-original", *c.kept);
        ASSERT_EQ(install_smapi_impl(make_installer(c.inner), target), (std::expected<void, std::string>{}));
        EXPECT_EQ(read_file(target / "StardewValley"), launcher("new"));
        EXPECT_EQ(perms(target / "StardewValley"), 0755u);
        if (c.kept_after) EXPECT_EQ(read_file(target / "StardewValley-original"), *c.kept_after);
        else EXPECT_FALSE(fs::exists(target / "StardewValley-original"));
        EXPECT_FALSE(fs::exists(target / "StardewModdingAPI"));
        EXPECT_TRUE(detect_smapi_in(target).installed);
    }
}

// The version stays known after the game's manifest has replaced SMAPI's, and goes with a release
// that names none.
TEST_F(SmapiInstall, DetectionKnowsTheInstalledVersion) {
    make_plain_game();
    ASSERT_TRUE(install(make_installer(smapi_files())));
    EXPECT_EQ(detect_smapi_in(game).version, "4.1.10");
    auto newer = smapi_files();
    newer[1].data = manifest_with({"StardewModdingAPI/4.1.11"});
    ASSERT_TRUE(install(make_installer(newer)));
    EXPECT_EQ(detect_smapi_in(game).version, "4.1.11");
    ASSERT_TRUE(install(make_installer({{"StardewModdingAPI", launcher()}})));
    EXPECT_EQ(detect_smapi_in(game).version, std::nullopt);
}

TEST_F(SmapiInstall, CreatesAMissingGameFolder) {
    ASSERT_TRUE(install(make_installer(smapi_files())));
    EXPECT_EQ(read_file(game / "StardewValley"), launcher());
    EXPECT_FALSE(fs::exists(game / "StardewValley-original"));
}

TEST_F(SmapiInstall, RepeatedInstallationsNeverLoseTheGameLauncher) {
    make_plain_game();
    ASSERT_TRUE(install(make_installer(smapi_files("one"))));
    ASSERT_TRUE(install(make_installer(smapi_files("two"))));
    EXPECT_EQ(read_file(game / "StardewValley-original"), "game launcher");
    EXPECT_EQ(read_file(game / "StardewValley"), launcher("two"));
    EXPECT_EQ(perms(game / "StardewValley"), 0755u);
}

TEST_F(SmapiInstall, InnerEntryNamedLikeTheGameLauncherMovesItAsideFirst) {
    make_plain_game();
    for (const char* name : {"StardewValley", "./StardewValley"}) {
        SCOPED_TRACE(name);
        auto inner = smapi_files();
        inner.insert(inner.begin(), {name, "smapi's copy"});
        ASSERT_TRUE(install(make_installer(inner)));
        EXPECT_EQ(read_file(game / "StardewValley-original"), "game launcher");
        EXPECT_EQ(read_file(game / "StardewValley"), launcher());
        EXPECT_EQ(perms(game / "StardewValley"), 0755u);
    }
    // A failure after that entry still leaves the game a launcher of its own.
    TempDir dir;
    const auto target = dir / "game";
    write_file(target / "StardewValley", "game launcher");
    EXPECT_FALSE(install_smapi_impl(make_installer(with_launcher({{"StardewValley", "smapi's copy"}, {"../x", "x"}})),
                                    target));
    EXPECT_EQ(read_file(target / "StardewValley-original"), "game launcher");
    EXPECT_TRUE(fs::exists(target / "StardewValley"));
}

TEST_F(SmapiInstall, TheKeptGameLauncherIsNeverWrittenOver) {
    make_plain_game();
    ASSERT_TRUE(install(make_installer(smapi_files())));
    fs::create_directories(game / "linked");
    fs::create_hard_link(game / "StardewValley-original", game / "linked/hard");
    for (const char* name : {"StardewValley-original", ".//StardewValley-original", "StardewValley-original/x",
                             "linked/hard"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(install(make_installer(with_launcher({{name, "evil"}}))),
                  std::unexpected("Rejected unsafe path in zip: " + std::string(name)));
        EXPECT_EQ(read_file(game / "StardewValley-original"), "game launcher");
    }
}

TEST_F(SmapiInstall, FindsTheFirstEntryEndingInInstallDat) {
    struct Case {
        std::vector<Item> outer;
        std::optional<std::string> installed_content;  // none: not found
    };
    const auto inner_a = as_text(make_zip(with_launcher({{"which.txt", "a"}})));
    const auto inner_b = as_text(make_zip(with_launcher({{"which.txt", "b"}})));
    const std::vector<Case> cases = {
        {{{"internal/linux/install.dat", inner_a}}, "a"},
        {{{"readme.txt", "r"}, {"SMAPI 4.0.0 installer/internal/linux/install.dat", inner_a}}, "a"},
        {{{"xinternal/linux/install.dat", inner_b}, {"internal/linux/install.dat", inner_a}}, "b"},
        {{{"SMAPI 4.0.0 installer\\internal\\linux\\install.dat", inner_a}}, std::nullopt},
        {{{"internal/windows/install.dat", inner_a}, {"internal/linux/install.dat/", "", true}}, std::nullopt},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        TempDir dir;
        const auto target = dir / "game";
        auto r = install_smapi_impl(make_zip(cases[i].outer), target);
        if (cases[i].installed_content) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(read_file(target / "which.txt"), *cases[i].installed_content);
        } else {
            EXPECT_EQ(r, std::unexpected(std::string(kSmapiNoInstallDat)));
            EXPECT_FALSE(fs::exists(target));  // not even the game folder is made
        }
    }
}

TEST_F(SmapiInstall, UnsafeNamesStopTheInstallation) {
    for (std::string name : {"../evil.sh", "Mods/../../x", "/tmp/x", "a\\..\\..\\b", "\\abs"}) {
        SCOPED_TRACE(name);
        TempDir dir;
        const auto target = dir / "game";
        write_file(target / "StardewValley", "game launcher");
        auto r = install_smapi_impl(
            make_installer(with_launcher({{"before.txt", "b"}, {name, "evil"}, {"after.txt", "a"}})), target);
        std::string shown = name;
        std::replace(shown.begin(), shown.end(), '\\', '/');
        EXPECT_EQ(r, std::unexpected("Rejected unsafe path in zip: " + shown));
        EXPECT_EQ(read_file(target / "before.txt"), "b");
        EXPECT_FALSE(fs::exists(target / "after.txt"));
        EXPECT_FALSE(fs::exists(dir / "evil.sh"));
        EXPECT_FALSE(fs::exists(dir / "x"));
        EXPECT_FALSE(fs::exists(dir / "b"));
        // Stopped before the launcher moves: the game still starts as before.
        EXPECT_EQ(read_file(target / "StardewValley"), "game launcher");
    }
}

TEST_F(SmapiInstall, BrokenArchivesEndWithTheirText) {
    make_plain_game();
    const Bytes garbage = {'n', 'o', 't', ' ', 'a', ' ', 'z', 'i', 'p'};
    auto r = install(garbage);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("invalid Zip archive: ")) << r.error();

    r = install(make_zip({{"internal/linux/install.dat", "not a zip either"}}));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("invalid Zip archive: ")) << r.error();

    // The inner archive's bytes damaged inside the (uncompressed) installer: its checksum fails.
    auto inner = as_text(make_zip(smapi_files()));
    Bytes outer = make_zip({{"internal/linux/install.dat", inner, false, std::nullopt, true}});
    auto at = as_text(outer).find(inner);
    ASSERT_NE(at, std::string::npos);
    outer[at + inner.size() / 2] ^= 0x55;
    EXPECT_EQ(install(outer), std::unexpected(std::string("Invalid checksum")));

    // An entry that cannot be opened: passed over while looking for the inner archive, an error in it.
    Item locked{"internal/linux/install.dat", as_text(make_zip(smapi_files()))};
    locked.encrypted = true;
    EXPECT_EQ(install(make_zip({locked})), std::unexpected(std::string(kSmapiNoInstallDat)));
    Item locked_file{"b.txt", "b"};
    locked_file.encrypted = true;
    EXPECT_EQ(install(make_installer(with_launcher({{"a.txt", "a"}, locked_file}))),
              std::unexpected(std::string("unsupported Zip archive: Password required to decrypt file")));
    EXPECT_EQ(read_file(game / "a.txt"), "a");

    // A NUL inside a stored name: the name is not the one the reader shows, so it is refused.
    auto nul_inner = as_text(make_zip(with_launcher({{"evil@name.txt", "x"}})));
    std::replace(nul_inner.begin(), nul_inner.end(), '@', '\0');
    r = install(make_zip({{"internal/linux/install.dat", nul_inner}}));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("Rejected unsafe path in zip: evil")) << r.error();

    // Cut off: whatever the reader says, it is a text, and nothing of the game moved.
    auto whole = make_installer(smapi_files());
    for (size_t keep : {whole.size() / 2, whole.size() - 10, size_t{30}}) {
        SCOPED_TRACE(keep);
        Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(keep));
        EXPECT_FALSE(install(cut));
    }
    EXPECT_EQ(read_file(game / "StardewValley"), "game launcher");
    EXPECT_FALSE(fs::exists(game / "StardewValley-original"));
}

TEST_F(SmapiInstall, FileSystemErrorsAreTheirDisplayText) {
    make_plain_game();
    fs::create_directories(game / "taken");
    EXPECT_EQ(install(make_installer(with_launcher({{"taken", "x"}}))),
              std::unexpected(std::string("Is a directory (os error 21)")));
    write_file(game / "plain", "file");
    EXPECT_EQ(install(make_installer(with_launcher({{"plain/inner.txt", "x"}}))),
              std::unexpected(std::string("File exists (os error 17)")));
    // A folder in place of the game's manifest cannot be copied.
    fs::remove(game / "Stardew Valley.deps.json");
    fs::create_directories(game / "Stardew Valley.deps.json");
    EXPECT_EQ(install(make_installer(smapi_files())),
              std::unexpected(std::string("the source path is neither a regular file nor a symlink to a regular file")));
}

TEST_F(SmapiInstall, ConcurrentInstallationsRunOneAtATime) {
    make_plain_game();
    std::vector<Bytes> archives;
    for (int i = 0; i < 6; ++i) archives.push_back(make_installer(smapi_files("smapi " + std::to_string(i))));
    std::vector<std::expected<void, std::string>> results(archives.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < archives.size(); ++i)
        threads.emplace_back([&, i] { results[i] = install(archives[i]); });
    for (auto& t : threads) t.join();
    for (const auto& r : results) EXPECT_TRUE(r) << r.error();
    EXPECT_EQ(read_file(game / "StardewValley-original"), "game launcher");
    EXPECT_NE(read_file(game / "StardewValley").find("# smapi "), std::string::npos);
    EXPECT_FALSE(fs::exists(game / "StardewModdingAPI"));
}

TEST_F(SmapiCommand, InstallNeedsAGameFolder) {
    const auto archive = make_installer(smapi_files());
    EXPECT_EQ(install_smapi(archive), std::unexpected(std::string(kSmapiNoGameFolder)));
    EXPECT_EQ(kSmapiNoGameFolder.size(), 100u);

    const auto game = make_game_dir();
    write_file(game / "StardewValley", "game launcher");
    write_file(home() / "args.json", nlohmann::json{{"zipBytes", archive}}.dump());
    auto r = test::run_invoke({"install_smapi", "@" + (home() / "args.json").string()});
    EXPECT_EQ(r.out, "ok null\n");
    EXPECT_EQ(read_file(game / "StardewValley-original"), "game launcher");
    EXPECT_EQ(detect_smapi().installed, true);
}


// ---- download --------------------------------------------------------------------------------


std::string head_with_length(std::uint64_t length) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/zip\r\nContent-Length: " + std::to_string(length) +
           "\r\nConnection: close\r\n\r\n";
}


// An installer archive of exactly `size` bytes (padded with an archive comment).
Bytes installer_of_size(size_t size) {
    const auto inner = as_text(make_zip(smapi_files()));
    const auto plain = make_zip({{kDatName, inner}});
    if (plain.size() >= size) throw std::runtime_error("installer too large to pad");
    return make_zip({{kDatName, inner}}, std::string(size - plain.size(), 'c'));
}

class SmapiDownload : public test::TempHomeTest {
protected:
    std::shared_ptr<test::RecordingSink> sink = std::make_shared<test::RecordingSink>();
};

TEST_F(SmapiDownload, ProgressFollowsTheChunksThenInstalls) {
    const auto game = make_game_dir();
    write_file(game / "StardewValley", "game launcher");
    const auto archive = as_text(installer_of_size(1000));
    test::LoopbackHttp server([&](int fd, const std::string& target) {
        EXPECT_EQ(target, "/SMAPI-4.1.10-installer.zip");
        test::send_all(fd, head_with_length(1000) + archive.substr(0, 400));
        sink->wait_for_events(1);  // so the two parts arrive as two chunks
        test::send_all(fd, archive.substr(400));
    });
    auto r = download_and_install_smapi(sink, server.url("/SMAPI-4.1.10-installer.zip"));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(sink->events, (std::vector<std::string>{R"(download-progress {"hash":"smapi","pct":40})",
                                                      R"(download-progress {"hash":"smapi","pct":100})"}));
    EXPECT_EQ(read_file(game / "StardewValley-original"), "game launcher");
    EXPECT_EQ(detect_smapi().installed, true);
}

TEST_F(SmapiDownload, UnknownLengthSendsNoEvent) {
    const auto game = make_game_dir();
    const auto archive = as_text(make_installer(smapi_files()));
    test::LoopbackHttp server([&](int fd, const std::string&) {
        char size[32];
        std::snprintf(size, sizeof size, "%zx", archive.size());
        test::send_all(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" +
                                         std::string(size) + "\r\n" + archive + "\r\n0\r\n\r\n");
    });
    ASSERT_TRUE(download_and_install_smapi(sink, server.url("/a.zip")));
    EXPECT_TRUE(sink->events.empty());
    EXPECT_EQ(read_file(game / "StardewValley"), launcher());
}

TEST_F(SmapiDownload, GameFolderIsLookedUpOnlyAfterTheWholeArchive) {
    const auto archive = as_text(make_installer(smapi_files()));
    bool make_folder_midway = false;
    test::LoopbackHttp server([&](int fd, const std::string&) {
        test::send_all(fd, head_with_length(archive.size()) + archive.substr(0, 100));
        sink->wait_for_events(1);
        if (make_folder_midway) make_game_dir();
        test::send_all(fd, archive.substr(100));
    });
    EXPECT_EQ(download_and_install_smapi(sink, server.url("/a.zip")),
              std::unexpected(std::string(kSmapiNoGameFolder)));
    EXPECT_EQ(sink->events.back(), R"(download-progress {"hash":"smapi","pct":100})");

    make_folder_midway = true;
    ASSERT_TRUE(download_and_install_smapi(sink, server.url("/a.zip")));
    EXPECT_TRUE(fs::exists(home() / ".steam/steam/steamapps/common/Stardew Valley/StardewValley"));
}

TEST_F(SmapiDownload, FailuresAnswerTheirText) {
    const auto game = make_game_dir();
    write_file(game / "StardewValley", "game launcher");
    test::LoopbackHttp server([&](int fd, const std::string& target) {
        if (target == "/missing") {
            test::send_all(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found");
        } else if (target == "/huge") {
            // Announces more than the download may hold; the body never needs to come.
            test::send_all(fd, head_with_length(kSmapiMaxArchiveBytes + 1));
        } else if (target == "/garbage") {
            test::send_all(fd, head_with_length(5) + "hello");
        } else {
            auto archive = as_text(make_installer(smapi_files()));
            test::send_all(fd, head_with_length(archive.size()) + archive);
        }
    });
    EXPECT_EQ(download_and_install_smapi(sink, server.url("/missing")),
              std::unexpected(std::string("Download failed with status: 404 Not Found")));
    EXPECT_EQ(download_and_install_smapi(sink, server.url("/huge")),
              std::unexpected(std::string(kSmapiTooLarge)));
    auto garbage = download_and_install_smapi(sink, server.url("/garbage"));
    ASSERT_FALSE(garbage);
    EXPECT_TRUE(garbage.error().starts_with("invalid Zip archive: ")) << garbage.error();
    EXPECT_EQ(sink->events.size(), 1u);  // the 5 bytes, nothing for the 404 or the refused length

    sink->fail_after = 1;
    sink->fail_text = "the window is gone";
    EXPECT_EQ(download_and_install_smapi(sink, server.url("/ok")), std::unexpected(std::string("the window is gone")));
    EXPECT_EQ(read_file(game / "StardewValley"), "game launcher");  // nothing was installed
}

TEST_F(SmapiDownload, ThroughTheRunner) {
    const auto game = make_game_dir();
    const auto archive = as_text(make_installer(smapi_files()));
    test::LoopbackHttp server([&](int fd, const std::string&) {
        test::send_all(fd, head_with_length(archive.size()) + archive);
    });
    auto r = test::run_invoke({"download_and_install_smapi", nlohmann::json{{"url", server.url("/a.zip")}}.dump()});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.ends_with("\nok null\n") || r.out == "ok null\n") << r.out;
    EXPECT_NE(r.out.find(R"(event download-progress {"hash":"smapi","pct":100})"), std::string::npos) << r.out;
    EXPECT_TRUE(fs::exists(game / "StardewValley"));

    r = test::run_invoke({"download_and_install_smapi", "{}"});
    EXPECT_EQ(r.out,
              "err \"invalid args `url` for command `download_and_install_smapi`: command "
              "download_and_install_smapi missing required key url\"\n");
}

}  // namespace
}  // namespace ferncove
