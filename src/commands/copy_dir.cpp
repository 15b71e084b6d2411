#include "copy_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "os_error.hpp"

namespace ferncove {
namespace fs = std::filesystem;

namespace {

using Result = std::expected<void, std::string>;

Result os_fail(int err) { return std::unexpected(os_error_text(err)); }
Result not_regular() { return std::unexpected(std::string(kNotRegularFileError)); }

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { if (fd_ >= 0) ::close(fd_); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() { int f = fd_; fd_ = -1; return f; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_;
};

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

bool is_dir_following(int dirfd, const char* name) {
    struct stat st;
    return ::fstatat(dirfd, name, &st, 0) == 0 && S_ISDIR(st.st_mode);
}

// One copy run. It remembers which kernel fast paths the file systems refused, so a tree of
// thousands of files pays for a refused attempt once, not per file.
class Copier {
public:
    Result copy_tree(const fs::path& src, const fs::path& dst) {
        if (auto made = create_dir_all(dst); !made) return made;
        Fd s(::open(src.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!s) return os_fail(errno);
        Fd d(::open(dst.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!d) return os_fail(errno);
        return copy_entries(s.release(), d.get());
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
            const char* name = e->d_name;
            if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;

            unsigned char type = e->d_type;
            if (type == DT_UNKNOWN) {
                struct stat st;
                if (::fstatat(src_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return os_fail(errno);
                type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK
                     : S_ISREG(st.st_mode) ? DT_REG : DT_FIFO;
            }

            Result r;
            if (type == DT_DIR) {
                r = copy_subdir(src_fd, dst_fd, name);
            } else if (type == DT_REG) {
                r = copy_file_at(src_fd, name, dst_fd, name);
            } else if (type == DT_LNK) {
                // Only a link to a regular file is copied, as that file's content.
                struct stat st;
                if (::fstatat(src_fd, name, &st, 0) != 0) r = os_fail(errno);
                else if (!S_ISREG(st.st_mode)) r = not_regular();
                else r = copy_file_at(src_fd, name, dst_fd, name);
            } else {
                // Pipes, sockets and devices are refused without being opened: opening a pipe
                // would wait for a writer, and opening a device can act on it.
                r = not_regular();
            }
            if (!r) return r;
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
            for (ssize_t done = 0; done < n;) {
                ssize_t w = ::write(out, buf_.data() + done, static_cast<std::size_t>(n - done));
                if (w < 0) {
                    if (errno == EINTR) continue;
                    return os_fail(errno);
                }
                done += w;
            }
        }
    }

private:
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
        const char* name = e->d_name;
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
        bool is_dir = e->d_type == DT_DIR;
        if (e->d_type == DT_UNKNOWN) {
            struct stat st;
            if (::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return os_fail(errno);
            is_dir = S_ISDIR(st.st_mode);
        }
        if (!is_dir) {
            if (::unlinkat(dfd, name, 0) != 0 && errno != ENOENT) return os_fail(errno);
            continue;
        }
        int child = ::openat(dfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0) return os_fail(errno);
        if (auto r = remove_inside(child); !r) return r;
        if (::unlinkat(dfd, name, AT_REMOVEDIR) != 0 && errno != ENOENT) return os_fail(errno);
    }
}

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
    if (auto r = remove_inside(dfd); !r) return r;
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
