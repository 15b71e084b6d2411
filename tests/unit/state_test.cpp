// The application data directory and the state file: where it is, what loads, how saves replace it.
#include <sys/resource.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <optional>
#include <thread>

#include "commands/state.hpp"
#include "test_support.hpp"

namespace ferncove {
namespace {

using test::read_file;
using test::write_file;
namespace fs = std::filesystem;

// Checks loading and saving of the application state against real files below a test home folder.
// A case puts a file, folder, pipe or link in place, loads or saves, then compares exact bytes,
// modes, error texts and the number of entries left in the folder. Calls go in-process through
// load_profiles and save_state_cmd, or through run_bounded and fork to the FERNCOVE_INVOKE program
// where a hang or a kill is part of the case. The umask and the file size limit belong to the
// whole process, so they are put back before results are checked.
class StateFileTest : public test::TempHomeTest {};

// What a folder holds besides the state lock's own file.
long entries_besides_lock(const fs::path& dir) {
    // Names that start with a dot are counted too, so a hidden leftover shows up. Subfolders are
    // not entered, and a missing folder throws.
    return std::count_if(fs::begin(fs::directory_iterator(dir)), fs::end(fs::directory_iterator(dir)),
                                 [](const fs::directory_entry& e) { return e.path().filename() != ".state.lock"; });
}

TEST_F(StateFileTest, NoStateFileGivesDefaultAndCreatesNothing) {
    const AppState s = load_profiles();
    EXPECT_EQ(s, (AppState{std::nullopt, {}, "http://localhost:5000"}));
    // Loading is a pure read: it must not make the folder as a side effect.
    EXPECT_FALSE(fs::exists(data_dir()));
}

TEST_F(StateFileTest, UnloadableFilesGiveTheDefaultState) {
    const std::string good = to_indented_json(AppState{"p", {Profile{"p", "Farm", {}}}, "http://x"});
    // In order: empty, cut in half, no members at all, text after the end, bytes that are not
    // UTF-8, and an array instead of an object.
    for (const std::string& bad : {std::string(), good.substr(0, good.size() / 2), std::string("{}"), good + "x",
                                  std::string("\xff\xfe"), std::string("[null,[]]")}) {
        write_file(data_dir() / "state.json", bad);
        EXPECT_EQ(load_profiles(), default_state()) << bad;
    }
    fs::remove(data_dir() / "state.json");
    // Opening a pipe for reading normally waits for a writer, and here none ever comes.
    ASSERT_EQ(mkfifo((data_dir() / "state.json").c_str(), 0600), 0);  // must not block the load
    EXPECT_EQ(load_profiles(), default_state());
    fs::remove(data_dir() / "state.json");
    fs::create_directories(data_dir() / "state.json");
    EXPECT_EQ(load_profiles(), default_state());
    EXPECT_EQ(save_state_cmd(default_state()).error(), "Is a directory (os error 21)");
}

TEST_F(StateFileTest, SaveAnswersTheSystemErrorOfMakingTheFolder) {
    // mkdir's own error for a file in the folder's place, not one the library makes up.
    write_file(data_dir(), "x");
    // A plain file sits where the folder belongs, so mkdir answers EEXIST, 17. One level deeper,
    // the same file is a path component that is no folder, which gives ENOTDIR, 20.
    EXPECT_EQ(save_state_cmd(default_state()).error(), "File exists (os error 17)");
    EXPECT_EQ(save_state_to(default_state(), data_dir() / "sub").error(), "Not a directory (os error 20)");
}

TEST_F(StateFileTest, MissingActiveIdAndExtraMembersLoad) {
    // Only active_profile_id may be missing here; "color" and "theme" are members that AppState
    // has no place for.
    write_file(data_dir() / "state.json",
               R"({"profiles":[{"id":"a","name":"A","mods":[],"color":"red"}],"backend_url":"u","theme":1})");
    const AppState s = load_profiles();
    EXPECT_EQ(s, (AppState{std::nullopt, {Profile{"a", "A", {}}}, "u"}));
    // A save writes the text anew from the AppState, so members that the load skipped are gone
    // from the file afterwards.
    ASSERT_TRUE(save_state_cmd(s));
    EXPECT_EQ(read_file(data_dir() / "state.json").find("theme"), std::string::npos);
    EXPECT_EQ(read_file(data_dir() / "state.json").find("color"), std::string::npos);
}

TEST_F(StateFileTest, SaveCreatesParentsAndReadsBackEqual) {
    // The line break and the quote in the second name must be escaped on saving for the state to
    // read back equal.
    const AppState s{"b", {Profile{"a", "A", {ModRef{"n", "v", "h", "f"}}}, Profile{"b", "B\n\"", {}}}, "http://h:1/"};
    ASSERT_TRUE(save_state_cmd(s));
    EXPECT_EQ(load_profiles(), s);
    EXPECT_EQ(read_file(data_dir() / "state.json"), to_indented_json(s));
    // The default state is shorter than the one before it, so any tail left from the old text
    // would break the exact comparison. The expected text has no line break at its end.
    ASSERT_TRUE(save_state_cmd(default_state()));
    EXPECT_EQ(read_file(data_dir() / "state.json"),
              "{\n  \"active_profile_id\": null,\n  \"profiles\": [],\n  \"backend_url\": \"http://localhost:5000\"\n}");
    // Nothing but the state file is left in the folder.
    EXPECT_EQ(entries_besides_lock(data_dir()), 1);
}

TEST_F(StateFileTest, NewFilesFollowTheUmaskAndExistingModesStay) {
    // 027 takes write from the group and everything from others: 0666 becomes 0640.
    const mode_t old = umask(027);
    ASSERT_TRUE(save_state_cmd(default_state()));
    umask(old);
    EXPECT_EQ(fs::status(data_dir() / "state.json").permissions(), fs::perms(0640));
    // 0600 differs from what the umask gave the new file, so finding it after the next save shows
    // that the mode was carried over.
    fs::permissions(data_dir() / "state.json", fs::perms(0600));
    ASSERT_TRUE(save_state_cmd(default_state()));
    EXPECT_EQ(fs::status(data_dir() / "state.json").permissions(), fs::perms(0600));
}

TEST_F(StateFileTest, FailedWriteLeavesTheOldFileWhole) {
    const AppState old_state{std::nullopt, {Profile{"a", "A", {}}}, "u"};
    ASSERT_TRUE(save_state_cmd(old_state));
    const std::string before = read_file(data_dir() / "state.json");

    // A file size limit makes the write of the bigger new state fail, even for root.
    AppState big = old_state;
    // Adds 199 profiles with names of 100 characters, nearly 20,000 characters in names alone, far
    // above the limit set below.
    big.profiles.resize(200, Profile{"x", std::string(100, 'n'), {}});
    // By default this signal ends the process. Ignored, it lets the write return EFBIG, which the
    // save can report.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    // Only the soft limit is lowered, so it can be raised again without privileges.
    small.rlim_cur = before.size() + 10;
    setrlimit(RLIMIT_FSIZE, &small);
    auto r = save_state_cmd(big);
    // Lifted before any check, because the limit would also hit files that the test program itself
    // writes.
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, SIG_DFL);

    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "File too large (os error 27)");
    EXPECT_EQ(read_file(data_dir() / "state.json"), before);
    EXPECT_EQ(entries_besides_lock(data_dir()), 1);
}

