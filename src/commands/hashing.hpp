#pragma once
// SHA-256 of a file as 64 lowercase hexadecimal digits, the form of a ModRef's hash.
#include <expected>
#include <filesystem>
#include <string>

namespace ferncove {

// Streams the file through one 64 KiB buffer (memory stays flat whatever its size). A folder has
// no hash: its first read fails with the system's error. Failure: the system's text.
std::expected<std::string, std::string> compute_hash_of_path(const std::filesystem::path& path);

// Command.
std::expected<std::string, std::string> compute_file_hash(const std::string& path);

}  // namespace ferncove
