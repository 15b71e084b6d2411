// SMAPI detection and installation: folders set up by hand, installer archives built here.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "commands/game_dir.hpp"
#include "commands/profiles.hpp"
#include "commands/smapi.hpp"
#include "commands/state.hpp"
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
    // Handed to libzip as a C string and stored as written, so "./", "..", "//" and backslashes
    // reach the installer untouched. A NUL would cut the name short here, so the test that needs
    // one patches the finished archive.
    std::string name;
    // Ignored for folders. libzip reads these bytes only when the archive is closed, so an Item
    // has to outlive the whole make_zip call.
    std::string data;
    bool folder = false;
    // A full st_mode with its file type bits, such as 0100644.
    std::optional<std::uint32_t> unix_mode;  // stored in the external attributes
    bool stored = false;                     // no compression, so tests can damage the bytes
    bool encrypted = false;
    bool damaged = false;                    // stored, one byte of its content changed: its checksum fails
};

// Builds an archive in a temporary file and returns its bytes. Entries keep the order of the
// items, which several tests rely on. Anything that goes wrong throws, so a test cannot go on with
// an archive other than the one it described.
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
            // The last argument 0 leaves the buffer with the caller: libzip neither copies nor
            // frees it, and reads it in zip_close.
            zip_source_t* src = zip_source_buffer(za, it.data.data(), it.data.size(), 0);
            idx = zip_file_add(za, it.name.c_str(), src, 0);
        }
        // libzip refuses a second entry with exactly the same name. Tests that want two entries
        // for one place therefore spell them differently, such as "StardewModdingAPI" and
        // "./StardewModdingAPI".
        if (idx < 0) throw std::runtime_error("zip add: " + it.name);
        // Unix permissions live in the upper 16 bits of the external attributes, hence the shift
        // further down.
        if (it.unix_mode)
            zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                             *it.unix_mode << 16);
        // A damaged entry has to be stored too: its content is looked up byte for byte in the
        // finished file below, and compressed data would not contain it.
        if (it.stored || it.damaged) zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0);
        if (it.encrypted &&
            zip_file_set_encryption(za, static_cast<zip_uint64_t>(idx), ZIP_EM_AES_256, "secret") != 0)
            throw std::runtime_error("zip encryption");
    }
    // The length is passed as 16 bits, so a comment may have at most 65535 bytes.
    if (!comment.empty()) zip_set_archive_comment(za, comment.data(), static_cast<zip_uint16_t>(comment.size()));
    // The file is written here, so the damage below can only be done afterwards, when the recorded
    // checksum is already that of the undamaged content.
    if (zip_close(za) != 0) throw std::runtime_error("zip_close");
    auto text = read_file(path);
    for (const auto& it : items) {
        if (!it.damaged) continue;
        // Takes the first place in the whole file where the content occurs, names and other
        // entries included, so a damaged item needs content that turns up nowhere before it.
        const auto at = text.find(it.data);
        // An empty string is found at position 0, which would change the archive's own signature
        // instead of an entry. That is why empty content is refused.
        if (it.data.empty() || at == std::string::npos) throw std::runtime_error("cannot damage " + it.name);
        // XOR with a value other than zero changes the byte whatever it was: 't' (0x74) becomes
        // '!' (0x21). The length stays the same, so all offsets in the archive remain right and
        // only the checksum disagrees.
        text[at] ^= 0x55;
    }
    return Bytes(text.begin(), text.end());
}

// Copies by length, so NUL bytes inside an archive are kept.
std::string as_text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The folder name carries the version. Tests that install under this default name expect detection
// to report 4.1.10 from it.
constexpr const char* kDatName = "SMAPI 4.1.10 installer/internal/linux/install.dat";

// The installer archive around one inner archive.
Bytes make_installer(const std::vector<Item>& inner, std::string dat_name = kDatName) {
    // Two archives, one inside the other: the inner one becomes the content of a single outer
    // entry.
    return make_zip({{std::move(dat_name), as_text(make_zip(inner))}});
}

// Makes a manifest whose "libraries" object has the names as keys, in the order given. The names
// are put in without escaping, so they must not hold quotes or backslashes. An empty list gives an
// empty object.
std::string manifest_with(std::vector<std::string> names) {
    std::string libs;
    // The comma goes before each name but the first: {"a/1", "b/2"} becomes
    // "a/1":{...},"b/2":{...}.
    for (const auto& n : names) libs += (libs.empty() ? "" : ",") + ("\"" + n + "\":{\"type\":\"project\"}");
    return "{\"runtimeTarget\":{\"name\":\"x\"},\"libraries\":{" + libs + "}}";
}

// SMAPI's launcher as releases ship it: the .NET application host, a small native executable
// that names the program it starts. Told apart here by its tag.
std::string launcher(std::string_view tag = "smapi") {
    // The literal is split because "\x7fE" would be read as one longer hex escape, E being a hex
    // digit. The 7 counts the bytes: 0x7f, E, L, F and three more.
    std::string host("\x7f" "ELF\x02\x01\x01", 7);
    host.resize(64, '\0');
    // The tag starts at byte 64 and ends with a NUL. With "smapi" it takes bytes 64 to 68 and the
    // NUL is byte 69.
    host += std::string(tag) + '\0';
    // Fills up to a fixed offset, so the name below sits at byte 2048 whatever the tag. A tag of
    // more than 1983 bytes would be cut here.
    host.resize(2048, '\0');
    // The name stands behind long runs of NUL bytes, as in a real binary, so a search that stops
    // at the first NUL would miss it.
    host += "StardewModdingAPI.dll";
    host.resize(4096, '\0');
    return host;
}

// The inner archive's files with SMAPI's launcher last, so any failure comes before it.
std::vector<Item> with_launcher(std::vector<Item> items) {
    // Without this entry the installer would answer that the launcher is missing, and the failure
    // a test is after would not show.
    items.push_back({"StardewModdingAPI", launcher()});
    return items;
}

// A release's Linux payload as releases lay it out, in small. It has no manifest of its own:
// SMAPI's is made from the game's.
std::vector<Item> smapi_files(std::string_view tag = "smapi") {
    // The tag goes into the launcher only, so two payloads with different tags differ in that one
    // file. No entry has a Unix mode, so the 0755 that tests expect for "unix-launcher.sh" cannot
    // come from the archive. The Mods part makes two folders and four files, the 6 entries that
    // run_switches counts.
    return {{"StardewModdingAPI", launcher(tag)},
            {"StardewModdingAPI.dll", "MZ smapi"},
            {"StardewModdingAPI.xml", "<?xml version=\"1.0\"?><doc/>"},
            {"StardewModdingAPI.runtimeconfig.json", R"({"runtimeOptions":{"tfm":"net6.0"}})"},
            {"steam_appid.txt", "413150"},
            {"unix-launcher.sh", "#!/usr/bin/env bash\nexec ./StardewModdingAPI \"$@\"\n"},
            {"smapi-internal/", "", true},
            {"smapi-internal/config.json", "{}"},
            {"smapi-internal/SMAPI.Toolkit.dll", "MZ toolkit"},
            {"Mods/ConsoleCommands/ConsoleCommands.dll", "MZ console"},
            {"Mods/ConsoleCommands/manifest.json", R"({"UniqueID":"SMAPI.ConsoleCommands"})"},
            {"Mods/SaveBackup/SaveBackup.dll", "MZ backup"},
            {"Mods/SaveBackup/manifest.json", R"({"UniqueID":"SMAPI.SaveBackup"})"}};
}

