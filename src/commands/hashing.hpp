#pragma once
// SHA-256 of a file as 64 lowercase hexadecimal digits, the form of a ModRef's hash.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace ferncove {

// SHA-256 fed piece by piece, so a mod is hashed while it arrives instead of read a second time.
// Throws std::bad_alloc when no digest context can be had.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(std::span<const std::uint8_t> bytes);
    // 64 lowercase hexadecimal digits; ends the computation.
    std::string hex();

private:
    void* ctx_;
};
// 64 hexadecimal digits, either letter case: a hash that can be checked.
bool is_sha256_text(std::string_view hash);

// Streams the file through one 64 KiB buffer (memory stays flat whatever its size). Only a regular
// file has a hash: a folder gives the system's error for a folder, a pipe or device is refused.
// Failure: the system's text, or that refusal.
std::expected<std::string, std::string> compute_hash_of_path(const std::filesystem::path& path);

// Command.
std::expected<std::string, std::string> compute_file_hash(const std::string& path);

}  // namespace ferncove
