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

#include "event_sink.hpp"
#include "records.hpp"

namespace ferncove {

inline constexpr std::string_view kSmapiNoGameFolder =
    "Could not determine the Stardew Valley installation path. Please ensure Stardew Valley is installed.";
inline constexpr std::string_view kSmapiNoInstallDat =
    "SMAPI installer does not contain internal/linux/install.dat";
// The installer archive is gathered in memory (and its inner archive read whole): both are refused
// beyond this size rather than letting a hostile or broken server exhaust memory.
inline constexpr std::uint64_t kSmapiMaxArchiveBytes = 512ull << 20;
inline constexpr std::string_view kSmapiTooLarge = "SMAPI installer is too large (more than 512 MiB)";
inline constexpr std::string_view kSmapiOutOfMemory = "Not enough memory to hold the SMAPI installer";

// Detection in a given game folder (none: not installed). Reads only; never fails.
// Besides the launcher "StardewModdingAPI", a folder that our own installation prepared counts:
// SMAPI's launcher then stands under "StardewValley", with the game's launcher kept as
// "StardewValley-original" and SMAPI's manifest "StardewModdingAPI.deps.json" beside them.
SmapiInfo detect_smapi_in(const std::optional<std::filesystem::path>& game_dir);

// Unpacks the installer archive's inner archive into game_dir and puts SMAPI's launcher in the
// place of the game's, which is kept as "StardewValley-original" (never overwritten, however many
// times SMAPI is installed). One installation at a time per game folder, across threads and
// processes. Nothing is rolled back on failure.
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
