#include "commands/copy_dir.hpp"

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <vector>

#include "test_support.hpp"

namespace ferncove {
namespace {

using test::in_child;
using test::read_file;
using test::snapshot;
using test::TempDir;
using test::Tree;
using test::write_file;
using test::write_mode;
namespace fs = std::filesystem;

TEST(CopyDirAll, MergesIntoAnExistingTarget) {
    umask(022);
    TempDir t;
    write_mode(t / "src/a.txt", "new a", fs::perms(0755));
    write_file(t / "src/sub/b.txt", "new b");
    write_mode(t / "dst/a.txt", "old a, longer than the new one", fs::perms(0600));
    write_file(t / "dst/other.txt", "other");
    write_file(t / "dst/sub/c.txt", "c");
    ASSERT_TRUE(copy_dir_all(t / "src", t / "dst"));
    EXPECT_EQ(snapshot(t / "dst"), (Tree{{"a.txt", "file 493 new a"},
                                         {"other.txt", "file 420 other"},
                                         {"sub", "dir 493"},
                                         {"sub/b.txt", "file 420 new b"},
                                         {"sub/c.txt", "file 420 c"}}));
}

// Every entry below root in the order of a plain depth-first walk in listing order.
void listing_order(const fs::path& root, const fs::path& rel, std::vector<fs::path>& out) {
    for (const auto& e : fs::directory_iterator(root / rel)) {
        const fs::path entry = rel / e.path().filename();
        out.push_back(entry);
        if (fs::is_directory(e.symlink_status())) listing_order(root, entry, out);
    }
}

// Files are copied side by side, whatever folder they are in; the answer must still be the
// failure that a copy in listing order meets first, with everything before it copied whole. Every
// other round that first failure is slow (a file larger than the child may write fails only once
// the limit is reached) while the later ones fail at once.
TEST(CopyDirAll, AnswersTheFirstFailureInListingOrder) {
    const std::string content(20000, 'x');
    constexpr rlim_t kLimit = 8 << 20;
    struct Layout {
        std::string what;
        std::vector<std::string> files, pipes, broken_links;
    } layouts[] = {
        {"spread over folders", {}, {"pipe"}, {"broken"}},
        {"one folder of files", {}, {"Big/pipe"}, {"Big/broken"}},
        {"deeper in a folder that files follow", {}, {"M/sub/pipe"}, {"M/broken", "M/sub/broken"}},
    };
    for (int i = 0; i < 40; ++i) layouts[0].files.push_back("mod" + std::to_string(i) + "/a/b.bin");
    for (int i = 0; i < 300; ++i) layouts[1].files.push_back("Big/f" + std::to_string(i));
    for (int i = 0; i < 100; ++i) layouts[2].files.push_back("M/f" + std::to_string(i));
    for (int i = 0; i < 50; ++i) layouts[2].files.push_back("M/sub/g" + std::to_string(i));
    for (const auto& layout : layouts) {
        SCOPED_TRACE(layout.what);
        for (int round = 0; round < 10; ++round) {
            const bool slow = round % 2 == 1;
            TempDir t;
            for (const auto& f : layout.files) write_file(t / "src" / f, content);
            for (const auto& p : layout.pipes) {
                fs::create_directories((t / "src" / p).parent_path());
                ASSERT_EQ(mkfifo((t / "src" / p).c_str(), 0644), 0);
            }
            for (const auto& l : layout.broken_links) fs::create_symlink(t / "gone", t / "src" / l);
            std::vector<fs::path> order;
            listing_order(t / "src", "", order);
            auto first_bad = std::find_if(order.begin(), order.end(), [&](const fs::path& p) {
                return !fs::is_directory(fs::symlink_status(t / "src" / p)) && !fs::is_regular_file(fs::symlink_status(t / "src" / p));
            });
            ASSERT_NE(first_bad, order.end());
            std::string expected = fs::is_fifo(fs::symlink_status(t / "src" / *first_bad))
                                       ? "the source path is neither a regular file nor a symlink to a regular file"
                                       : "No such file or directory (os error 2)";
            std::expected<void, std::string> r;
            if (!slow) {
                r = copy_dir_all(t / "src", t / "dst");
            } else {
                // The last file before the quick failure grows past the limit (its place in the
                // listing stays).
                const auto big = std::find_if(std::make_reverse_iterator(first_bad), order.rend(),
                                              [&](const fs::path& p) { return fs::is_regular_file(fs::symlink_status(t / "src" / p)); });
                if (big == order.rend()) continue;
                write_file(t / "src" / *big, std::string(kLimit + 1, 'b'));
                first_bad = std::prev(big.base());
                expected = "File too large (os error 27)";
                const std::string out = in_child([&] {
                    std::signal(SIGXFSZ, SIG_IGN);
                    const rlimit limit{kLimit, kLimit};
                    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return std::string("not set up");
                    auto copied = copy_dir_all(t / "src", t / "dst");
                    return copied ? std::string("ok") : copied.error();
                });
                r = std::unexpected(out);
            }
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), expected);
            for (auto it = order.begin(); it != first_bad; ++it) {
                if (fs::is_regular_file(t / "src" / *it)) EXPECT_EQ(read_file(t / "dst" / *it), content) << *it;
            }
        }
    }
}

TEST(CopyDirAll, CreatesMissingParentsAndReportsErrors) {
    TempDir t;
    write_file(t / "src/f", "f");
    ASSERT_TRUE(copy_dir_all(t / "src", t / "x/y/z"));
    EXPECT_EQ(read_file(t / "x/y/z/f"), "f");

    auto missing = copy_dir_all(t / "nope", t / "out");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
    EXPECT_TRUE(fs::is_directory(t / "out"));  // the target comes first

    write_file(t / "blocked", "file");
    auto blocked = copy_dir_all(t / "src", t / "blocked/sub");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error(), "Not a directory (os error 20)");
}

}  // namespace
}  // namespace ferncove
