#pragma once
// SHA-256 of a file as 64 lowercase hexadecimal digits, the form of a ModRef's hash.
#include <expected>
#include <filesystem>
#include <string>

namespace ferncove {

// Streams the file through one 64 KiB buffer (memory stays flat whatever its size). Only a regular
// file has a hash: a folder gives the system's error for a folder, a pipe or device is refused.
// Failure: the system's text, or that refusal.
std::expected<std::string, std::string> compute_hash_of_path(const std::filesystem::path& path);

// Command.
std::expected<std::string, std::string> compute_file_hash(const std::string& path);

}  // namespace ferncove
