/*
 * Lists one folder through a directory stream that the unique_ptr closes on every return path.
 */
#include "folder_names.hpp"

#include <dirent.h>

#include <cerrno>
#include <memory>
#include <string_view>

#include "base/os_error.hpp"

namespace ferncove {

std::expected<std::vector<std::string>, std::string> folder_names(const std::filesystem::path& dir) {
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), &::closedir);
    if (!d) return std::unexpected(last_os_error());
    std::vector<std::string> names;
    for (;;) {
        // readdir returns null both at the end and on failure; only errno, cleared before each
        // call, tells them apart.
        errno = 0;
        const dirent* e = ::readdir(d.get());
        if (!e) break;
        const std::string_view name = e->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    if (errno != 0) return std::unexpected(last_os_error());
    return names;
}

}  // namespace ferncove
