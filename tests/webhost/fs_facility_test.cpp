// The file system facility: nothing outside the paths the user picked or dropped.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <thread>

#include "support.hpp"

namespace ferncove::webhost::test {
namespace {

using json = nlohmann::json;

// Creates missing parent folders and replaces an existing file. The stream is a temporary, so it
// is flushed and closed when the statement ends and the content is on hand for the next step.
void write(const fs::path& p, const std::string& s) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << s;
}

TEST(FsScope, Rules) {
    TempDir t;
    const auto picked = t.path() / "picked";
    write(picked / "a.json", "{}");
    write(t.path() / "secret.txt", "no");
    fs::create_symlink(t.path(), picked / "up");
    FsScope scope;
    EXPECT_FALSE(scope.allows(picked / "a.json"));  // empty at start
    // The flag decides how far a grant reaches: true covers the folder and what lies below it,
    // false covers that one path, so one.txt is allowed while one.txt/x is not.
    scope.allow(picked, true);
    scope.allow(t.path() / "one.txt", false);
    // The paths need not exist: new/deeper.txt and one.txt are not on disk and still pass. pickedX
    // shares its leading characters with picked but is a different path component, so a plain
    // string prefix test would wrongly admit it.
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
    for (const auto& c : cases) EXPECT_EQ(scope.allows(c.path), c.allowed) << c.path;
}

// Every case runs twice: with openat2, and with the walk that kernels without it get.
class FsFacility : public ::testing::TestWithParam<bool> {
protected:
    // The switch is set outside the Bridge and outlives a single test, which is why TearDown turns
    // openat2 on again after either variant; tests without this fixture would otherwise inherit
    // the walk.
    void SetUp() override { use_openat2(GetParam()); }
    void TearDown() override { use_openat2(true); }
};
INSTANTIATE_TEST_SUITE_P(Open, FsFacility, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "openat2" : "walk"; });