// Permission bits including setuid, setgid and sticky, so a setuid bit taken over from an archive
// would show. Follows links.
unsigned perms(const fs::path& p) {
    struct stat st;
    // No masked mode can equal this value, so a missing file fails every comparison with a real
    // mode.
    if (::stat(p.c_str(), &st) != 0) return 0xFFFFFFFF;
    return st.st_mode & 07777;
}

// The permissions a newly made ordinary file gets in this process, so expectations hold under
// whatever umask the tests run with.
unsigned created_file_perms() {
    // umask can only be read by setting it, so it is set to 0 and put back at once. It belongs to
    // the whole process: a file made by another thread in between would get the wrong permissions.
    mode_t mask = ::umask(0);
    ::umask(mask);
    // With a umask of 022 this is 0666 & ~022 = 0644.
    return 0666 & ~mask;
}

// Everything below root as it stands: folders, links (with their targets) and files (with their
// content and permissions), links never followed.
std::map<std::string, std::string> tree_of(const fs::path& root) {
    std::map<std::string, std::string> tree;
    // A root that does not exist gives an empty map rather than an exception from the iterator.
    if (!fs::exists(fs::symlink_status(root))) return tree;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const auto rel = fs::relative(e.path(), root).string();
        // Links are asked about first because is_directory() follows them: a link to a folder
        // would otherwise be written down as "folder".
        if (e.is_symlink()) tree[rel] = "link to " + fs::read_symlink(e.path()).string();
        else if (e.is_directory()) tree[rel] = "folder";
        else tree[rel] = std::to_string(perms(e.path())) + " " + read_file(e.path());
    }
    return tree;
}

// ---- detection --------------------------------------------------------------------------------

struct DetectCase {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;  // name -> content; "DIR" makes a folder
    bool installed;
    // None means that no version is reported, which is not the same as an empty one.
    std::optional<std::string> version;
    // The file that the reported path must name. Not looked at in cases where nothing is
    // installed.
    const char* launcher = "StardewModdingAPI";
};

// Each case builds its files in a fresh folder and compares all three fields of the answer. A
// pattern runs through the table: the launcher alone decides whether SMAPI is installed, and a
// manifest that cannot be used costs only the version.
TEST(SmapiDetect, Table) {
    // Two cases turn on byte order. "StardewModdingAPI.Toolkit/1.0.0" sorts before
    // "StardewModdingAPI/4.1.10" because '.' (0x2E) comes before '/' (0x2F), so the slash must be
    // part of the prefix looked for. Among names with the prefix, "3.18.6" comes before "4.1.10"
    // though it is listed second. For the depth limit the outer object counts as one level: with
    // 126 arrays inside it makes 127 and is read, with 127 arrays it makes 128 and the version is
    // lost.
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
        // The path is the launcher that was found, so it also tells which of the two names SMAPI
        // was recognised under.
        if (c.installed) EXPECT_EQ(info.path, (game / c.launcher).string());
        else EXPECT_EQ(info.path, std::nullopt);
    }
}

TEST(SmapiDetect, DanglingLinkIsNoLauncher) {
    TempDir game;
    // The link itself exists but its target does not, so a check that does not follow links would
    // take it for a launcher.
    fs::create_symlink(game / "nowhere", game / "StardewModdingAPI");
    EXPECT_EQ(detect_smapi_in(game.path()), SmapiInfo{});
    // No game folder at all gives the same empty answer as a folder without SMAPI.
    EXPECT_EQ(detect_smapi_in(std::nullopt), SmapiInfo{});
}

// Detection reads files only: a named pipe in a file's place is passed over, never waited on.
TEST(SmapiDetect, PipesAreNoFiles) {
    TempDir game;
    write_file(game / "StardewModdingAPI", "x");
    // The pipe offers a manifest that would give version "1". The missing version below shows that
    // it was not read.
    test::FedFifo manifest(game / "StardewModdingAPI.deps.json", manifest_with({"StardewModdingAPI/1"}));
    EXPECT_EQ(detect_smapi_in(game.path()), (SmapiInfo{true, std::nullopt, (game / "StardewModdingAPI").string()}));
    // This name is enough for SMAPI to count as installed, so it has to go before the other
    // launcher name can be tried alone.
    fs::remove(game / "StardewModdingAPI");
    // As a regular file this content would be recognised as SMAPI's launcher, so only the kind of
    // file can be the reason for the empty answer.
    test::FedFifo launcher_pipe(game / "StardewValley", launcher());
    EXPECT_EQ(detect_smapi_in(game.path()), SmapiInfo{});
}

// For the commands that look up the game folder themselves, unlike detect_smapi_in and
// install_smapi_impl, which are given one.
class SmapiCommand : public test::TempHomeTest {};

TEST_F(SmapiCommand, DetectWithoutGameFolderAndThroughTheRunner) {
    // Asked before make_game_dir, while there is no game to be found.
    EXPECT_EQ(detect_smapi(), SmapiInfo{});
    const auto game = make_game_dir();
    write_file(game / "StardewModdingAPI", "x");
    write_file(game / "StardewModdingAPI.deps.json", manifest_with({"StardewModdingAPI/4.0.0"}));
    auto r = test::run_invoke({"detect_smapi", "[1,2]"});  // arguments are not looked at
    EXPECT_EQ(r.status, 0);
    // The exact line is compared, so the order of the fields is part of what is fixed here. The
    // path is quoted as JSON because a temporary path could hold characters that need escaping.
    EXPECT_EQ(r.out, "ok {\"installed\":true,\"version\":\"4.0.0\",\"path\":" +
                         json_quote((game / "StardewModdingAPI").string()) + "}\n");
}

// ---- installation -----------------------------------------------------------------------------

class SmapiInstall : public ::testing::Test {
protected:
    TempDir root;
    // Initialised from root, so it has to be declared after it. The folder is not made here: some
    // tests need it to be missing.
    fs::path game = root / "Stardew Valley";

    // The least that counts as a game here: a launcher that is not SMAPI's, and the manifest from
    // which the installation makes SMAPI's.
    void make_plain_game() {
        write_file(game / "StardewValley", "game launcher");
        write_file(game / "Stardew Valley.deps.json", manifest_with({"StardewValley/1.6.0"}));
    }
    // Installs straight into the given folder, without the search for the game that install_smapi
    // does first.
    std::expected<void, std::string> install(const Bytes& archive) { return install_smapi_impl(archive, game); }
};

