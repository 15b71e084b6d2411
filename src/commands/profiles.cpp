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
    std::lock_guard lock(state_lock());
    const fs::path dir = app_data_dir();
    AppState state = load_state_from(dir);
    auto folder = profile_dir_in(dir, profile_id);
    // Only a hand-edited state holds an id with a NUL: no folder can be named by it, but its record
    // must still be deletable.
    const bool nameless = profile_id.find('\0') != std::string_view::npos;
    if (!folder && !(nameless && find_profile(state, profile_id))) return std::unexpected(profile_not_found(profile_id));
    if (folder && exists_following_links(*folder)) {
        if (auto r = remove_dir_all(*folder); !r) return std::unexpected(r.error());
    }
    std::erase_if(state.profiles, [&](const Profile& p) { return p.id == profile_id; });
    if (state.active_profile_id == profile_id) {
        if (state.profiles.empty()) state.active_profile_id.reset();
        else state.active_profile_id = state.profiles.front().id;
    }
    return saved(std::move(state), dir);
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

    const fs::path game_mods = *game / "Mods";
    if (auto made = create_dir_all(game_mods); !made) return std::unexpected(made.error());
    if (!exists_following_links(*source)) return saved(std::move(state), dir);

    const fs::path backup = *game / "Mods.bak";
    bool backed_up = false;
    if (exists_following_links(game_mods)) {
        // Renaming takes the place of an empty Mods.bak and fails on a non-empty one.
        if (::rename(game_mods.c_str(), backup.c_str()) != 0)
            return std::unexpected(os_error_text(errno));
        backed_up = true;
    }

    if (auto copied = copy_dir_all(*source, game_mods); !copied) {
        if (backed_up) {
            // The partial copy must go first: a folder is only renamed onto a free name or an empty
            // folder, and the player must get the previous mods back, not a mixture.
            struct stat st;
            if (::lstat(game_mods.c_str(), &st) == 0) (void)remove_dir_all(game_mods);
            (void)::rename(backup.c_str(), game_mods.c_str());
        }
        return std::unexpected(copied.error());
    }
    if (backed_up) (void)remove_dir_all(backup);
    return saved(std::move(state), dir);
}

}  // namespace ferncove