TEST_F(StateFileTest, ALinkAtTheStateFileStaysAndItsTargetIsReplaced) {
    const fs::path real = home() / "sync/real.json";
    write_file(real, to_indented_json(default_state()));
    fs::permissions(real, fs::perms(0600));
    write_file(data_dir() / "unrelated", "");
    fs::create_symlink(real, data_dir() / "chain");
    // Relative and absolute links, and a link to a link.
    for (const fs::path& link : {fs::path("../../../sync/real.json"), real, fs::path("chain")}) {
        fs::remove(data_dir() / "state.json");
        // A relative link counts from the folder it lies in, not from the working directory: three
        // steps up from .local/share/Quillmoss is the home folder, then sync/real.json. "chain"
        // leads through the second link to the same file.
        fs::create_symlink(link, data_dir() / "state.json");
        // The link text serves as the profile name, so each round saves different content and a
        // target left from the round before is noticed.
        const AppState s{std::nullopt, {Profile{"a", link.string(), {}}}, "u"};
        ASSERT_TRUE(save_state_cmd(s)) << link;
        EXPECT_EQ(fs::read_symlink(data_dir() / "state.json"), link);
        EXPECT_TRUE(fs::is_symlink(data_dir() / "chain"));
        EXPECT_EQ(read_file(real), to_indented_json(s)) << link;
        EXPECT_EQ(fs::status(real).permissions(), fs::perms(0600));
        EXPECT_EQ(load_profiles(), s);
    }
    EXPECT_EQ(entries_besides_lock(home() / "sync"), 1);  // no temporary left beside the target
}