TEST_F(SmapiInstall, PutsSmapiInPlaceOfTheGameLauncher) {
    make_plain_game();
    auto inner = smapi_files();
    // Stored as 0644 and yet expected to end as 0755: the ".sh" ending makes a file executable,
    // not the mode in the archive.
    inner.push_back({"tools/run.sh", "#!/bin/sh\n", false, 0100644});
    // The opposite pair: stored as 0755, but ".SH" is not ".sh", so the file gets ordinary
    // permissions.
    inner.push_back({"tools/run.SH", "#!/bin/sh\n", false, 0100755});
    // A setuid mode open to everyone, which must not reach the disk.
    inner.push_back({"readme.txt", "hi", false, 0104777});
    // Backslashes count as separators, so this has to end as "bar.txt" in a folder "foo", not as
    // one file with an odd name.
    inner.push_back({"foo\\bar.txt", "bar"});
    // Folders come into being through the files in them. An entry for a folder with nothing in it
    // leaves no trace.
    inner.push_back({"empty/", "", true});
    // "." pieces and doubled slashes drop out, which leaves "odd/name.txt".
    inner.push_back({"./odd//name.txt", "odd"});
    ASSERT_EQ(install(make_installer(inner)), (std::expected<void, std::string>{}));

    EXPECT_EQ(read_file(game / "StardewValley-original"), "game launcher");
    EXPECT_EQ(read_file(game / "StardewValley"), launcher());
    EXPECT_EQ(perms(game / "StardewValley"), 0755u);
    // The launcher is moved to the game launcher's name, not copied, so SMAPI's own name must be
    // gone afterwards.
    EXPECT_FALSE(fs::exists(game / "StardewModdingAPI"));
    // The game's manifest replaces SMAPI's.
    EXPECT_EQ(read_file(game / "StardewModdingAPI.deps.json"), read_file(game / "Stardew Valley.deps.json"));
    EXPECT_EQ(read_file(game / "StardewModdingAPI.dll"), "MZ smapi");
    EXPECT_EQ(read_file(game / "steam_appid.txt"), "413150");
    EXPECT_EQ(perms(game / "unix-launcher.sh"), 0755u);
    EXPECT_EQ(read_file(game / "smapi-internal/SMAPI.Toolkit.dll"), "MZ toolkit");
    EXPECT_EQ(test::names_in(game / "Mods"), (std::set<std::string>{"ConsoleCommands", "SaveBackup"}));
    EXPECT_EQ(perms(game / "tools/run.sh"), 0755u);
    EXPECT_EQ(perms(game / "tools/run.SH"), created_file_perms());
    EXPECT_EQ(perms(game / "readme.txt"), created_file_perms());
    EXPECT_EQ(read_file(game / "foo/bar.txt"), "bar");
    EXPECT_FALSE(fs::exists(game / "empty"));
    EXPECT_EQ(read_file(game / "odd/name.txt"), "odd");

    // Detection finds the launcher under its new name, and the version the installation took
    // from the installer's folder name (the manifest is the game's).
    EXPECT_EQ(detect_smapi_in(game), (SmapiInfo{true, "4.1.10", (game / "StardewValley").string()}));
}

TEST_F(SmapiInstall, WithoutGameManifestSmapiKeepsItsOwnAndIsDetectedWithVersion) {
    write_file(game / "StardewValley", "game launcher");
    ASSERT_TRUE(install(make_installer(smapi_files())));
    EXPECT_FALSE(fs::exists(game / "StardewModdingAPI.deps.json"));
    // There is no manifest here to read a version from, so 4.1.10 can only be the one recorded
    // from the installer's folder name.
    EXPECT_EQ(detect_smapi_in(game), (SmapiInfo{true, "4.1.10", (game / "StardewValley").string()}));
    // A payload that brings a manifest of its own keeps it.
    auto inner = smapi_files();
    // With no manifest of the game to replace it, this one has to come through unchanged. Its
    // version differs from the folder's, so the two cannot be mixed up.
    inner.push_back({"StardewModdingAPI.deps.json", manifest_with({"StardewModdingAPI/4.1.9"})});
    ASSERT_TRUE(install(make_installer(inner)));
    EXPECT_EQ(read_file(game / "StardewModdingAPI.deps.json"), manifest_with({"StardewModdingAPI/4.1.9"}));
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
    // Two cases need a word. The oversized launcher is a valid one with 2 MiB (2 << 20 bytes)
    // added, so its size is the only reason to refuse it. In the last case both names lead to the
    // same file and the later entry would be the one left on disk, so the check has to judge "MZ"
    // and not the good launcher before it.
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
        // One entry, the game's launcher: neither a file of the payload nor a record was left
        // behind.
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
        // None means that the kept file must not exist at the end.
        std::optional<std::string> kept_after;
    };
    // What decides is whether "StardewValley" is SMAPI's launcher at the start. launcher("old")
    // is, so it is simply replaced and the kept "game" stays. "game v2" is not, so it is taken for
    // an updated game and replaces the kept "game v1". Treating both alike would either lose the
    // game's launcher or keep an outdated one.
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
        // Made even when the case puts nothing in it, so "nothing of the game" means an empty
        // folder and not a missing one.
        fs::create_directories(target);
        if (c.launcher) write_file(target / "StardewValley", *c.launcher);
        if (c.kept) write_file(target / "StardewValley-original", *c.kept);
        ASSERT_EQ(install_smapi_impl(make_installer(c.inner), target), (std::expected<void, std::string>{}));
        // The tag "new" tells this launcher from the "old" one that may have stood here before.
        EXPECT_EQ(read_file(target / "StardewValley"), launcher("new"));
        EXPECT_EQ(perms(target / "StardewValley"), 0755u);
        if (c.kept_after) EXPECT_EQ(read_file(target / "StardewValley-original"), *c.kept_after);
        else EXPECT_FALSE(fs::exists(target / "StardewValley-original"));
        EXPECT_FALSE(fs::exists(target / "StardewModdingAPI"));
        EXPECT_TRUE(detect_smapi_in(target).installed);
    }
}

// A release's payload names no version; the installer's folder does, in the form every release
// has. Any other name leaves none, and what an earlier installation recorded goes.
TEST_F(SmapiInstall, DetectionKnowsTheInstalledVersion) {
    make_plain_game();
    // The version is what stands between "SMAPI " and " installer" in the folder directly above
    // "internal/linux/install.dat". Folders in front of it do no harm, but one in between
    // ("extra") or a missing slash does. "latest" and a quoted part do not have the form of a
    // version. All of these names still end in "internal/linux/install.dat", so the installation
    // itself succeeds each time.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"SMAPI 4.1.10 installer/internal/linux/install.dat", "4.1.10"},
        {"SMAPI 4.1.11 installer/internal/linux/install.dat", "4.1.11"},
        {"SMAPI 4.0.0-beta.20240101 installer/internal/linux/install.dat", "4.0.0-beta.20240101"},
        {"Downloads/SMAPI 3.18.6 installer/internal/linux/install.dat", "3.18.6"},
        {"internal/linux/install.dat", std::nullopt},
        {"SMAPI installer/internal/linux/install.dat", std::nullopt},
        {"SMAPI latest installer/internal/linux/install.dat", std::nullopt},
        {"SMAPI 4.1.10 installer/extra/internal/linux/install.dat", std::nullopt},
        {"SMAPI 4.1.10 installerinternal/linux/install.dat", std::nullopt},
        {"SMAPI 4.1.10 \"x\" installer/internal/linux/install.dat", std::nullopt},
    };
    for (const auto& [dat_name, version] : cases) {
        SCOPED_TRACE(dat_name);
        // Leaves 9.9.9 on record first. A second installation that fails to clear it would be
        // reported as 9.9.9 instead of without a version.
        ASSERT_TRUE(install(make_installer(smapi_files(), "SMAPI 9.9.9 installer/internal/linux/install.dat")));
        ASSERT_TRUE(install(make_installer(smapi_files(), dat_name)));
        EXPECT_EQ(detect_smapi_in(game), (SmapiInfo{true, version, (game / "StardewValley").string()}));
    }
}

