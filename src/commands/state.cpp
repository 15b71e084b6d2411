#include "state.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <stdexcept>
#include <utility>

#include "create_dir.hpp"
#include "time_stamp.hpp"
#include "base/file_lock.hpp"
#include "base/os_error.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "base/regular_file.hpp"

namespace ferncove {

namespace fs = std::filesystem;

AppState default_state() { return AppState{std::nullopt, {}, std::string(kDefaultBackendUrl)}; }

namespace {

std::optional<fs::path> home_dir() {
    if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::string buf(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
    passwd pw{};
    passwd* found = nullptr;
    // A long entry (directory services) needs a bigger buffer than the suggested size.
    int rc;
    while ((rc = getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found)) == ERANGE) buf.resize(buf.size() * 2);
    if (rc == 0 && found && found->pw_dir && *found->pw_dir) return fs::path(found->pw_dir);
    return std::nullopt;
}

// What we last saw of a state file that loaded or that we wrote, so a save knows it replaces a
// good file without parsing it again.
struct FileStamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    timespec mtime{};
    bool operator==(const FileStamp& o) const {
        return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec;
    }
};
std::mutex g_stamp_mutex;
std::optional<std::pair<fs::path, FileStamp>> g_known_good;

std::optional<FileStamp> stamp_of(const fs::path& p) {
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    return FileStamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim};
}
void remember_good(const fs::path& p) {
    auto st = stamp_of(p);
    std::lock_guard lock(g_stamp_mutex);
    if (st) g_known_good = {p, *st};
    else g_known_good.reset();
}
bool known_good(const fs::path& p, const FileStamp& st) {
    std::lock_guard lock(g_stamp_mutex);
    return g_known_good && g_known_good->first == p && g_known_good->second == st;
}

// The state file's content when it loads, nothing otherwise.
std::optional<AppState> try_load(const fs::path& file) {
    // Only a regular file is read: a pipe standing in its place cannot hold the program.
    const auto text = read_regular_file(file, std::numeric_limits<std::uint64_t>::max(), {});
    if (!text) return std::nullopt;
    if (!valid_utf8(*text)) return std::nullopt;
    auto state = app_state_from_text(*text);
    if (!state) return std::nullopt;
    return std::move(*state);
}

// A state file that does not load is a user's file we must not destroy: move it aside.
void keep_invalid_aside(const fs::path& file) {
    auto st = stamp_of(file);
    if (!st) return;
    struct stat lst{};
    if (::lstat(file.c_str(), &lst) != 0 || !S_ISREG(lst.st_mode)) return;
    if (known_good(file, *st) || try_load(file)) return;
    const std::string base = file.string() + ".invalid-" + now_formatted("%Y%m%dT%H%M%SZ", TimeBase::Utc);
    std::string target = base;
    for (int n = 2; ::access(target.c_str(), F_OK) == 0; ++n) target = base + "-" + std::to_string(n);
    ::rename(file.c_str(), target.c_str());
}

// A save that was killed leaves its temporary file behind; the next save clears those of
// processes that are gone.
void remove_stale_temporaries(const fs::path& dir) {
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        constexpr std::string_view prefix = ".state.json.tmp-";
        if (!name.starts_with(prefix)) continue;
        const long pid = std::strtol(name.c_str() + prefix.size(), nullptr, 10);
        if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) ::unlink(it->path().c_str());
    }
}

// The file that stands behind path: path itself, or the end of the chain of links at it. A
// longer chain than the system follows is left as it is (writing it then fails as it would).
fs::path final_target(fs::path path) {
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st{};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
        std::error_code ec;
        fs::path target = fs::read_symlink(path, ec);
        if (ec) return path;
        path = target.is_absolute() ? std::move(target) : path.parent_path() / target;
    }
    return path;
}

}  // namespace

fs::path app_data_dir() {
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') return fs::path(xdg) / "Quillmoss";
    if (auto home = home_dir()) return *home / ".local/share" / "Quillmoss";
    return fs::path("Quillmoss");
}

bool profile_id_ok(std::string_view id) {
    // A NUL would end the path early and name another folder.
    return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
           id.find('\0') == std::string_view::npos;
}

