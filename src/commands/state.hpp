#pragma once
// The application data directory, the state file and the process-wide state lock.
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "records.hpp"

namespace ferncove {

inline constexpr std::string_view kDefaultBackendUrl = "http://localhost:5000";
AppState default_state();

// XDG_DATA_HOME (when absolute), else $HOME/.local/share, else the user database's home, joined with
// "Quillmoss"; "Quillmoss" relative to the current directory when there is no home at all.
std::filesystem::path app_data_dir();

// A profile id may name exactly one path component: not empty, not "." or "..", no "/" (nor NUL).
bool profile_id_ok(std::string_view id);
// base/profiles/<id>/Mods, or nothing for a refused id.
std::optional<std::filesystem::path> mods_dir_for_profile_in(const std::filesystem::path& base,
                                                             std::string_view profile_id);
std::optional<std::filesystem::path> profile_dir_in(const std::filesystem::path& base,
                                                    std::string_view profile_id);
// "Profile '<id>' not found"
std::string profile_not_found(std::string_view profile_id);

// Never fails: anything unreadable gives the default state.
AppState load_state_from(const std::filesystem::path& dir);
// Whether dir holds a state file that loads, rather than giving the default state.
bool state_file_loads(const std::filesystem::path& dir);
// Atomic replace of dir/state.json; a state.json that exists but does not load is kept aside first.
// A symbolic link at state.json stays: its final target is the file replaced. A state file that a
// plain write could not open (read-only) is not replaced either: that write's error is answered.
std::expected<void, std::string> save_state_to(const AppState& state, const std::filesystem::path& dir);

// The one lock over the state file. Commands that change the state hold it from load to save.
// Besides the process-wide mutex it holds an advisory lock on ".state.lock" in the application data
// directory, so that two processes (two windows, or a window and the headless runner) do not
// interleave their loads and saves either. Before the directory exists there is nothing to lock.
// A lock file that is not a regular file (a pipe, a folder, a link) makes lock() throw
// std::runtime_error, which the command answers as its error.
class StateLock {
public:
    void lock();
    void unlock();

private:
    std::mutex mutex_;
    int fd_ = -1;
};
StateLock& state_lock();

// Commands.
AppState load_profiles();
std::expected<void, std::string> save_state_cmd(const AppState& state);

}  // namespace ferncove
