#pragma once
// Profile commands: create, rename, delete, and switch (deploying the profile's mods folder into the
// game mods folder). Each holds the state lock from its load to its save.
#include <expected>
#include <string>
#include <string_view>

#include "event_sink.hpp"
#include "records.hpp"

namespace ferncove {

// A random version-4 UUID in canonical lowercase text, from the kernel's random source.
std::string new_profile_id();

std::expected<AppState, std::string> create_profile(std::string_view name);
std::expected<AppState, std::string> rename_profile(std::string_view profile_id, std::string_view new_name);
std::expected<AppState, std::string> delete_profile(std::string_view profile_id);
// Answers once the new deployment stands in the game and the state names its profile. What the
// player had put into the game mods folder of their own (no deployment of ours put it there) is
// moved to a kept folder beside it, told to events as "mods-kept" with {"path": the folder}; the
// old deployment itself is left for clear_old_deployments.
std::expected<AppState, std::string> switch_profile(std::string_view profile_id, EventSink* events = nullptr);

// Finishes what a switch killed part-way left, as its journal records it: the game mods folder and
// the state end up naming the same profile. Every switch does this first; start-up too.
std::expected<void, std::string> recover_interrupted_switch();

// Deletes the deployments that switches replaced, once what was written into them has gone back to
// their profiles. Slow for large deployments, so it runs after a switch's answer (in the window on
// a worker); it holds the state lock only between deletions. A folder that cannot be deleted stays
// recorded and is tried again next time, and never keeps a switch from working.
void clear_old_deployments();

inline constexpr std::string_view kKeptEvent = "mods-kept";

inline constexpr std::string_view kGameNotFoundError =
    "Could not find Stardew Valley installation. Please ensure the game is installed.";

}  // namespace ferncove
