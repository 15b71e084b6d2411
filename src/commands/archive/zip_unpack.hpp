#pragma once
// Unpacking a mod archive's entries below a target folder, by a policy.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "commands/archive/zip_archive.hpp"

namespace ferncove {

// How names, folders and modes are treated. The defaults are the mod archive's rules: an unsafe
// name is passed over, folder entries make folders, the recorded permission bits are applied.
struct UnpackPolicy {
    using Check = std::function<std::expected<void, std::string>(std::string_view name,
                                                                 const std::filesystem::path& target)>;
    // Also read "\" as a folder separator.
    bool backslash_separates = false;
    // Set: a name with a ".." piece, a leading "/" or a NUL stops the unpacking with this text
    // made of the name as shown; folder entries and empty names create nothing; every file's
    // folder is created outright.
    std::function<std::string(std::string_view shown_name)> refuse_unsafe;
    // Set: the recorded permission bits are not applied; a file this picks (by its name) gets 755.
    std::function<bool(std::string_view name)> executable;
    // Set: runs in archive order before a file entry's folder and file are made; its failure is
    // that entry's. Entries are then written one after the other on the caller's thread.
    Check before_write;
    // Threads that write entries; 0 lets the machine decide.
    unsigned threads = 0;
};

// Writes the entries of the archive below target (which must exist), by the policy. Never creates
// a link: every entry becomes a folder or a regular file. The permission bits an archive records
// pass the process's file-creation mask (0777 is 755 under the usual 022); files keep owner read
// and write whatever the archive records, and never take set-user-ID, set-group-ID or sticky bits. Entries are
// written on several threads when that cannot change the outcome; the answer is always that of
// the first failing entry in archive order, every entry before it written whole (entries after it
// may have been written too). Undoes nothing. Takes the archive over.
std::expected<void, std::string> extract_zip_from_reader(ZipArchive archive, const std::filesystem::path& target,
                                                         const UnpackPolicy& policy = {});

}  // namespace ferncove
