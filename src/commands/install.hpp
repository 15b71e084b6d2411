#pragma once
// Installing a mod into a profile: storing its file (an archive is unpacked into a folder of its
// own), recording its ModRef, and copying it into the game mods folder when the profile is active.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "hashing.hpp"
#include "records.hpp"

namespace ferncove {

// A mod's file name names exactly one entry of a mods folder: not empty, not "." or "..", no "/"
// (and no NUL, which the system would cut the name at).
bool mod_file_name_ok(std::string_view name);
// The command error for a refused name.
std::string invalid_file_name(std::string_view name);
// A name whose lower-case form ends with ".zip".
bool is_archive_name(std::string_view file_name);
inline constexpr std::string_view kUnpackSuffix = "_extracted";
// The folder an archive is unpacked into: the whole file name followed by "_extracted".
inline std::string unpack_folder_name(std::string_view file_name) {
    return std::string(file_name) + std::string(kUnpackSuffix);
}
// The file name check as installations apply it: file_name always, and the record's own
// file_name when file_name is not an archive name (that entry is what reaches the game folder).
std::expected<void, std::string> check_install_names(std::string_view file_name, const ModRef& mod_ref);

// Keeps installations under one target path apart (two downloads of one file name into one
// profile, or a download and install_mod_to_profile): each holds the lock from the creation of the
// file to the end of its installation, so each ends with a whole file and its own record. Never
// taken while the state lock is held.
class InstallTargetLock {
public:
    explicit InstallTargetLock(const std::filesystem::path& target);
    ~InstallTargetLock();
    InstallTargetLock(const InstallTargetLock&) = delete;
    InstallTargetLock& operator=(const InstallTargetLock&) = delete;

private:
    struct Slot;
    std::string key_;
    Slot* slot_;
};

// The one check of a mod's bytes, for installations and downloads alike: a listed hash of 64
// hexadecimal digits must be received (lowercase hex), letter case aside, else the command error
// names both; any other id names no digest and passes unchecked (it is recorded as listed).
std::expected<void, std::string> check_mod_hash(std::string_view listed, std::string_view received);

// A folder of one installation's own, below the profile folder but outside its Mods folder: the mod
// is written and unpacked there, where no switch copies from, and moves into the profile mods folder
// only under the state lock, so a switch sees a mod wholly or not at all. Its owner holds an
// advisory lock on it: a staging folder that nobody holds was left by a killed installation. It is
// removed with whatever is still in it when it goes, so a failure leaves nothing behind.
class InstallStaging {
public:
    static std::expected<InstallStaging, std::string> create(const std::filesystem::path& profile_dir);
    InstallStaging(InstallStaging&& other) noexcept;
    InstallStaging& operator=(InstallStaging&&) = delete;
    ~InstallStaging();
    const std::filesystem::path& dir() const { return dir_; }

private:
    InstallStaging(std::filesystem::path dir, int lock_fd) : dir_(std::move(dir)), lock_fd_(lock_fd) {}
    std::filesystem::path dir_;
    int lock_fd_;
};

// Where an installation of file_name into the profile writes, after the checks every installation
// makes before it touches a file: the profile id, the file name check; the profile mods folder
// exists afterwards, and the staging folder the mod is written into.
struct InstallTarget {
    std::filesystem::path data_dir;  // the application data directory
    std::filesystem::path mods_dir;  // the profile mods folder
    InstallStaging staging;
    std::filesystem::path file;      // where the mod file is written: in the staging folder, named file_name
};
std::expected<InstallTarget, std::string> prepare_install_target(const std::string& profile_id,
                                                                 const std::string& file_name, const ModRef& mod_ref);

// Where install_mod_impl unpacks an archive from: the bytes in memory, or the stored file.
using ArchiveSource = std::variant<std::span<const std::uint8_t>, std::filesystem::path>;

// The steps after the mod file lies in the staging folder under file_name: unpack an archive (and
// delete the archive file), then under the state lock record the mod unless the profile holds its
// hash, copy it into the game mods folder for the active profile, save, and move it into place.
std::expected<AppState, std::string> install_mod_impl(const InstallTarget& target, const std::string& profile_id,
                                                      const std::string& file_name, ModRef record,
                                                      const ArchiveSource& archive);

// What killed installations left: staging folders nobody holds (finished into their profile when
// the state already records their mod, removed otherwise) and partial copies beside the game mods
// folder. Run at start-up; every installation also does it under its own state lock.
void clear_interrupted_installs();
// The same for a caller that holds the state lock and has just loaded the state.
void clear_interrupted_installs_locked(const std::filesystem::path& data_dir, const AppState& state);

// Commands.
std::expected<AppState, std::string> install_mod_to_profile(const std::string& profile_id,
                                                            const std::string& file_name,
                                                            std::span<const std::uint8_t> mod_bytes,
                                                            const ModRef& mod_ref);
std::expected<AppState, std::string> register_mod_with_profile(const std::string& profile_id,
                                                               const ModRef& mod_ref);

}  // namespace ferncove
