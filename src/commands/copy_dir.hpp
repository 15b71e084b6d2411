#pragma once
// Recursive folder copy, used to deploy a profile (and a newly installed mod folder) into the game
// mods folder. Every file is a real copy: no links are made.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace ferncove {

inline constexpr std::string_view kNotRegularFileError =
    "the source path is neither a regular file nor a symlink to a regular file";

// Fresh: copies get the time of their making (what the plain copy does). Keep: each copy gets its
// source's access and modification times, so that a later comparison of the two sees a file
// changed since the copy (a deployment, or what goes back to a profile from one).
enum class CopyTimes { Fresh, Keep };

// Creates dst with every missing parent, then copies every entry of src into it, dot files
// included, folders to any depth. A symbolic link to a regular file becomes a plain copy of its
// target; any other non-folder that is not a regular file (a link to a folder, a broken link, a
// pipe, a socket, a device) stops the copy with kNotRegularFileError. The first failure stops the
// whole copy and is returned (a system error as os_error_text); what was copied stays. Entries of
// dst that src lacks are left alone. Takes no lock: callers hold the state lock. The files are
// copied on a few threads, whatever folders they are in; the answer is still the failure that a
// copy in listing order would meet first.
std::expected<void, std::string> copy_dir_all(const std::filesystem::path& src,
                                              const std::filesystem::path& dst,
                                              CopyTimes times = CopyTimes::Fresh);

// One file: src is opened following links and must be a regular file; dst is created (or
// truncated) with src's permission bits, receives the whole content, and gets the bits set again
// in case it existed before. Owner and extended attributes are not copied, times only with Keep.
std::expected<void, std::string> copy_regular_file(const std::filesystem::path& src,
                                                   const std::filesystem::path& dst,
                                                   CopyTimes times = CopyTimes::Fresh);

// Folder helpers with the same error texts (os_error_text of the first failure).
// Creates path and every missing parent (0777 less the umask); an existing folder is no failure.
std::expected<void, std::string> create_dir_all(const std::filesystem::path& path);
// Removes path with everything inside it; a symbolic link is removed itself, never followed.
// Like the copy, it spreads over files and answers the first failure in listing order, and it
// holds a fixed number of descriptors however deep the tree.
std::expected<void, std::string> remove_dir_all(const std::filesystem::path& path);
// Answers the error that remove_dir_all(path) would meet for want of permission (a non-empty
// folder inside without write and search permission, or one that cannot be listed), touching
// nothing. A missing path, or one that is not a folder, passes.
std::expected<void, std::string> check_removable(const std::filesystem::path& path);

}  // namespace ferncove
