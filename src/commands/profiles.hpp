#pragma once
// Profile commands: create, rename, delete, and switch (deploying the profile's mods folder into the
// game mods folder). Each holds the state lock from its load to its save.
#include <expected>
#include <string>
#include <string_view>

#include "records.hpp"

namespace ferncove {

// A random version-4 UUID in canonical lowercase text, from the kernel's random source.
std::string new_profile_id();

std::expected<AppState, std::string> create_profile(std::string_view name);
std::expected<AppState, std::string> rename_profile(std::string_view profile_id, std::string_view new_name);
std::expected<AppState, std::string> delete_profile(std::string_view profile_id);
std::expected<AppState, std::string> switch_profile(std::string_view profile_id);

// Brings the game mods folder back to the last complete deployment when a switch was killed
// part-way, and clears the switch's leftovers. Every switch does this first; start-up too.
std::expected<void, std::string> recover_interrupted_switch();

inline constexpr std::string_view kGameNotFoundError =
    "Could not find Stardew Valley installation. Please ensure the game is installed.";

}  // namespace ferncove