TEST_F(SmapiInstall, CreatesAMissingGameFolder) {
    // The game folder does not exist yet, as make_plain_game is not called.
    ASSERT_TRUE(install(make_installer(smapi_files())));
    EXPECT_EQ(read_file(game / "StardewValley"), launcher());
    EXPECT_FALSE(fs::exists(game / "StardewValley-original"));
}

TEST_F(SmapiInstall, RepeatedInstallationsNeverLoseTheGameLauncher) {
    make_plain_game();
    ASSERT_TRUE(install(make_installer(smapi_files("one"))));
    // This time "StardewValley" is SMAPI's launcher "one". Moving it aside as if it were the
    // game's would write over the only copy of the game launcher.
    ASSERT_TRUE(install(make_installer(smapi_files("two"))));
    EXPECT_EQ(read_file(game / "StardewValley-original"), "game launcher");
    EXPECT_EQ(read_file(game / "StardewValley"), launcher("two"));
    EXPECT_EQ(perms(game / "StardewValley"), 0755u);
}

TEST_F(SmapiInstall, InnerEntryNamedLikeTheGameLauncherMovesItAsideFirst) {
    make_plain_game();
    // Both rounds use the same folder, so the second one also runs over an existing installation.
    for (const char* name : {"StardewValley", "./StardewValley"}) {
        SCOPED_TRACE(name);
        auto inner = smapi_files();
        // Put in front so that it is written before SMAPI's launcher, at a moment when the game's
        // launcher may still stand under that name.
        inner.insert(inner.begin(), {name, "smapi's copy"});
        ASSERT_TRUE(install(make_installer(inner)));
        EXPECT_EQ(read_file(game / "StardewValley-original"), "game launcher");
        // The archive's copy does not last: SMAPI's launcher takes the name at the end.
        EXPECT_EQ(read_file(game / "StardewValley"), launcher());
        EXPECT_EQ(perms(game / "StardewValley"), 0755u);
    }
    // A failure after that entry (one that shows only when the file is made) still leaves the
    // game a launcher of its own.
    TempDir dir;
    const auto target = dir / "game";
    write_file(target / "StardewValley", "game launcher");
    // Linux allows 255 bytes for one name, so 300 cannot be made. The refusal comes from the file
    // system while entries are being written, after "StardewValley" and before the launcher.
    EXPECT_EQ(install_smapi_impl(make_installer(with_launcher({{"StardewValley", "smapi's copy"},
                                                               {std::string(300, 'n'), "x"}})),
                                 target),
              std::unexpected(std::string("File name too long (os error 36)")));
    EXPECT_EQ(read_file(target / "StardewValley-original"), "game launcher");
    // Only its presence is checked here. The game's own launcher is the one kept aside above.
    EXPECT_TRUE(fs::exists(target / "StardewValley"));
}

TEST_F(SmapiInstall, TheKeptGameLauncherIsNeverWrittenOver) {
    make_plain_game();
    ASSERT_TRUE(install(make_installer(smapi_files())));
    fs::create_directories(game / "linked");
    // A second name for the same file on disk. Comparing paths cannot tell that writing to
    // "linked/hard" would change the kept launcher too, so the file itself has to be recognised.
    fs::create_hard_link(game / "StardewValley-original", game / "linked/hard");
    for (const char* name : {"StardewValley-original", ".//StardewValley-original", "StardewValley-original/x",
                             "linked/hard"}) {
        SCOPED_TRACE(name);
        // The text shows the name as the archive has it, with "./" and doubled slashes left in.
        EXPECT_EQ(install(make_installer(with_launcher({{name, "evil"}}))),
                  std::unexpected("Rejected unsafe path in zip: " + std::string(name)));
        EXPECT_EQ(read_file(game / "StardewValley-original"), "game launcher");
    }
}

// What stands in the game folder where the installation writes and is neither a folder nor a
// regular file is replaced, never written through: a link's target, outside the game folder or
// not, keeps its content. The game's Mods as a link to a folder (mods kept on another disk) is the
// one link followed: it stays, and the bundled mods land in its folder.
TEST_F(SmapiInstall, LinksInTheWayAreReplacedNeverWrittenThrough) {
    make_plain_game();
    TempDir outside;
    write_file(outside / "bashrc", "player's file");
    write_file(outside / "internal/config.json", "player's config");
    fs::create_directories(outside / "mods/ContentPatcher");
    // Written through, this link would replace the player's file with the content of SMAPI's
    // library.
    fs::create_symlink(outside / "bashrc", game / "StardewModdingAPI.dll");
    // Here a folder on the way is the link. Followed, it would let the payload's
    // "smapi-internal/config.json" replace the player's config, so a real folder has to take its
    // place.
    fs::create_symlink(outside / "internal", game / "smapi-internal");
    // Points at nothing. Writing through it would create "nowhere" outside, which the comparison
    // of the whole tree below would show.
    fs::create_symlink(outside / "nowhere", game / "steam_appid.txt");
    fs::create_symlink(outside / "bashrc", game / "StardewModdingAPI.deps.json");  // the game's manifest is copied here
    fs::create_symlink(game / "StardewValley", game / "StardewModdingAPI.xml");     // not even the game's own files
    // Opening a pipe for writing waits for a reader, so an installation that does not replace it
    // would hang here.
    ASSERT_EQ(::mkfifo((game / "unix-launcher.sh").c_str(), 0644), 0);             // nobody reads it
    fs::create_symlink(outside / "mods", game / "Mods");

    ASSERT_EQ(install(make_installer(smapi_files())), (std::expected<void, std::string>{}));
    // tree_of writes permissions as a decimal number: 0644 appears as "420".
    const std::string f = std::to_string(created_file_perms()) + " ";
    // Compared as a whole, so a file too many outside is noticed as well as a changed one. The
    // only additions are the two bundled mods, which came in through the Mods link.
    EXPECT_EQ(tree_of(outside.path()),
              (std::map<std::string, std::string>{
                  {"bashrc", f + "player's file"},
                  {"internal", "folder"},
                  {"internal/config.json", f + "player's config"},
                  {"mods", "folder"},
                  {"mods/ContentPatcher", "folder"},
                  {"mods/ConsoleCommands", "folder"},
                  {"mods/ConsoleCommands/ConsoleCommands.dll", f + "MZ console"},
                  {"mods/ConsoleCommands/manifest.json", f + "{\"UniqueID\":\"SMAPI.ConsoleCommands\"}"},
                  {"mods/SaveBackup", "folder"},
                  {"mods/SaveBackup/SaveBackup.dll", f + "MZ backup"},
                  {"mods/SaveBackup/manifest.json", f + "{\"UniqueID\":\"SMAPI.SaveBackup\"}"},
              }));
    // symlink_status looks at the entry itself. Without it, a link left in place would pass as the
    // regular file it points to.
    for (const char* name : {"StardewModdingAPI.dll", "steam_appid.txt", "StardewModdingAPI.deps.json",
                             "StardewModdingAPI.xml", "unix-launcher.sh", "smapi-internal/config.json"})
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(game / name))) << name;
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(game / "smapi-internal")));
    EXPECT_EQ(read_file(game / "StardewModdingAPI.dll"), "MZ smapi");
    EXPECT_EQ(perms(game / "unix-launcher.sh"), 0755u);
    EXPECT_EQ(read_file(game / "StardewModdingAPI.deps.json"), read_file(game / "Stardew Valley.deps.json"));
    EXPECT_EQ(fs::read_symlink(game / "Mods"), outside / "mods");
    // "StardewModdingAPI.xml" was a link to the game's launcher. Had it been written through, the
    // kept launcher would now hold XML.
    EXPECT_EQ(read_file(game / "StardewValley-original"), "game launcher");
    EXPECT_EQ(detect_smapi_in(game), (SmapiInfo{true, "4.1.10", (game / "StardewValley").string()}));
}

