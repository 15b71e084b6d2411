#include "fs_scope.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "base/os_error.hpp"

namespace ferncove::webhost {
namespace fs = std::filesystem;

namespace {
fs::path clean(const fs::path& p) {
    auto n = p.lexically_normal();
    if (n.has_filename() || n == n.root_path()) return n;
    return n.parent_path();  // drop a trailing separator
}
fs::path resolved(const fs::path& p) {
    std::error_code ec;
    auto r = fs::weakly_canonical(p, ec);
    return ec ? clean(p) : clean(r);
}

// Set to false once the kernel says it has no openat2 (or a test asks for the walk).
std::atomic<bool> g_openat2{true};

// One step of the walk: name in the folder cur, never through a link. A folder wanted where a
// link stands fails as "not a directory"; it is said as the link it was.
Fd open_step(int cur, const std::string& name, int flags, mode_t mode) {
    Fd fd(::openat(cur, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
    struct stat st;
    if (!fd && errno == ENOTDIR && ::fstatat(cur, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        errno = ELOOP;
    // O_PATH opens a link itself even with O_NOFOLLOW; only a caller that asked for that gets it.
    const bool want_link = (flags & O_PATH) && (flags & O_NOFOLLOW);
    if (fd && !want_link && (flags & O_PATH) && ::fstat(fd.get(), &st) == 0 && S_ISLNK(st.st_mode)) {
        errno = ELOOP;
        return Fd();
    }
    return fd;
}

// The walk for kernels without openat2: one component at a time, following no link at all.
Fd walk_beneath(int dirfd, const fs::path& rel, int flags, mode_t mode) {
    std::vector<std::string> parts;
    for (const auto& c : rel)
        if (!c.empty() && c != ".") parts.push_back(c.string());
    if (parts.empty()) return Fd(::openat(dirfd, ".", flags | O_CLOEXEC, mode));
    Fd held;
    int cur = dirfd;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        Fd next = open_step(cur, parts[i], O_PATH | O_DIRECTORY, 0);
        if (!next) return next;
        held = std::move(next);
        cur = held.get();
    }
    return open_step(cur, parts.back(), flags, mode);
}
}  // namespace

void use_openat2(bool on) { g_openat2 = on; }

Fd open_beneath(int dirfd, const fs::path& rel, int flags, mode_t mode, bool links) {
    if (g_openat2) {
        open_how how{};
        how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
        how.mode = (flags & O_CREAT) ? mode : 0;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | (links ? 0 : RESOLVE_NO_SYMLINKS);
        for (int tries = 0; tries < 16; ++tries) {
            long fd = ::syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how);
            if (fd >= 0) return Fd(static_cast<int>(fd));
            // EAGAIN: a rename raced the lookup; the kernel asks to try again.
            if (errno != EAGAIN && errno != EINTR) break;
        }
        if (errno != ENOSYS) return Fd();
        g_openat2 = false;
    }
    return walk_beneath(dirfd, rel, flags, mode);
}

Fd ScopedPath::open(int flags, mode_t mode) const {
    Fd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root) return root;
    // The scope's folder was free of links when it was picked; a link put in its way since is refused.
    // The root itself is "." below the root.
    const fs::path below_root = base.relative_path().empty() ? fs::path(".") : base.relative_path();
    Fd dir = open_beneath(root.get(), below_root, O_PATH | O_DIRECTORY, 0, false);
    if (!dir) return dir;
    return open_beneath(dir.get(), rel, flags, mode, links);
}

Fd ScopedPath::open_parent(std::string& leaf) const {
    leaf = rel.filename().string();
    ScopedPath parent = *this;
    parent.rel = rel.parent_path();
    if (parent.rel.empty()) parent.rel = ".";
    return parent.open(O_PATH | O_DIRECTORY);
}

std::expected<Fd, std::string> ScopedPath::open_file(int flags, mode_t mode) const {
    // O_NONBLOCK: opening a FIFO never waits for its other end (for writing it fails with ENXIO).
    Fd fd = open(flags | O_NONBLOCK | O_NOCTTY, mode);
    if (!fd) {
        if (errno == ENXIO || errno == EISDIR) return std::unexpected(std::string(kNotRegularFile));
        return std::unexpected(error_text(errno));
    }
    return keep_regular(std::move(fd), FolderAnswer::NotRegular);
}

std::expected<std::string, std::string> ScopedPath::read() const {
    auto file = open_file(O_RDONLY);
    if (!file) return std::unexpected(file.error());
    return read_to_end(file->get());
}

std::string ScopedPath::error_text(int err) const {
    if (err == EXDEV || err == ELOOP) return forbidden_path_text(shown);
    return os_error_text(err);
}

std::string forbidden_path_text(const fs::path& p) { return "forbidden path: " + p.string(); }

// A relative path is dropped silently and adds no entry.
void FsScope::allow(const fs::path& p, bool recursive) {
    if (!p.is_absolute()) return;
    std::lock_guard lock(mutex_);
    entries_.push_back({clean(p), resolved(p), recursive});
}

std::size_t FsScope::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

bool FsScope::covers(const fs::path& base, bool recursive, const fs::path& p) {
    if (p == base) return true;
    if (!recursive) return false;
    // Whole components are compared, not characters: "/a/b" covers "/a/b/c" but not "/a/bc".
    auto b = base.begin(), pe = p.begin();
    for (; b != base.end(); ++b, ++pe)
        if (pe == p.end() || *b != *pe) return false;
    return pe != p.end();
}

bool FsScope::allows(const fs::path& p) const {
    if (!p.is_absolute()) return false;
    auto lex = clean(p);
    for (const auto& part : lex)
        if (part == "..") return false;
    auto res = resolved(p);
    std::lock_guard lock(mutex_);
    bool lex_ok = false, res_ok = false;
    for (const auto& e : entries_) {
        // The written form may match either form of a grant, so a path already given in resolved
        // form passes too. The resolved form must match a resolved grant.
        lex_ok = lex_ok || covers(e.lexical, e.recursive, lex) || covers(e.resolved, e.recursive, lex);
        res_ok = res_ok || covers(e.resolved, e.recursive, res);
    }
    return lex_ok && res_ok;
}

std::expected<ScopedPath, std::string> FsScope::locate(const fs::path& p) const {
    std::unexpected forbidden(forbidden_path_text(p));
    if (!p.is_absolute()) return forbidden;
    auto lex = clean(p);
    for (const auto& part : lex)
        if (part == "..") return forbidden;
    std::lock_guard lock(mutex_);
    for (const auto& e : entries_) {
        const fs::path* from = covers(e.lexical, e.recursive, lex) ? &e.lexical
                               : covers(e.resolved, e.recursive, lex) ? &e.resolved
                                                                      : nullptr;
        if (!from) continue;
        ScopedPath sp{p.string(), e.resolved, lex.lexically_relative(*from), true};
        if (sp.rel == ".") {
            // The picked path itself: its own name in its folder, never through a link.
            sp.base = e.resolved.parent_path();
            sp.rel = e.resolved.has_filename() ? e.resolved.filename() : fs::path(".");
            sp.links = false;
        }
        return sp;
    }
    return forbidden;
}

}  // namespace ferncove::webhost