TEST_F(StateFileTest, AStateFileThatAPlainWriteCouldNotOpenStays) {
    ASSERT_TRUE(save_state_cmd(default_state()));
    const fs::path file = data_dir() / "state.json";
    const std::string before = read_file(file);
    // A rename over a file asks for write permission on the folder, not on the file, so a
    // replacing save has to honour this mode by itself.
    fs::permissions(file, fs::perms(0444));
    const AppState other{std::nullopt, {}, "http://other"};
    // Permissions do not bind the superuser: as root, an ordinary user tries the save.
    const bool as_root = geteuid() == 0;
    if (as_root) {
        // The ordinary user must own the folders as well; otherwise the refusal could come from
        // them and not from the file's mode. The iterator leaves out home() itself, hence the
        // separate chown.
        for (const auto& e : fs::recursive_directory_iterator(home())) ASSERT_EQ(lchown(e.path().c_str(), 65534, 65534), 0);
        ASSERT_EQ(chown(home().c_str(), 65534, 65534), 0);
    }
    // Without root there is no fork: pid is 0 and the branch below runs in the test process
    // itself.
    const pid_t pid = as_root ? fork() : 0;
    if (pid == 0) {
        // The group goes first, since after setuid the process may no longer change it.
        if (as_root && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
        const bool refused = save_state_cmd(other) == std::unexpected(std::string("Permission denied (os error 13)"));
        // A failed expectation in the child would not reach the parent, so the result travels as
        // the exit status.
        if (as_root) _exit(refused ? 0 : 1);
        EXPECT_TRUE(refused);
    } else {
        int status = -1;
        waitpid(pid, &status, 0);
        EXPECT_EQ(status, 0);
    }
    EXPECT_EQ(read_file(file), before);
    EXPECT_EQ(fs::status(file).permissions(), fs::perms(0444));
    // A loop of links cannot be written through either.
    fs::remove(file);
    // The link names itself, so following it never ends and the system answers ELOOP, 40.
    fs::create_symlink("state.json", file);
    EXPECT_EQ(save_state_cmd(other), std::unexpected(std::string("Too many levels of symbolic links (os error 40)")));
    EXPECT_TRUE(fs::is_symlink(file));
}

TEST_F(StateFileTest, InvalidFileIsKeptAsideBeforeASaveReplacesIt) {
    write_file(data_dir() / "state.json", "{\"profiles\": [ oops");
    ASSERT_TRUE(save_state_cmd(default_state()));
    EXPECT_EQ(load_profiles(), default_state());
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(data_dir()))
        if (e.path().filename().string().starts_with("state.json.invalid-")) aside.push_back(e.path());
    // Exactly one copy, and the check must stop the test here because aside[0] is read next.
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_file(aside[0]), "{\"profiles\": [ oops");
    // A good file is simply replaced.
    ASSERT_TRUE(save_state_cmd(default_state()));
    // state.json and the one copy from before: saving over a valid file sets nothing aside.
    EXPECT_EQ(entries_besides_lock(data_dir()), 2);
}

