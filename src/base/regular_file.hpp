#pragma once
// Opening a path the user or a file names, as a regular file only. A named pipe would block the
// opening or the reading for ever and a device may never end, so both are looked at without
// blocking and refused.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/unique_fd.hpp"

namespace ferncove {

inline constexpr std::string_view kNotRegularFile = "the path is not a regular file";

// For reading; a folder gives the system's error for a folder. A NUL in the path is refused
// rather than cutting the path short to another file's name.
std::expected<Fd, std::string> open_regular_file(const std::filesystem::path& path);

// For writing: created with 666 less the mask when missing, emptied when it exists.
std::expected<Fd, std::string> create_regular_file(const std::filesystem::path& path);

// What a descriptor opened with O_NONBLOCK (a pipe cannot hold the open) is kept for: a regular
// file, made blocking again; anything else is kNotRegularFile. A folder is answered with the
// system's text for one, or as no regular file, by the caller's wish.
enum class FolderAnswer { SystemText, NotRegular };
std::expected<Fd, std::string> keep_regular(Fd fd, FolderAnswer folder);

// The rest of the open file, refused with too_large once it holds more than limit bytes.
std::expected<std::string, std::string> read_to_end(int fd, std::uint64_t limit = UINT64_MAX,
                                                    std::string_view too_large = {}, std::size_t expected_size = 0);

// The whole file, refused with too_large when it holds more than limit bytes.
std::expected<std::string, std::string> read_regular_file(const std::filesystem::path& path, std::uint64_t limit,
                                                          std::string_view too_large);

}  // namespace ferncove