TEST_F(SmapiInstall, FindsTheFirstEntryEndingInInstallDat) {
    struct Case {
        std::vector<Item> outer;
        std::optional<std::string> installed_content;  // none: not found
    };
    // Two complete payloads that differ in one small file, which tells afterwards which of them
    // was installed.
    const auto inner_a = as_text(make_zip(with_launcher({{"which.txt", "a"}})));
    const auto inner_b = as_text(make_zip(with_launcher({{"which.txt", "b"}})));
    // The ending is compared as plain text, so "xinternal/linux/install.dat" matches as well and,
    // coming first, wins with "b". Backslashes are not turned into slashes in this search, unlike
    // in the names of the inner archive. A folder entry ends in "/" and so does not match.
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
    // "Mods/../../x" goes one level down and two up, which ends beside the game folder. The names
    // with backslashes mean the same kind of thing once these count as separators: "\\abs" becomes
    // "/abs".
    for (std::string name : {"../evil.sh", "Mods/../../x", "/tmp/x", "a\\..\\..\\b", "\\abs"}) {
        SCOPED_TRACE(name);
        TempDir dir;
        const auto target = dir / "game";
        write_file(target / "StardewValley", "game launcher");
        // Taken of the folder above the game, so a file that escaped through ".." would show too.
        const auto before = tree_of(dir.path());
        auto r = install_smapi_impl(
            make_installer(with_launcher({{"before.txt", "b"}, {name, "evil"}, {"after.txt", "a"}})), target);
        std::string shown = name;
        // The error shows the name with its backslashes already turned into slashes, so the
        // expected text is changed the same way.
        std::replace(shown.begin(), shown.end(), '\\', '/');
        EXPECT_EQ(r, std::unexpected("Rejected unsafe path in zip: " + shown));
        // Every name is looked at before the first write: nothing changed, in the game folder or beside it.
        EXPECT_EQ(tree_of(dir.path()), before);
    }
}

// What can be told before writing (from the archive, and from the game folder as it stands) is
// told before the first write: such a refusal leaves the game folder as it was, the game's
// launcher in place, and no half installation for detection to take for SMAPI.
TEST_F(SmapiInstall, RefusalsSeenInAdvanceChangeNothing) {
    Item encrypted{"smapi-internal/last.dll", "locked"};
    encrypted.encrypted = true;
    // The text is a phrase that occurs nowhere else in the inner archive, as make_zip damages the
    // first place where it finds it.
    Item damaged{"smapi-internal/last.dll", "the last entry, damaged in the archive"};
    damaged.damaged = true;
    struct Case {
        const char* what;
        std::vector<Item> last;  // after SMAPI's files
        std::string error;
        // Changes the game folder before the installation. Empty in most cases, and calling an
        // empty std::function would throw, so it is tested first.
        std::function<void(const fs::path&)> prepare = {};
    };
    // Which error is expected follows from the folder that would have to be made. For "Stardew
    // Valley.deps.json/x" that is the place of the file itself, so it is "File exists". For
    // "Stardew Valley.deps.json/a/x" it is a folder below a file, so it is "Not a directory". The
    // refusal given in advance has to use the same texts as a real attempt would.
    const std::vector<Case> cases = {
        {"a damaged last entry", {damaged}, "Invalid checksum"},
        {"an encrypted last entry", {encrypted}, "unsupported Zip archive: Password required to decrypt file"},
        {"a file in the place of one of the game's folders", {{"Content", "x"}}, "Is a directory (os error 21)"},
        {"a file in the place of the game folder", {{"./", "x"}, {".", "x"}}, "Is a directory (os error 21)"},
        {"a file inside one of the game's files", {{"Stardew Valley.deps.json/x", "x"}}, "File exists (os error 17)"},
        {"a file deeper inside one of the game's files", {{"Stardew Valley.deps.json/a/x", "x"}},
         "Not a directory (os error 20)"},
        {"a file inside one the archive writes", {{"smapi-internal/config.json/x", "x"}}, "File exists (os error 17)"},
        {"a folder in the place of the game's manifest", {},
         "the source path is neither a regular file nor a symlink to a regular file",
         [](const fs::path& g) {
             fs::remove(g / "Stardew Valley.deps.json");
             fs::create_directories(g / "Stardew Valley.deps.json");
         }},
        // The game's launcher would have been copied aside for the first entry.
        {"the kept launcher's name after the game launcher's",
         {{"StardewValley", "smapi's copy"}, {"StardewValley-original", "evil"}},
         "Rejected unsafe path in zip: StardewValley-original"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const auto target = dir / "game";
        write_file(target / "StardewValley", "game launcher");
        write_file(target / "Stardew Valley.deps.json", manifest_with({"StardewValley/1.6.0"}));
        // Makes "Content" a folder of the game, which the case with a file of that name needs.
        write_file(target / "Content/Maps/Farm.xnb", "map");
        if (c.prepare) c.prepare(target);
        auto inner = smapi_files();
        inner.insert(inner.end(), c.last.begin(), c.last.end());
        // Taken after prepare, so the changes the case itself makes do not count as the
        // installation's.
        const auto before = tree_of(dir.path());
        EXPECT_EQ(install_smapi_impl(make_installer(inner), target), std::unexpected(c.error));
        EXPECT_EQ(tree_of(dir.path()), before);
        EXPECT_FALSE(detect_smapi_in(target).installed);
    }
}

TEST_F(SmapiInstall, BrokenArchivesEndWithTheirText) {
    make_plain_game();
    const Bytes garbage = {'n', 'o', 't', ' ', 'a', ' ', 'z', 'i', 'p'};
    auto r = install(garbage);
    ASSERT_FALSE(r);
    // Only the beginning is fixed. What follows is the zip reader's own wording.
    EXPECT_TRUE(r.error().starts_with("invalid Zip archive: ")) << r.error();

    r = install(make_zip({{"internal/linux/install.dat", "not a zip either"}}));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("invalid Zip archive: ")) << r.error();

    // The inner archive's bytes damaged inside the (uncompressed) installer: its checksum fails.
    auto inner = as_text(make_zip(smapi_files()));
    // Stored without compression, so the inner archive's bytes appear unchanged in the outer one
    // and can be found there.
    Bytes outer = make_zip({{"internal/linux/install.dat", inner, false, std::nullopt, true}});
    auto at = as_text(outer).find(inner);
    ASSERT_NE(at, std::string::npos);
    // A byte from the middle of the content. The outer archive's headers stay intact, so it still
    // opens and the fault shows only when the entry is read.
    outer[at + inner.size() / 2] ^= 0x55;
    EXPECT_EQ(install(outer), std::unexpected(std::string("Invalid checksum")));

    // An entry that cannot be opened: passed over while looking for the inner archive, an error in it.
    Item locked{"internal/linux/install.dat", as_text(make_zip(smapi_files()))};
    locked.encrypted = true;
    // An encrypted install.dat does not count as a candidate, so the answer is that none was
    // found, not that a password is needed.
    EXPECT_EQ(install(make_zip({locked})), std::unexpected(std::string(kSmapiNoInstallDat)));
    Item locked_file{"b.txt", "b"};
    locked_file.encrypted = true;
    EXPECT_EQ(install(make_installer(with_launcher({{"a.txt", "a"}, locked_file}))),
              std::unexpected(std::string("unsupported Zip archive: Password required to decrypt file")));
    // "a.txt" comes before the locked entry and could have been written, but was not.
    EXPECT_FALSE(fs::exists(game / "a.txt"));

    // A NUL inside a stored name: the name is not the one the reader shows, so it is refused.
    auto nul_inner = as_text(make_zip(with_launcher({{"evil@name.txt", "x"}})));
    // make_zip passes names on as C strings, so the NUL has to be put in afterwards. Replacing '@'
    // in the whole archive changes the name in the entry's header and in the central directory
    // alike, and keeps its length.
    std::replace(nul_inner.begin(), nul_inner.end(), '@', '\0');
    r = install(make_zip({{"internal/linux/install.dat", nul_inner}}));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("Rejected unsafe path in zip: evil")) << r.error();

    // Cut off: whatever the reader says, it is a text, and nothing of the game moved.
    auto whole = make_installer(smapi_files());
    // Three kinds of cut: in the middle, inside the record of 22 bytes that ends a zip file
    // without a comment, and after the first 30 bytes, the size of the fixed part of an entry's
    // header.
    for (size_t keep : {whole.size() / 2, whole.size() - 10, size_t{30}}) {
        SCOPED_TRACE(keep);
        Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(keep));
        EXPECT_FALSE(install(cut));
    }
    // Checked after all the failed attempts above, which shared this one game folder.
    EXPECT_EQ(read_file(game / "StardewValley"), "game launcher");
    EXPECT_FALSE(fs::exists(game / "StardewValley-original"));
}

