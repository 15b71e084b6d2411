#include "file_copy.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "base/os_error.hpp"
#include "base/unique_fd.hpp"

namespace ferncove {

namespace {

std::unexpected<std::string> not_regular() { return std::unexpected(std::string(kNotRegularFileError)); }

}  // namespace

FileCopier::Result FileCopier::copy_entry(int src_fd, int dst_fd, const char* name, unsigned char type, bool keep_times) {
    if (type == DT_UNKNOWN) {
        struct stat st;
        if (::fstatat(src_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return os_fail(errno);
        type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISREG(st.st_mode) ? DT_REG : DT_FIFO;
    }
    if (type == DT_REG) return copy_file_at(src_fd, name, dst_fd, name, keep_times);
    if (type == DT_LNK) {
        // Only a link to a regular file is copied, as that file's content.
        struct stat st;
        if (::fstatat(src_fd, name, &st, 0) != 0) return os_fail(errno);
        if (!S_ISREG(st.st_mode)) return not_regular();
        return copy_file_at(src_fd, name, dst_fd, name, keep_times);
    }
    // Pipes, sockets and devices are refused without being opened: opening a pipe would wait
    // for a writer, and opening a device can act on it.
    return not_regular();
}

FileCopier::Result FileCopier::copy_file_at(int src_dir, const char* src_name, int dst_dir, const char* dst_name, bool keep_times) {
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
    // The creation mode passed the umask and an existing file kept its own: set the bits again
    // where they differ.
    struct stat ost;
    if (::fstat(out.get(), &ost) != 0) return os_fail(errno);
    if (S_ISREG(ost.st_mode) && (ost.st_mode & 07777) != mode && ::fchmod(out.get(), mode) != 0)
        return os_fail(errno);
    if (auto copied = copy_content(in.get(), out.get(), st.st_size); !copied) return copied;
    const timespec times[2] = {st.st_atim, st.st_mtim};
    if (keep_times && ::futimens(out.get(), times) != 0) return os_fail(errno);
    return {};
}

FileCopier::Result FileCopier::copy_content(int in, int out, off_t size) {
    if (size > 0 && clone_ok_) {
        if (::ioctl(out, FICLONE, in) == 0) return {};
        if (errno == EOPNOTSUPP || errno == ENOTTY || errno == EINVAL || errno == EXDEV ||
            errno == ENOSYS)
            clone_ok_ = false;
    }
    // A size of 0 may still hide content (files of virtual file systems); read/write finds it.
    if (size > 0 && range_ok_) {
        bool copied_any = false;
        off_t copied = 0;
        for (;;) {
            ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, std::size_t{1} << 30, 0);
            if (n > 0) {
                copied_any = true;
                // The size was read a moment ago from the open file: no call to find the end.
                if ((copied += n) >= size) return {};
                continue;
            }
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

FileCopier::Result FileCopier::read_write(int in, int out) {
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

std::expected<void, std::string> copy_regular_file(const std::filesystem::path& src, const std::filesystem::path& dst,
                                                   CopyTimes times) {
    struct stat st;
    if (::stat(src.c_str(), &st) != 0) return os_fail(errno);
    if (!S_ISREG(st.st_mode)) return not_regular();
    FileCopier copier;
    return copier.copy_file_at(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), times == CopyTimes::Keep);
}

}  // namespace ferncove
