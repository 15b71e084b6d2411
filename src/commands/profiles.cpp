#include "profiles.hpp"

#include <sys/random.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "copy_dir.hpp"
#include "install.hpp"
#include "removal.hpp"
#include "game_dir.hpp"
#include "base/os_error.hpp"
#include "state.hpp"

namespace ferncove {
namespace fs = std::filesystem;

namespace {

bool exists_following_links(const fs::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

Profile* find_profile(AppState& state, std::string_view id) {
    auto it = std::find_if(state.profiles.begin(), state.profiles.end(),
                           [&](const Profile& p) { return p.id == id; });
    return it == state.profiles.end() ? nullptr : &*it;
}

std::expected<AppState, std::string> saved(AppState state, const fs::path& dir) {
    if (auto r = save_state_to(state, dir); !r) return std::unexpected(r.error());
    return state;
}

using Result = std::expected<void, std::string>;

// The names a switch uses beside the game mods folder, one for each step, so that whatever a
// killed switch left behind says how far it came:
//   Mods.copying   the new deployment while it is copied; incomplete until renamed to Mods
//   Mods.bak       the last complete deployment, moved aside while the new one takes its place
//   Mods.deleting  an old deployment on its way out
struct GameMods {
    explicit GameMods(const fs::path& game)
        : mods(game / "Mods"), copying(game / "Mods.copying"), backup(game / "Mods.bak"),
          deleting(game / "Mods.deleting") {}
    fs::path mods, copying, backup, deleting;
};

bool present(const fs::path& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
}

Result remove_if_present(const fs::path& p) { return present(p) ? remove_dir_all(p) : Result{}; }

Result rename_dir(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(os_error_text(errno));
    return {};
}

// Puts back the last complete deployment after an interrupted switch and clears what it left.
// Every step keeps the names' meaning, so this too may be killed at any point and run again.
Result recover(const GameMods& g) {
    if (auto r = remove_if_present(g.copying); !r) return r;
    struct stat st;
    if (::lstat(g.backup.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        // While Mods.bak stands, Mods may be a partial copy (or a new one whose switch never
        // finished): it goes.
        if (present(g.mods)) {
            if (auto r = remove_if_present(g.deleting); !r) return r;
            if (auto r = rename_dir(g.mods, g.deleting); !r) return r;
        }
        if (auto r = rename_dir(g.backup, g.mods); !r) return r;
    }
    return remove_if_present(g.deleting);
}

}  // namespace

std::string new_profile_id() {
    std::uint8_t b[16];
    std::size_t got = 0;
    while (got < sizeof b) {
        ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            // getrandom blocks until the pool is ready and only fails for bad arguments.
            std::abort();
        }
        got += static_cast<std::size_t>(n);
    }
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    char out[37];
    std::snprintf(out, sizeof out,
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                  b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                  b[15]);
    return out;
}

std::expected<AppState, std::string> create_profile(std::string_view name) {
    std::lock_guard lock(state_lock());
    const fs::path dir = app_data_dir();
    AppState state = load_state_from(dir);
    Profile profile{new_profile_id(), std::string(name), {}};
    // A fresh UUID always passes the id check.
    if (auto made = create_dir_all(*mods_dir_for_profile_in(dir, profile.id)); !made)
        return std::unexpected(made.error());
    state.profiles.push_back(std::move(profile));
    return saved(std::move(state), dir);
}

std::expected<AppState, std::string> rename_profile(std::string_view profile_id, std::string_view new_name) {
    std::lock_guard lock(state_lock());
    const fs::path dir = app_data_dir();
    AppState state = load_state_from(dir);
    Profile* profile = find_profile(state, profile_id);
    if (!profile) return std::unexpected(profile_not_found(profile_id));
    profile->name = std::string(new_name);
    return saved(std::move(state), dir);
}

std::expected<AppState, std::string> delete_profile(std::string_view profile_id) {
    return remove_profile(profile_id);
}

std::expected<AppState, std::string> switch_profile(std::string_view profile_id) {
    const auto game = stardew_default_install_path();
    std::lock_guard lock(state_lock());
    const fs::path dir = app_data_dir();
    AppState state = load_state_from(dir);
    if (!find_profile(state, profile_id)) return std::unexpected(profile_not_found(profile_id));
    state.active_profile_id = std::string(profile_id);
    if (!game) return std::unexpected(std::string(kGameNotFoundError));
    const auto source = mods_dir_for_profile_in(dir, profile_id);
    if (!source) return std::unexpected(profile_not_found(profile_id));

    const GameMods g(*game);
    if (auto back = recover(g); !back) return std::unexpected(back.error());
    // A mod whose installation was killed after its record was saved joins its profile first, so
    // the deployment holds every mod the state lists.
    clear_interrupted_installs_locked(dir, state);
    if (auto made = create_dir_all(g.mods); !made) return std::unexpected(made.error());
    if (!exists_following_links(*source)) return saved(std::move(state), dir);

    // Only an old deployment that can be removed whole is replaced: one half gone would leave the
    // game with neither profile.
    if (auto removable = check_removable(g.mods); !removable) return std::unexpected(removable.error());
    if (auto copied = copy_dir_all(*source, g.copying); !copied) {
        (void)remove_if_present(g.copying);
        return std::unexpected(copied.error());
    }
    if (auto aside = rename_dir(g.mods, g.backup); !aside) {
        (void)remove_if_present(g.copying);
        return std::unexpected(aside.error());
    }
    if (auto placed = rename_dir(g.copying, g.mods); !placed) {
        (void)recover(g);
        return std::unexpected(placed.error());
    }
    // From here the new deployment stands; the state follows it at once, and only then is the
    // old one deleted, so a kill during the long delete leaves the two in step.
    if (auto out = rename_dir(g.backup, g.deleting); !out) {
        (void)recover(g);
        return std::unexpected(out.error());
    }
    if (auto stored = save_state_to(state, dir); !stored) {
        if (rename_dir(g.deleting, g.backup)) (void)recover(g);
        return std::unexpected(stored.error());
    }
    // Should this fail all the same, the new profile stands and is recorded; what is left of the
    // old one goes with the next switch or start.
    if (auto gone = remove_dir_all(g.deleting); !gone) return std::unexpected(gone.error());
    return state;
}

std::expected<void, std::string> recover_interrupted_switch() {
    const auto game = stardew_default_install_path();
    if (!game) return {};
    std::lock_guard lock(state_lock());
    return recover(GameMods(*game));
}

}  // namespace ferncove
