#pragma once
// Exchange of profile configurations (one Profile as indented JSON) and the two plain file
// commands the page uses to read and write them.
#include <expected>
#include <string>
#include <string_view>

#include "records.hpp"

namespace ferncove {

// The name an imported profile gets: the read name when free, else "{name} (Imported)", then
// "{name} (Imported N)" for N = 2, 3, ... — the first that no profile of the state carries.
std::string import_name_for(const AppState& state, const std::string& name);

std::expected<AppState, std::string> import_profile(std::string_view profile_json);
std::expected<std::string, std::string> export_profile_config(std::string_view profile_id);
std::expected<std::string, std::string> read_config_file(std::string_view path);
std::expected<void, std::string> write_config_file(std::string_view path, std::string_view content);

}  // namespace ferncove
