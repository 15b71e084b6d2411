// The built-in facilities that need no window: app, event, path, resources, and the unoffered ones.
#include <glib.h>

#include <filesystem>

#include "facilities.hpp"
#include "base/json_text.hpp"

namespace ferncove::webhost {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Turns text into a JSON string literal, since reply_ok is given JSON text: a"b becomes "a\"b".
// The replace handler swaps invalid UTF-8 for U+FFFD; with the default handler dump would throw,
// for instance on a file name in another encoding.
std::string quote(std::string_view s) {
    return json(std::string(s)).dump(-1, ' ', false, json::error_handler_t::replace);
}

// Answers from the host's context alone, with no arguments read. As in the other facilities here,
// handle returns false without responding when it does not know the command. The host is held by
// reference, so it must outlive the facility.
class AppFacility : public Facility {
public:
    explicit AppFacility(HostServices& host) : host_(host) {}
    std::string_view name() const override { return "app"; }
    bool handle(FacilityCall& call) override {
        const auto& c = host_.context();
        auto& cmd = call.command;
        if (cmd == "name") call.respond(reply_ok(quote(c.package.name)));
        else if (cmd == "version") call.respond(reply_ok(quote(c.config.version)));
        else if (cmd == "identifier") call.respond(reply_ok(quote(c.config.identifier)));
        else if (cmd == "webhost_version") call.respond(reply_ok(quote(kWebhostVersion)));
        // Not installed from a package this program could name.
        else if (cmd == "bundle_type") call.respond(reply_ok("null"));
        else return false;  // register_listener / remove_listener: no application-level events here
        return true;
    }

private:
    HostServices& host_;
};

// Turns the page's calls into EventBus calls. The event name is read and checked before the
// command is looked at, so each command needs a valid "event", and an unknown command with a bad
// name is answered with the name's error.
class EventFacility : public Facility {
public:
    explicit EventFacility(HostServices& host) : host_(host) {}
    std::string_view name() const override { return "event"; }
    bool handle(FacilityCall& call) override {
        FacilityArgs a(call);
        auto event = a.text("event");
        if (!event) return answer(call, reply_error(event.error()));
        if (!event_name_ok(*event))
            return answer(call, reply_error("invalid event name: only letters, digits, '-', '/', ':' and '_' "
                                            "are allowed"));
        auto& cmd = call.command;
        if (cmd == "listen") {
            auto handler = a.uint("handler");
            if (!handler) return answer(call, reply_error(handler.error()));
            // A missing target is accepted here and means Any, so a plain listen hears targeted
            // emits too.
            auto target = read_target(a);
            if (!target) return answer(call, reply_error(target.error()));
            auto id = host_.events().listen(*event, *target, *handler);
            if (!id) return answer(call, reply_error(id.error()));
            // The page keeps this number and sends it back as "eventId" to unlisten.
            call.respond(reply_ok(std::to_string(*id)));
        } else if (cmd == "unlisten") {
            auto id = a.uint("eventId");
            if (!id) return answer(call, reply_error(id.error()));
            // An id that is unknown or belongs to another event removes nothing and is still
            // answered with null, so unlistening twice is no error.
            host_.events().unlisten(*event, *id);
            call.respond(reply_ok("null"));
        } else if (cmd == "emit" || cmd == "emit_to") {
            // Left empty, the label makes the bus reach every listener of the event. That happens
            // for "emit", which does not read a target, and for "emit_to" with kind "Any" or
            // "App".
            std::optional<std::string> label;
            if (cmd == "emit_to") {
                auto target = read_target(a, true);
                if (!target) return answer(call, reply_error(target.error()));
                if (!target->any) label = target->label;
            }
            const json* payload = a.find("payload");
            std::string text = payload ? payload->dump(-1, ' ', false, json::error_handler_t::replace) : "null";
            // The limit counts the serialized bytes, quotes and escapes included: the text abc
            // counts as 5. Exactly 1,048,576 bytes still pass.
            if (text.size() > kMaxPayload)
                return answer(call, reply_error("the event payload is larger than the limit of " +
                                                std::to_string(kMaxPayload) + " bytes"));
            host_.events().emit(*event, text, label);
            call.respond(reply_ok("null"));
        } else {
            return false;
        }
        return true;
    }

private:
    // {kind: "Any"} or {kind: "AnyLabel" | "Window" | "Webview" | "WebviewWindow", label}; "App" is Any.
    static std::expected<ListenTarget, std::string> read_target(const FacilityArgs& a, bool required = false) {
        // The four labelled kinds all come down to the label; the kind itself is not kept, so a
        // "Window" and a "Webview" target with the label "main" match the same emits.
        const json* t = a.find("target");
        if (!t) {
            // Borrows the error that a.value gives for a missing field, so the wording matches
            // that of other missing arguments.
            if (required) return std::unexpected(a.value("target").error());
            return ListenTarget{};
        }
        // The order of the tests matters: on a const json, operator[] with an absent key is
        // undefined, so contains must come before it, and is_object before that.
        if (!t->is_object() || !t->contains("kind") || !(*t)["kind"].is_string())
            return std::unexpected(a.error("target", "expected an object with a text `kind`"));
        auto kind = (*t)["kind"].get<std::string>();
        if (kind == "Any" || kind == "App") return ListenTarget{};
        if (kind == "AnyLabel" || kind == "Window" || kind == "Webview" || kind == "WebviewWindow") {
            if (!t->contains("label") || !(*t)["label"].is_string())
                return std::unexpected(a.error("target", "missing field `label`"));
            return ListenTarget{false, (*t)["label"].get<std::string>()};
        }
        return std::unexpected(a.error("target", "unknown variant `" + kind + "`"));
    }
    HostServices& host_;
};

// The base folders of "resolve_directory", named as the file system manifest names them.
std::optional<fs::path> base_directory(std::string_view name, const AppContext& c) {
    // GLib returns null for a special folder that is not configured. Building a path from null is
    // undefined, so that case becomes nullopt and the caller reports the directory as not
    // available.
    auto special = [](GUserDirectory d) -> std::optional<fs::path> {
        const char* p = g_get_user_special_dir(d);
        if (!p) return std::nullopt;
        return fs::path(p);
    };
    const fs::path data = g_get_user_data_dir(), config = g_get_user_config_dir(), cache = g_get_user_cache_dir();
    const std::string id = c.config.identifier;
    std::error_code ec;
    // The error is kept rather than reported here, because it matters to just two names, "exe" and
    // "resource"; the others resolve even if the link cannot be read.
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (name == "audio") return special(G_USER_DIRECTORY_MUSIC);
    if (name == "cache") return cache;
    if (name == "config") return config;
    if (name == "data" || name == "localdata") return data;
    if (name == "desktop") return special(G_USER_DIRECTORY_DESKTOP);
    if (name == "document") return special(G_USER_DIRECTORY_DOCUMENTS);
    if (name == "download") return special(G_USER_DIRECTORY_DOWNLOAD);
    if (name == "picture") return special(G_USER_DIRECTORY_PICTURES);
    if (name == "public") return special(G_USER_DIRECTORY_PUBLIC_SHARE);
    if (name == "template") return special(G_USER_DIRECTORY_TEMPLATES);
    if (name == "video") return special(G_USER_DIRECTORY_VIDEOS);
    if (name == "home") return fs::path(g_get_home_dir());
    if (name == "temp") return fs::path(g_get_tmp_dir());
    if (name == "runtime") return fs::path(g_get_user_runtime_dir());
    if (name == "font") return data / "fonts";
    // The app's own folders are the user's folders plus the identifier: with config at /cfg and
    // the identifier org.example.notes the result is /cfg/org.example.notes. Nothing here creates
    // the folder or checks that it exists.
    if (name == "app" || name == "appconfig") return config / id;
    if (name == "appdata" || name == "applocaldata") return data / id;
    if (name == "appcache") return cache / id;
    if (name == "applog" || name == "log") return data / id / "logs";
    // Both names give the folder that holds the running program: /opt/notes/bin/notes gives
    // /opt/notes/bin.
    if ((name == "exe" || name == "resource") && !ec) return exe.parent_path();
    return std::nullopt;
}

// Works on the text of paths: ".." is folded without looking at the disk, so a symbolic link in
// the path is not followed. Outside input comes in at two places, the current folder for "resolve"
// and the base folders for "resolve_directory".
class PathFacility : public Facility {
public:
    explicit PathFacility(HostServices& host) : host_(host) {}
    std::string_view name() const override { return "path"; }
    bool handle(FacilityCall& call) override {
        FacilityArgs a(call);
        auto& cmd = call.command;
        auto respond_path = [&](const fs::path& p) { call.respond(reply_ok(quote(p.string()))); };
        if (cmd == "join" || cmd == "resolve") {
            auto v = a.value("paths");
            if (!v) return answer(call, reply_error(v.error()));
            if (!(*v)->is_array()) return answer(call, reply_error(a.error("paths", "invalid type: " + describe_value(**v) + ", expected a sequence")));
            fs::path out;
            for (const auto& p : **v) {
                if (!p.is_string()) return answer(call, reply_error(a.error("paths", "invalid type: " + describe_value(p) + ", expected a string")));
                // An absolute part replaces what came before it, as std::filesystem defines: ["a",
                // "/b"] gives /b, while ["a", "..", "b"] gives a/../b and, once normalized, b.
                out /= p.get<std::string>();
            }
            if (cmd == "resolve") {
                std::error_code ec;
                // The error_code overload keeps a current folder that cannot be read from throwing
                // out of the handler.
                if (!out.is_absolute()) out = fs::current_path(ec) / out;
            }
            respond_path(out.lexically_normal());
            return true;
        }
        if (cmd == "resolve_directory") {
            auto dir = a.text("directory");
            if (!dir) return answer(call, reply_error(dir.error()));
            auto base = base_directory(*dir, host_.context());
            if (!base) return answer(call, reply_error("unknown path: the " + *dir + " directory is not available"));
            // Two levels of result: the outer one fails when the argument is malformed, the inner
            // one is empty when the page left it out, and then the base folder is answered as it
            // is.
            auto sub = a.optional_text("path");
            if (!sub) return answer(call, reply_error(sub.error()));
            respond_path(*sub ? (*base / **sub).lexically_normal() : *base);
            return true;
        }
        // The commands from here on share the "path" argument. The ones above must return before
        // this line, because they do not take it.
        auto path = a.text("path");
        if (!path) return answer(call, reply_error(path.error()));
        fs::path p(*path);
        if (cmd == "normalize") {
            auto n = p.lexically_normal();
            std::string s = n.string();
            // Normalizing keeps a trailing slash, so a/b/../ becomes a/ and then a. The size test
            // leaves the root "/" whole. An empty input stays empty and is answered as ".".
            if (s.size() > 1 && s.back() == '/') s.pop_back();
            call.respond(reply_ok(quote(s.empty() ? "." : s)));
        } else if (cmd == "is_absolute") {
            call.respond(reply_ok(p.is_absolute() ? "true" : "false"));
        } else if (cmd == "dirname") {
            auto parent = p.lexically_normal().parent_path();
            // A bare name such as notes.txt has an empty parent, and the root is its own parent;
            // both are answered as errors.
            if (parent.empty() || parent == p.lexically_normal()) return answer(call, reply_error("Couldn't get the parent directory"));
            respond_path(parent);
        } else if (cmd == "extname") {
            auto ext = p.extension().string();
            if (ext.empty()) return answer(call, reply_error("Couldn't get the extension of the file"));
            // Drops the dot, so a.tar.gz gives gz. A name like .profile has no extension by the
            // standard's rule and fails above, while "name." has the extension "." and gives an
            // empty text.
            call.respond(reply_ok(quote(ext.substr(1))));
        } else if (cmd == "basename") {
            auto base = p.lexically_normal().filename().string();
            // A trailing slash leaves the last component empty: for /a/b/ the name is taken from
            // the parent /a/b, giving b. For "/" both are empty and the call fails.
            if (base.empty()) base = p.lexically_normal().parent_path().filename().string();
            if (base.empty()) return answer(call, reply_error("Couldn't get the basename"));
            auto ext = a.optional_text("ext");
            if (!ext) return answer(call, reply_error(ext.error()));
            // The suffix is compared as plain text, dot included: report.txt with ".txt" gives
            // report, with "txt" it gives "report.". The size test keeps a name that equals the
            // suffix from becoming empty.
            if (*ext && base.size() > (*ext)->size() && base.ends_with(**ext)) base.resize(base.size() - (*ext)->size());
            call.respond(reply_ok(quote(base)));
        } else {
            return false;
        }
        return true;
    }

private:
    HostServices& host_;
};

class ResourcesFacility : public Facility {
public:
    explicit ResourcesFacility(HostServices& host) : host_(host) {}
    std::string_view name() const override { return "resources"; }
    bool handle(FacilityCall& call) override {
        if (call.command != "close") return false;
        FacilityArgs a(call);
        auto rid = a.uint("rid");
        if (!rid) return answer(call, reply_error(rid.error()));
        // close reports whether the id was known, so closing the same resource twice fails the
        // second time.
        if (!host_.resources().close(*rid)) return answer(call, reply_error("invalid resource id " + std::to_string(*rid)));
        call.respond(reply_ok("null"));
        return true;
    }

private:
    HostServices& host_;
};

// Knows its name and refuses each command by returning false, without responding itself.
class UnofferedFacility : public Facility {
public:
    explicit UnofferedFacility(std::string_view name) : name_(name) {}
    std::string_view name() const override { return name_; }
    bool handle(FacilityCall&) override { return false; }

private:
    // An owned copy, because name() hands out a view into it and the view given to the constructor
    // may not last as long as the facility.
    std::string name_;
};

}  // namespace

std::unique_ptr<Facility> make_app_facility(HostServices& host) { return std::make_unique<AppFacility>(host); }
std::unique_ptr<Facility> make_event_facility(HostServices& host) { return std::make_unique<EventFacility>(host); }
std::unique_ptr<Facility> make_path_facility(HostServices& host) { return std::make_unique<PathFacility>(host); }
std::unique_ptr<Facility> make_resources_facility(HostServices& host) {
    return std::make_unique<ResourcesFacility>(host);
}
std::unique_ptr<Facility> make_unoffered_facility(std::string_view name) {
    return std::make_unique<UnofferedFacility>(name);
}

}  // namespace ferncove::webhost
