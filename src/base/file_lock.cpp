#include "base/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

namespace ferncove {

bool flock_waiting(int fd, int how) {
    while (::flock(fd, how) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

bool flock_if_free(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; }

std::expected<Fd, int> open_lock_file(const std::filesystem::path& file, int access) {
    Fd fd(::open(file.c_str(), access | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW, 0666));
    if (!fd) return std::unexpected(errno);
    if (struct stat st{}; ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected(0);
    return fd;
}

}  // namespace ferncove
