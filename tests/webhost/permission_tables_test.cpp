// The compiled permission tables and the admission of "plugin:" calls.
#include <set>

#include "support.hpp"
#include "webhost/authority.hpp"
#include "webhost/compiled.hpp"

namespace ferncove::webhost::test {
namespace {

// The host is a function static: it is built on first use and lives on after the call, so the
// returned reference stays valid. The tests of this file share this one authority and only read
// it.
const Authority& authority() {
    static FakeHost host;
    return host.context().authority;
}

TEST(PermissionTables, AllowedKeysAndEntries) {
    const auto& allowed = authority().allowed();
    // Fatal, since the counts further down only make sense for a table of this size: 120 keys with
    // one entry plus 7 with two make 127.
    ASSERT_EQ(allowed.size(), 127u);
    std::set<std::string> doubles;
    std::size_t singles = 0;
    for (const auto& [key, entries] : allowed) {
        ASSERT_TRUE(key.starts_with("plugin:")) << key;
        // The seven keys with two entries are collected by name and compared as a set, so a second
        // entry that moves to another key is noticed even when the totals stay the same.
        if (entries.size() == 1) ++singles;
        else if (entries.size() == 2) doubles.insert(key);
        else ADD_FAILURE() << key << " has " << entries.size() << " entries";
        for (const auto& e : entries) {
            // Each grant names the "main" window alone, with no webview and no remote origin. The
            // admission tests below depend on this when they expect another window or a remote
            // page to be refused.
            EXPECT_EQ(e.windows, std::vector<std::string>{"main"}) << key;
            EXPECT_TRUE(e.webviews.empty()) << key;
            EXPECT_FALSE(e.remote_origin) << key;
        }
    }
    EXPECT_EQ(singles, 120u);
    EXPECT_EQ(doubles, (std::set<std::string>{"plugin:fs|exists", "plugin:fs|mkdir", "plugin:fs|read_dir",
                                              "plugin:fs|read_file", "plugin:fs|read_text_file",
                                              "plugin:fs|read_text_file_lines", "plugin:fs|read_text_file_lines_next"}));
    EXPECT_TRUE(authority().denied().empty());
    EXPECT_FALSE(authority().app_permissions());

    // Per facility, as granted.
    std::map<std::string, int> per;
    // The facility is the part of the key between "plugin:" and "|", so "plugin:fs|mkdir" counts
    // for "fs". The counts below add up to the 127 keys.
    for (const auto& [key, _] : allowed) ++per[std::string(key_facility(key))];
    EXPECT_EQ(per, (std::map<std::string, int>{{"app", 7}, {"dialog", 5}, {"event", 4}, {"fs", 26}, {"http", 5},
                                               {"image", 5}, {"menu", 22}, {"opener", 2}, {"path", 8},
                                               {"resources", 1}, {"shell", 1}, {"tray", 11}, {"webview", 4},
                                               {"window", 26}}));
    // The default set's scope names count as commands; running programs is not granted.
    EXPECT_TRUE(allowed.contains("plugin:fs|scope-app-index"));
    EXPECT_TRUE(allowed.contains("plugin:fs|scope-app-recursive"));
    EXPECT_TRUE(allowed.contains("plugin:shell|open"));
    EXPECT_FALSE(allowed.contains("plugin:shell|execute"));
    // Only two opener commands are granted, and opening a local path is not one of them.
    EXPECT_FALSE(allowed.contains("plugin:opener|open_path"));
}

TEST(PermissionTables, ScopesOnlyOnTheHttpKeys) {
    // Maps each http key to the number of its command scope; the numbers are looked up in
    // command_scopes() below.
    const std::map<std::string, std::uint64_t> expected{{"plugin:http|fetch", 1},
                                                        {"plugin:http|fetch_cancel", 2},
                                                        {"plugin:http|fetch_send", 3},
                                                        {"plugin:http|fetch_read_body", 4},
                                                        {"plugin:http|fetch_cancel_body", 5}};
    for (const auto& [key, entries] : authority().allowed()) {
        auto it = expected.find(key);
        for (const auto& e : entries) {
            // Checked in both directions: a key outside the table must have no scope, and an http
            // key must have exactly its own number. An entry without a scope compares unequal to a
            // number, so a lost scope fails too.
            if (it == expected.end()) EXPECT_FALSE(e.scope) << key;
            else EXPECT_EQ(e.scope, it->second) << key;
        }
    }
    const auto& scopes = authority().command_scopes();
    ASSERT_EQ(scopes.size(), 5u);
    // Numbering starts at 1, and at() throws for a missing number. The five scopes hold the same
    // three addresses in the same order, so each step of a request, from fetch to reading the
    // body, is held to the same list.
    for (std::uint64_t n = 1; n <= 5; ++n) {
        const auto& s = scopes.at(n);
        ASSERT_EQ(s.allow.size(), 3u);
        EXPECT_EQ(s.allow[0], nlohmann::json({{"url", "https://api.github.com/**"}}));
        EXPECT_EQ(s.allow[1], nlohmann::json({{"url", "https://github.com/**"}}));
        EXPECT_EQ(s.allow[2], nlohmann::json({{"url", "https://objects.githubusercontent.com/**"}}));
        EXPECT_TRUE(s.deny.empty());
    }
    const auto& global = authority().global_scopes();
    ASSERT_EQ(global.size(), 2u);
    EXPECT_EQ(global.begin()->first, "fs");
    // The file system has a global scope entry, but it is empty: the tables grant its commands
    // without granting any path.
    EXPECT_TRUE(global.at("fs").allow.empty());
    EXPECT_TRUE(global.at("fs").deny.empty());
    const auto& opener = global.at("opener");
    ASSERT_EQ(opener.allow.size(), 4u);
    const char* urls[] = {"mailto:*", "tel:*", "http://*", "https://*"};
    // Compared by position, so the order of the four patterns matters as well as their text.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(opener.allow[i], nlohmann::json({{"url", urls[i]}}));
    EXPECT_TRUE(opener.deny.empty());
}

TEST(PermissionTables, Manifests) {
    const std::vector<std::pair<std::string, std::size_t>> expected{
        {"core", 0},          {"core:app", 28},  {"core:event", 8},   {"core:image", 10},   {"core:menu", 44},
        {"core:path", 16},    {"core:resources", 2}, {"core:tray", 22}, {"core:webview", 36}, {"core:window", 152},
        {"dialog", 10},       {"fs", 136},       {"http", 10},        {"opener", 7},        {"shell", 10}};
    // Asserted before the loop, which uses one index for both lists; with unequal sizes it could
    // read past the end of the shorter one. Names are matched by position, so the order of the
    // manifests is part of the check.
    ASSERT_EQ(compiled::manifests.size(), expected.size());
    std::size_t total = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& m = compiled::manifests[i];
        EXPECT_EQ(m.name, expected[i].first);
        EXPECT_EQ(m.permissions.size(), expected[i].second) << m.name;
        EXPECT_TRUE(m.default_set.has_value()) << m.name;
        // Only the file system manifest has named sets besides its default one.
        EXPECT_EQ(m.sets.size(), m.name == "fs" ? 151u : 0u) << m.name;
        total += m.permissions.size();
        // Every command comes as an allow-/deny- pair.
        std::set<std::string_view> ids;
        // All ids are gathered before any pair is looked up, so it does not matter whether the
        // deny- half comes before or after its allow- half.
        for (const auto& p : m.permissions) ids.insert(p.id);
        // Permissions that carry a scope or list no command are passed over. For the others the
        // six characters of "allow-" are cut off and "deny-" is put in front, so "allow-open"
        // would need "deny-open".
        for (const auto& p : m.permissions)
            if (p.id.starts_with("allow-") && p.allow_commands.size() >= 1 && !p.scope) {
                EXPECT_TRUE(ids.contains("deny-" + std::string(p.id.substr(6)))) << m.name << " " << p.id;
            }
    }
    // The sum of the expected column above, from 28 for core:app to 10 for shell.
    EXPECT_EQ(total, 491u);
    EXPECT_EQ(authority().manifests().size(), 15u);

