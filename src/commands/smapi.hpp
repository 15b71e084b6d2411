#pragma once
// SMAPI, the game's mod loader: finding it in the game folder, and installing it from the Linux
// part of its installer archive.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "event_sink.hpp"
#include "records.hpp"

namespace ferncove {

inline constexpr std::string_view kSmapiNoGameFolder =
    "Could not determine the Stardew Valley installation path. Please ensure Stardew Valley is installed.";
inline constexpr std::string_view kSmapiNoInstallDat =
    "SMAPI installer does not contain internal/linux/install.dat";
// The installer archive is gathered in memory (its inner archive is then read as a stream): it is
// refused beyond this size rather than letting a hostile or broken server exhaust memory.
inline constexpr std::uint64_t kSmapiMaxArchiveBytes = 512ull << 20;
inline constexpr std::string_view kSmapiTooLarge = "SMAPI installer is too large (more than 512 MiB)";
inline constexpr std::string_view kSmapiOutOfMemory = "Not enough memory to hold the SMAPI installer";
inline constexpr std::string_view kSmapiNoLauncher = "SMAPI installer does not contain StardewModdingAPI";
inline constexpr std::string_view kSmapiLauncherNotSmapi = "SMAPI installer's StardewModdingAPI does not start SMAPI";

// Our installation leaves SMAPI's version here, in the game folder: the release's payload names
// none (its manifest is made from the game's), its installer folder does.
inline constexpr std::string_view kSmapiVersionRecord = ".ferncove-smapi-version";
// And here the top-level entries of the game's Mods folder that it put there (SMAPI's bundled
// mods), one name per line, each line ended: a profile switch carries them over.
inline constexpr std::string_view kSmapiModsRecord = ".ferncove-smapi-mods";

// SMAPI's launcher is a small file that names "StardewModdingAPI", which the game's own launcher
// never does. That, not the names around it, tells whether "StardewValley" is SMAPI's.
bool is_smapi_launcher(std::string_view content);
// The same for a file; anything but a regular file is no launcher.
bool is_smapi_launcher_file(const std::filesystem::path& path);
// The SMAPI version a dependency manifest names: the smallest member name, in byte order, of the
// form "StardewModdingAPI/<version>" in its top-level object "libraries".
std::optional<std::string> smapi_version_from_manifest_text(std::string_view text);

// Detection in a given game folder (none: not installed). Reads only; never fails.
// Besides the launcher "StardewModdingAPI", a folder that our own installation prepared counts:
// SMAPI's launcher then stands under "StardewValley", and its version, when the manifest beside
// it names none, is the one the installation recorded.
SmapiInfo detect_smapi_in(const std::optional<std::filesystem::path>& game_dir);

// The entries of the game's Mods folder that our installation recorded as SMAPI's; none when the
// record is missing, unreadable, or holds a line that is no single name (nothing is guessed).
std::vector<std::string> smapi_bundled_mods_in(const std::filesystem::path& game_dir);

// Unpacks the installer archive's inner archive into game_dir and puts SMAPI's launcher in the
// place of the game's, which is kept as "StardewValley-original": the newest of the game's own
// launchers, never SMAPI's, and never written over by the archive. Whatever can be told before
// writing (an entry that does not open, an unsafe name, damaged content, a file where a folder
// stands or the other way round, no SMAPI launcher) is refused before anything is written; a
// symbolic link where a file or folder goes is replaced, never written through (except a "Mods"
// that leads to a folder). One installation at a time per game folder, across threads and
// processes, and only while the state lock is free (a profile switch replaces Mods). A failure
// while writing is not rolled back.
std::expected<void, std::string> install_smapi_impl(std::span<const std::uint8_t> zip_bytes,
                                                    const std::filesystem::path& game_dir);

// Commands.
SmapiInfo detect_smapi();
std::expected<void, std::string> install_smapi(std::span<const std::uint8_t> zip_bytes);
// Downloads the installer archive into memory, sending "download-progress" with hash "smapi"
// through window, then installs it. Runs on a background worker.
std::expected<void, std::string> download_and_install_smapi(const std::shared_ptr<EventSink>& window,
                                                            const std::string& url);

}  // namespace ferncove
