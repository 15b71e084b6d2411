#pragma once
// One folder's listing read whole through its descriptor, in the system's order: what the tree
// walks of the copy and the removal step through.
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace ferncove {

struct DirEntry {
    std::string name;
    unsigned char type;  // DT_*; DT_UNKNOWN only when even a stat could not tell
};

// error is the errno that ended the listing early, or 0.
struct DirListing {
    std::vector<DirEntry> entries;
    int error = 0;
};

// Reads the listing of the open folder dirfd (which stays open), "." and ".." left out, telling
// folders from the rest where the file system leaves the type out.
std::shared_ptr<const DirListing> read_listing(int dirfd);

// Every name in the folder at dir (links followed), "." and ".." left out, in the system's order;
// read whole and closed before returning, so a caller that goes deeper holds no descriptor per
// level. The failure is the system's text.
std::expected<std::vector<std::string>, std::string> folder_names(const std::filesystem::path& dir);

}  // namespace ferncove
