#pragma once
// Making a folder with every missing parent.
#include <expected>
#include <filesystem>
#include <string>

namespace ferncove {

// Creates path and every missing parent (0777 less the umask); an existing folder is no failure.
// A failure is os_error_text of the first one met.
std::expected<void, std::string> create_dir_all(const std::filesystem::path& path);

}  // namespace ferncove
