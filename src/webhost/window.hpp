#pragma once
// The main window: a GTK window holding the web view that shows the page, with the custom scheme
// that serves the embedded assets, the bridge's message channel, the navigation rules and the
// delivery of events to the page.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <expected>
#include <memory>
#include <string>

#include <vector>

#include "compiled.hpp"
#include "events.hpp"
#include "page_call.hpp"

namespace ferncove::webhost {

class Host;
class WindowEvents;

class MainWindow {
public:
    MainWindow(Host& host, const compiled::Window& config);
    ~MainWindow();
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    std::expected<void, std::string> create();
    GtkWindow* window() const { return window_; }
    WebKitWebView* view() const { return view_; }
    const std::string& label() const { return label_; }

private:
    static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer self);
    static void on_scheme(WebKitURISchemeRequest* request, gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer self);
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self);
    static void on_close(WebKitWebView*, gpointer self);
    static void on_destroy(GtkWidget*, gpointer self);
    static void on_gdk_event(GdkEvent* event, gpointer self);
    static void on_drag_data_received(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* data, guint, guint,
                                      gpointer self);
    static gboolean on_drag_drop(GtkWidget*, GdkDragContext* context, gint, gint, guint, gpointer self);
    void add_dropped();
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
    static void on_user_input(WebKitUserContentManager*, JSCValue*, gpointer self);
    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self);
#ifdef FERNCOVE_TEST_BUILD
    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);
    static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer self);
#endif

    void deliver(const std::string& event, std::string_view payload_json, const std::vector<EventBus::Recipient>& to);
    void handle_outside(const std::string& uri, bool user_initiated);

    Host& host_;
    const compiled::Window& config_;
    std::string label_;
    WebKitWebContext* web_context_ = nullptr;
    WebKitUserContentManager* content_ = nullptr;
    GtkWindow* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    std::shared_ptr<WindowEvents> events_;
    bool first_call_seen_ = false;
    // The paths a drag from another program offers, taken into the fs scope only when it drops.
    struct Drag {
        GdkDragContext* context = nullptr;  // held, so that no later drag can come at its address
        std::vector<std::string> paths;
        bool dropped = false;
    } drag_;
    Drag& drag_for(GdkDragContext* context);
    void end_drag();
    std::vector<gint64> crashes_;  // when the page's web process ended unasked, in the last minute
};

}  // namespace ferncove::webhost
