#include "command_table.hpp"

#include "background.hpp"

#include "commands/state.hpp"
#include "commands/game_dir.hpp"
#include "commands/profile_config.hpp"
#include "commands/profiles.hpp"
#include "commands/smapi.hpp"
#include "commands/download.hpp"
#include "commands/hashing.hpp"
#include "commands/install.hpp"
#include "commands/removal.hpp"

namespace ferncove {
namespace {

using Window = std::shared_ptr<EventSink>;

constexpr CommandRow kCommands[] = {
    // State file
    {"load_profiles", Runs::MainThread,
     [](const Args&, const Window&) -> Outcome { return answer(load_profiles()); }},
    {"save_state_cmd", Runs::MainThread,
     [](const Args& a, const Window&) -> Outcome {
         FERNCOVE_ARG(state, a.app_state("state"));
         return answer(save_state_cmd(state));
     }},
    // Game folder and mods folders
    {"get_profile_mods_dir", Runs::MainThread,
     [](const Args& a, const Window&) -> Outcome {
         FERNCOVE_ARG(profile_id, a.text("profileId"));
         return answer(get_profile_mods_dir(profile_id));
     }},
    {"get_stardew_mods_dir", Runs::MainThread,
     [](const Args&, const Window&) -> Outcome { return answer(get_stardew_mods_dir()); }},
    {"get_game_mods_dir", Runs::MainThread,
     [](const Args&, const Window&) -> Outcome { return answer(get_game_mods_dir()); }},
    // Profiles
    {"create_profile", Runs::MainThread,
     [](const Args& a, const Window&) -> Outcome {
         // Args::text refuses a missing key or a value that is not a string but lets an empty
         // string through, so any rule about empty names belongs in create_profile.
         FERNCOVE_ARG(name, a.text("name"));
         return answer(create_profile(name));
     }},
    {"rename_profile", Runs::MainThread,
     [](const Args& a, const Window&) -> Outcome {
         FERNCOVE_ARG(profile_id, a.text("profileId"));
         FERNCOVE_ARG(new_name, a.text("newName"));
         return answer(rename_profile(profile_id, new_name));
     }},
    {"delete_profile", Runs::MainThread,
     [](const Args& a, const Window&) -> Outcome {
         FERNCOVE_ARG(profile_id, a.text("profileId"));
         return answer(delete_profile(profile_id));
     }},
    {"switch_profile", Runs::MainThread,
     [](const Args& a, const Window& window) -> Outcome {
         FERNCOVE_ARG(profile_id, a.text("profileId"));
         auto switched = switch_profile(profile_id, window.get());
         // The old deployment goes after the answer; should no worker take it, the next switch
         // or start does.
         if (switched) (void)spawn_background(clear_old_deployments);
         return answer(std::move(switched));
     }},
    // Profile configuration exchange
    {"import_profile", Runs::MainThread,
     [](const Args& a, const Window&) -> Outcome {
         // The profile arrives as JSON text inside a string; a nested object under this key fails
         // the string check.
         FERNCOVE_ARG(profile_json, a.text("profileJson"));
         return answer(import_profile(profile_json));
     }},
    {"export_profile_config", Runs::MainThread,
     [](const Args& a, const Window&) -> Outcome {
         FERNCOVE_ARG(profile_id, a.text("profileId"));
         return answer(export_profile_config(profile_id));
     }},
    {"read_config_file", Runs::MainThread,
     [](const Args& a, const Window&) -> Outcome {
         FERNCOVE_ARG(path, a.text("path"));
         return answer(read_config_file(path));
     }},
    {"write_config_file", Runs::MainThread,
     [](const Args& a, const Window&) -> Outcome {
         FERNCOVE_ARG(path, a.text("path"));
         FERNCOVE_ARG(content, a.text("content"));
         return answer(write_config_file(path, content));
     }},
    // SMAPI
    {"detect_smapi", Runs::MainThread,
     [](const Args&, const Window&) -> Outcome { return answer(detect_smapi()); }},
    {"install_smapi", Runs::MainThread,
     [](const Args& a, const Window&) -> Outcome {
         // Expects an array of numbers from 0 to 255, so [80, 75] becomes the bytes 0x50 0x4b. A
         // raw bytes payload is refused, because values are looked up by key.
         FERNCOVE_ARG(zip_bytes, a.bytes("zipBytes"));
         return answer(install_smapi(zip_bytes));
     }},
    {"download_and_install_smapi", Runs::Background,
     [](const Args& a, const Window& window) -> Outcome {
         FERNCOVE_ARG(url, a.text("url"));
         return answer(download_and_install_smapi(window, url));
     }},
    // Mod installation, download, removal and hashing
    {"install_mod_to_profile", Runs::MainThread,
     [](const Args& a, const Window&) -> Outcome {
         FERNCOVE_ARG(profile_id, a.text("profileId"));
         FERNCOVE_ARG(file_name, a.text("fileName"));
         // Copied out of the JSON element by element, so the whole mod file is in memory before
         // the command starts.
         FERNCOVE_ARG(mod_bytes, a.bytes("modBytes"));
         FERNCOVE_ARG(mod_ref, a.mod_ref("modRef"));
         return answer(install_mod_to_profile(profile_id, file_name, mod_bytes, mod_ref));
     }},
    {"register_mod_with_profile", Runs::MainThread,
     [](const Args& a, const Window&) -> Outcome {
         FERNCOVE_ARG(profile_id, a.text("profileId"));
         // Decoded just as in the install row, but no file name or content is passed along.
         FERNCOVE_ARG(mod_ref, a.mod_ref("modRef"));
         return answer(register_mod_with_profile(profile_id, mod_ref));
     }},
    {"download_mod_to_profile", Runs::Background,
     [](const Args& a, const Window& window) -> Outcome {
         FERNCOVE_ARG(profile_id, a.text("profileId"));
         FERNCOVE_ARG(url, a.text("url"));
         FERNCOVE_ARG(file_name, a.text("fileName"));
         FERNCOVE_ARG(mod_ref, a.mod_ref("modRef"));
         // Profile, address and file name all come from text values, so swapping two of them may
         // well compile; keep the order in step with the declaration.
         return answer(download_mod_to_profile(window, profile_id, url, file_name, mod_ref));
     }},
    {"remove_mod_from_profile", Runs::MainThread,
     [](const Args& a, const Window&) -> Outcome {
         FERNCOVE_ARG(profile_id, a.text("profileId"));
         // The mod to remove is named by its hash, not by its file name.
         FERNCOVE_ARG(mod_hash, a.text("modHash"));
         return answer(remove_mod_from_profile(profile_id, mod_hash));
     }},
    {"is_mod_file_present", Runs::MainThread,
     [](const Args& a, const Window&) -> Outcome {
         FERNCOVE_ARG(profile_id, a.text("profileId"));
         FERNCOVE_ARG(file_name, a.text("fileName"));
         FERNCOVE_ARG(expected_hash, a.text("expectedHash"));
         // Three text values in a row again, where the order alone tells them apart.
         return answer(is_mod_file_present(profile_id, file_name, expected_hash));
     }},
    {"compute_file_hash", Runs::MainThread,
     [](const Args& a, const Window&) -> Outcome {
         FERNCOVE_ARG(path, a.text("path"));
         return answer(compute_file_hash(path));
     }},
};

}  // namespace

// The array has static storage, so the span stays valid for the whole run of the program.
std::span<const CommandRow> command_table() { return kCommands; }

}  // namespace ferncove
