#include "copy_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "base/os_error.hpp"
#include "base/unique_fd.hpp"

namespace ferncove {
namespace fs = std::filesystem;

namespace {

using Result = std::expected<void, std::string>;

Result os_fail(int err) { return std::unexpected(os_error_text(err)); }
Result not_regular() { return std::unexpected(std::string(kNotRegularFileError)); }


struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

bool is_dir_following(int dirfd, const char* name) {
    struct stat st;
    return ::fstatat(dirfd, name, &st, 0) == 0 && S_ISDIR(st.st_mode);
}

bool is_dot_or_dotdot(const char* name) {
    return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0));
}

struct Entry {
    std::string name;
    unsigned char type;  // DT_*, possibly DT_UNKNOWN
};

// A whole listing, in the system's order. error is the errno that ended it early, or 0.
struct Listing {
    std::vector<Entry> entries;
    int error = 0;
};

Listing read_listing(DIR* dir) {
    Listing l;
    for (;;) {
        errno = 0;
        dirent* e = ::readdir(dir);
        if (!e) {
            l.error = errno;
            return l;
        }
        if (!is_dot_or_dotdot(e->d_name)) l.entries.push_back(Entry{e->d_name, e->d_type});
    }
}

constexpr std::size_t kNoFailure = std::numeric_limits<std::size_t>::max();

// Runs work(ctx, i, failed_at) for i = 0 .. n-1 on a few threads, one top-level entry at a time.
// Deleting and copying thousands of files is bound by per-file waits in the kernel (on this kind of
// file system a delete waits for its discard), which overlap across threads.
// The result is what a run in index order would give: the failure of the lowest index wins, every
// entry below it is finished, and entries above it stop at their next file (failed_at < i tells
// them so) or are never started.
template <class Ctx, class Work>
Result for_each_entry(std::size_t n, Work&& work) {
    const std::size_t threads = std::min<std::size_t>({8, std::max(1u, std::thread::hardware_concurrency()), n});
    std::atomic<std::size_t> failed_at{kNoFailure};
    if (threads <= 1) {
        Ctx ctx;
        for (std::size_t i = 0; i < n; ++i)
            if (auto r = work(ctx, i, failed_at); !r) return r;
        return {};
    }
    std::atomic<std::size_t> next{0};
    std::mutex mutex;
    std::string error;
    auto run = [&] {
        Ctx ctx;
        for (;;) {
            const std::size_t i = next.fetch_add(1);
            if (i >= n || failed_at.load() < i) return;
            Result r;
            try {
                r = work(ctx, i, failed_at);
            } catch (const std::bad_alloc&) {
                r = os_fail(ENOMEM);  // nothing may escape a helper thread
            }
            if (r) continue;
            std::lock_guard lock(mutex);
            if (i < failed_at.load()) {
                error = std::move(r.error());
                failed_at.store(i);
            }
        }
    };
    {
        std::vector<std::jthread> pool;
        try {
            for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(run);
        } catch (const std::system_error&) {
            // Fewer helpers, same result.
        }
        run();
    }
    if (failed_at.load() != kNoFailure) return std::unexpected(std::move(error));
    return {};
}

// One copying thread. It remembers which kernel fast paths the file systems refused, so a tree
// of thousands of files pays for a refused attempt once, not per file.
class Copier {
public:
    // The copy of top-level entry `index` gives up at its next entry once a lower one failed.
    void watch(const std::atomic<std::size_t>* failed_at, std::size_t index) {
        failed_at_ = failed_at;
        index_ = index;
    }

