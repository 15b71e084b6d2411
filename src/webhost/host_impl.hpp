#pragma once
// Inside the host: the object that owns the context, the shared tables, the facilities and the
// main window while the event loop runs.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host.hpp"
#include "router.hpp"

namespace ferncove::webhost {

class MainWindow;

class Host final : public HostServices {
public:
    Host(AppContext context, CommandHandler handler);
    ~Host() override;

    // Sets the facilities up (built-in ones, then the registered ones in order) and creates the
    // main window, which starts loading the page.
    std::expected<void, std::string> start(const std::vector<FacilityFactory>& registered);

    const Router& router() const { return *router_; }
    const std::vector<std::unique_ptr<Facility>>& facilities() const { return facilities_; }
    // The application's own pages: its scheme, or the development server in a development build.
    bool is_own_url(std::string_view uri) const;
    std::string start_url(const compiled::Window& w) const;

    // HostServices
    const AppContext& context() const override { return context_; }
    FsScope& fs_scope() override { return fs_scope_; }
    Resources& resources() override { return resources_; }
    EventBus& events() override { return events_; }
    OpenGate& open_gate() override { return open_gate_; }
    std::expected<void, std::string> open_external(const std::string& target) override;
    std::expected<void, std::string> reveal_in_folder(const std::string& path) override;
    void run_on_main(std::function<void()> fn) override;
    GtkWindow* main_window() override;
    WebKitWebView* main_view() override;
    bool developer_tools() const override;

private:
    AppContext context_;
    CommandHandler handler_;
    FsScope fs_scope_;
    Resources resources_;
    EventBus events_;
    OpenGate open_gate_;
    std::vector<std::unique_ptr<Facility>> facilities_;
    std::unique_ptr<Router> router_;
    std::unique_ptr<MainWindow> window_;
};

// The scheme that serves the embedded page: ferncove://localhost/...
inline constexpr std::string_view kAppScheme = "ferncove";
inline constexpr std::string_view kAppOrigin = "ferncove://localhost";

// Runs fn on the main thread (at once when already there).
void post_to_main(std::function<void()> fn);

std::unique_ptr<Facility> make_window_facility(HostServices& host);
std::unique_ptr<Facility> make_webview_facility(HostServices& host);

}  // namespace ferncove::webhost
