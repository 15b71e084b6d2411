#pragma once
// Removing a tree, and finding out beforehand whether its removal could fail for want of
// permission. The files go on a few threads; the walk holds a fixed number of descriptors however
// deep the tree.
#include <expected>
#include <filesystem>
#include <string>

namespace ferncove {

// Removes path with everything inside it; a symbolic link is removed itself, never followed.
// It spreads over files and answers the first failure in listing order (os_error_text of it).
std::expected<void, std::string> remove_dir_all(const std::filesystem::path& path);
// The same for the entry name of the open folder dirfd.
std::expected<void, std::string> remove_dir_all_at(int dirfd, const char* name);
// Answers the error that remove_dir_all(path) would meet for want of permission (a non-empty
// folder inside without write and search permission, or one that cannot be listed), touching
// nothing. A missing path, or one that is not a folder, passes.
std::expected<void, std::string> check_removable(const std::filesystem::path& path);

}  // namespace ferncove