// One continuous session: later steps rely on files left by earlier ones, so the counts and sizes
// below change if a step is added, moved or removed.
TEST_P(FsFacility, WorksInsideTheScopeOnly) {
    TempDir t;
    Bridge b;
    const auto dir = t.path() / "dropped";
    fs::create_directories(dir);
    const std::string file = (dir / "note.txt").string();
    // No path is granted yet, so the write must fail before it creates anything; the check after
    // it would catch a file made first and refused later.
    EXPECT_EQ(error_text(b.call("plugin:fs|write_text_file", {{"path", file}, {"data", "hello\nworld\n"}})),
              "forbidden path: " + file);
    EXPECT_FALSE(fs::exists(file));

    b.host.fs_scope().allow(dir, true);
    EXPECT_EQ(value_of(b.call("plugin:fs|write_text_file", {{"path", file}, {"data", "hello\nworld\n"}})), nullptr);
    EXPECT_EQ(value_of(b.call("plugin:fs|read_text_file", {{"path", file}})), "hello\nworld\n");
    EXPECT_EQ(value_of(b.call("plugin:fs|exists", {{"path", file}})), true);
    // "hello\n" and "world\n" are 6 bytes each. The append below adds 3 bytes, so the later read
    // returns 15; without the append option it would return 3.
    EXPECT_EQ(value_of(b.call("plugin:fs|stat", {{"path", file}}))["size"], 12);
    EXPECT_EQ(value_of(b.call("plugin:fs|write_file", {{"path", file}, {"data", {1, 2, 3}}, {"options", {{"append", true}}}})), nullptr);
    EXPECT_EQ(value_of(b.call("plugin:fs|read_file", {{"path", file}})).size(), 15u);

    // Mixed input on purpose: the first line ends in CRLF, which must be stripped whole, and the
    // last has no line ending but still counts as a line. A null answer marks the end.
    b.call("plugin:fs|write_text_file", {{"path", (dir / "l.txt").string()}, {"data", "one\r\ntwo"}});
    auto rid = value_of(b.call("plugin:fs|read_text_file_lines", {{"path", (dir / "l.txt").string()}}));
    EXPECT_EQ(value_of(b.call("plugin:fs|read_text_file_lines_next", {{"rid", rid}})), "one");
    EXPECT_EQ(value_of(b.call("plugin:fs|read_text_file_lines_next", {{"rid", rid}})), "two");
    EXPECT_EQ(value_of(b.call("plugin:fs|read_text_file_lines_next", {{"rid", rid}})), nullptr);

    EXPECT_EQ(value_of(b.call("plugin:fs|mkdir", {{"path", (dir / "sub/deep").string()}, {"options", {{"recursive", true}}}})), nullptr);
    auto listing = value_of(b.call("plugin:fs|read_dir", {{"path", dir.string()}}));
    // note.txt, l.txt and sub. The nested folder deep is not counted, as the listing covers one
    // level.
    EXPECT_EQ(listing.size(), 3u);
    EXPECT_EQ(value_of(b.call("plugin:fs|rename", {{"oldPath", file}, {"newPath", (dir / "moved.txt").string()}})), nullptr);
    // The source is inside the scope and exists, so the refusal can only come from the
    // destination.
    EXPECT_EQ(error_text(b.call("plugin:fs|copy_file", {{"fromPath", (dir / "moved.txt").string()}, {"toPath", (t.path() / "out.txt").string()}})),
              "forbidden path: " + (t.path() / "out.txt").string());
    // A missing file inside the scope gets the system's own error, which keeps it apart from a
    // refused path.
    EXPECT_EQ(error_text(b.call("plugin:fs|read_file", {{"path", (dir / "gone.txt").string()}})),
              "No such file or directory (os error 2)");

    // Handles: open, write, seek, read, close.
    auto h = value_of(b.call("plugin:fs|create", {{"path", (dir / "h.bin").string()}}));
    EXPECT_EQ(value_of(b.call("plugin:fs|write", {{"rid", h}, {"data", {7, 8, 9}}})), 3);
    // Whence 0 counts from the start, and the answer is the new position. From offset 1 of 7, 8, 9
    // a read of up to 10 bytes returns the two that remain.
    EXPECT_EQ(value_of(b.call("plugin:fs|seek", {{"rid", h}, {"offset", 1}, {"whence", 0}})), 1);
    EXPECT_EQ(value_of(b.call("plugin:fs|read", {{"rid", h}, {"len", 10}})), json({8, 9}));
    EXPECT_EQ(value_of(b.call("plugin:resources|close", {{"rid", h}})), nullptr);
    // Closing releases the id, so a later use is answered as an unknown resource instead of
    // reaching the file.
    EXPECT_EQ(error_text(b.call("plugin:fs|read", {{"rid", h}, {"len", 1}})), "invalid resource id " + h.dump());
    EXPECT_EQ(value_of(b.call("plugin:fs|remove", {{"path", (dir / "sub").string()}, {"options", {{"recursive", true}}}})), nullptr);
    EXPECT_FALSE(fs::exists(dir / "sub"));
}

