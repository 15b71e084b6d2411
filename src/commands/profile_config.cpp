/*
 * Turns one profile into JSON text and back, and moves whole text files between disk and caller.
 * An import parses first, then under the state lock loads the state, settles the name, makes the
 * mods folder, appends the profile and saves. An export works on a state loaded under the same
 * lock. The two file functions touch neither state nor lock, and their failures come back as
 * system error text.
 */
#include "profile_config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>

#include "copy_dir.hpp"
#include "os_error.hpp"
#include "profiles.hpp"
#include "state.hpp"
#include "utf8.hpp"
#include "unique_fd.hpp"

namespace ferncove {
namespace fs = std::filesystem;

namespace {

bool name_taken(const AppState& state, const std::string& name) {
    return std::any_of(state.profiles.begin(), state.profiles.end(),
                       [&](const Profile& p) { return p.name == name; });
}


}  // namespace

std::string import_name_for(const AppState& state, const std::string& name) {
    // The comparison is exact, so names that differ in case or spaces count as different.
    if (!name_taken(state, name)) return name;
    std::string candidate = name + " (Imported)";
    // Ends because the list is finite. With "A", "A (Imported)" and "A (Imported 2)" present, n
    // reaches 3.
    for (unsigned long long n = 2; name_taken(state, candidate); ++n)
        candidate = name + " (Imported " + std::to_string(n) + ")";
    return candidate;
}

std::expected<AppState, std::string> import_profile(std::string_view profile_json) {
    auto read = profile_from_text(profile_json);
    if (!read) return std::unexpected("Failed to parse profile configuration: " + read.error());
    Profile profile = std::move(*read);
    // The id in the text is replaced, otherwise importing one file twice would give two profiles
    // the same id and mods folder.
    profile.id = new_profile_id();

    std::lock_guard lock(state_lock());
    const fs::path dir = app_data_dir();
    AppState state = load_state_from(dir);
    profile.name = import_name_for(state, profile.name);
    // The folder comes before the record, so a failure here leaves the state file as it was.
    if (auto made = create_dir_all(*mods_dir_for_profile_in(dir, profile.id)); !made)
        return std::unexpected("Failed to create mods directory for profile: " + made.error());
    state.profiles.push_back(std::move(profile));
    if (auto r = save_state_to(state, dir); !r) return std::unexpected(r.error());
    return state;
}

std::expected<std::string, std::string> export_profile_config(std::string_view profile_id) {
    AppState state;
    {
        // The lock covers the load alone; the search below works on a private copy.
        std::lock_guard lock(state_lock());
        state = load_state_from(app_data_dir());
    }
    for (const Profile& p : state.profiles)
        if (p.id == profile_id) return to_indented_json(p);
    return std::unexpected(profile_not_found(profile_id));
}

// A NUL byte would cut the path short and name another file.
static bool path_has_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

std::expected<std::string, std::string> read_config_file(std::string_view path) {
    if (path_has_nul(path)) return std::unexpected(os_error_text(EINVAL));
    const std::string p(path);
    Fd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) return std::unexpected(last_os_error());
    std::string content;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            // A signal interrupted the read before any byte arrived, so it is tried again.
            if (errno == EINTR) continue;
            return std::unexpected(last_os_error());
        }
        content.append(buf, static_cast<std::size_t>(n));
    }
    // Checked on the whole content, as a multi-byte character may straddle two reads.
    if (!valid_utf8(content)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
    return content;
}

std::expected<void, std::string> write_config_file(std::string_view path, std::string_view content) {
    if (path_has_nul(path)) return std::unexpected(os_error_text(EINVAL));
    const std::string p(path);
    // O_TRUNC empties an existing file, so shorter content leaves no old tail behind.
    Fd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666));
    if (!fd) return std::unexpected(last_os_error());
    return write_all(fd.get(), content);
}

}  // namespace ferncove
