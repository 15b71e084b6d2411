/*
 * Gives the native tests a disposable home folder, small file helpers and ways to run code in
 * another process. TempHomeTest::SetUp points the process-wide environment into a TempDir,
 * TearDown undoes that, and TwoProfilesTest saves a state on top. The process helpers fork, and
 * the child leaves through execv or _exit; its result travels back through a pipe, its exit status
 * or both. start_invoke leaves its child running, so wait_invoke has to follow to collect it.
 */
#include "test_support.hpp"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "commands/state.hpp"

namespace ferncove::test {

TempDir::TempDir() {
    // mkdtemp overwrites the six X characters in place, so the template must be a writable string,
    // and path_ is taken from it only afterwards.
    std::string tmpl = (fs::temp_directory_path() / "ferncove-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    // File system errors land in ec, since a throw out of a destructor would end the test program.
    std::error_code ec;
    // Tests may leave read-only folders behind; make them writable before removing.
    for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // Both calls below follow links, so without the symlink check a link to an outside folder
        // would get its target's mode changed. The bits are added before the iterator steps into
        // the folder: one left at 0000 becomes 0700 and can then be listed.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(path_, ec);
}

namespace {
// Copies the value, because a later setenv may invalidate getenv's pointer. An unset variable
// gives nullopt, not "", so restore_env can unset it again.
std::optional<std::string> get_env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
}
void restore_env(const char* name, const std::optional<std::string>& v) {
    if (v) setenv(name, v->c_str(), 1);
    else unsetenv(name);
}
}  // namespace

void TempHomeTest::SetUp() {
    home_ = std::make_unique<TempDir>();
    old_home_ = get_env("HOME");
    old_xdg_ = get_env("XDG_DATA_HOME");
    setenv("HOME", home().c_str(), 1);
    setenv("XDG_DATA_HOME", (home() / ".local/share").c_str(), 1);
}

void TempHomeTest::TearDown() {
    // The variables go back first, so they never name a folder that is already removed.
    restore_env("HOME", old_home_);
    restore_env("XDG_DATA_HOME", old_xdg_);
    home_.reset();
}

fs::path TempHomeTest::make_game_dir() const {
    auto dir = home() / ".steam/steam/steamapps/common/Stardew Valley";
    fs::create_directories(dir);
    return dir;
}

void TwoProfilesTest::SetUp() {
    // Must run first: data_dir() goes through home_, which is null until then.
    TempHomeTest::SetUp();
    AppState s = default_state();
    s.active_profile_id = "active";
    s.profiles = {Profile{"active", "Active", {}}, Profile{"idle", "Idle", {}}};
    ASSERT_TRUE(save_state_to(s, data_dir()).has_value());
}

std::vector<ModRef> TwoProfilesTest::mods_of(const std::string& id) const {
    for (const auto& p : load_state_from(data_dir()).profiles)
        if (p.id == id) return p.mods;
    // An unknown id looks the same as a profile without mods.
    return {};
}

// A file that cannot be opened reads as "", just like an empty one.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const fs::path& p, std::string_view content) {
    // A bare file name has an empty parent path, which names no folder to create.
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string sha256_hex(std::string_view data) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
    static constexpr char hex[] = "0123456789abcdef";
    std::string s;
    for (unsigned char b : d) {
        // High half first: the byte 0xA7 becomes "a7".
        s += hex[b >> 4];
        s += hex[b & 15];
    }
    return s;
}

