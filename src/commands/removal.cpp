#include "removal.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <optional>

#include "base/os_error.hpp"
#include "base/file_status.hpp"
#include "base/tree_remove.hpp"
#include "game_dir.hpp"
#include "hashing.hpp"
#include "install.hpp"
#include "set_aside.hpp"
#include "state.hpp"

namespace ferncove {
namespace fs = std::filesystem;

namespace {

using StateResult = std::expected<AppState, std::string>;

// folder/file_name when something is there (links followed for the test); a refused name
// addresses nothing.
std::optional<fs::path> mod_entry(const fs::path& folder, const std::string& file_name) {
    if (!mod_file_name_ok(file_name)) return std::nullopt;
    fs::path entry = folder / file_name;
    if (!exists_following_links(entry)) return std::nullopt;
    return entry;
}

// The one commit point: the entries go aside, the state is saved, and only then are they deleted.
// What could not be deleted whole is refused before anything moves.
StateResult take_away(const fs::path& data_dir, const AppState& state, AwaitedChange change,
                      const std::vector<AsideEntry>& entries) {
    // Something that vanishes during the look (an installation's own folder, as it ends) is no
    // obstacle.
    for (const AsideEntry& e : entries)
        if (auto removable = check_removable(e.path); !removable && removable.error() != os_error_text(ENOENT))
            return std::unexpected(removable.error());
    std::optional<SetAside> aside;
    if (!entries.empty()) {
        auto moved = SetAside::move(data_dir, std::move(change), entries);
        if (!moved) return std::unexpected(moved.error());
        aside.emplace(std::move(*moved));
    }
    if (auto saved = save_state_to(state, data_dir); !saved) {
        if (aside) aside->undo();
        return std::unexpected(saved.error());
    }
    if (aside) aside->finish();
    return state;
}

}  // namespace

StateResult remove_mod_from_profile(const std::string& profile_id, const std::string& mod_hash) {
    const fs::path data_dir = app_data_dir();
    std::lock_guard state_guard(state_lock());
    AppState state = load_state_from(data_dir);
    settle_set_asides_locked(data_dir, state);
    auto profile = std::ranges::find(state.profiles, profile_id, &Profile::id);
    if (profile == state.profiles.end()) return std::unexpected(profile_not_found(profile_id));

    auto mod = std::ranges::find(profile->mods, mod_hash, &ModRef::hash);
    if (mod == profile->mods.end()) return take_away(data_dir, state, {}, {});
    const AwaitedChange change{profile_id, mod_hash,
                               static_cast<size_t>(std::ranges::count(profile->mods, mod_hash, &ModRef::hash))};
    const ModRef removed = *mod;
    profile->mods.erase(mod);
    auto mods_dir = mods_dir_for_profile_in(data_dir, profile_id);
    if (!mods_dir) return std::unexpected(profile_not_found(profile_id));

    std::vector<AsideEntry> entries;
    if (auto entry = mod_entry(*mods_dir, removed.file_name)) entries.push_back({*entry, AsideIn::DataDir});
    if (state.active_profile_id == profile_id) {
        if (auto game = stardew_default_install_path()) {
            if (auto entry = mod_entry(deployment_dir(*game / "Mods"), removed.file_name))
                entries.push_back({*entry, AsideIn::Place});
        }
    }
    return take_away(data_dir, state, change, entries);
}

StateResult remove_profile(std::string_view profile_id) {
    const fs::path data_dir = app_data_dir();
    std::lock_guard state_guard(state_lock());
    AppState state = load_state_from(data_dir);
    settle_set_asides_locked(data_dir, state);
    const auto folder = profile_dir_in(data_dir, profile_id);
    // Only a hand-edited state holds an id with a NUL: no folder can be named by it, but its record
    // must still be deletable.
    const bool nameless = profile_id.find('\0') != std::string_view::npos;
    const bool listed = std::ranges::find(state.profiles, profile_id, &Profile::id) != state.profiles.end();
    if (!folder && !(nameless && listed)) return std::unexpected(profile_not_found(profile_id));

    // An installation running into the profile meanwhile writes by paths the one rename below takes
    // away: it fails (its record can no longer be saved either) and leaves no file behind.
    std::vector<AsideEntry> entries;
    if (folder && exists_following_links(*folder)) entries.push_back({*folder, AsideIn::DataDir});
    std::erase_if(state.profiles, [&](const Profile& p) { return p.id == profile_id; });
    if (state.active_profile_id == profile_id) {
        if (state.profiles.empty()) state.active_profile_id.reset();
        else state.active_profile_id = state.profiles.front().id;
    }
    return take_away(data_dir, state, AwaitedChange{std::string(profile_id), std::nullopt, 0}, entries);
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
