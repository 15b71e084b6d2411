#pragma once
// Whether something stands at a path, the two ways the program asks.
#include <sys/stat.h>

#include <filesystem>

namespace ferncove {

// Metadata readable with links followed: a dangling link or an unreadable parent does not count.
inline bool exists_following_links(const std::filesystem::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

// Anything at all at the path, a link counted as itself (a dangling one too).
inline bool present(const std::filesystem::path& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace ferncove