TEST_F(SmapiInstall, FileSystemErrorsAreTheirDisplayText) {
    make_plain_game();
    fs::create_directories(game / "taken");
    // The numbers are Linux errno values: 21 is EISDIR, 17 is EEXIST. The checks share one folder,
    // which works because a refused installation leaves it as it was.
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
    // Built before any thread starts, so the threads do nothing but install. Each has a tag of its
    // own.
    for (int i = 0; i < 6; ++i) archives.push_back(make_installer(smapi_files("smapi " + std::to_string(i))));
    // Sized in advance: every thread writes to its own element and the vector does not grow
    // meanwhile, so no lock is needed around it.
    std::vector<std::expected<void, std::string>> results(archives.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < archives.size(); ++i)
        threads.emplace_back([&, i] { results[i] = install(archives[i]); });
    // The results may be read only after every thread has ended.
    for (auto& t : threads) t.join();
    for (const auto& r : results) EXPECT_TRUE(r) << r.error();
    // Were two installations to mix, one could find the other's SMAPI launcher in place of the
    // game's and keep that one aside.
    EXPECT_EQ(read_file(game / "StardewValley-original"), "game launcher");
    // Which installation comes last is not fixed, so any of the six tags will do.
    EXPECT_NE(read_file(game / "StardewValley").find("smapi "), std::string::npos);
    EXPECT_FALSE(fs::exists(game / "StardewModdingAPI"));
}

