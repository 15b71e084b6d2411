#pragma once
// The constants that the build writes from config/, icons/ and the facilities' manifests
// (tools/gen_context.py). Plain views into static data; build_context turns them into the
// application context.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace ferncove::webhost::compiled {

using Names = std::span<const std::string_view>;

struct Window {
    std::string_view label;
    bool create;
    std::string_view url;
    std::string_view title;
    double width, height;
    std::optional<double> min_width, min_height, max_width, max_height;
    bool center, resizable, maximizable, minimizable, closable;
    bool fullscreen, maximized, visible, focus, focusable;
    bool decorations, shadow, transparent;
    bool always_on_top, always_on_bottom, visible_on_all_workspaces;
    bool content_protected, skip_taskbar;
    bool drag_drop_enabled, incognito, zoom_hotkeys_enabled, browser_extensions_enabled;
    bool use_https_scheme, javascript_disabled, allow_link_preview;
};

struct Security {
    std::optional<std::string_view> csp, dev_csp;
    bool add_asset_hashes_to_policy;
    bool local_file_protocol;
    bool freeze_prototype;
    std::string_view pattern;  // "plain"
    bool with_global_bridge;
};

struct Config {
    std::string_view product_name, version, identifier;
    std::string_view dev_url, frontend_dist;
    std::span<const Window> windows;
    Security security;
    Names bundle_icons;
    std::string_view plugins_json;  // the facilities' section, as JSON text
};

struct Package {
    std::string_view name, version, authors, description, build_package;
};

// Scope values are kept as JSON text ({"url": "..."} or {"path": "..."}).
struct Scope {
    Names allow, deny;
};

struct Permission {
    std::string_view id;
    Names allow_commands, deny_commands;
    std::optional<Scope> scope;
};

struct PermissionSet {
    std::string_view id;
    Names permissions;  // identifiers; "facility:id" reaches another manifest
};

struct Manifest {
    std::string_view name;
    std::span<const Permission> permissions;
    std::optional<Names> default_set;
    std::span<const PermissionSet> sets;  // named sets besides the default set
};

struct Entry {
    Names windows, webviews;
    std::optional<std::string_view> remote_origin;  // none: the application's own pages
    std::optional<std::uint64_t> scope;
};

struct Key {
    std::string_view key;
    std::span<const Entry> entries;
};

struct CommandScope {
    std::uint64_t id;
    Scope scope;
};

struct GlobalScope {
    std::string_view facility;
    Scope scope;
};

struct Tables {
    std::span<const Key> allowed, denied;  // ordered by key
    std::span<const CommandScope> command_scopes;
    std::span<const GlobalScope> global_scopes;
    bool app_permissions;
};

extern const Config config;
extern const Package package;
extern const std::span<const Manifest> manifests;  // in insertion order
extern const Tables tables;
extern const unsigned char window_icon_rgba[32 * 32 * 4];

}  // namespace ferncove::webhost::compiled