    // The file system's per-folder scopes, for the application data folder.
    const auto& fsm = compiled::manifests[11];
    // Index 11 is "fs" in the expected list above. An unknown id gives an empty list, so a missing
    // permission shows up as a failed comparison. A permission that is found must have a scope,
    // because it is dereferenced without a check.
    auto scope_of = [&](std::string_view id) {
        for (const auto& p : fsm.permissions)
            if (p.id == id) return std::vector<std::string_view>(p.scope->allow.begin(), p.scope->allow.end());
        return std::vector<std::string_view>{};
    };
    EXPECT_EQ(scope_of("scope-appdata"), (std::vector<std::string_view>{R"({"path":"$APPDATA"})", R"({"path":"$APPDATA/*"})"}));
    EXPECT_EQ(scope_of("scope-appdata-index"), (std::vector<std::string_view>{R"({"path":"$APPDATA"})"}));
    EXPECT_EQ(scope_of("scope-appdata-recursive"),
              (std::vector<std::string_view>{R"({"path":"$APPDATA"})", R"({"path":"$APPDATA/**"})"}));
    std::set<std::string_view> sets;
    // Only a sample of the 151 sets is looked up by name; their number is checked in the loop
    // above.
    for (const auto& s : fsm.sets) sets.insert(s.id);
    for (auto id : {"allow-appdata-meta", "allow-appdata-read-recursive", "allow-appdata-write", "allow-video-meta-recursive",
                    "allow-exe-write-recursive", "deny-default"})
        EXPECT_TRUE(sets.contains(id)) << id;
}

TEST(Admission, Rules) {
    const auto& a = authority();
    // A default Caller stands for the application's own page in the "main" window, and the others
    // below change one aspect of it at a time.
    Caller main;
    Caller other_window;
    other_window.window = "settings";
    Caller remote;
    // The window is still "main" here, so a refusal can only be due to the origin.
    remote.local_origin = false;
    remote.url = "https://example.com/";
    struct Case {
        std::string key;
        const Caller* caller;
        bool admitted;
    } cases[] = {
        {"plugin:dialog|open", &main, true},
        {"plugin:dialog|open", &other_window, false},
        {"plugin:dialog|open", &remote, false},
        {"plugin:shell|execute", &main, false},
        {"plugin:fs|read_file", &main, true},
        {"plugin:dialog|Open", &main, false},
        {"plugin:nothing|here", &main, false},
        {"plugin:dialog", &main, false},
    };
    // The refused keys show that command names are case-sensitive ("Open" is not "open"), that an
    // unknown facility is refused, and that so is a key without a "|" part.
    for (const auto& c : cases) {
        auto r = a.admit(c.key, *c.caller);
        EXPECT_EQ(r.has_value(), c.admitted) << c.key;
        if (!r) {
            // The message is the same whether the command, the window or the origin was at fault,
            // so it does not tell the caller which rule applied.
            EXPECT_EQ(r.error(), "Command " + c.key + " not allowed by ACL");
        }
    }
    // The command scope plus the facility's global scope.
    auto fetch = a.admit("plugin:http|fetch", main);
    ASSERT_TRUE(fetch);
    // All three come from the command's own scope, since http has no global one. For open_url
    // below it is the other way round: no command scope, and four entries from the global scope of
    // "opener".
    EXPECT_EQ(fetch->allow.size(), 3u);
    auto open = a.admit("plugin:opener|open_url", main);
    ASSERT_TRUE(open);
    EXPECT_EQ(open->allow.size(), 4u);
    auto read = a.admit("plugin:fs|read_file", main);
    ASSERT_TRUE(read);
    // Admission succeeds with nothing in the allow list: the command may be called, but the tables
    // open no path for it. Paths come from the host's own file system scope, which is filled at
    // run time.
    EXPECT_TRUE(read->allow.empty());
}

TEST(Admission, HttpScopeUrls) {
    // The scope is taken through admission, so the addresses below are judged by the same list
    // that a real call from the main window would get.
    auto scope = authority().admit("plugin:http|fetch_send", Caller{});
    ASSERT_TRUE(scope);
    struct Case {
        const char* url;
        bool allowed;
    } cases[] = {
        {"https://api.github.com/repos/Oberwyn/SMAPI/releases/latest", true},
        {"https://github.com/Oberwyn/SMAPI/releases/download/4.1.10/SMAPI-4.1.10-installer.zip", true},
        {"https://objects.githubusercontent.com/github-production-release-asset/1", true},
        {"HTTPS://API.GITHUB.COM/repos", true},
        {"https://api.github.com:443/x", true},
        {"https://api.github.com", true},
        {"http://api.github.com/repos", false},
        {"https://api.github.com:8443/repos", false},
        {"https://api.github.com.evil.example/repos", false},
        {"https://evil.example/https://api.github.com/", false},
        {"https://user@api.github.com/repos", false},
        {"http://127.0.0.1:5000/api/mods", false},
        {"not a url", false},
    };
    // Scheme and host ignore letter case, port 443 equals no port for https, and a missing path
    // counts as "/". Refused are another scheme or port, a longer host that merely starts with an
    // allowed name, an allowed address placed inside another's path, one with a user name, and
    // text that is no URL.
    for (const auto& c : cases) EXPECT_EQ(scope_allows_url(*scope, c.url), c.allowed) << c.url;
}

}  // namespace
}  // namespace ferncove::webhost::test
