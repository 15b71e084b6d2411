// The file system facility: nothing outside the paths the user picked or dropped.
#include <fstream>

#include "support.hpp"

namespace ferncove::webhost::test {
namespace {

using json = nlohmann::json;

// Creates the parent folders first, since an ofstream does not make them. Binary mode keeps line
// ends as given, and the temporary stream is closed at the end of the statement, so the content
// can be read once the call returns.
void write(const fs::path& p, const std::string& s) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << s;
}

TEST(FsScope, Rules) {
    TempDir t;
    const auto picked = t.path() / "picked";
    write(picked / "a.json", "{}");
    write(t.path() / "secret.txt", "no");
    // The link leads back to the folder that contains "picked", so picked/up/secret.txt is really
    // the secret.txt beside it. The scope has to judge where a path ends up, not how it is
    // spelled.
    fs::create_symlink(t.path(), picked / "up");
    FsScope scope;
    EXPECT_FALSE(scope.allows(picked / "a.json"));  // empty at start
    // The flag decides whether everything below the path is included. With true,
    // picked/new/deeper.txt is allowed; with false on the next line, one.txt is allowed but
    // one.txt/x is not.
    scope.allow(picked, true);
    scope.allow(t.path() / "one.txt", false);
    struct Case {
        fs::path path;
        bool allowed;
    } cases[] = {
        {picked, true},
        {picked / "a.json", true},
        {picked / "new/deeper.txt", true},
        {t.path() / "one.txt", true},
        {t.path() / "one.txt/x", false},
        {t.path() / "secret.txt", false},
        {picked / ".." / "secret.txt", false},
        {picked / "up" / "secret.txt", false},  // a link inside the folder leads out of it
        {t.path() / "pickedX", false},
        {"relative/a.json", false},
    };
    // Allowed paths need not exist: new/deeper.txt and one.txt are never created. "pickedX" shares
    // its first letters with the allowed folder but is a sibling, so comparing plain text prefixes
    // would wrongly let it in. A relative path is refused.
    for (const auto& c : cases) EXPECT_EQ(scope.allows(c.path), c.allowed) << c.path;
}

TEST(FsFacility, WorksInsideTheScopeOnly) {
    TempDir t;
    Bridge b;
    const auto dir = t.path() / "dropped";
    fs::create_directories(dir);
    const std::string file = (dir / "note.txt").string();
    EXPECT_EQ(error_text(b.call("plugin:fs|write_text_file", {{"path", file}, {"data", "hello\nworld\n"}})),
              "forbidden path: " + file);
    // The refusal must come before the file is opened for writing, or an empty note.txt would be
    // left behind.
    EXPECT_FALSE(fs::exists(file));

    // The host's scope is widened while the bridge is in use, and the same write that was just
    // refused now succeeds.
    b.host.fs_scope().allow(dir, true);
    EXPECT_EQ(value_of(b.call("plugin:fs|write_text_file", {{"path", file}, {"data", "hello\nworld\n"}})), nullptr);
    EXPECT_EQ(value_of(b.call("plugin:fs|read_text_file", {{"path", file}})), "hello\nworld\n");
    EXPECT_EQ(value_of(b.call("plugin:fs|exists", {{"path", file}})), true);
    // "hello\n" and "world\n" are 6 bytes each, 12 together.
    EXPECT_EQ(value_of(b.call("plugin:fs|stat", {{"path", file}}))["size"], 12);
    // Appending three bytes to the 12 already there gives the 15 read back next; an overwrite
    // would leave 3.
    EXPECT_EQ(value_of(b.call("plugin:fs|write_file", {{"path", file}, {"data", {1, 2, 3}}, {"options", {{"append", true}}}})), nullptr);
    EXPECT_EQ(value_of(b.call("plugin:fs|read_file", {{"path", file}})).size(), 15u);

    b.call("plugin:fs|write_text_file", {{"path", (dir / "l.txt").string()}, {"data", "one\r\ntwo"}});
    // The returned id stands for an open reader that keeps its position between calls. Lines come
    // without their "\r\n", the last one is delivered although no line end follows it, and null
    // then marks the end.
    auto rid = value_of(b.call("plugin:fs|read_text_file_lines", {{"path", (dir / "l.txt").string()}}));
    EXPECT_EQ(value_of(b.call("plugin:fs|read_text_file_lines_next", {{"rid", rid}})), "one");
    EXPECT_EQ(value_of(b.call("plugin:fs|read_text_file_lines_next", {{"rid", rid}})), "two");
    EXPECT_EQ(value_of(b.call("plugin:fs|read_text_file_lines_next", {{"rid", rid}})), nullptr);

    // "sub" does not exist yet, so the recursive option is needed to create it along with "deep".
    EXPECT_EQ(value_of(b.call("plugin:fs|mkdir", {{"path", (dir / "sub/deep").string()}, {"options", {{"recursive", true}}}})), nullptr);
    auto listing = value_of(b.call("plugin:fs|read_dir", {{"path", dir.string()}}));
    // Only direct entries count: note.txt, l.txt and sub. The folder "deep" inside sub is not
    // listed.
    EXPECT_EQ(listing.size(), 3u);
    EXPECT_EQ(value_of(b.call("plugin:fs|rename", {{"oldPath", file}, {"newPath", (dir / "moved.txt").string()}})), nullptr);
    // Both ends of a copy are checked. The source lies inside the scope here, so the error names
    // the destination.
    EXPECT_EQ(error_text(b.call("plugin:fs|copy_file", {{"fromPath", (dir / "moved.txt").string()}, {"toPath", (t.path() / "out.txt").string()}})),
              "forbidden path: " + (t.path() / "out.txt").string());
    // Inside the scope a missing file gives the system's error, not "forbidden path".
    EXPECT_EQ(error_text(b.call("plugin:fs|read_file", {{"path", (dir / "gone.txt").string()}})),
              "No such file or directory (os error 2)");

    // Handles: open, write, seek, read, close.
    auto h = value_of(b.call("plugin:fs|create", {{"path", (dir / "h.bin").string()}}));
    EXPECT_EQ(value_of(b.call("plugin:fs|write", {{"rid", h}, {"data", {7, 8, 9}}})), 3);
    // The write left the position at 3. Whence 0 counts from the start, so offset 1 lands on the
    // second byte, and the read below returns the 8 and 9 that remain although it asks for 10.
    EXPECT_EQ(value_of(b.call("plugin:fs|seek", {{"rid", h}, {"offset", 1}, {"whence", 0}})), 1);
    EXPECT_EQ(value_of(b.call("plugin:fs|read", {{"rid", h}, {"len", 10}})), json({8, 9}));
    EXPECT_EQ(value_of(b.call("plugin:resources|close", {{"rid", h}})), nullptr);
    // Closing removes the id from the table, so later use of it fails like an id that was never
    // given out.
    EXPECT_EQ(error_text(b.call("plugin:fs|read", {{"rid", h}, {"len", 1}})), "invalid resource id " + h.dump());
    EXPECT_EQ(value_of(b.call("plugin:fs|remove", {{"path", (dir / "sub").string()}, {"options", {{"recursive", true}}}})), nullptr);
    EXPECT_FALSE(fs::exists(dir / "sub"));
}

}  // namespace
}  // namespace ferncove::webhost::test
