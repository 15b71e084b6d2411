/*
 * Tells from the game folder alone whether SMAPI is installed, which version it is, and which Mods
 * entries came with it. Detection tries the separate launcher first, then a game launcher whose
 * text shows it is SMAPI's, and takes the version from the dependency manifest. Size-limited reads
 * turn failure into an empty optional, so a missing or damaged file means "unknown", not an error.
 */
#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "game_dir.hpp"
#include "base/regular_file.hpp"
#include "smapi.hpp"
#include "base/file_status.hpp"

namespace ferncove {

namespace fs = std::filesystem;

namespace {

// Far above any launcher script, far below a game's executable.
constexpr std::uint64_t kLauncherMaxBytes = 1 << 20;
// Manifests and our record are small; detection never holds more than this of either.
constexpr std::uint64_t kManifestMaxBytes = 16 << 20;
constexpr std::uint64_t kRecordMaxBytes = 256;
constexpr std::uint64_t kModsRecordMaxBytes = 64 << 10;

std::optional<std::string> read_small(const fs::path& p, std::uint64_t limit) {
    auto text = read_regular_file(p, limit, "");
    if (!text) return std::nullopt;
    return std::move(*text);
}

std::optional<std::string> version_from_manifest(const fs::path& manifest) {
    auto text = read_small(manifest, kManifestMaxBytes);
    if (!text || !is_valid_utf8(*text)) return std::nullopt;
    return smapi_version_from_manifest_text(*text);
}

// The version our installation recorded beside the launcher.
std::optional<std::string> recorded_version(const fs::path& game_dir) {
    auto text = read_small(game_dir / kSmapiVersionRecord, kRecordMaxBytes);
    if (!text || text->empty() || !is_valid_utf8(*text)) return std::nullopt;
    return text;
}

}  // namespace

// The installer hands over at most one byte more than its own limit, which equals
// kLauncherMaxBytes, so an oversized launcher fails the size test here. Keep the two limits equal.
bool is_smapi_launcher(std::string_view content) {
    return content.size() <= kLauncherMaxBytes && content.find("StardewModdingAPI") != std::string_view::npos;
}

bool is_smapi_launcher_file(const fs::path& path) {
    auto content = read_small(path, kLauncherMaxBytes);
    return content && is_smapi_launcher(*content);
}

std::optional<std::string> smapi_version_from_manifest_text(std::string_view text) {
    auto names = member_names_from_text(text, "libraries");
    if (!names) return std::nullopt;
    constexpr std::string_view prefix = "StardewModdingAPI/";
    std::optional<std::string> smallest;
    // The order is by bytes, not by version number: of "4.9.0" and "4.10.0" the second wins, since
    // '1' sorts before '9'. A bare prefix is skipped, so the version is never empty.
    for (const auto& name : *names)
        if (name.size() > prefix.size() && name.starts_with(prefix) && (!smallest || name < *smallest)) smallest = name;
    if (!smallest) return std::nullopt;
    return smallest->substr(prefix.size());
}

SmapiInfo detect_smapi_in(const std::optional<fs::path>& game_dir) {
    if (!game_dir) return SmapiInfo{};
    SmapiInfo info;
    info.installed = true;
    // Here the name's existence is enough; the content is not looked at, and the recorded version
    // is not consulted.
    if (const auto launcher = *game_dir / "StardewModdingAPI"; exists_following_links(launcher)) {
        info.version = version_from_manifest(*game_dir / "StardewModdingAPI.deps.json");
        info.path = path_text_lossy(launcher);
        return info;
    }
    // After our installation SMAPI's launcher has taken the game launcher's name.
    if (const auto launcher = *game_dir / "StardewValley"; is_smapi_launcher_file(launcher)) {
        info.version = version_from_manifest(*game_dir / "StardewModdingAPI.deps.json");
        if (!info.version) info.version = recorded_version(*game_dir);
        info.path = path_text_lossy(launcher);
        return info;
    }
    return SmapiInfo{};
}

std::vector<std::string> smapi_bundled_mods_in(const fs::path& game_dir) {
    auto text = read_small(game_dir / kSmapiModsRecord, kModsRecordMaxBytes);
    // A record cut short by a kill lacks its last line's end.
    if (!text || text->empty() || text->back() != '\n') return {};
    std::vector<std::string> names;
    // The text ends with a line break, so find always succeeds: "A\nB\n" gives names at 0 and 2,
    // then start reaches 4, the size, and the loop ends.
    for (std::size_t start = 0; start < text->size();) {
        const std::size_t end = text->find('\n', start);
        std::string name = text->substr(start, end - start);
        // One bad line discards the whole list. The explicit length 2 keeps the NUL in the
        // searched set.
        if (name.empty() || name == "." || name == ".." ||
            name.find_first_of(std::string_view("/\0", 2)) != std::string::npos)
            return {};
        names.push_back(std::move(name));
        start = end + 1;
    }
    return names;
}

SmapiInfo detect_smapi() { return detect_smapi_in(stardew_default_install_path()); }

}  // namespace ferncove
