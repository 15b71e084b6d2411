#include "base/file_copy.hpp"

#include <sys/stat.h>

#include "test_support.hpp"

namespace ferncove {
namespace {

using test::snapshot;
using test::TempDir;
using test::write_mode;
namespace fs = std::filesystem;

TEST(CopyRegularFile, CopiesContentAndBitsAndRefusesOthers) {
    umask(022);
    TempDir t;
    write_mode(t / "f", "data", fs::perms(0700));
    ASSERT_TRUE(copy_regular_file(t / "f", t / "g"));
    EXPECT_EQ(snapshot(t.path())["g"], "file 448 data");
    ASSERT_EQ(mkfifo((t / "pipe").c_str(), 0644), 0);
    auto r = copy_regular_file(t / "pipe", t / "h");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the source path is neither a regular file nor a symlink to a regular file");
    EXPECT_FALSE(fs::exists(t / "h"));
}

}  // namespace
}  // namespace ferncove
