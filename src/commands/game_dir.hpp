#pragma once
// The game folder (found under the home directory, never configured) and the three mods-folder
// queries that answer a path as text.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ferncove {

// The first of the two Steam library locations that exists (links followed), looked up anew at
// every call. Nothing when there is no home directory or neither location exists.
std::optional<std::filesystem::path> stardew_default_install_path();
// The same lookup under a given home directory (tests).
std::optional<std::filesystem::path> stardew_default_install_path_in(const std::filesystem::path& home);

// The game folder's "Mods", or nothing without a game folder. Creates nothing.
std::optional<std::filesystem::path> game_mods_dir();

// Where a deployment's files really live. Players keep mods on another disk by making the game's
// "Mods" a symbolic link: when `game_mods` is a link that resolves to a folder, that folder (links
// resolved, so renames beside it stay on its file system); otherwise `game_mods` itself, whether or
// not it exists. The link itself is never replaced.
std::filesystem::path deployment_dir(const std::filesystem::path& game_mods);

// Path texts: strict is the path's bytes when they are valid UTF-8 (else nothing); lossy replaces
// each invalid sequence by U+FFFD.
std::optional<std::string> path_text_strict(const std::filesystem::path& p);
std::string path_text_lossy(const std::filesystem::path& p);
bool is_valid_utf8(std::string_view bytes);
std::string utf8_lossy(std::string_view bytes);

// Commands.
// Creates the game mods folder; null without a game folder or when its path is not UTF-8.
std::expected<std::optional<std::string>, std::string> get_game_mods_dir();
// Creates nothing; null without a game folder.
std::optional<std::string> get_stardew_mods_dir();
// Creates the profile mods folder of any id the id check admits; the state file is not read.
std::expected<std::string, std::string> get_profile_mods_dir(std::string_view profile_id);

}  // namespace ferncove