// A profile switch replaces the game's Mods folder, into which the installation writes SMAPI's
// bundled mods: the installation writes nothing into the game folder while the state lock, which a
// switch holds for its whole run, is held.
TEST_F(SmapiCommand, InstallationWaitsWhileASwitchHoldsTheStateLock) {
    const auto game = make_game_dir();
    write_file(game / "StardewValley", "game launcher");
    const auto before = tree_of(game);
    const auto archive = make_installer(smapi_files());
    // Taken before the thread starts, so the installation cannot slip in ahead of it.
    std::unique_lock held(state_lock());
    // Atomic because the loop below reads it while the installer may be setting it. The result
    // needs no such care: it is read only after the join.
    std::atomic<bool> done{false};
    std::expected<void, std::string> result;
    std::thread installer([&] {
        result = install_smapi(archive);
        done = true;
    });
    // Long enough for an installation that does not wait to be over.
    for (int i = 0; i < 100 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // An ASSERT would leave the test on failure while the thread is still joinable, and destroying
    // such a thread ends the whole program.
    EXPECT_FALSE(done);
    EXPECT_EQ(tree_of(game), before);
    // Has to come before the join: the installer is waiting for this lock and would not end
    // otherwise.
    held.unlock();
    installer.join();
    EXPECT_EQ(result, (std::expected<void, std::string>{}));
    EXPECT_EQ(test::names_in(game / "Mods"), (std::set<std::string>{"ConsoleCommands", "SaveBackup"}));
}

TEST_F(SmapiCommand, InstallNeedsAGameFolder) {
    const auto archive = make_installer(smapi_files());
    EXPECT_EQ(install_smapi(archive), std::unexpected(std::string(kSmapiNoGameFolder)));
    // Notices a change of the text that alters its length.
    EXPECT_EQ(kSmapiNoGameFolder.size(), 100u);

    const auto game = make_game_dir();
    write_file(game / "StardewValley", "game launcher");
    // The bytes become a JSON array of numbers, starting with 80 and 75 for "PK". It is passed
    // through a file, which "@" and a path stand for.
    write_file(home() / "args.json", nlohmann::json{{"zipBytes", archive}}.dump());
    auto r = test::run_invoke({"install_smapi", "@" + (home() / "args.json").string()});
    EXPECT_EQ(r.out, "ok null\n");
    EXPECT_EQ(read_file(game / "StardewValley-original"), "game launcher");
    EXPECT_EQ(detect_smapi().installed, true);
}


// The installation records which entries of Mods are SMAPI's (its payload's Mods/<name>/...), and
// only a whole record of plain names counts: anything else makes none known.
TEST_F(SmapiInstall, RecordsTheBundledModsItPutIntoMods) {
    make_plain_game();
    auto inner = smapi_files();
    // Found under Mods once the backslashes count as separators, so "ErrorHandler" is recorded as
    // well.
    inner.push_back({"Mods\\ErrorHandler\\manifest.json", "{}"});
    // Another file of a mod already seen, spelt differently. The name must not be recorded twice.
    inner.push_back({"./Mods//ConsoleCommands/extra.dll", "MZ"});
    ASSERT_TRUE(install(make_installer(inner)));
    // The order is that of first appearance in the archive, not the alphabet, which would put
    // "ErrorHandler" second.
    EXPECT_EQ(smapi_bundled_mods_in(game), (std::vector<std::string>{"ConsoleCommands", "SaveBackup", "ErrorHandler"}));
    EXPECT_EQ(detect_smapi_in(game), (SmapiInfo{true, "4.1.10", (game / "StardewValley").string()}));
    // A payload without bundled mods leaves none recorded.
    ASSERT_TRUE(install(make_installer(with_launcher({{"smapi-internal/a.dll", "a"}}))));
    // The record goes away entirely. Had the old one stayed, mods of an earlier payload would
    // still count as SMAPI's.
    EXPECT_FALSE(fs::exists(game / ".ferncove-smapi-mods"));

    // Each name ends with a newline, the last one too, which is how a record that was cut short is
    // told: "SaveBack" without one makes the whole record void, the good first name included. An
    // empty line or a name that leads out of Mods does the same.
    const std::vector<std::pair<std::string, std::vector<std::string>>> records = {
        {"ConsoleCommands\nSaveBackup\n", {"ConsoleCommands", "SaveBackup"}},
        {"ConsoleCommands\nSaveBack", {}},  // cut short
        {"ConsoleCommands\n\nSaveBackup\n", {}},
        {"ConsoleCommands\n../Saves\n", {}},
        {"..\n", {}},
        {"", {}},
    };
    for (const auto& [text, names] : records) {
        SCOPED_TRACE(text);
        write_file(game / ".ferncove-smapi-mods", text);
        EXPECT_EQ(smapi_bundled_mods_in(game), names);
    }
    fs::remove(game / ".ferncove-smapi-mods");
    // A folder in the record's place is read as no record.
    fs::create_directory(game / ".ferncove-smapi-mods");
    EXPECT_EQ(smapi_bundled_mods_in(game), std::vector<std::string>{});
}

// SMAPI's bundled mods stay in the game's Mods across profile switches, with what they wrote
// there (SaveBackup keeps the player's save backups in its own folder): never kept aside as the
// player's, never copied into a profile. A profile with a mod of the same name deploys its own.
class SmapiAndSwitches : public test::TempHomeTest {
protected:
    // Set by install_smapi_into_game. mods() and everything built on it need that call first.
    fs::path game;
    // Asks deployment_dir for the folder instead of using the path directly, so the same checks
    // also serve when "Mods" is a link to another place.
    fs::path mods() const { return deployment_dir(game / "Mods"); }
    fs::path profile_mods(const std::string& id) const { return data_dir() / "profiles" / id / "Mods"; }
    // Creates a profile and puts its files straight into its own Mods folder. They reach the game
    // only through a later switch_to.
    std::string make_profile(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files) {
        auto s = create_profile(name);
        EXPECT_TRUE(s) << s.error();
        // The new profile is taken to be the last in the returned state.
        const std::string id = s->profiles.back().id;
        for (const auto& [rel, content] : files) write_file(profile_mods(id) / rel, content);
        return id;
    }
    void install_smapi_into_game() {
        game = make_game_dir();
        write_file(game / "StardewValley", "game launcher");
        ASSERT_EQ(install_smapi_impl(make_installer(smapi_files()), game), (std::expected<void, std::string>{}));
    }
    void switch_to(const std::string& id) {
        auto r = switch_profile(id);
        ASSERT_TRUE(r) << r.error();
        // Clears away what the switch replaced, so anything beside_mods still finds was kept on
        // purpose.
        clear_old_deployments();
    }
    // Joins two trees. insert leaves keys that are already there, so on a clash the first tree
    // wins. It is taken by value and the caller's copy stays as it was.
    static std::map<std::string, std::string> with(std::map<std::string, std::string> a,
                                                   const std::map<std::string, std::string>& b) {
        a.insert(b.begin(), b.end());
        return a;
    }
    // Names of the entries next to the deployed Mods folder that begin with its name and a dot.
    // For a folder called "Mods" the prefix is "Mods.", which leaves out the folder itself.
    std::vector<std::string> beside_mods() const {
        std::vector<std::string> names;
        const std::string prefix = mods().filename().native() + ".";
        for (const auto& e : fs::directory_iterator(mods().parent_path()))
            if (e.path().filename().native().starts_with(prefix)) names.push_back(e.path().filename());
        return names;
    }
    // Needs SMAPI installed and no profile deployed yet. Switches between two profiles and checks
    // each time that Mods holds exactly the profile's files plus SMAPI's, and that neither profile
    // has changed.
    void run_switches() {
        const std::string a = make_profile("A", {{"ModA/a.dll", "a"}});
        const std::string b = make_profile("B", {{"ModB/b.dll", "b"}, {"Loose.dll", "loose"}});
        const auto profile_a = tree_of(profile_mods(a)), profile_b = tree_of(profile_mods(b));
        auto bundled = tree_of(mods());
        // Two folders and four files, as smapi_files lists them. Fails early if the starting point
        // is not what the rest assumes.
        ASSERT_EQ(bundled.size(), 6u);

        switch_to(a);
        EXPECT_EQ(tree_of(mods()), with(profile_a, bundled));
        std::string backup = "PK\x03\x04 save of the farm";
        // The length 3 is given because the literal begins with a NUL, at which it would otherwise
        // end. Zero and non-text bytes show whether the backup is carried over as binary data.
        backup += std::string("\0\xff\x10", 3) + std::string(3000, 'z');
        write_file(mods() / "SaveBackup/2026-12-29 - Farm_417/Farm_417.zip", backup);
        // Taken anew, so the backup now counts among what has to stay: 8 entries once profile A's
        // are out.
        bundled = tree_of(mods());
        // tree_of lists folders as well as files, so the mod has two keys to remove.
        bundled.erase("ModA");
        bundled.erase("ModA/a.dll");
        // Starting from A, this leaves A twice and B once, so carrying over is tested in both
        // directions. Expected are 8 + 3 = 11 entries with B and 8 + 2 = 10 with A.
        for (const std::string& id : {b, a, b}) {
            SCOPED_TRACE(id == a ? "A" : "B");
            switch_to(id);
            EXPECT_EQ(tree_of(mods()), with(id == a ? profile_a : profile_b, bundled));
            EXPECT_EQ(read_file(mods() / "SaveBackup/2026-12-29 - Farm_417/Farm_417.zip"), backup);
            // The backup was written into the deployed folder, so a switch that saved Mods back
            // into the profile would show here.
            EXPECT_EQ(tree_of(profile_mods(a)), profile_a);
            EXPECT_EQ(tree_of(profile_mods(b)), profile_b);
            EXPECT_EQ(beside_mods(), std::vector<std::string>{});
        }
    }
};

TEST_F(SmapiAndSwitches, BundledModsStayInMods) {
    install_smapi_into_game();
    run_switches();
}

TEST_F(SmapiAndSwitches, BundledModsStayInTheTargetOfAModsLink) {
    const fs::path elsewhere = home() / "other-disk/StardewMods";
    fs::create_directories(elsewhere);
    // Made before the installation, which then has to write the bundled mods through the link.
    fs::create_directory_symlink(elsewhere, make_game_dir() / "Mods");
    install_smapi_into_game();
    ASSERT_TRUE(fs::exists(elsewhere / "SaveBackup/manifest.json"));
    run_switches();
    // Switches replace what is in the target folder, not the link that leads there.
    EXPECT_TRUE(fs::is_symlink(game / "Mods"));
}

TEST_F(SmapiAndSwitches, AProfilesOwnModOfTheSameNameWins) {
    install_smapi_into_game();
    // Remembered now, because after the switch this copy is expected in another place.
    const auto smapis = tree_of(mods() / "ConsoleCommands");
    // Brings the library but no manifest. If the two mods were merged instead of replaced, SMAPI's
    // manifest would show up in the profile's mod.
    const std::string own = make_profile("Own", {{"ConsoleCommands/ConsoleCommands.dll", "MZ my build"}});
    const std::string plain = make_profile("Plain", {{"ModA/a.dll", "a"}});
    const auto own_tree = tree_of(profile_mods(own)), plain_tree = tree_of(profile_mods(plain));
    switch_to(own);
    EXPECT_EQ(tree_of(mods() / "ConsoleCommands"), tree_of(profile_mods(own) / "ConsoleCommands"));
    EXPECT_EQ(read_file(mods() / "SaveBackup/manifest.json"), R"({"UniqueID":"SMAPI.SaveBackup"})");
    // SMAPI's own copy, which the profile's took the place of, is kept aside, never deleted.
    const auto kept = beside_mods();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(test::names_in(mods().parent_path() / kept[0]), std::set<std::string>{"ConsoleCommands"});
    EXPECT_EQ(tree_of(mods().parent_path() / kept[0] / "ConsoleCommands"), smapis);
    // The profile's own mod is its profile's: it does not go on to another profile's deployment.
    switch_to(plain);
    // Not brought back from the copy kept aside: this profile simply has no ConsoleCommands.
    EXPECT_FALSE(fs::exists(mods() / "ConsoleCommands"));
    EXPECT_TRUE(fs::exists(mods() / "SaveBackup/SaveBackup.dll"));
    EXPECT_EQ(tree_of(profile_mods(own)), own_tree);
    EXPECT_EQ(tree_of(profile_mods(plain)), plain_tree);
}

// ---- download --------------------------------------------------------------------------------


std::string head_with_length(std::uint64_t length) {
    // Only the head: the caller sends the body. The length is what is announced and need not match
    // what follows, which the "/huge" request uses.
    return "HTTP/1.1 200 OK\r\nContent-Type: application/zip\r\nContent-Length: " + std::to_string(length) +
           "\r\nConnection: close\r\n\r\n";
}


// An installer archive of exactly `size` bytes (padded with an archive comment).
Bytes installer_of_size(size_t size) {
    const auto inner = as_text(make_zip(smapi_files()));
    const auto plain = make_zip({{kDatName, inner}});
    // Padding can only make an archive larger, so the size asked for has to be above that of the
    // plain one.
    if (plain.size() >= size) throw std::runtime_error("installer too large to pad");
    // Each byte of the comment adds one byte to the file. The same archive is built again with as
    // many as are missing, so the size comes out exactly.
    return make_zip({{kDatName, inner}}, std::string(size - plain.size(), 'c'));
}

class SmapiDownload : public test::TempHomeTest {
protected:
    std::shared_ptr<test::RecordingSink> sink = std::make_shared<test::RecordingSink>();
};

TEST_F(SmapiDownload, ProgressFollowsTheChunksThenInstalls) {
    const auto game = make_game_dir();
    write_file(game / "StardewValley", "game launcher");
    // A round size makes the percentages easy to follow: 400 of 1000 bytes are 40.
    const auto archive = as_text(installer_of_size(1000));
    test::LoopbackHttp server([&](int fd, const std::string& target) {
        EXPECT_EQ(target, "/SMAPI-4.1.10-installer.zip");
        test::send_all(fd, head_with_length(1000) + archive.substr(0, 400));
        sink->wait_for_events(1);  // so the two parts arrive as two chunks
        test::send_all(fd, archive.substr(400));
    });
    auto r = download_and_install_smapi(sink, server.url("/SMAPI-4.1.10-installer.zip"));
    ASSERT_TRUE(r) << r.error();
    // One event for each part, 400 and then 1000 of 1000 bytes.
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
        // Chunk sizes are written in hexadecimal: 1000 bytes would be "3e8".
        std::snprintf(size, sizeof size, "%zx", archive.size());
        test::send_all(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" +
                                         std::string(size) + "\r\n" + archive + "\r\n0\r\n\r\n");
    });
    ASSERT_TRUE(download_and_install_smapi(sink, server.url("/a.zip")));
    // Without a Content-Length there is no total to take a percentage of, yet the archive is
    // installed all the same.
    EXPECT_TRUE(sink->events.empty());
    EXPECT_EQ(read_file(game / "StardewValley"), launcher());
}