    Result copy_tree(const fs::path& src, const fs::path& dst) {
        if (auto made = create_dir_all(dst); !made) return made;
        Fd s(::open(src.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!s) return os_fail(errno);
        Fd d(::open(dst.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!d) return os_fail(errno);
        const int src_fd = s.release();
        std::unique_ptr<DIR, DirCloser> dir(::fdopendir(src_fd));
        if (!dir) {
            int err = errno;
            ::close(src_fd);
            return os_fail(err);
        }
        const Listing listing = read_listing(dir.get());
        const std::size_t n = listing.entries.size() + (listing.error ? 1 : 0);
        const int dst_fd = d.get();
        return for_each_entry<Copier>(
            n, [&](Copier& c, std::size_t i, const std::atomic<std::size_t>& failed_at) -> Result {
                if (i == listing.entries.size()) return os_fail(listing.error);
                c.watch(&failed_at, i);
                return c.copy_entry(src_fd, dst_fd, listing.entries[i].name.c_str(), listing.entries[i].type);
            });
    }

    Result copy_entry(int src_fd, int dst_fd, const char* name, unsigned char type) {
        if (type == DT_UNKNOWN) {
            struct stat st;
            if (::fstatat(src_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return os_fail(errno);
            type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK
                 : S_ISREG(st.st_mode) ? DT_REG : DT_FIFO;
        }
        if (type == DT_DIR) return copy_subdir(src_fd, dst_fd, name);
        if (type == DT_REG) return copy_file_at(src_fd, name, dst_fd, name);
        if (type == DT_LNK) {
            // Only a link to a regular file is copied, as that file's content.
            struct stat st;
            if (::fstatat(src_fd, name, &st, 0) != 0) return os_fail(errno);
            if (!S_ISREG(st.st_mode)) return not_regular();
            return copy_file_at(src_fd, name, dst_fd, name);
        }
        // Pipes, sockets and devices are refused without being opened: opening a pipe would wait
        // for a writer, and opening a device can act on it.
        return not_regular();
    }

    // Takes ownership of src_fd.
    Result copy_entries(int src_fd, int dst_fd) {
        std::unique_ptr<DIR, DirCloser> dir(::fdopendir(src_fd));
        if (!dir) {
            int err = errno;
            ::close(src_fd);
            return os_fail(err);
        }
        for (;;) {
            errno = 0;
            dirent* e = ::readdir(dir.get());
            if (!e) {
                if (errno != 0) return os_fail(errno);
                return {};
            }
            if (is_dot_or_dotdot(e->d_name)) continue;
            // A lower entry failed: what a run in order would never have reached is left alone.
            if (failed_at_ && failed_at_->load(std::memory_order_relaxed) < index_)
                return std::unexpected(std::string());
            if (auto r = copy_entry(src_fd, dst_fd, e->d_name, e->d_type); !r) return r;
        }
    }

    Result copy_subdir(int src_fd, int dst_fd, const char* name) {
        if (::mkdirat(dst_fd, name, 0777) != 0) {
            int err = errno;
            if (!is_dir_following(dst_fd, name)) return os_fail(err);
        }
        int s = ::openat(src_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (s < 0) return os_fail(errno);
        Fd d(::openat(dst_fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!d) {
            int err = errno;
            ::close(s);
            return os_fail(err);
        }
        return copy_entries(s, d.get());
    }

    Result copy_file_at(int src_dir, const char* src_name, int dst_dir, const char* dst_name) {
        // O_NONBLOCK: should the entry have become a pipe since it was listed, the open must not
        // wait; fstat below refuses it.
        Fd in(::openat(src_dir, src_name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
        if (!in) return os_fail(errno);
        struct stat st;
        if (::fstat(in.get(), &st) != 0) return os_fail(errno);
        if (!S_ISREG(st.st_mode)) return not_regular();
        const mode_t mode = st.st_mode & 07777;
        Fd out(::openat(dst_dir, dst_name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
        if (!out) return os_fail(errno);
        // The creation mode passed the umask and an existing file kept its own: set the bits again.
        struct stat ost;
        if (::fstat(out.get(), &ost) != 0) return os_fail(errno);
        if (S_ISREG(ost.st_mode) && ::fchmod(out.get(), mode) != 0) return os_fail(errno);
        return copy_content(in.get(), out.get(), st.st_size);
    }

    Result copy_content(int in, int out, off_t size) {
        if (size > 0 && clone_ok_) {
            if (::ioctl(out, FICLONE, in) == 0) return {};
            if (errno == EOPNOTSUPP || errno == ENOTTY || errno == EINVAL || errno == EXDEV ||
                errno == ENOSYS)
                clone_ok_ = false;
        }
        // A size of 0 may still hide content (files of virtual file systems); read/write finds it.
        if (size > 0 && range_ok_) {
            bool copied_any = false;
            for (;;) {
                ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, std::size_t{1} << 30, 0);
                if (n > 0) { copied_any = true; continue; }
                if (n == 0) {
                    if (copied_any) return {};
                    break;  // nothing came: let read/write decide
                }
                if (errno == EINTR) continue;
                if (!copied_any && (errno == EXDEV || errno == ENOSYS || errno == EINVAL ||
                                    errno == EOPNOTSUPP)) {
                    range_ok_ = false;
                    break;
                }
                return os_fail(errno);
            }
        }
        return read_write(in, out);
    }

    Result read_write(int in, int out) {
        if (buf_.empty()) buf_.resize(std::size_t{1} << 18);
        for (;;) {
            ssize_t n = ::read(in, buf_.data(), buf_.size());
            if (n == 0) return {};
            if (n < 0) {
                if (errno == EINTR) continue;
                return os_fail(errno);
            }
            if (auto w = write_all(out, std::string_view(buf_.data(), static_cast<std::size_t>(n))); !w) return w;
        }
    }

private:
    const std::atomic<std::size_t>* failed_at_ = nullptr;
    std::size_t index_ = 0;
    bool clone_ok_ = true;
    bool range_ok_ = true;
    std::vector<char> buf_;
};

Result mkdir_one(const fs::path& p) {
    if (::mkdir(p.c_str(), 0777) == 0) return {};
    int err = errno;
    struct stat st;
    if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return os_fail(err);
}

Result remove_inside(int dfd);

// Removes the entry name of the open folder dfd, a folder with everything inside it.
Result remove_entry(int dfd, const char* name, unsigned char type) {
    if (type == DT_UNKNOWN) {
        struct stat st;
        if (::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return os_fail(errno);
        type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
    }
    if (type != DT_DIR) {
        if (::unlinkat(dfd, name, 0) != 0 && errno != ENOENT) return os_fail(errno);
        return {};
    }
    int child = ::openat(dfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0) return os_fail(errno);
    if (auto r = remove_inside(child); !r) return r;
    if (::unlinkat(dfd, name, AT_REMOVEDIR) != 0 && errno != ENOENT) return os_fail(errno);
    return {};
}

// Removes every entry inside the open folder dfd (owned).
Result remove_inside(int dfd) {
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(dfd));
    if (!dir) {
        int err = errno;
        ::close(dfd);
        return os_fail(err);
    }
    for (;;) {
        errno = 0;
        dirent* e = ::readdir(dir.get());
        if (!e) return errno ? os_fail(errno) : Result{};
        if (is_dot_or_dotdot(e->d_name)) continue;
        if (auto r = remove_entry(dfd, e->d_name, e->d_type); !r) return r;
    }
}

struct NoContext {};

}  // namespace

std::expected<void, std::string> create_dir_all(const fs::path& path) {
    if (path.empty()) return {};
    if (::mkdir(path.c_str(), 0777) == 0) return {};
    int err = errno;
    if (err != ENOENT) {
        struct stat st;
        if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
        return os_fail(err);
    }
    fs::path parent = path.parent_path();
    if (parent.empty() || parent == path) return os_fail(err);
    if (auto r = create_dir_all(parent); !r) return r;
    return mkdir_one(path);
}

std::expected<void, std::string> remove_dir_all(const fs::path& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return os_fail(errno);
    if (!S_ISDIR(st.st_mode)) {
        if (::unlink(path.c_str()) != 0) return os_fail(errno);
        return {};
    }
    int dfd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0) return os_fail(errno);
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(dfd));
    if (!dir) {
        int err = errno;
        ::close(dfd);
        return os_fail(err);
    }
    const Listing listing = read_listing(dir.get());
    const std::size_t n = listing.entries.size() + (listing.error ? 1 : 0);
    auto removed = for_each_entry<NoContext>(
        n, [&](NoContext&, std::size_t i, const std::atomic<std::size_t>&) -> Result {
            if (i == listing.entries.size()) return os_fail(listing.error);
            return remove_entry(dfd, listing.entries[i].name.c_str(), listing.entries[i].type);
        });
    if (!removed) return removed;
    dir.reset();
    if (::rmdir(path.c_str()) != 0) return os_fail(errno);
    return {};
}

std::expected<void, std::string> copy_dir_all(const fs::path& src, const fs::path& dst) {
    Copier copier;
    return copier.copy_tree(src, dst);
}

std::expected<void, std::string> copy_regular_file(const fs::path& src, const fs::path& dst) {
    struct stat st;
    if (::stat(src.c_str(), &st) != 0) return os_fail(errno);
    if (!S_ISREG(st.st_mode)) return not_regular();
    Copier copier;
    return copier.copy_file_at(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str());
}

}  // namespace ferncove
