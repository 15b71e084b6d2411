#pragma once
// The names in one folder, read whole.
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace ferncove {

// Every name in dir but "." and "..", in the order the folder gives them. Read whole and closed
// before returning, so a caller that goes deeper holds no descriptor per level.
std::expected<std::vector<std::string>, std::string> folder_names(const std::filesystem::path& dir);

}  // namespace ferncove
