#pragma once
// The application context: everything the host needs to start, assembled from compiled constants
// on the context thread.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "asset_table.hpp"
#include "authority.hpp"
#include "compiled.hpp"
#include "url.hpp"

namespace ferncove::webhost {

struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::string pre, build;  // empty when absent
};
std::expected<SemVer, std::string> parse_semver(std::string_view text);

struct PackageInfo {
    std::string name;
    SemVer version;
    std::string authors, description, build_package;
};

struct AppConfig {
    std::string product_name, version, identifier;
    Url dev_url;
    std::string frontend_dist;
    std::span<const compiled::Window> windows;
    compiled::Security security;
    std::vector<std::string> bundle_icons;
    // The facilities' section: name -> its value ("dialog": null, "fs": {}, "shell": {}).
    nlohmann::json plugins;
};

struct AppContext {
    AppConfig config;
    PackageInfo package;
    // No application icon of its own; the window icon is referenced in place.
    std::span<const unsigned char, 32 * 32 * 4> window_icon;
    Authority authority;
    AssetTable assets;
    std::string pattern;  // "plain": the page talks to the host directly
};

// Assembles the context from the compiled constants and takes over the asset table. Fails only
// when a constant of the build does not parse.
std::expected<AppContext, std::string> build_context(AssetTable assets);

}  // namespace ferncove::webhost
