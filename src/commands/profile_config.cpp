/*
 * Turns one profile into JSON text and back, and reads and writes the files that hold such text.
 * An import parses first, then loads, changes and saves the state under one hold of the state
 * lock; an export only loads it under that lock. The two file functions touch neither the state
 * nor the lock.
 */
#include "profile_config.hpp"


#include <algorithm>
#include <filesystem>
#include <mutex>

#include "create_dir.hpp"
#include "base/os_error.hpp"
#include "profiles.hpp"
#include "base/regular_file.hpp"
#include "state.hpp"
#include "base/utf8.hpp"
#include "base/unique_fd.hpp"

namespace ferncove {
namespace fs = std::filesystem;

namespace {

bool name_taken(const AppState& state, const std::string& name) {
    return std::any_of(state.profiles.begin(), state.profiles.end(),
                       [&](const Profile& p) { return p.name == name; });
}


}  // namespace

std::string import_name_for(const AppState& state, const std::string& name) {
    if (!name_taken(state, name)) return name;
    std::string candidate = name + " (Imported)";
    for (unsigned long long n = 2; name_taken(state, candidate); ++n)
        candidate = name + " (Imported " + std::to_string(n) + ")";
    return candidate;
}

std::expected<AppState, std::string> import_profile(std::string_view profile_json) {
    auto read = profile_from_text(profile_json);
    if (!read) return std::unexpected("Failed to parse profile configuration: " + read.error());
    Profile profile = std::move(*read);
    // The id in the text is dropped, so importing a profile exported from this same state adds a
    // second profile instead of sharing the first one's id and mods folder.
    profile.id = new_profile_id();

    std::lock_guard lock(state_lock());
    const fs::path dir = app_data_dir();
    AppState state = load_state_from(dir);
    // Chosen under the same lock as the save, so two imports at once cannot both find one name
    // free.
    profile.name = import_name_for(state, profile.name);
    // The folder comes before the record, so a failure here leaves the saved state as it was.
    if (auto made = create_dir_all(*mods_dir_for_profile_in(dir, profile.id)); !made)
        return std::unexpected("Failed to create mods directory for profile: " + made.error());
    state.profiles.push_back(std::move(profile));
    if (auto r = save_state_to(state, dir); !r) return std::unexpected(r.error());
    return state;
}

std::expected<std::string, std::string> export_profile_config(std::string_view profile_id) {
    AppState state;
    {
        // Held for the load alone; the search and the JSON conversion use this function's own
        // copy.
        std::lock_guard lock(state_lock());
        state = load_state_from(app_data_dir());
    }
    for (const Profile& p : state.profiles)
        if (p.id == profile_id) return to_indented_json(p);
    return std::unexpected(profile_not_found(profile_id));
}

// A profile configuration is a list of names and hashes; nothing near this size is one.
constexpr std::uint64_t kConfigMaxBytes = 64ull << 20;
constexpr std::string_view kConfigTooLarge = "the file is too large for a profile configuration (more than 64 MiB)";

std::expected<std::string, std::string> read_config_file(std::string_view path) {
    auto content = read_regular_file(std::string(path), kConfigMaxBytes, kConfigTooLarge);
    // A failed read skips this check and returns its own error below.
    if (content && !valid_utf8(*content)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
    return content;
}

std::expected<void, std::string> write_config_file(std::string_view path, std::string_view content) {
    auto fd = create_regular_file(std::string(path));
    if (!fd) return std::unexpected(fd.error());
    return write_all(fd->get(), content);
}

}  // namespace ferncove
