#pragma once
// The host's authority over "plugin:" calls: the facilities' manifests and the permission tables
// resolved at build time, and the admission of one call against them.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "compiled.hpp"

namespace ferncove::webhost {

// Who is calling: the window and web view labels, and whether the page is one the application
// serves itself (its own scheme, or the development server in a development build).
struct Caller {
    std::string window = "main";
    std::string webview = "main";
    bool local_origin = true;
    std::string url;
};

struct Scope {
    std::vector<nlohmann::json> allow, deny;
};

struct ResolvedEntry {
    std::vector<std::string> windows, webviews;  // glob patterns
    std::optional<std::string> remote_origin;    // URL pattern; none: local pages only
    std::optional<std::uint64_t> scope;
};

class Authority {
public:
    static std::expected<Authority, std::string> make(std::span<const compiled::Manifest> manifests,
                                                      const compiled::Tables& tables);

    // The scope the facility must apply (the entry's command scope plus the facility's global
    // scope), or "Command {key} not allowed by ACL".
    std::expected<Scope, std::string> admit(std::string_view key, const Caller& caller) const;

    const std::map<std::string, const compiled::Manifest*, std::less<>>& manifests() const { return manifests_; }
    const std::map<std::string, std::vector<ResolvedEntry>, std::less<>>& allowed() const { return allowed_; }
    const std::map<std::string, std::vector<ResolvedEntry>, std::less<>>& denied() const { return denied_; }
    const std::map<std::uint64_t, Scope>& command_scopes() const { return command_scopes_; }
    const std::map<std::string, Scope, std::less<>>& global_scopes() const { return global_scopes_; }
    bool app_permissions() const { return app_permissions_; }

private:
    std::map<std::string, const compiled::Manifest*, std::less<>> manifests_;
    std::map<std::string, std::vector<ResolvedEntry>, std::less<>> allowed_, denied_;
    std::map<std::uint64_t, Scope> command_scopes_;
    std::map<std::string, Scope, std::less<>> global_scopes_;
    bool app_permissions_ = false;
};

std::string not_allowed_by_acl(std::string_view key);

// The facility name of a key: "plugin:http|fetch" -> "http".
std::string_view key_facility(std::string_view key);
std::string_view key_command(std::string_view key);

// A URL against the "url" values of a scope: no deny pattern may match and some allow pattern must.
bool scope_allows_url(const Scope& scope, std::string_view url);

}  // namespace ferncove::webhost
