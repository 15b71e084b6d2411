// Unpacking mod archives: the safe-name rule, the tree written, permissions, and the reader's
// error texts, over hand-built archives in memory and on disk.
#include <sys/stat.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <map>
#include <random>

#include "commands/smapi.hpp"
#include "base/unique_fd.hpp"
#include "commands/archive/zip_archive.hpp"
#include "commands/archive/zip_unpack.hpp"
#include "test_support.hpp"
#include "zip_fixture.hpp"

namespace ferncove {
namespace {

using test::Bytes;
using test::kMadeByDos;
using test::kMadeByNtfs;
using test::kMadeByUnix;
using test::make_raw_zip;
using test::read_file;
using test::TempDir;
using test::unix_attr;
using test::ZipItem;
namespace fs = std::filesystem;

// Everything below root: "d" for a folder, "l" for a link, else "f:" and the content (or its size).
std::map<std::string, std::string> tree(const fs::path& root) {
    // Relative paths in a sorted map make the result independent of the order in which the folder
    // is listed.
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const auto rel = fs::relative(it->path(), root).string();
        // Links are tested first because is_directory follows them and would report a link to a
        // folder as a folder.
        if (it->is_symlink()) out[rel] = "l";
        else if (it->is_directory()) out[rel] = "d";
        else {
            const auto content = read_file(it->path());
            out[rel] = content.size() <= 64 ? "f:" + content : "f:" + std::to_string(content.size()) + " bytes";
        }
    }
    return out;
}

mode_t mode_of(const fs::path& p) {
    // 07777 keeps the permission bits with setuid, setgid and sticky, and drops the file type. A
    // path that stat cannot read gives 0.
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

enum class Variant { Memory, File };

// Enough further small entries to make the archive one that is written on several threads.
std::vector<ZipItem> padded(std::vector<ZipItem> items) {
    for (int i = 0; i < 40; ++i) items.push_back({.name = "pad/" + std::to_string(i), .data = "p"});
    return items;
}

// Opens the archive the way the variant does and extracts it into dir/"out" (created here).
class Extract : public ::testing::TestWithParam<Variant> {
protected:
    // An archive that does not open gives its error as the result, so tests compare one value for
    // both stages. The target folder exists in either case.
    std::expected<void, std::string> run(const Bytes& zip) {
        fs::create_directories(out());
        auto archive = open(zip);
        if (!archive) return std::unexpected(archive.error());
        return extract_zip_from_reader(std::move(*archive), out());
    }
    std::expected<ZipArchive, std::string> open(const Bytes& zip) {
        if (GetParam() == Variant::Memory) {
            // The bytes go into a member and not a local, so they stay alive after this call
            // returns the archive.
            kept_ = zip;
            return open_zip_from_memory(kept_);
        }
        test::write_file(dir_ / "archive.zip", test::as_string(zip));
        return open_zip_from_file(dir_ / "archive.zip");
    }
    // The target lies one level below parent(), so an entry that climbs out with ".." would land
    // in a folder the tests also list.
    fs::path out() const { return dir_ / "parent/out"; }
    fs::path parent() const { return dir_ / "parent"; }

    TempDir dir_;
    Bytes kept_;
};

// Depth may never fall below the start at any point of the name. "a/../b.txt" goes 1, 0, 1 and
// passes; "a/../../x" goes 1, 0, -1 and fails, although it goes down again afterwards. Absolute
// names and names with a NUL are refused. A backslash is no separator, so "..\\x" is one ordinary
// component.
TEST(SafeRelativePath, FollowsTheDepthRule) {
    struct Case {
        std::string name;
        bool safe;
    };
    const Case cases[] = {
        {"a/b.txt", true},        {"a/../b.txt", true},    {"./a", true},         {"a//b", true},
        {".", true},              {"", true},              {"a\\..\\..\\x", true}, {"..\\x", true},
        {"a/./../b/..", true},    {"/abs", false},         {"../x", false},       {"..", false},
        {"a/../../x", false},     {"./../x", false},       {"a/b/../../../c", false},
        {std::string("a\0b", 3), false},
    };
    for (const auto& c : cases) {
        const auto got = safe_relative_path(c.name);
        EXPECT_EQ(got.has_value(), c.safe) << c.name;
        if (got) {
            // Accepted names are not normalised, which is why "sub/../kept.txt" needs a folder
            // "sub" when it is extracted.
            EXPECT_EQ(*got, c.name) << "the name is used unchanged";
        }
    }
}

TEST_P(Extract, WritesSafeEntriesAndPassesOverTheRest) {
    const Bytes zip = make_raw_zip(padded({
        {.name = "dir/file.txt", .data = "in dir"},
        {.name = "dir/"},  // folder entry after its file
        {.name = "a\\b.txt", .data = "backslash is a plain character"},
        {.name = "sub/../kept.txt", .data = "stays inside"},
        {.name = "../escape.txt", .data = "x"},
        {.name = "/abs.txt", .data = "x"},
        {.name = "x/../../escape2.txt", .data = "x"},
        {.name = std::string("nul\0/../../escape3.txt", 23), .data = "x"},
        {.name = std::string("nul\0name", 8), .data = "x"},
        {.name = "dup.txt", .data = "first"},
        {.name = "dup.txt", .data = "second"},
        {.name = "empty/"},
        {.name = "deep/er/file.bin", .data = std::string(70000, 'z'), .method = 8},
    }));
    ASSERT_TRUE(run(zip).has_value());
    fs::remove_all(out() / "pad");
    EXPECT_EQ(read_file(out() / "deep/er/file.bin"), std::string(70000, 'z'));
    EXPECT_EQ(tree(parent()), (std::map<std::string, std::string>{
                                  {"out", "d"},
                                  {"out/dir", "d"},
                                  {"out/dir/file.txt", "f:in dir"},
                                  {"out/a\\b.txt", "f:backslash is a plain character"},
                                  {"out/sub", "d"},
                                  {"out/kept.txt", "f:stays inside"},
                                  {"out/dup.txt", "f:second"},
                                  {"out/empty", "d"},
                                  {"out/deep", "d"},
                                  {"out/deep/er", "d"},
                                  {"out/deep/er/file.bin", "f:70000 bytes"},
                              }));
}

TEST_P(Extract, OverwritesFilesAndKeepsOtherEntries) {
    test::write_file(out() / "old.txt", "untouched");
    // Longer than the new content, so a file that was not truncated would keep a tail after "new".
    test::write_file(out() / "same.txt", "a much longer old content");
    ASSERT_TRUE(run(make_raw_zip({{.name = "same.txt", .data = "new"}})).has_value());
    EXPECT_EQ(read_file(out() / "old.txt"), "untouched");
    EXPECT_EQ(read_file(out() / "same.txt"), "new");
}

// The recorded bits pass the process's file-creation mask, as they would for any file it creates:
// an archive's 0777 or 0666 makes no group- or world-writable file under a mask that forbids it.
TEST_P(Extract, AppliesRecordedPermissionBitsThroughTheMask) {
    struct Case {
        const char* name;
        std::uint16_t made_by;
        std::uint32_t external;
        mode_t mode;
    };
    const mode_t saved_mask = ::umask(027);
    const Case cases[] = {
        {"run.sh", kMadeByUnix, unix_attr(0100755), 0750},
        {"all.sh", kMadeByUnix, unix_attr(0100777), 0750},
        {"all.txt", kMadeByUnix, unix_attr(0100666), 0640},
        {"dos.txt", kMadeByDos, 0x20, 0640},
        {"plain.txt", kMadeByUnix, 0, 0640},
        {"ntfs.txt", kMadeByNtfs, unix_attr(0100700), 0640},
        // The owner can always read and write what was unpacked, and no special bit is applied.
        {"ro.txt", kMadeByDos, 0x01, 0640},
        {"readonly", kMadeByUnix, unix_attr(0100444), 0640},
        {"none", kMadeByUnix, unix_attr(0100000), 0600},
        {"setuid", kMadeByUnix, unix_attr(0104755), 0750},
        {"setgid-sticky", kMadeByUnix, unix_attr(0103770), 0750},
    };
    std::vector<ZipItem> items;
    for (const auto& c : cases) items.push_back({.name = c.name, .data = "x", .made_by = c.made_by, .external = c.external});
    items.push_back({.name = "locked/", .made_by = kMadeByUnix, .external = unix_attr(040500)});
    const auto done = run(make_raw_zip(items));
    ::umask(saved_mask);
    ASSERT_TRUE(done.has_value());
    for (const auto& c : cases) EXPECT_EQ(mode_of(out() / c.name), c.mode) << c.name;
    EXPECT_NE(mode_of(out() / "locked"), 0500u) << "folders never take the archive's bits";
}

TEST_P(Extract, NeverMakesALink) {
    // A Unix symbolic link entry: its content is the link target.
    const Bytes zip = make_raw_zip(padded({
        {.name = "link", .data = "/etc/passwd", .made_by = kMadeByUnix, .external = unix_attr(0120777)},
        {.name = "link/through.txt", .data = "x"},
    }));
    auto r = run(zip);
    EXPECT_FALSE(fs::is_symlink(out() / "link"));
    EXPECT_EQ(read_file(out() / "link"), "/etc/passwd");
    // The second entry needs "link" to be a folder; it is a file, so the write fails inside the target.
    EXPECT_EQ(r, std::unexpected(std::string("Not a directory (os error 20)")));
}

TEST_P(Extract, DecodesNamesByTheirFlag) {
    // Flag bit 11 marks a name as UTF-8. Without it the bytes are CP437, where 0x80 is Ç and 0x81
    // is ü, so the second file appears on disk under the UTF-8 form of those letters.
    const Bytes zip = make_raw_zip({
        {.name = "\xC3\xA9t\xC3\xA9.txt", .data = "utf8", .flags = 1 << 11},
        {.name = "\x80\x81.txt", .data = "cp437"},
    });
    ASSERT_TRUE(run(zip).has_value());
    EXPECT_EQ(read_file(out() / "\xC3\xA9t\xC3\xA9.txt"), "utf8");
    EXPECT_EQ(read_file(out() / "\xC3\x87\xC3\xBC.txt"), "cp437");  // "Çü"
}

TEST_P(Extract, StopsAtTheFirstFailureAndKeepsWhatWasWritten) {
    struct Case {
        const char* what;
        std::vector<ZipItem> items;
        std::string error;
    };
    // Each case puts its items between a good entry before and a good entry after. An empty name
    // resolves to the target folder itself, so opening it for writing fails just like a file over
    // a folder.
    const std::vector<Case> cases = {
        {"encrypted", {{.name = "secret.txt", .data = "xxxxxxxxxxxx", .flags = 1}},
         "unsupported Zip archive: Password required to decrypt file"},
        {"bzip2", {{.name = "b.txt", .data = "BZh", .method = 12}},
         "unsupported Zip archive: Compression method not supported"},
        {"checksum", {{.name = "bad.txt", .data = "damaged", .bad_crc = true}}, "Invalid checksum"},
        {"file over a folder", {{.name = "d/"}, {.name = "d", .data = "x"}}, "Is a directory (os error 21)"},
        {"empty name", {{.name = "", .data = "x"}}, "Is a directory (os error 21)"},
        {"folder over a file", {{.name = "f", .data = "x"}, {.name = "f/"}}, "File exists (os error 17)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case starts from nothing; run() creates the target again.
        fs::remove_all(parent());
        std::vector<ZipItem> items = {{.name = "before.txt", .data = "kept"}};
        items.insert(items.end(), c.items.begin(), c.items.end());
        // This entry is valid, so its absence shows that extraction ended at the failure and did
        // not merely skip the bad entry.
        items.push_back({.name = "after.txt", .data = "never"});
        EXPECT_EQ(run(make_raw_zip(items)), std::unexpected(c.error));
        EXPECT_EQ(read_file(out() / "before.txt"), "kept");
        EXPECT_FALSE(fs::exists(out() / "after.txt"));
        // The entry whose checksum fails is left as far as it was written.
        if (c.error == "Invalid checksum") {
            // The checksum can only be compared after all content has been read, and by then the
            // bytes are already in the file.
            EXPECT_EQ(read_file(out() / "bad.txt"), "damaged");
        }
    }
}

TEST_P(Extract, AFullDiskEndsWithItsText) {
    // The target has to exist before run() so that the link can be placed in it.
    fs::create_directories(out());
    // Every write to /dev/full fails with ENOSPC. Extraction opens the existing name and follows
    // the link, so it meets a full disk without one being needed.
    fs::create_symlink("/dev/full", out() / "big.bin");
    EXPECT_EQ(run(make_raw_zip({{.name = "big.bin", .data = "payload", .method = 8}})),
              std::unexpected(std::string("No space left on device (os error 28)")));
}

// However the entries are spread over threads, the answer is the failure of the first failing
// entry in archive order, and every entry before it is written whole.
TEST_P(Extract, TheFirstFailureInArchiveOrderIsTheAnswer) {
    std::mt19937 rng(std::random_device{}());
    for (int round = 0; round < 12; ++round) {
        const int n = 240;
        const int first = std::uniform_int_distribution<int>(0, n - 2)(rng);
        const int second = std::uniform_int_distribution<int>(first + 1, n - 1)(rng);
        SCOPED_TRACE("failing entries " + std::to_string(first) + " and " + std::to_string(second));
        std::vector<ZipItem> items;
        for (int i = 0; i < n; ++i) {
            const auto name = "d" + std::to_string(i % 12) + "/f" + std::to_string(i);
            items.push_back({.name = name, .data = std::string(1 + i * 37 % 5000, char('a' + i % 26)), .method = 8});
        }
        // The first failure shows only at the end of a large entry; the later ones show at once.
        // Its size also picks how the threads read: through one shared handle, or each its own.
        const size_t bad_size = round % 2 ? 3 << 20 : 9 << 20;
        items[first] = {.name = "bad", .data = std::string(bad_size, 'b'), .method = 8, .bad_crc = true};
        items[second] = {.name = "locked", .data = "x", .flags = 1};
        for (int i = second + 1; i < n; i += 7) items[i] = {.name = "odd" + std::to_string(i), .data = "x", .method = 12};
        fs::remove_all(parent());
        fs::create_directories(out());
        auto archive = open(make_raw_zip(items));
        ASSERT_TRUE(archive.has_value());
        EXPECT_EQ(extract_zip_from_reader(std::move(*archive), out(), {.threads = 8}),
                  std::unexpected(std::string("Invalid checksum")));
        for (int i = 0; i < first; ++i) ASSERT_EQ(read_file(out() / items[i].name), items[i].data) << items[i].name;
    }
}

// Our own reading of the directory and libzip's must name the same entries: a second end record
// hidden in the comment would otherwise let a NUL name through as a blank.
TEST_P(Extract, AnArchiveThatReadsTwoWaysIsRefused) {
    const std::vector<ZipItem> items = {{.name = "ok.txt", .data = "x"}, {.name = std::string("a\0b.txt", 7), .data = "x"}};
    std::string fake_end("PK\x05\x06", 4);
    fake_end.append(18, '\0');
    auto r = open(make_raw_zip(items, "comment" + fake_end));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), kZipInconsistent);
    // The same entries with a plain comment open, and the NUL name is passed over.
    ASSERT_TRUE(run(make_raw_zip(items, "just a comment")).has_value());
    EXPECT_EQ(tree(out()), (std::map<std::string, std::string>{{"ok.txt", "f:x"}}));
}

// The installer's rules: "\\" separates too, folder entries make nothing, and an unsafe name stops
// the unpacking with a text that shows the name, a NUL in it as "\\0".
TEST_P(Extract, TheRefusingPolicyStopsAtAnUnsafeName) {
    const UnpackPolicy refusing{.backslash_separates = true,
                                .refuse_unsafe = [](std::string_view name) { return "refused " + std::string(name); },
                                .executable = [](std::string_view name) { return name.ends_with(".sh"); }};
    struct Case {
        std::string name;
        std::uint16_t flags;
        std::string error;
    };
    const Case cases[] = {
        {"../evil.sh", 0, "refused ../evil.sh"},
        {"Mods\\..\\..\\x", 0, "refused Mods/../../x"},
        {"/tmp/x", 0, "refused /tmp/x"},
        {std::string("evil\0name.txt", 13), 0, "refused evil\\0name.txt"},
        {std::string("\x80\0x", 3), 0, "refused \xC3\x87\\0x"},  // code page 437: "Ç"
        {std::string("\xC3\xA9\0x", 4), 1 << 11, "refused \xC3\xA9\\0x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        fs::remove_all(parent());
        fs::create_directories(out());
        auto archive = open(make_raw_zip(padded({{.name = "foo\\run.sh", .data = "#!/bin/sh", .external = unix_attr(0100644)},
                                                 {.name = "empty/"},
                                                 {.name = c.name, .data = "x", .flags = c.flags},
                                                 {.name = "after.txt", .data = "never"}})));
        ASSERT_TRUE(archive.has_value());
        EXPECT_EQ(extract_zip_from_reader(std::move(*archive), out(), refusing), std::unexpected(c.error));
        EXPECT_EQ(mode_of(out() / "foo/run.sh"), 0755u);
        EXPECT_FALSE(fs::exists(out() / "empty"));
    }
}

TEST_P(Extract, EmptyArchiveSucceeds) {
    // With no items the archive is just the 22-byte end record, which is still a valid ZIP.
    ASSERT_TRUE(run(make_raw_zip({})).has_value());
    EXPECT_TRUE(fs::is_empty(out()));
}

TEST_P(Extract, BytesThatAreNoArchive) {
    // Two inputs are shorter than the 22-byte end record, and the last is long enough but lacks
    // its signature. All give the same error, already at opening.
    for (const std::string junk : {"", "PK", "this is not a zip archive, just some text long enough"}) {
        auto r = open(Bytes(junk.begin(), junk.end()));
        ASSERT_FALSE(r.has_value()) << junk;
        EXPECT_EQ(r.error(), "invalid Zip archive: Could not find EOCD") << junk;
    }
}

// Runs every TEST_P above once per variant, so both ways of opening must give the same files and
// the same error texts. The lambda supplies the readable suffix of the test names.
INSTANTIATE_TEST_SUITE_P(Variants, Extract, ::testing::Values(Variant::Memory, Variant::File),
                         [](const auto& p) { return p.param == Variant::Memory ? "Memory" : "File"; });

// Writes an archive of the given files with libzip, which streams them from disk.
void write_zip_of(const fs::path& zip, const std::vector<std::pair<std::string, fs::path>>& files, bool stored) {
    int err = 0;
    zip_t* za = zip_open(zip.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_NE(za, nullptr);
    for (const auto& [name, file] : files) {
        const zip_int64_t idx = zip_file_add(za, name.c_str(), zip_source_file(za, file.c_str(), 0, -1), 0);
        ASSERT_GE(idx, 0);
        zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0);
    }
    ASSERT_EQ(zip_close(za), 0);
}

long peak_rss_kib() {
    struct rusage ru;
    ::getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

// A small installer whose inner archive is large: its entries are streamed to disk, the inner
// archive is never held in memory.
TEST(StreamedInnerArchive, ASmallInstallerWithALargeInnerArchiveIsNeverHeldWhole) {
    TempDir dir;
    constexpr off_t kBig = 128 << 20;
    {
        Fd zeros(::open((dir / "zeros").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
        ASSERT_EQ(::ftruncate(zeros.get(), kBig), 0);
    }
    test::write_file(dir / "launcher", "#!/bin/sh\nexec dotnet StardewModdingAPI.dll \"$@\"\n");
    write_zip_of(dir / "inner.zip", {{"StardewModdingAPI", dir / "launcher"}, {"big.bin", dir / "zeros"}}, true);
    write_zip_of(dir / "installer.zip", {{"internal/linux/install.dat", dir / "inner.zip"}}, false);
    fs::remove(dir / "zeros");
    fs::remove(dir / "inner.zip");
    const std::string installer = read_file(dir / "installer.zip");
    ASSERT_LT(installer.size(), 4u << 20);

    const long before = peak_rss_kib();
    const Bytes bytes(installer.begin(), installer.end());
    ASSERT_EQ(install_smapi_impl(bytes, dir / "game"), (std::expected<void, std::string>{}));
    EXPECT_EQ(fs::file_size(dir / "game/big.bin"), static_cast<std::uintmax_t>(kBig));
    EXPECT_LT(peak_rss_kib() - before, 48 << 10) << "KiB more at the peak";
}

TEST(OpenZipFromFile, MissingFileGivesTheSystemText) {
    TempDir dir;
    auto r = open_zip_from_file(dir / "missing.zip");
    ASSERT_FALSE(r.has_value());
    // The failure to open is reported with the system's text, not as an invalid archive.
    EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace ferncove