// A picked folder with links that lead out of it: nothing the page does through them reaches the
// outside, whether the link is absolute or relative, dangling or not, last in the path or not.
TEST_P(FsFacility, LinksOutOfAPickedFolderReachNothing) {
    TempDir t;
    Bridge b;
    const auto picked = t.path() / "picked";
    const auto outside = t.path() / "outside";
    write(outside / "secret.txt", "secret");
    write(picked / "plain.txt", "plain");
    fs::create_symlink(outside / "secret.txt", picked / "to-secret");
    fs::create_symlink(outside, picked / "to-outside");
    b.host.fs_scope().allow(picked, true);

    // Ways a path can leave the folder. The dangling links point at a name that does not exist
    // outside, so an open that followed them with create set would make a new file there.
    enum Through { DanglingAbs, DanglingRel, ToSecret, ToOutsideDir };
    struct Case {
        std::string command;
        Through through;
        json extra;
    } cases[] = {
        {"write_text_file", DanglingAbs, {{"data", "x"}}},
        {"write_text_file", DanglingRel, {{"data", "x"}}},
        {"write_file", DanglingAbs, {{"data", {1}}}},
        {"open", DanglingAbs, {{"options", {{"write", true}, {"create", true}}}}},
        {"open", DanglingRel, {{"options", {{"write", true}, {"create", true}}}}},
        {"create", DanglingAbs, json::object()},
        {"copy_file", DanglingRel, json::object()},
        {"write_text_file", ToOutsideDir, {{"data", "x"}}},
        {"mkdir", ToOutsideDir, {{"options", {{"recursive", true}}}}},
        {"read_text_file", ToSecret, json::object()},
        {"read_file", ToOutsideDir, json::object()},
        {"truncate", ToSecret, json::object()},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A number per case keeps the link names from colliding, and a stray made-3 in the outside
        // folder would point straight at the third case.
        const std::string made = "made-" + std::to_string(++n);
        fs::path path = picked / "to-secret";
        if (c.through == DanglingAbs || c.through == DanglingRel) {
            path = picked / ("link-" + std::to_string(n));
            // A relative target is resolved from the folder that holds the link, so
            // ../outside/made-2 seen from picked lands in the outside folder beside it.
            fs::create_symlink(c.through == DanglingAbs ? outside / made : fs::path("../outside") / made, path);
        } else if (c.through == ToOutsideDir) {
            // Reading needs a target that exists; otherwise a plain "not found" could hide whether
            // the link was followed.
            path = picked / "to-outside" / (c.command == "read_file" ? "secret.txt" : made);
        }
        json args = c.extra;
        // copy_file takes two paths. The readable source inside the folder leaves the linked
        // destination as the sole reason to refuse.
        if (c.command == "copy_file") args = {{"fromPath", (picked / "plain.txt").string()}, {"toPath", path.string()}};
        else args["path"] = path.string();
        // The error names the path as the page gave it, not the place the link leads to.
        EXPECT_EQ(error_text(b.call("plugin:fs|" + c.command, args)), "forbidden path: " + path.string())
            << c.command << " " << path;
    }
    // Looks at the disk as well as at the answers: a command could report a refusal after it had
    // already created a file or folder outside, or emptied secret.txt.
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(outside)) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"secret.txt"});
    std::ifstream in(outside / "secret.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "secret");
}

// A file swapped for a link to an outside file while the page reads it: the check and the open
// are one step, so no read ever gives the outside content.
TEST_P(FsFacility, AFileSwappedForALinkNeverGivesTheOutsideContent) {
    TempDir t;
    Bridge b;
    const auto picked = t.path() / "picked";
    write(t.path() / "secret.txt", "secret");
    write(picked / "note.txt", "inside");
    b.host.fs_scope().allow(picked, true);
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        const auto file = picked / "note.txt", spare = picked / ".spare", link = picked / ".link";
        // The error_code overloads keep a failed step from throwing, since an exception leaving
        // the thread function would end the whole process.
        std::error_code ec;
        while (!stop) {
            fs::remove(link, ec);
            fs::create_symlink(t.path() / "secret.txt", link, ec);
            // The name goes through three states per round: missing after this rename, a link
            // after the next one, and the real file again once the spare is renamed over the link.
            // Reads may therefore fail for good reasons, so the loop below counts just the
            // successful ones.
            fs::rename(file, spare, ec);
            fs::rename(link, file, ec);
            fs::rename(spare, file, ec);
        }
    });
    int outside = 0, inside = 0;
    for (int i = 0; i < 3000; ++i) {
        auto r = b.call("plugin:fs|read_text_file", {{"path", (picked / "note.txt").string()}});
        if (r.ok && json::parse(r.json) == "secret") ++outside;
        if (r.ok && json::parse(r.json) == "inside") ++inside;
    }
    // The thread uses locals by reference, so it must be joined before they and the temporary
    // folder go away.
    stop = true;
    swapper.join();
    EXPECT_EQ(outside, 0);
    // Guards against an empty success: if each read were refused, the count of outside reads would
    // be zero as well.
    EXPECT_GT(inside, 0);
}

