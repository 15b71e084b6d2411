/*
 * Decides whether a caller may use a command and which scope applies to it. Authority::make
 * converts the compiled tables once, parsing the scope texts, and gives up at the first bad value.
 * admit then checks a key against the denied entries, next the allowed ones, and gathers the
 * scopes of those that match. The resulting Scope can be tested against a URL with
 * scope_allows_url.
 */
#include "authority.hpp"

#include "url.hpp"

namespace ferncove::webhost {
namespace {

std::expected<Scope, std::string> make_scope(const compiled::Scope& s) {
    Scope out;
    for (auto [src, dst] : {std::pair{s.allow, &out.allow}, std::pair{s.deny, &out.deny}}) {
        for (auto text : src) {
            // With exceptions turned off, a parse failure comes back as a discarded value, which
            // is tested next.
            auto v = nlohmann::json::parse(text, nullptr, false);
            if (v.is_discarded()) return std::unexpected("invalid scope value " + std::string(text));
            dst->push_back(std::move(v));
        }
    }
    return out;
}

std::expected<std::map<std::string, std::vector<ResolvedEntry>, std::less<>>, std::string> make_table(
    std::span<const compiled::Key> keys) {
    std::map<std::string, std::vector<ResolvedEntry>, std::less<>> out;
    for (const auto& k : keys) {
        // Indexing creates the list on first use, so a key that appears twice collects the entries
        // of both.
        auto& list = out[std::string(k.key)];
        for (const auto& e : k.entries) {
            ResolvedEntry r;
            for (auto w : e.windows) {
                if (w.empty()) return std::unexpected("empty window pattern for " + std::string(k.key));
                r.windows.emplace_back(w);
            }
            for (auto w : e.webviews) r.webviews.emplace_back(w);
            if (e.remote_origin) r.remote_origin = std::string(*e.remote_origin);
            r.scope = e.scope;
            list.push_back(std::move(r));
        }
    }
    return out;
}

// Some window pattern must match, so an entry without windows matches nobody, while an empty
// webviews list means no restriction. Local and remote pages are kept apart: an entry with a
// remote origin never admits a local page, and one without it admits local pages only.
bool entry_matches(const ResolvedEntry& e, const Caller& c) {
    bool window = false;
    for (const auto& p : e.windows) window = window || glob_matches(p, c.window);
    if (!window) return false;
    if (!e.webviews.empty()) {
        bool view = false;
        for (const auto& p : e.webviews) view = view || glob_matches(p, c.webview);
        if (!view) return false;
    }
    if (e.remote_origin) return !c.local_origin && url_pattern_matches(*e.remote_origin, c.url);
    return c.local_origin;
}

void append(Scope& into, const Scope& from) {
    into.allow.insert(into.allow.end(), from.allow.begin(), from.allow.end());
    into.deny.insert(into.deny.end(), from.deny.begin(), from.deny.end());
}

}  // namespace

std::string not_allowed_by_acl(std::string_view key) { return "Command " + std::string(key) + " not allowed by ACL"; }

std::string_view key_facility(std::string_view key) {
    if (key.starts_with("plugin:")) key.remove_prefix(7);
    // If there is no bar, find gives npos and the whole remainder is the facility: "plugin:http"
    // yields "http", and key_command yields an empty view.
    return key.substr(0, key.find('|'));
}

std::string_view key_command(std::string_view key) {
    auto bar = key.find('|');
    return bar == std::string_view::npos ? std::string_view{} : key.substr(bar + 1);
}

std::expected<Authority, std::string> Authority::make(std::span<const compiled::Manifest> manifests,
                                                      const compiled::Tables& tables) {
    Authority a;
    // Only the address of each manifest is stored, so the manifests must outlive the Authority. If
    // a name repeats, emplace keeps the first.
    for (const auto& m : manifests) a.manifests_.emplace(std::string(m.name), &m);
    auto allowed = make_table(tables.allowed);
    if (!allowed) return std::unexpected(allowed.error());
    auto denied = make_table(tables.denied);
    if (!denied) return std::unexpected(denied.error());
    a.allowed_ = std::move(*allowed);
    a.denied_ = std::move(*denied);
    for (const auto& cs : tables.command_scopes) {
        auto s = make_scope(cs.scope);
        if (!s) return std::unexpected(s.error());
        a.command_scopes_.emplace(cs.id, std::move(*s));
    }
    for (const auto& gs : tables.global_scopes) {
        auto s = make_scope(gs.scope);
        if (!s) return std::unexpected(s.error());
        a.global_scopes_.emplace(std::string(gs.facility), std::move(*s));
    }
    a.app_permissions_ = tables.app_permissions;
    return a;
}

std::expected<Scope, std::string> Authority::admit(std::string_view key, const Caller& caller) const {
    // Denials come first, so one matching denied entry refuses the call whatever the allowed table
    // says.
    if (auto d = denied_.find(key); d != denied_.end())
        for (const auto& e : d->second)
            if (entry_matches(e, caller)) return std::unexpected(not_allowed_by_acl(key));
    auto it = allowed_.find(key);
    if (it == allowed_.end()) return std::unexpected(not_allowed_by_acl(key));
    Scope scope;
    // Tracked apart from scope because a matching entry may contribute no scope values; an empty
    // scope is not a refusal.
    bool any = false;
    for (const auto& e : it->second) {
        if (!entry_matches(e, caller)) continue;
        any = true;
        // Scopes add up over the matching entries; an id absent from command_scopes_ adds nothing.
        if (e.scope)
            if (auto s = command_scopes_.find(*e.scope); s != command_scopes_.end()) append(scope, s->second);
    }
    if (!any) return std::unexpected(not_allowed_by_acl(key));
    if (auto g = global_scopes_.find(key_facility(key)); g != global_scopes_.end()) append(scope, g->second);
    return scope;
}

bool scope_allows_url(const Scope& scope, std::string_view url) {
    auto pattern_of = [](const nlohmann::json& v) -> std::optional<std::string> {
        // contains has to run before the lookup, since indexing a const JSON object with a missing
        // key is undefined.
        if (v.is_object() && v.contains("url") && v["url"].is_string()) return v["url"].get<std::string>();
        if (v.is_string()) return v.get<std::string>();
        return std::nullopt;
    };
    // Any matching deny pattern settles the answer before the allow list is read. Values with no
    // URL text, such as {"path": "..."}, are passed over, and an empty scope allows nothing.
    for (const auto& d : scope.deny)
        if (auto p = pattern_of(d); p && url_pattern_matches(*p, url)) return false;
    for (const auto& a : scope.allow)
        if (auto p = pattern_of(a); p && url_pattern_matches(*p, url)) return true;
    return false;
}

}  // namespace ferncove::webhost
