#pragma once
// Copying one file: its content (by the kernel's fast paths where the file systems allow them),
// its permission bits and, when asked, its times.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace ferncove {

inline constexpr std::string_view kNotRegularFileError =
    "the source path is neither a regular file nor a symlink to a regular file";

// Fresh: copies get the time of their making (what the plain copy does). Keep: each copy gets its
// source's access and modification times, so that a later comparison of the two sees a file
// changed since the copy (a deployment, or what goes back to a profile from one).
enum class CopyTimes { Fresh, Keep };

// One copying thread's copier. It remembers which kernel fast paths the file systems refused, so
// a tree of thousands of files pays for a refused attempt once, not per file.
class FileCopier {
public:
    using Result = std::expected<void, std::string>;

    // An entry of a folder listing, any but a folder (type is its DT_* type): a regular file, or
    // a link to one, is copied as that file; anything else is kNotRegularFileError.
    Result copy_entry(int src_fd, int dst_fd, const char* name, unsigned char type, bool keep_times);
    // src_name is opened following links and must be a regular file; dst_name is created (or
    // truncated) with its permission bits, which are set again in case it existed before.
    Result copy_file_at(int src_dir, const char* src_name, int dst_dir, const char* dst_name, bool keep_times);
    // The content of in, size bytes as its fstat told, onto out.
    Result copy_content(int in, int out, off_t size);

private:
    Result read_write(int in, int out);

    bool clone_ok_ = true;
    bool range_ok_ = true;
    std::vector<char> buf_;
};

// One file: src is opened following links and must be a regular file; dst is created (or
// truncated) with src's permission bits, receives the whole content, and gets the bits set again
// in case it existed before. Owner and extended attributes are not copied, times only with Keep.
std::expected<void, std::string> copy_regular_file(const std::filesystem::path& src,
                                                   const std::filesystem::path& dst,
                                                   CopyTimes times = CopyTimes::Fresh);

}  // namespace ferncove
