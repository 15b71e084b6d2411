/*
 * Removes a mod from a profile's saved state and from disk, and checks whether a profile's copy of
 * a mod still has an expected hash. Removal loads the state, drops the record, deletes the files
 * and saves last, so a failed deletion returns before the stored state is rewritten. Both
 * operations find the profile's folder through the app data directory.
 */
#include "removal.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "copy_dir.hpp"
#include "game_dir.hpp"
#include "hashing.hpp"
#include "install.hpp"
#include "state.hpp"

namespace ferncove {
namespace fs = std::filesystem;

namespace {

// Deletes folder/file_name when something is there (links followed for the test); a refused name
// addresses nothing. remove_dir_all removes a link itself and never follows one.
std::expected<void, std::string> delete_entry(const fs::path& folder, const std::string& file_name) {
    if (!mod_file_name_ok(file_name)) return {};
    const fs::path entry = folder / file_name;
    struct stat st;
    if (::stat(entry.c_str(), &st) != 0) return {};
    return remove_dir_all(entry);
}

}  // namespace

std::expected<AppState, std::string> remove_mod_from_profile(const std::string& profile_id,
                                                             const std::string& mod_hash) {
    const fs::path data_dir = app_data_dir();
    // Held until return, so load, change and save are one step for other holders of this lock.
    std::lock_guard state_guard(state_lock());
    AppState state = load_state_from(data_dir);
    auto profile = std::ranges::find(state.profiles, profile_id, &Profile::id);
    if (profile == state.profiles.end()) return std::unexpected(profile_not_found(profile_id));

    auto mod = std::ranges::find(profile->mods, mod_hash, &ModRef::hash);
    if (mod != profile->mods.end()) {
        // Copied because erase invalidates the iterator, and file_name is still needed for both
        // deletions.
        const ModRef removed = *mod;
        profile->mods.erase(mod);
        auto mods_dir = mods_dir_for_profile_in(data_dir, profile_id);
        if (!mods_dir) return std::unexpected(profile_not_found(profile_id));
        if (auto gone = delete_entry(*mods_dir, removed.file_name); !gone) return std::unexpected(gone.error());
        // Only the active profile's removal touches the game folder; with no install path found,
        // that step is skipped without an error.
        if (state.active_profile_id == profile_id) {
            if (auto game = stardew_default_install_path()) {
                if (auto gone = delete_entry(*game / "Mods", removed.file_name); !gone)
                    return std::unexpected(gone.error());
            }
        }
    }

    // An unknown hash also gets here: the state is saved without that change and returned as
    // success.
    if (auto saved = save_state_to(state, data_dir); !saved) return std::unexpected(saved.error());
    return state;
}

bool is_mod_file_present(const std::string& profile_id, const std::string& file_name,
                         const std::string& expected_hash) {
    auto mods_dir = mods_dir_for_profile_in(app_data_dir(), profile_id);
    if (!mods_dir || !mod_file_name_ok(file_name)) return false;
    const fs::path file = *mods_dir / file_name;
    struct stat st;
    if (::stat(file.c_str(), &st) != 0) return false;
    auto hash = compute_hash_of_path(file);
    // A failed hash computation counts as not present.
    return hash && *hash == expected_hash;
}

}  // namespace ferncove