InvokeResult run_invoke(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    int pipefd[2];
    if (pipe(pipefd) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(pipefd[1], STDOUT_FILENO);
        close(pipefd[0]);
        close(pipefd[1]);
        // putenv keeps the pointer instead of copying; the strings stay alive until execv, and the
        // parent's environment is untouched.
        for (const auto& kv : env) putenv(const_cast<char*>(kv.c_str()));
        std::vector<char*> argv;
        std::string prog = FERNCOVE_INVOKE;
        argv.push_back(prog.data());
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(prog.c_str(), argv.data());
        // Reached only when execv fails. _exit skips the exit handlers and stdio buffers inherited
        // from the test runner.
        _exit(127);
    }
    // While the parent held this end open, the read loop would never see end of file.
    close(pipefd[1]);
    InvokeResult r;
    std::array<char, 4096> buf;
    ssize_t n;
    while ((n = read(pipefd[0], buf.data(), buf.size())) > 0) r.out.append(buf.data(), static_cast<size_t>(n));
    close(pipefd[0]);
    int st = 0;
    // Waiting comes after reading: a child that fills the pipe blocks until someone drains it, so
    // the reverse order could hang.
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

pid_t start_invoke(const std::vector<std::string>& args) {
    const pid_t pid = fork();
    if (pid == 0) {
        const int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, STDOUT_FILENO);
        std::vector<char*> argv{const_cast<char*>(FERNCOVE_INVOKE)};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(FERNCOVE_INVOKE, argv.data());
        _exit(127);
    }
    return pid;
}

int wait_invoke(pid_t pid) {
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

Tree snapshot(const fs::path& root) {
    Tree t;
    if (!fs::exists(fs::symlink_status(root))) return t;
    // Skips root and the slash after it: for root "/t/a" the prefix is 5, and "/t/a/b/c" gives
    // "b/c". Root must therefore come without a trailing slash.
    const std::size_t prefix = root.native().size() + 1;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = it->path().native().substr(prefix);
        struct stat st;
        lstat(it->path().c_str(), &st);
        // Printed in decimal, with the setuid, setgid and sticky bits kept: a 0644 file holding
        // "hi" is recorded as "file 420 hi".
        const std::string mode = std::to_string(st.st_mode & 07777);
        // lstat does not follow links, so a link to a folder is recorded as a link, by its target
        // text and without a mode.
        if (S_ISLNK(st.st_mode)) t[rel] = "link " + fs::read_symlink(it->path()).string();
        else if (S_ISDIR(st.st_mode)) t[rel] = "dir " + mode;
        else if (S_ISREG(st.st_mode)) t[rel] = "file " + mode + " " + read_file(it->path());
        else t[rel] = "other";
    }
    return t;
}

void write_mode(const fs::path& p, std::string_view content, fs::perms perms) {
    // Content goes first, since perms may take away the owner's right to write.
    write_file(p, content);
    fs::permissions(p, perms);
}


std::string in_child(const std::function<std::string()>& fn) {
    int pipefd[2];
    if (pipe(pipefd) != 0) return "pipe failed";
    const pid_t pid = fork();
    if (pid == 0) {
        close(pipefd[0]);
        std::string out;
        try {
            out = fn();
        } catch (const std::exception& e) {
            // An exception's text is returned like an ordinary answer, so the caller's comparison
            // shows it.
            out = e.what();
        }
        (void)!write(pipefd[1], out.data(), out.size());
        _exit(0);  // never back into the test runner
    }
    close(pipefd[1]);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = read(pipefd[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    close(pipefd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // This is the raw wait status, not an exit code: a child ended by SIGKILL gives 9.
    if (!WIFEXITED(status)) return "child died with status " + std::to_string(status);
    return out;
}

bool become_unprivileged_owner_of(const fs::path& home) {
    if (geteuid() != 0) return true;
    std::error_code ec;
    // lchown changes a link itself, not its target. The iteration leaves out home, which the next
    // line hands over.
    for (const auto& e : fs::recursive_directory_iterator(home, ec)) lchown(e.path().c_str(), 65534, 65534);
    // The order matters: after setuid the process may no longer change owners or its group.
    return chown(home.c_str(), 65534, 65534) == 0 && setgid(65534) == 0 && setuid(65534) == 0;
}

std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        names.insert(it->path().filename().string());
    return names;
}

}  // namespace ferncove::test
