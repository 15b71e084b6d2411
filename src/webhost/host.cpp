/*
 * Starts the desktop application and keeps its one window, its facilities and the router together.
 * HostBuilder::run brings up GTK, takes the main context, builds a Host and lets start() set up
 * the facilities before the window is created, then stays in the GTK loop until the process ends.
 * The remaining methods serve the facilities: work is passed to the main thread, addresses are
 * compared with the page's own origin, and targets are handed to the desktop.
 */
#include "host_impl.hpp"

#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "facilities/facilities.hpp"
#include "window.hpp"

namespace ferncove::webhost {

#ifdef FERNCOVE_TEST_BUILD
namespace {
// A plain global without a lock: set it before other threads can read it.
TestOptions g_test_options;
}
void set_test_options(TestOptions options) { g_test_options = std::move(options); }
const TestOptions& test_options() { return g_test_options; }
#endif

// Runs fn at once when the calling thread owns the default main context, otherwise queues it for
// the main loop. Callers must therefore cope with fn finishing before this returns.
void post_to_main(std::function<void()> fn) {
    // GLib carries only a plain pointer, so the function moves to the heap; the destroy callback
    // at the end frees it after the call.
    auto* heap = new std::function<void()>(std::move(fn));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            // One run only; any other value would have GLib call it again.
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

Host::Host(AppContext context, CommandHandler handler)
    : context_(std::move(context)), handler_(std::move(handler)) {}

Host::~Host() = default;

std::expected<void, std::string> Host::start(const std::vector<FacilityFactory>& registered) {
    router_ = std::make_unique<Router>(context_.authority, handler_);
    // Built in first; the registered facilities follow in their order, which is also the order of
    // their page scripts.
    facilities_.push_back(make_app_facility(*this));
    facilities_.push_back(make_event_facility(*this));
    facilities_.push_back(make_image_facility(*this));
    facilities_.push_back(make_unoffered_facility("menu"));
    facilities_.push_back(make_path_facility(*this));
    facilities_.push_back(make_resources_facility(*this));
    facilities_.push_back(make_unoffered_facility("tray"));
    facilities_.push_back(make_webview_facility(*this));
    facilities_.push_back(make_window_facility(*this));
    for (const auto& f : registered) facilities_.push_back(f(*this));
    // Each facility is set up before the router learns of it, and the first failure ends the start
    // before any window exists. The router is given a reference while facilities_ keeps the
    // object.
    for (auto& f : facilities_) {
        const auto& plugins = context_.config.plugins;
        auto it = plugins.find(f->name());
        static const nlohmann::json kNull;
        if (auto r = f->setup(it == plugins.end() ? kNull : *it, *this); !r)
            return std::unexpected("facility " + std::string(f->name()) + " failed to start: " + r.error());
        router_->add(*f);
    }
    for (const auto& w : context_.config.windows) {
        if (!w.create) continue;
        auto win = std::make_unique<MainWindow>(*this, w);
        if (auto r = win->create(); !r) return std::unexpected(r.error());
        // Stored only after create() succeeded, so main_window() and main_view() still give null
        // while the window is being created.
        window_ = std::move(win);
        break;  // one main window
    }
    if (!window_) return std::unexpected("the configuration creates no window");
    return {};
}

bool Host::is_own_url(std::string_view uri) const {
    auto u = parse_url(uri);
    if (!u) return false;
#ifdef FERNCOVE_DEV_BUILD
    if (u->origin() == context_.config.dev_url.origin()) return true;
#endif
    // All three parts must match; the same scheme and host with a port is not the application's
    // own address.
    return u->scheme == kAppScheme && u->host == "localhost" && !u->port;
}

std::string Host::start_url(const compiled::Window& w) const {
#ifdef FERNCOVE_DEV_BUILD
    (void)w;
    return context_.config.dev_url.normalized();
#else
    // A configured "index.html" becomes "/index.html" behind the origin, and an empty url becomes
    // "/".
    std::string path(w.url);
    if (!path.starts_with('/')) path.insert(path.begin(), '/');
    return std::string(kAppOrigin) + path;
#endif
}

// Makes a GTK call, so it belongs on the main thread; open_outside gets there through run_on_main.
std::expected<void, std::string> Host::open_external(const std::string& target) {
#ifdef FERNCOVE_TEST_BUILD
    if (!g_test_options.record_external.empty()) {
        std::ofstream out(g_test_options.record_external, std::ios::app);
        out << target << "\n";
        if (!out) return std::unexpected("could not record " + target);
        return {};
    }
#endif
    std::string uri = target;
    if (target.starts_with('/')) {
        GError* err = nullptr;
        gchar* u = g_filename_to_uri(target.c_str(), nullptr, &err);
        if (!u) {
            std::string msg = err->message;
            g_error_free(err);
            return std::unexpected("Failed to open " + target + ": " + msg);
        }
        uri = u;
        g_free(u);
    }
    GError* err = nullptr;
    if (!gtk_show_uri_on_window(main_window(), uri.c_str(), GDK_CURRENT_TIME, &err)) {
        std::string msg = err ? err->message : "unknown error";
        if (err) g_error_free(err);
        return std::unexpected("Failed to open " + target + ": " + msg);
    }
    return {};
}

std::expected<void, std::string> Host::reveal_in_folder(const std::string& path) {
#ifdef FERNCOVE_TEST_BUILD
    if (!g_test_options.record_external.empty()) return open_external("reveal:" + path);
#endif
    // The file managers' common interface selects the item; without one, open its folder.
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    // The conversion fails for a relative path, for example; that goes straight to the fallback
    // below.
    if (uri) {
        GError* err = nullptr;
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        bool shown = false;
        if (bus) {
            const gchar* uris[] = {uri, nullptr};
            // Blocks the calling thread for up to 2000 ms while the file manager answers.
            GVariant* r = g_dbus_connection_call_sync(
                bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
                "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &err);
            if (r) {
                shown = true;
                g_variant_unref(r);
            }
            // The error is dropped on purpose: shown stays false and the folder is opened instead.
            if (err) g_error_free(err);
            g_object_unref(bus);
        }
        g_free(uri);
        if (shown) return {};
    }
    auto parent = std::filesystem::path(path).parent_path();
    // For "/home/a/x.txt" this opens "/home/a"; a bare name has no parent and is passed as it is.
    return open_external(parent.empty() ? path : parent.string());
}

void Host::run_on_main(std::function<void()> fn) { post_to_main(std::move(fn)); }


GtkWindow* Host::main_window() { return window_ ? window_->window() : nullptr; }
WebKitWebView* Host::main_view() { return window_ ? window_->view() : nullptr; }

bool Host::developer_tools() const {
#ifdef FERNCOVE_DEV_BUILD
    return true;
#else
    return false;
#endif
}

// Returns only when starting fails. After a successful start the process ends in here, so nothing
// a caller places behind run() is reached.
std::expected<void, RunError> HostBuilder::run(AppContext context) && {
    GError* err = nullptr;
    int argc = 0;
    char** argv = nullptr;
    // The program name decides where WebKit keeps the page's own data (cookies, caches).
    g_set_prgname(context.config.identifier.c_str());
    g_set_application_name(context.config.product_name.c_str());
    if (!gtk_init_with_args(&argc, &argv, nullptr, nullptr, nullptr, &err)) {
        std::string cause = err ? err->message : "no display to connect to";
        if (err) g_error_free(err);
        return std::unexpected(RunError{RunError::Kind::GtkInit, cause});
    }
    // Owning the context from here on keeps post_to_main honest: while it has no owner, GLib may
    // let a worker thread acquire it and run the function right there.
    if (!g_main_context_acquire(g_main_context_default())) {
        std::fflush(nullptr);
        _exit(1);
    }
    auto host = std::make_unique<Host>(std::move(context), std::move(handler_));
    if (auto r = host->start(facilities_); !r) return std::unexpected(RunError{RunError::Kind::Build, r.error()});
    gtk_main();
    // The window is gone. Downloads still running are cut off; nothing is saved at the end.
    std::fflush(nullptr);
    // Skips destructors and exit handlers, which is why the stdio buffers are flushed just before.
    _exit(0);
}

}  // namespace ferncove::webhost
