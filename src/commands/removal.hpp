#pragma once
// Taking a mod out of a profile, deleting a profile, and testing whether a profile holds a mod file
// with a given hash.
#include <expected>
#include <string>
#include <string_view>

#include "records.hpp"

namespace ferncove {

// Drops the first ModRef with mod_hash from the profile and deletes its entry (file, or unpacked
// folder) from the profile mods folder and, for the active profile, from the game mods folder. A
// link is removed itself, never what it points to. Holds the state lock from load to save; the
// entries are moved aside before the save and deleted after it, so the record and the folders
// change together whenever the command is killed.
std::expected<AppState, std::string> remove_mod_from_profile(const std::string& profile_id,
                                                             const std::string& mod_hash);

// delete_profile: drops every profile with the id and its folder, in the same way. An installation
// running into that profile meanwhile fails and leaves nothing of itself.
std::expected<AppState, std::string> remove_profile(std::string_view profile_id);

// True when the profile mods folder holds file_name and its SHA-256 is exactly expected_hash.
// Every failure answers false; takes no lock and reads no state.
bool is_mod_file_present(const std::string& profile_id, const std::string& file_name,
                         const std::string& expected_hash);

}  // namespace ferncove
