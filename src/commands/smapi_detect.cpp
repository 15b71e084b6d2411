#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <vector>

#include <nlohmann/json.hpp>

#include "game_dir.hpp"
#include "smapi.hpp"

namespace ferncove {

namespace fs = std::filesystem;

namespace {

// Exists as the file system sees it: links followed, so a dangling link does not count.
bool exists_followed(const fs::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

std::optional<std::string> read_whole(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return text;
}

// The version named by a dependency manifest: the smallest member name of its top-level
// "libraries" object, in byte order, of the form "StardewModdingAPI/<version>".
std::optional<std::string> version_from_manifest(const fs::path& manifest) {
    auto text = read_whole(manifest);
    if (!text || !is_valid_utf8(*text)) return std::nullopt;
    // The JSON reader would pass over a byte order mark; only white space may precede the value.
    if (text->starts_with("\xEF\xBB\xBF")) return std::nullopt;
    auto doc = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    auto libraries = doc.find("libraries");
    if (libraries == doc.end() || !libraries->is_object()) return std::nullopt;

    constexpr std::string_view prefix = "StardewModdingAPI/";
    // The object's keys are kept in ascending byte order, so the first match is the smallest.
    for (const auto& member : libraries->items()) {
        const std::string& name = member.key();
        if (name.size() > prefix.size() && name.starts_with(prefix)) return name.substr(prefix.size());
    }
    return std::nullopt;
}

// Detection never fails: a manifest too large to hold in memory names no version either.
std::optional<std::string> smapi_version_from_manifest(const fs::path& manifest) {
    try {
        return version_from_manifest(manifest);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

SmapiInfo detect_smapi_in(const std::optional<fs::path>& game_dir) {
    std::vector<fs::path> candidates;
    if (game_dir) {
        candidates.push_back(*game_dir / "StardewModdingAPI");
        // After our installation SMAPI's launcher has taken the game launcher's name. Only the
        // combination of the kept game launcher and SMAPI's manifest marks that; neither is part
        // of a plain game folder.
        if (exists_followed(*game_dir / "StardewValley-original") &&
            exists_followed(*game_dir / "StardewModdingAPI.deps.json"))
            candidates.push_back(*game_dir / "StardewValley");
    }
    for (const auto& candidate : candidates) {
        if (!exists_followed(candidate)) continue;
        SmapiInfo info;
        info.installed = true;
        if (candidate.has_parent_path())
            info.version = smapi_version_from_manifest(candidate.parent_path() / "StardewModdingAPI.deps.json");
        info.path = path_text_lossy(candidate);
        return info;
    }
    return SmapiInfo{};
}

SmapiInfo detect_smapi() { return detect_smapi_in(stardew_default_install_path()); }

}  // namespace ferncove
