#pragma once
// The file system facility's run-time scope: the paths the user picked in a dialog or dropped on
// the window. Nothing else is reachable (the compiled scope is empty).
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/regular_file.hpp"
#include "base/unique_fd.hpp"

namespace ferncove::webhost {

// A path of the scope as the folder it is resolved beneath and the rest of it. Every open goes
// through the folder's descriptor and refuses links that lead out of it, so no link or swap made
// after the check can take the page outside.
struct ScopedPath {
    std::string shown;           // as the page wrote it, for texts
    std::filesystem::path base;  // free of links when it was picked
    std::filesystem::path rel;   // below base; never empty, no ".."
    bool links = false;          // links that stay below base are followed (inside a picked folder)

    // The path itself. Invalid with errno set on failure; EXDEV or ELOOP when a link leads out.
    Fd open(int flags, mode_t mode = 0) const;
    // The folder that holds the last component, and that component's name.
    Fd open_parent(std::string& leaf) const;
    // A regular file, opened without waiting: a FIFO, a device or a folder is refused with
    // kNotRegularFile instead of blocking the caller until someone opens its other end.
    std::expected<Fd, std::string> open_file(int flags, mode_t mode = 0) const;
    // The whole content of the file, or the failure text.
    std::expected<std::string, std::string> read() const;
    // The text for a failed open: "forbidden path" when a link would have led out.
    std::string error_text(int err) const;
};

class FsScope {
public:
    // A file: that path alone. A folder: the folder and everything below it.
    void allow(const std::filesystem::path& p, bool recursive);
    // Absolute paths only; both the path as written (normalised) and the path with its links
    // resolved must lie in the scope. A check only: what hands the path on (the opener) has no
    // descriptor to give; the file system facility opens through locate().
    bool allows(const std::filesystem::path& p) const;
    // Where an absolute path of the scope lies, or the "forbidden path" text.
    std::expected<ScopedPath, std::string> locate(const std::filesystem::path& p) const;
    std::size_t size() const;

private:
    struct Entry {
        std::filesystem::path lexical, resolved;
        bool recursive;
    };
    static bool covers(const std::filesystem::path& base, bool recursive, const std::filesystem::path& p);
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

std::string forbidden_path_text(const std::filesystem::path& p);

// Opens rel below the folder dirfd without leaving it: openat2 with RESOLVE_BENEATH (and no links
// at all unless `links`); where the kernel has no openat2, a walk that follows no link.
Fd open_beneath(int dirfd, const std::filesystem::path& rel, int flags, mode_t mode, bool links);
// For tests: take the walk even where openat2 exists.
void use_openat2(bool on);

}  // namespace ferncove::webhost