// A link that stays inside a picked folder is followed where openat2 can tell; the walk follows
// none. A picked file is that file: a link put in its place leads nowhere.
TEST_P(FsFacility, LinksThatStayInside) {
    TempDir t;
    Bridge b;
    const auto picked = t.path() / "picked";
    write(picked / "sub/real.txt", "real");
    fs::create_symlink("sub/real.txt", picked / "inner");
    write(t.path() / "one.txt", "one");
    write(t.path() / "other.txt", "other");
    b.host.fs_scope().allow(picked, true);
    b.host.fs_scope().allow(t.path() / "one.txt", false);
    const std::string inner = (picked / "inner").string(), one = (t.path() / "one.txt").string();
    auto read = [&](const std::string& p) { return b.call("plugin:fs|read_text_file", {{"path", p}}); };
    // The same link gives opposite answers in the two modes: read through with openat2, refused by
    // the walk.
    if (GetParam()) EXPECT_EQ(value_of(read(inner)), "real");
    else EXPECT_EQ(error_text(read(inner)), "forbidden path: " + inner);
    // lstat describes the link itself and does not follow it, so it works in both modes.
    EXPECT_EQ(value_of(b.call("plugin:fs|lstat", {{"path", inner}}))["isSymlink"], true);
    EXPECT_EQ(value_of(read(one)), "one");
    // The grant for one.txt was given while it was a regular file. The name stays the same but now
    // leads to other.txt, and both reading and writing must be refused, even though the two files
    // share a folder.
    fs::remove(t.path() / "one.txt");
    fs::create_symlink("other.txt", t.path() / "one.txt");
    EXPECT_EQ(error_text(read(one)), "forbidden path: " + one);
    EXPECT_EQ(error_text(b.call("plugin:fs|write_text_file", {{"path", one}, {"data", "x"}})), "forbidden path: " + one);
    std::ifstream in(t.path() / "other.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "other");
}


// A FIFO (a player's home holds Steam's own) or a folder where a file is wanted: refused at once,
// never waited on. A helper keeps opening the FIFO's other end, so code that waits ends its wait
// with a wrong answer instead of hanging the test.
TEST(FsFacilityFiles, WhatIsNotARegularFileIsRefused) {
    TempDir t;
    Bridge b;
    const auto picked = t.path() / "picked";
    write(picked / "plain.txt", "plain");
    fs::create_directories(picked / "folder");
    const auto fifo = picked / "steam.pipe";
    // This assertion returns from the test on failure, so it stands before the thread starts;
    // destroying a thread that was not joined would terminate the process.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    b.host.fs_scope().allow(picked, true);
    // Writing to a FIFO whose reader has just closed raises SIGPIPE, which ends the process by
    // default. Ignored, it becomes an ordinary write error that the test can report. The setting
    // holds for the whole process.
    std::signal(SIGPIPE, SIG_IGN);
    std::atomic<bool> stop{false};
    std::thread other_end([&] {
        while (!stop) {
            // O_NONBLOCK keeps the helper itself from waiting. Opening for writing fails when
            // there is no reader at that moment, hence the check before close.
            for (int flags : {O_RDONLY | O_NONBLOCK, O_WRONLY | O_NONBLOCK}) {
                int fd = ::open(fifo.c_str(), flags | O_CLOEXEC);
                if (fd >= 0) ::close(fd);
            }
            std::this_thread::yield();
        }
    });
    const std::string text = "the path is not a regular file";
    auto at = [&](const fs::path& p) { return json{{"path", p.string()}}; };
    struct Case {
        std::string key;
        json args;
    } cases[] = {
        {"plugin:fs|read_text_file", at(fifo)},
        {"plugin:fs|read_file", at(fifo)},
        {"plugin:fs|read_text_file_lines", at(fifo)},
        {"plugin:fs|write_text_file", {{"path", fifo.string()}, {"data", "x"}}},
        {"plugin:fs|open", at(fifo)},
        {"plugin:fs|copy_file", {{"fromPath", fifo.string()}, {"toPath", (picked / "copy").string()}}},
        {"plugin:fs|copy_file", {{"fromPath", (picked / "plain.txt").string()}, {"toPath", fifo.string()}}},
        {"plugin:fs|read_text_file", at(picked / "folder")},
        {"plugin:image|from_path", at(fifo)},
    };
    // One text is expected for the FIFO and the folder alike, for a copy in either direction, and
    // for the image command as well as the file commands.
    for (const auto& c : cases) EXPECT_EQ(error_text(b.call(c.key, c.args)), text) << c.key << " " << c.args.dump();
    stop = true;
    other_end.join();
    EXPECT_EQ(value_of(b.call("plugin:fs|read_text_file", at(picked / "plain.txt"))), "plain");
    // The copy that had the FIFO as its source must not leave an empty destination behind.
    EXPECT_FALSE(fs::exists(picked / "copy"));
}

// The root picked or dropped is a folder like any other: everything below it is reachable, and
// entries after it still work.
TEST(FsFacilityFiles, TheRootIsAFolderLikeAnyOther) {
    TempDir t;
    Bridge b;
    write(t.path() / "note.txt", "note");
    // The root is granted first and the test folder second, so the note is covered by both grants.
    b.host.fs_scope().allow("/", true);
    b.host.fs_scope().allow(t.path(), true);
    EXPECT_EQ(value_of(b.call("plugin:fs|read_text_file", {{"path", (t.path() / "note.txt").string()}})), "note");
    EXPECT_EQ(value_of(b.call("plugin:fs|exists", {{"path", "/"}})), true);
    EXPECT_TRUE(value_of(b.call("plugin:fs|read_dir", {{"path", "/"}})).size() > 0);
}

// A picked folder deeper than the open-file limit is removed whole: the removal holds a fixed
// number of descriptors, not one per level. The call runs in a child, under the lowered limit.
TEST(FsFacilityFiles, ATreeDeeperThanTheOpenFileLimitIsRemoved) {
    TempDir t;
    const auto picked = t.path() / "picked";
    fs::create_directories(picked);
    // Level by level: the library's create_directories refuses a path this long.
    int level = ::open(picked.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // 1100 levels exceed the limit of 1024 set below. Each new folder is opened relative to its
    // parent, and the parent is closed right after, so the loop holds two descriptors at most. A
    // failed open gives -1, which ends the loop and trips the assertion after it.
    for (int i = 0; i < 1100 && level >= 0; ++i) {
        ::mkdirat(level, "d", 0777);
        const int child = ::openat(level, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(level);
        level = child;
    }
    ASSERT_GE(level, 0);
    ::close(::openat(level, "leaf.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ::close(level);
    int answer[2];
    ASSERT_EQ(::pipe(answer), 0);
    // The child reports through the pipe and leaves with _exit, which skips destructors; the
    // temporary folder is thus cleaned up by the parent alone. The Bridge is built inside the
    // child because fork copies just the calling thread.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(answer[0]);
        // Sets both the soft and the hard limit, in the child only, so the other tests keep
        // theirs. If that fails, the text stays "not set up" and the comparison in the parent
        // shows it.
        const rlimit limit{1024, 1024};
        std::string text = "not set up";
        if (::setrlimit(RLIMIT_NOFILE, &limit) == 0) {
            Bridge b;
            b.host.fs_scope().allow(picked, true);
            const Reply r = b.call("plugin:fs|remove", {{"path", (picked / "d").string()}, {"options", {{"recursive", true}}}});
            text = r.ok ? "ok" : r.json;
        }
        (void)!::write(answer[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(answer[1]);
    std::string text;
    char buf[512];
    // Reads until the pipe reports its end, which comes once the child has exited, because the
    // parent has already closed its own write end. A child that crashed leaves the text empty,
    // which also fails the comparison.
    for (ssize_t n; (n = ::read(answer[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    ::close(answer[0]);
    ::waitpid(pid, nullptr, 0);
    EXPECT_EQ(text, "ok");
    EXPECT_FALSE(fs::exists(picked / "d"));
    // The removal was asked for d, so the granted folder itself must still be there.
    EXPECT_TRUE(fs::is_directory(picked));
}

}  // namespace
}  // namespace ferncove::webhost::test