std::optional<fs::path> profile_dir_in(const fs::path& base, std::string_view profile_id) {
    if (!profile_id_ok(profile_id)) return std::nullopt;
    return base / "profiles" / profile_id;
}

std::optional<fs::path> mods_dir_for_profile_in(const fs::path& base, std::string_view profile_id) {
    auto dir = profile_dir_in(base, profile_id);
    if (!dir) return std::nullopt;
    return *dir / "Mods";
}

std::string profile_not_found(std::string_view profile_id) {
    return "Profile '" + std::string(profile_id) + "' not found";
}

AppState load_state_from(const fs::path& dir) {
    const fs::path file = dir / "state.json";
    auto state = try_load(file);
    if (!state) return default_state();
    remember_good(file);
    return std::move(*state);
}

bool state_file_loads(const fs::path& dir) { return try_load(dir / "state.json").has_value(); }

std::expected<void, std::string> save_state_to(const AppState& state, const fs::path& dir) {
    if (auto made = create_dir_all(dir); !made) return std::unexpected(made.error());
    const fs::path link = dir / "state.json";
    const fs::path file = final_target(link);
    const fs::path folder = file.parent_path();
    // Whatever would stop a plain write (a read-only file, a loop of links) stops the save: the
    // rename below would not ask.
    if (struct stat st{}; ::lstat(file.c_str(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) {
        const Fd probe(::open(file.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (!probe) return std::unexpected(last_os_error());
    }

    const std::string text = to_indented_json(state);
    remove_stale_temporaries(folder);

    // Write a new file beside the old one and rename it over, so a crash leaves either state whole.
    // Created with 0666 so the kernel applies the umask: changing the umask to read it would
    // briefly unmask files other threads create meanwhile.
    static std::atomic<unsigned> counter{0};
    const std::string prefix = (folder / (".state.json.tmp-" + std::to_string(::getpid()) + "-")).string();
    std::string tmp;
    int fd = -1;
    do {
        tmp = prefix + std::to_string(counter.fetch_add(1)) + "-" + std::to_string(std::time(nullptr));
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EEXIST);
    if (fd < 0) return std::unexpected(last_os_error());
    auto fail = [&](std::string err) -> std::expected<void, std::string> {
        ::close(fd);
        ::unlink(tmp.c_str());
        return std::unexpected(std::move(err));
    };
    // The file it replaces keeps its permissions.
    if (struct stat old{}; ::stat(file.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
        if (::fchmod(fd, old.st_mode & 07777) != 0) return fail(last_os_error());
    }
    if (auto w = write_all(fd, text); !w) return fail(w.error());
    if (::fsync(fd) != 0) return fail(last_os_error());
    if (::close(fd) != 0) {
        const std::string err = last_os_error();
        ::unlink(tmp.c_str());
        return std::unexpected(err);
    }

    keep_invalid_aside(file);
    if (::rename(tmp.c_str(), file.c_str()) != 0) {
        const std::string err = last_os_error();
        ::unlink(tmp.c_str());
        return std::unexpected(err);
    }
    if (const int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    remember_good(link);
    return {};
}

void StateLock::lock() {
    mutex_.lock();
    // Opened afresh each time: the data directory follows the environment (and tests move it).
    const fs::path file = app_data_dir() / ".state.lock";
    auto opened = open_lock_file(file, O_RDONLY);
    // No data directory yet (or a file in its place, which the command then meets), or not ours to
    // write: the mutex alone.
    if (!opened) {
        const int err = opened.error();
        if (err == ENOENT || err == ENOTDIR || err == EACCES || err == EROFS) return;
        mutex_.unlock();
        throw std::runtime_error("the state lock " + file.string() + " is not a regular file");
    }
    fd_ = opened->release();
    if (!flock_waiting(fd_, LOCK_EX)) ::close(std::exchange(fd_, -1));
}

void StateLock::unlock() {
    // Closing the descriptor releases the advisory lock.
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    mutex_.unlock();
}

StateLock& state_lock() {
    static StateLock lock;
    return lock;
}

AppState load_profiles() {
    std::lock_guard lock(state_lock());
    return load_state_from(app_data_dir());
}

std::expected<void, std::string> save_state_cmd(const AppState& state) {
    std::lock_guard lock(state_lock());
    return save_state_to(state, app_data_dir());
}

}  // namespace ferncove
