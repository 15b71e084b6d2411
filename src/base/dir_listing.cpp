#include "dir_listing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "os_error.hpp"
#include "unique_fd.hpp"

namespace ferncove {

namespace {

bool is_dot_or_dotdot(const char* name) {
    return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0));
}

}  // namespace

std::shared_ptr<const DirListing> read_listing(int dirfd) {
    auto l = std::make_shared<DirListing>();
    alignas(dirent64) char buf[32768];
    for (;;) {
        const ssize_t n = ::getdents64(dirfd, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            l->error = errno;
            break;
        }
        for (ssize_t off = 0; off < n;) {
            const auto* e = reinterpret_cast<const dirent64*>(buf + off);
            off += e->d_reclen;
            if (is_dot_or_dotdot(e->d_name)) continue;
            unsigned char type = e->d_type;
            struct stat st;
            if (type == DT_UNKNOWN && ::fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISDIR(st.st_mode))
                type = DT_DIR;
            l->entries.push_back(DirEntry{e->d_name, type});
        }
    }
    return l;
}

std::expected<std::vector<std::string>, std::string> folder_names(const std::filesystem::path& dir) {
    const Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return std::unexpected(last_os_error());
    const auto listing = read_listing(fd.get());
    if (listing->error != 0) return std::unexpected(os_error_text(listing->error));
    std::vector<std::string> names;
    names.reserve(listing->entries.size());
    for (const DirEntry& e : listing->entries) names.push_back(e.name);
    return names;
}

}  // namespace ferncove