TEST_F(SmapiDownload, GameFolderIsLookedUpOnlyAfterTheWholeArchive) {
    const auto archive = as_text(make_installer(smapi_files()));
    // Captured by reference, so the same server answers the second request differently once this
    // is set.
    bool make_folder_midway = false;
    test::LoopbackHttp server([&](int fd, const std::string&) {
        test::send_all(fd, head_with_length(archive.size()) + archive.substr(0, 100));
        sink->wait_for_events(1);
        // The folder appears only while the archive is under way. A lookup at the start of the
        // download would have failed.
        if (make_folder_midway) make_game_dir();
        test::send_all(fd, archive.substr(100));
    });
    EXPECT_EQ(download_and_install_smapi(sink, server.url("/a.zip")),
              std::unexpected(std::string(kSmapiNoGameFolder)));
    // The download ran to its end before the missing folder was noticed.
    EXPECT_EQ(sink->events.back(), R"(download-progress {"hash":"smapi","pct":100})");

    make_folder_midway = true;
    ASSERT_TRUE(download_and_install_smapi(sink, server.url("/a.zip")));
    EXPECT_TRUE(fs::exists(home() / ".steam/steam/steamapps/common/Stardew Valley/StardewValley"));
}

TEST_F(SmapiDownload, FailuresAnswerTheirText) {
    const auto game = make_game_dir();
    write_file(game / "StardewValley", "game launcher");
    // One server for all cases, which are told apart by path. Any path not listed gets a good
    // archive.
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
    // The sink is shared by all the requests in this test, so this counts events over the three of
    // them.
    EXPECT_EQ(sink->events.size(), 1u);  // the 5 bytes, nothing for the 404 or the refused length

    // From here on the sink refuses events. The archive at "/ok" is good, so the failure can only
    // come from reporting progress, and it ends the download before the installation.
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
    // The answer is the last line. Events, if any, come before it.
    EXPECT_TRUE(r.out.ends_with("\nok null\n") || r.out == "ok null\n") << r.out;
    // Searched for rather than compared in full, because how many events come before it depends on
    // the chunks in which the data arrives.
    EXPECT_NE(r.out.find(R"(event download-progress {"hash":"smapi","pct":100})"), std::string::npos) << r.out;
    EXPECT_TRUE(fs::exists(game / "StardewValley"));

    // Without a url the command does not start. The error comes out as a quoted JSON string after
    // "err".
    r = test::run_invoke({"download_and_install_smapi", "{}"});
    EXPECT_EQ(r.out,
              "err \"invalid args `url` for command `download_and_install_smapi`: command "
              "download_and_install_smapi missing required key url\"\n");
}

}  // namespace
}  // namespace ferncove