TEST_F(StateFileTest, DataDirectoryRules) {
    // A relative value is ignored and the default below the home folder is used, as if the
    // variable were unset.
    setenv("XDG_DATA_HOME", "relative/dir", 1);
    EXPECT_EQ(app_data_dir(), home() / ".local/share/Quillmoss");
    setenv("XDG_DATA_HOME", "/abs/data", 1);
    EXPECT_EQ(app_data_dir(), fs::path("/abs/data/Quillmoss"));
    unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(app_data_dir(), home() / ".local/share/Quillmoss");
}

TEST(ProfileFolders, IdCheckKeepsIdsToOneComponent) {
    const fs::path base = "/data";
    EXPECT_EQ(mods_dir_for_profile_in(base, "3f2b"), fs::path("/data/profiles/3f2b/Mods"));
    EXPECT_EQ(profile_dir_in(base, "3f2b"), fs::path("/data/profiles/3f2b"));
    // A leading dot alone is allowed; just the exact names "." and ".." are refused.
    EXPECT_EQ(mods_dir_for_profile_in(base, ".x"), fs::path("/data/profiles/.x/Mods"));
    using namespace std::literals;
    // Joining "/etc" to a path would drop the base entirely. The sv suffix keeps the length, so
    // "\0x" stays two characters instead of ending at the zero byte.
    for (const std::string_view bad : {""sv, "."sv, ".."sv, "a/b"sv, "/etc"sv, "../x"sv, "\0x"sv}) {
        EXPECT_FALSE(mods_dir_for_profile_in(base, bad)) << bad;
        EXPECT_FALSE(profile_dir_in(base, bad)) << bad;
    }
    EXPECT_EQ(profile_not_found(".."), "Profile '..' not found");
}

}  // namespace
}  // namespace ferncove

