/*
 * Tries the wanted folder itself first and climbs to the parent only when mkdir reports ENOENT, so
 * an existing parent costs no extra call.
 */
#include "create_dir.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "base/os_error.hpp"

namespace ferncove {
namespace fs = std::filesystem;

namespace {

std::expected<void, std::string> mkdir_one(const fs::path& p) {
    if (::mkdir(p.c_str(), 0777) == 0) return {};
    int err = errno;
    struct stat st;
    if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return os_fail(err);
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
    // For "a/b/" with a missing, the recursion has already made a/b, so mkdir_one must accept the
    // folder it finds.
    return mkdir_one(path);
}

}  // namespace ferncove
