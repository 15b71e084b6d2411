// The opener and shell facilities: targets handed to the desktop's default application, and the
// link scripts that send clicked outside links there.
#include <filesystem>

#include "facilities.hpp"
#include "webhost/url.hpp"

namespace ferncove::webhost {
namespace {

// Works on its own copy and returns it. from must not be empty: an empty text matches at every
// position, so the loop would never reach npos.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
    // The search resumes behind the inserted text, so a replacement that contains from is not
    // replaced again: "a" to "aa" in "ba" matches at 1, continues at 3 and ends as "baa".
    for (auto pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
        s.replace(pos, from.size(), to);
    return s;
}

// Fills the four placeholders one after another. Each pass also scans what earlier passes
// inserted, and nothing is escaped, so key and arg must be plain texts that fit where the script
// puts them.
std::string links_script(std::string_view key, std::string_view arg, bool modifiers, bool capture) {
    std::string s(kLinksScript);
    s = replace_all(s, "@KEY@", key);
    s = replace_all(s, "@ARG@", arg);
    s = replace_all(s, "@MODIFIERS@", modifiers ? "true" : "false");
    return replace_all(s, "@CAPTURE@", capture ? "true" : "false");
}

// Deny entries are tried first, so a path that matches both lists is refused. Without a matching
// allow entry the answer is no, which makes an empty scope refuse everything.
bool path_in_scope(const Scope& scope, const std::string& path) {
    for (const auto& d : scope.deny)
        if (d.is_object() && d.contains("path") && d["path"].is_string() && glob_matches(d["path"].get<std::string>(), path))
            return false;
    for (const auto& a : scope.allow)
        if (a.is_object() && a.contains("path") && a["path"].is_string() && glob_matches(a["path"].get<std::string>(), path))
            return true;
    return false;
}

// Hands an address of the scope to the default application when the user's gesture allows it; of
// a mail address only its usual fields go on.
bool open_outside(HostServices& host, FacilityCall& call, const std::string& target) {
    if (auto ok = host.open_gate().admit(target); !ok) return answer(call, reply_error(ok.error()));
    // The closure may run after handle() has returned, when call.args is no longer valid, so it
    // owns copies of the target and of respond. Only host is held by reference and must still
    // exist then. The reply is sent from the main thread, once the outcome is known.
    host.run_on_main([&host, target = usual_mailto(target), respond = call.respond] {
        auto r = host.open_external(target);
        respond(r ? reply_ok("null") : reply_error(r.error()));
    });
    return true;
}

class OpenerFacility : public Facility {
public:
    explicit OpenerFacility(HostServices& host)
        : host_(host), script_(links_script("plugin:opener|open_url", "url", true, false)) {}
    std::string_view name() const override { return "opener"; }
    std::string_view page_script() const override { return script_; }
    bool handle(FacilityCall& call) override {
        FacilityArgs a(call);
        if (call.command == "open_url") {
            auto url = a.text("url");
            if (!url) return answer(call, reply_error(url.error()));
            auto with = a.optional_text("with");
            if (!with) return answer(call, reply_error(with.error()));
            // Two levels: the test before this one catches an argument that could not be read,
            // this one a value that was really given.
            if (*with) return answer(call, reply_error("opening with a chosen application is not supported"));
            // The command's own scope is checked here; the gate in open_outside is a second,
            // separate condition.
            if (!scope_allows_url(call.scope, *url)) return answer(call, reply_error("Not allowed to open url " + *url));
            return open_outside(host_, call, *url);
        }
        if (call.command == "reveal_item_in_dir") {
            std::vector<std::string> paths;
            // When "paths" is present it decides alone and "path" is not read.
            if (const auto* many = a.find("paths")) {
                if (!many->is_array()) return answer(call, reply_error(a.error("paths", "expected a sequence")));
                for (const auto& p : *many) {
                    if (!p.is_string()) return answer(call, reply_error(a.error("paths", "expected a string")));
                    paths.push_back(p.get<std::string>());
                }
            } else {
                auto p = a.text("path");
                if (!p) return answer(call, reply_error(p.error()));
                paths.push_back(*p);
            }
            // Either scope is enough for a path, but the whole list is checked before anything is
            // shown: with the second of three refused, none is revealed.
            for (const auto& p : paths)
                if (!host_.fs_scope().allows(p) && !path_in_scope(call.scope, p))
                    return answer(call, reply_error("Not allowed to open path " + p));
            // Stops at the first failure; items before it have already been shown.
            for (const auto& p : paths)
                if (auto r = host_.reveal_in_folder(p); !r) return answer(call, reply_error(r.error()));
            return answer(call, reply_ok("null"));
        }
        return false;
    }

private:
    HostServices& host_;
    // Kept as a member because page_script() returns a view into it.
    std::string script_;
};

// Only addresses of these kinds: never a program or a local file.
bool shell_target_ok(const std::string& path) {
    auto u = parse_url(path);
    if (!u) return false;
    if (u->scheme == "http" || u->scheme == "https") return !u->host.empty();
    if (u->scheme == "mailto" || u->scheme == "tel") return !u->path.empty();
    return false;
}

class ShellFacility : public Facility {
public:
    explicit ShellFacility(HostServices& host)
        : host_(host), script_(links_script("plugin:shell|open", "path", false, true)) {}
    std::string_view name() const override { return "shell"; }
    std::string_view page_script() const override { return script_; }
    // The permitted kinds of address are fixed by shell_target_ok, not read from call.scope as
    // open_url does. From there on both facilities share open_outside.
    bool handle(FacilityCall& call) override {
        if (call.command != "open") return false;  // running programs is not offered
        FacilityArgs a(call);
        auto path = a.text("path");
        if (!path) return answer(call, reply_error(path.error()));
        auto with = a.optional_text("with");
        if (!with) return answer(call, reply_error(with.error()));
        if (*with) return answer(call, reply_error("opening with a chosen application is not supported"));
        if (!shell_target_ok(*path)) return answer(call, reply_error("Not allowed to open path " + *path));
        return open_outside(host_, call, *path);
    }

private:
    HostServices& host_;
    std::string script_;
};

}  // namespace

std::unique_ptr<Facility> make_opener_facility(HostServices& host) { return std::make_unique<OpenerFacility>(host); }
std::unique_ptr<Facility> make_shell_facility(HostServices& host) { return std::make_unique<ShellFacility>(host); }

}  // namespace ferncove::webhost
