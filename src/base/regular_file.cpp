#include "regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/os_error.hpp"

namespace ferncove {

namespace {

// Opened with O_NONBLOCK so a pipe cannot hold the open; blocking again once it is known to be a
// regular file.
std::expected<Fd, std::string> open_checked(const std::filesystem::path& path, int flags) {
    if (path.native().find('\0') != std::string::npos) return std::unexpected(os_error_text(EINVAL));
    Fd fd(::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666));
    // A pipe or socket that nobody reads cannot be opened for writing without blocking.
    if (!fd) return std::unexpected(errno == ENXIO ? std::string(kNotRegularFile) : last_os_error());
    return keep_regular(std::move(fd), FolderAnswer::SystemText);
}

}  // namespace

std::expected<Fd, std::string> keep_regular(Fd fd, FolderAnswer folder) {
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_os_error());
    if (S_ISDIR(st.st_mode) && folder == FolderAnswer::SystemText) return std::unexpected(os_error_text(EISDIR));
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::string(kNotRegularFile));
    const int now = ::fcntl(fd.get(), F_GETFL);
    if (now < 0 || ::fcntl(fd.get(), F_SETFL, now & ~O_NONBLOCK) != 0) return std::unexpected(last_os_error());
    return fd;
}

std::expected<std::string, std::string> read_to_end(int fd, std::uint64_t limit, std::string_view too_large,
                                                    std::size_t expected_size) {
    std::string content;
    content.reserve(expected_size);
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) return content;
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_os_error());
        }
        // The file may grow while it is read.
        if (content.size() + static_cast<size_t>(n) > limit) return std::unexpected(std::string(too_large));
        content.append(buf, static_cast<size_t>(n));
    }
}

std::expected<Fd, std::string> open_regular_file(const std::filesystem::path& path) {
    return open_checked(path, O_RDONLY);
}

std::expected<Fd, std::string> create_regular_file(const std::filesystem::path& path) {
    // Emptied only once it is known to be a regular file.
    auto fd = open_checked(path, O_WRONLY | O_CREAT);
    if (fd && ::ftruncate(fd->get(), 0) != 0) return std::unexpected(last_os_error());
    return fd;
}

std::expected<std::string, std::string> read_regular_file(const std::filesystem::path& path, std::uint64_t limit,
                                                          std::string_view too_large) {
    auto fd = open_regular_file(path);
    if (!fd) return std::unexpected(fd.error());
    struct stat st;
    if (::fstat(fd->get(), &st) != 0) return std::unexpected(last_os_error());
    if (static_cast<std::uint64_t>(st.st_size) > limit) return std::unexpected(std::string(too_large));
    return read_to_end(fd->get(), limit, too_large, static_cast<size_t>(st.st_size));
}

}  // namespace ferncove