namespace ferncove {
namespace {

// The runner with its answer, or nothing when it has not ended after a generous while (it is then
// killed): a hang must fail the test, not hold it.
std::optional<test::InvokeResult> run_bounded(const std::vector<std::string>& args) {
    int out[2];
    // Several threads call this at once. Close-on-exec keeps a program started by another thread
    // from holding this pipe's write end open, while the dup2 copy on standard output survives the
    // exec.
    if (pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        std::vector<char*> argv{const_cast<char*>(FERNCOVE_INVOKE)};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(FERNCOVE_INVOKE, argv.data());
        _exit(127);
    }
    // The parent has to give up its write end, or the read loop below would never see the end of
    // the data.
    close(out[1]);
    int status = 0;
    bool ended = false;
    // 200 waits of 100 ms give about 20 seconds. Output is read only after the program ends, so it
    // must fit in the pipe's buffer; a program blocked on a full pipe would count as hanging.
    for (int i = 0; i < 200 && !ended; ++i) {
        ended = waitpid(pid, &status, WNOHANG) == pid;
        if (!ended) usleep(100'000);
    }
    if (!ended) {
        kill(pid, SIGKILL);
        // Collects the killed child so that no zombie stays behind.
        waitpid(pid, nullptr, 0);
    }
    test::InvokeResult r;
    char buf[4096];
    for (ssize_t n; ended && (n = read(out[0], buf, sizeof buf)) > 0;) r.out.append(buf, static_cast<size_t>(n));
    close(out[0]);
    if (!ended) return std::nullopt;
    // An end by a signal has no exit code and is given as -1.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// A lock file that is not a regular file neither holds the program nor lets it run unlocked: every
// command answers a clear error and changes nothing.
TEST_F(StateFileTest, ALockFileThatIsNotARegularFileIsAnError) {
    const fs::path lock = data_dir() / ".state.lock";
    const struct {
        const char* what;
        std::function<void()> make;
    } cases[] = {
        {"a named pipe", [&] { ASSERT_EQ(mkfifo(lock.c_str(), 0600), 0); }},
        {"a folder", [&] { fs::create_directory(lock); }},
        {"a link", [&] { fs::create_symlink(home() / "elsewhere", lock); }},
    };
    const std::string expected = "err \"the state lock " + lock.string() + " is not a regular file\"\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::create_directories(data_dir());
        c.make();
        std::vector<std::thread> runners;
        // Sized before the threads start, so the reference each thread holds to its own slot stays
        // valid.
        std::vector<std::optional<test::InvokeResult>> answers(10);
        for (auto& a : answers) runners.emplace_back([&a] { a = run_bounded({"create_profile", R"({"name":"p"})"}); });
        for (auto& t : runners) t.join();
        for (const auto& a : answers) {
            ASSERT_TRUE(a.has_value()) << "the command hangs";
            EXPECT_EQ(a->out, expected);
        }
        EXPECT_FALSE(fs::exists(data_dir() / "state.json"));
        // Loading takes the same path to the error: it does not fall back to the default state.
        auto loaded = run_bounded({"load_profiles"});
        ASSERT_TRUE(loaded.has_value()) << "the command hangs";
        EXPECT_EQ(loaded->out, expected);
        fs::remove_all(data_dir());
    }
}

// Saves killed at random points: the state file is always the old or the new state, byte for byte.
TEST_F(StateFileTest, KilledSavesLeaveOldOrNewState) {
    AppState a{std::nullopt, {}, "http://a"};
    AppState b{"p0", {}, "http://b"};
    for (int i = 0; i < 400; ++i) {
        a.profiles.push_back(Profile{"p" + std::to_string(i), "A profile", {ModRef{"m", "1", std::string(64, 'a'), "f"}}});
        b.profiles.push_back(Profile{"q" + std::to_string(i), "B profile", {}});
    }
    // The only two contents the file may ever have, compared whole after every kill.
    const std::string text_a = to_indented_json(a), text_b = to_indented_json(b);
    ASSERT_TRUE(save_state_cmd(a));
    const auto args_a = home() / "a.json", args_b = home() / "b.json";
    test::write_file(args_a, R"({"state":)" + to_compact_json(a) + "}");
    test::write_file(args_b, R"({"state":)" + to_compact_json(b) + "}");

    unsigned seed = 12345;
    for (int round = 0; round < 300; ++round) {
        // Even rounds save b and odd rounds save a, so a completed save normally changes the file.
        const std::string arg = "@" + (round % 2 ? args_a : args_b).string();
        const pid_t pid = fork();
        if (pid == 0) {
            const int devnull = open("/dev/null", O_WRONLY);
            dup2(devnull, STDOUT_FILENO);
            execl(FERNCOVE_INVOKE, FERNCOVE_INVOKE, "save_state_cmd", arg.c_str(), nullptr);
            _exit(127);
        }
        seed = seed * 1103515245 + 12345;
        // Waits 0 to 3999 microseconds, taken from the upper bits; the first round gives 54236 %
        // 4000 = 2236. The fixed seed repeats the same waits on each run, though where a kill
        // lands still depends on timing.
        usleep((seed >> 16) % 4000);
        kill(pid, SIGKILL);
        // Waiting for the child makes sure it is gone before the file is read, and keeps its pid
        // from being reused before the kill.
        waitpid(pid, nullptr, 0);
        const std::string now = test::read_file(data_dir() / "state.json");
        ASSERT_TRUE(now == text_a || now == text_b) << "round " << round << ": " << now.size() << " bytes";
    }
    // Leftovers of killed saves are cleared by the next save.
    ASSERT_TRUE(save_state_cmd(a));
    EXPECT_EQ(entries_besides_lock(data_dir()), 1);
}

}  // namespace
}  // namespace ferncove
