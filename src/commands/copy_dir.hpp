#pragma once
// Recursive folder copy, used to deploy a profile (and a newly installed mod folder) into the game
// mods folder. Every file is a real copy: no links are made.
#include <expected>
#include <filesystem>
#include <string>

#include "base/file_copy.hpp"

namespace ferncove {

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

// One entry of a mods folder, whatever it is: a folder (links followed) by copy_dir_all, anything
// else by copy_regular_file, with the same failures.
std::expected<void, std::string> copy_file_or_dir(const std::filesystem::path& src,
                                                  const std::filesystem::path& dst,
                                                  CopyTimes times = CopyTimes::Fresh);

}  // namespace ferncove
