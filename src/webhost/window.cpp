#include "window.hpp"

#include <libsoup/soup.h>

#include <cstdio>
#include <mutex>

#include "facilities/facilities.hpp"
#include "host_impl.hpp"

namespace ferncove::webhost {

// Native events for the page: queued to the main thread from any thread, refused once the window
// is gone.
class WindowEvents final : public EventTarget, public std::enable_shared_from_this<WindowEvents> {
public:
    explicit WindowEvents(EventBus& bus) : bus_(bus) {}

    std::expected<void, std::string> emit(std::string_view event, std::string payload_json) override {
        if (!is_open())
            return std::unexpected("failed to emit event " + std::string(event) + ": the main window is closed");
        // Not under the lock: on the main thread the posted task runs at once, and takes it itself.
        // A window closed in between is caught there.
        post_to_main([self = weak_from_this(), event = std::string(event), payload = std::move(payload_json)] {
            if (auto s = self.lock(); s && s->is_open()) s->bus_.emit(event, payload);
        });
        return {};
    }

    // Makes emit() fail and turns tasks already queued into no-ops. on_destroy() and the
    // destructor may both call it; the second call changes nothing.
    void close() {
        std::lock_guard lock(mutex_);
        open_ = false;
    }
    bool is_open() {
        std::lock_guard lock(mutex_);
        return open_;
    }

private:
    EventBus& bus_;
    std::mutex mutex_;
    bool open_ = true;
};

namespace {

// A script value as UTF-8 text, NUL characters included.
class JsText {
public:
    explicit JsText(JSCValue* v) : bytes_(jsc_value_to_string_as_bytes(v)) {}
    ~JsText() {
        if (bytes_) g_bytes_unref(bytes_);
    }
    JsText(const JsText&) = delete;
    JsText& operator=(const JsText&) = delete;
    std::string_view view() const {
        gsize len = 0;
        const auto* data = bytes_ ? static_cast<const char*>(g_bytes_get_data(bytes_, &len)) : nullptr;
        return data ? std::string_view(data, len) : std::string_view();
    }
    std::string str() const { return std::string(view()); }

private:
    GBytes* bytes_;
};

// The answer to one page call, sent on the main thread whichever thread answers.
std::function<void(Reply)> responder(WebKitScriptMessageReply* reply, JSCContext* ctx,
                                     std::weak_ptr<WindowEvents> window) {
    webkit_script_message_reply_ref(reply);
    g_object_ref(ctx);
    return [reply, ctx, window](Reply r) {
        post_to_main([reply, ctx, window, r = std::move(r)]() mutable {
            auto w = window.lock();
            if (w && w->is_open()) {
                // The mark goes in front in place, and the text goes as soon as the script value
                // holds it: an answer of hundreds of megabytes is never held twice here.
                std::string text = std::move(r.json);
                text.insert(text.begin(), r.ok ? '1' : '0');
                JSCValue* v = jsc_value_new_string(ctx, text.c_str());
                std::string().swap(text);
                webkit_script_message_reply_return_value(reply, v);
                g_object_unref(v);
            }
            webkit_script_message_reply_unref(reply);
            g_object_unref(ctx);
        });
    };
}

// UTF-8 text of code points 0-255 back to the bytes it stands for.
std::optional<Bytes> latin1_bytes(std::string_view utf8) {
    Bytes out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        auto c = static_cast<unsigned char>(utf8[i]);
        // Values from 0x80 up take two UTF-8 bytes led by 0xC2 or 0xC3. For C3 A9, (0xC3 & 3) << 6
        // gives 0xC0, and 0x29 from the second byte makes 0xE9. Another lead byte, or a lead byte
        // at the end, fails the whole text.
        if (c < 0x80) {
            out.push_back(c);
        } else if ((c == 0xC2 || c == 0xC3) && i + 1 < utf8.size()) {
            auto d = static_cast<unsigned char>(utf8[++i]);
            if ((d & 0xC0) != 0x80) return std::nullopt;
            out.push_back(static_cast<std::uint8_t>(((c & 0x03) << 6) | (d & 0x3F)));
        } else {
            return std::nullopt;
        }
    }
    return out;
}

// The script world that holds the bridge's channel to the host.
constexpr const char* kBridgeWorld = "ferncove-bridge";

// Loads of the page after its web process ended unasked, within a minute, before the user is told.
constexpr std::size_t kPageReloadsPerMinute = 3;

// The schemes handle_outside() passes on; others, such as file: or data:, are dropped there.
bool opens_outside(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel";
}

}  // namespace

MainWindow::MainWindow(Host& host, const compiled::Window& config)
    : host_(host), config_(config), label_(config.label) {}

MainWindow::~MainWindow() {
    end_drag();
    if (events_) events_->close();
    gdk_event_handler_set([](GdkEvent* event, gpointer) { gtk_main_do_event(event); }, nullptr, nullptr);
}

std::expected<void, std::string> MainWindow::create() {
    const auto& ctx = host_.context();
    bool automation = false;
#ifdef FERNCOVE_TEST_BUILD
    automation = test_options().automation;
#endif
    web_context_ = webkit_web_context_new();
    if (!web_context_) return std::unexpected("the web view's context could not be created");
#ifdef FERNCOVE_TEST_BUILD
    if (automation) {
        webkit_web_context_set_automation_allowed(web_context_, TRUE);
        g_signal_connect(web_context_, "automation-started", G_CALLBACK(on_automation_started), this);
    }
#endif
    const std::string scheme(kAppScheme);
    webkit_web_context_register_uri_scheme(web_context_, scheme.c_str(), on_scheme, this, nullptr);
    auto* security = webkit_web_context_get_security_manager(web_context_);
    // A secure context (the page writes to the clipboard), and module scripts load with CORS.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

    content_ = webkit_user_content_manager_new();
    // WebKit does not tell which frame posted a message, so the channel lives in a script world
    // of the host's own that only the top frame's transport runs in: other frames never reach it.
    g_signal_connect(content_, "script-message-with-reply-received::ferncove", G_CALLBACK(on_message), this);
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(content_, "ferncove",
                                                                                 kBridgeWorld))
        return std::unexpected("the bridge channel could not be registered");
    // The user's own clicks and key presses in the page, which no page script can make (the
    // transport tells trusted input from dispatched events): each lets one outside address open.
    g_signal_connect(content_, "script-message-received::ferncoveInput", G_CALLBACK(on_user_input), this);
    if (!webkit_user_content_manager_register_script_message_handler_in_world(content_, "ferncoveInput", kBridgeWorld))
        return std::unexpected("the input channel could not be registered");
    auto add_script = [&](std::string_view source, const char* world) {
        if (source.empty()) return;
        std::string s(source);
        const auto frames = WEBKIT_USER_CONTENT_INJECT_TOP_FRAME;
        const auto start = WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START;
        WebKitUserScript* us = world ? webkit_user_script_new_for_world(s.c_str(), frames, start, world, nullptr, nullptr)
                                     : webkit_user_script_new(s.c_str(), frames, start, nullptr, nullptr);
        webkit_user_content_manager_add_script(content_, us);
        webkit_user_script_unref(us);
    };
    add_script(kTransportScript, kBridgeWorld);
    add_script(kTransportScript, nullptr);
    for (const auto& f : host_.facilities()) add_script(f->page_script(), nullptr);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, host_.developer_tools());
    webkit_settings_set_enable_javascript(settings, !config_.javascript_disabled);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // Software rendering: the page is flat panels and text, and it spares the GPU process's memory.
    auto policy = WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
#ifdef FERNCOVE_TEST_BUILD
    if (test_options().hardware_acceleration_on_demand) policy = WEBKIT_HARDWARE_ACCELERATION_POLICY_ON_DEMAND;
#endif
    webkit_settings_set_hardware_acceleration_policy(settings, policy);

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager",
                                         content_, "settings", settings, "is-controlled-by-automation",
                                         automation ? TRUE : FALSE, nullptr));
    g_object_unref(settings);
    if (!view_) return std::unexpected("the web view could not be created");

    events_ = std::make_shared<WindowEvents>(host_.events());
    host_.events().set_deliver([this](const std::string& event, std::string_view payload,
                                      const std::vector<EventBus::Recipient>& to) { deliver(event, payload, to); });

    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
    g_signal_connect(view_, "close", G_CALLBACK(on_close), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
    if (config_.drag_drop_enabled) {
        // Both run before the web view's own handling, which goes on as usual.
        g_signal_connect(view_, "drag-data-received", G_CALLBACK(on_drag_data_received), this);
        g_signal_connect(view_, "drag-drop", G_CALLBACK(on_drag_drop), this);
    }

    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    std::string title(config_.title);
    gtk_window_set_title(window_, title.c_str());
    gtk_window_set_default_size(window_, static_cast<int>(config_.width), static_cast<int>(config_.height));
    GdkGeometry geo{};
    int hints = 0;
    if (config_.min_width || config_.min_height) {
        geo.min_width = static_cast<int>(config_.min_width.value_or(0));
        geo.min_height = static_cast<int>(config_.min_height.value_or(0));
        hints |= GDK_HINT_MIN_SIZE;
    }
    if (config_.max_width || config_.max_height) {
        geo.max_width = static_cast<int>(config_.max_width.value_or(G_MAXSHORT));
        geo.max_height = static_cast<int>(config_.max_height.value_or(G_MAXSHORT));
        hints |= GDK_HINT_MAX_SIZE;
    }
    if (hints) gtk_window_set_geometry_hints(window_, nullptr, &geo, static_cast<GdkWindowHints>(hints));
    gtk_window_set_resizable(window_, config_.resizable);
    gtk_window_set_decorated(window_, config_.decorations);
    gtk_window_set_deletable(window_, config_.closable);
    gtk_window_set_keep_above(window_, config_.always_on_top);
    gtk_window_set_keep_below(window_, config_.always_on_bottom);
    gtk_window_set_skip_taskbar_hint(window_, config_.skip_taskbar);
    gtk_window_set_accept_focus(window_, config_.focusable);
    if (config_.center) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
    // The built-in icon, used in place.
    GdkPixbuf* icon = gdk_pixbuf_new_from_data(ctx.window_icon.data(), GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4,
                                               nullptr, nullptr);
    gtk_window_set_icon(window_, icon);
    g_object_unref(icon);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
    gdk_event_handler_set(on_gdk_event, this, nullptr);

    if (config_.maximized) gtk_window_maximize(window_);
    if (config_.fullscreen) gtk_window_fullscreen(window_);
    if (config_.visible) gtk_widget_show_all(GTK_WIDGET(window_));
    if (config_.focus) gtk_widget_grab_focus(GTK_WIDGET(view_));

    webkit_web_view_load_uri(view_, host_.start_url(config_).c_str());
    return {};
}

namespace {

// Takes over one reference to a value and drops it at the end of the scope.
struct JsValue {
    JSCValue* v;
    explicit JsValue(JSCValue* value) : v(value) {}
    ~JsValue() {
        if (v) g_object_unref(v);
    }
    JsValue(const JsValue&) = delete;
    JsValue& operator=(const JsValue&) = delete;
};

// A message of the transport: [name, JSON text] or [name, byte string, true].
std::expected<std::pair<std::string, CallArgs>, std::string> read_message(JSCValue* value) {
    if (!jsc_value_is_array(value)) return std::unexpected("malformed call: expected [command, arguments]");
    JsValue name(jsc_value_object_get_property_at_index(value, 0));
    JsValue payload(jsc_value_object_get_property_at_index(value, 1));
    JsValue raw_flag(jsc_value_object_get_property_at_index(value, 2));
    // By length, not as a C string: a name holding NUL must not be cut into another command's.
    std::string cmd = name.v ? JsText(name.v).str() : std::string();
    if (!payload.v || !jsc_value_is_string(payload.v)) return std::pair{cmd, CallArgs{nlohmann::json::object()}};
    JsText body(payload.v);
    if (raw_flag.v && jsc_value_is_boolean(raw_flag.v) && jsc_value_to_boolean(raw_flag.v)) {
        auto bytes = latin1_bytes(body.view());
        if (!bytes) return std::unexpected("malformed call: the byte payload is not a byte string");
        return std::pair{cmd, CallArgs{std::move(*bytes)}};
    }
    auto parsed = parse_call_arguments(body.view());
    if (!parsed) return std::unexpected(parsed.error());
    return std::pair{cmd, CallArgs{std::move(*parsed)}};
}

}  // namespace

// TRUE tells WebKit that the message is handled and the answer comes through reply, perhaps later.
// The caller's fields are taken from the window and the view, not from the message; local_origin
// is what Router::route() tests first.
gboolean MainWindow::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                gpointer p) {
    auto* self = static_cast<MainWindow*>(p);
    if (!self->view_) return FALSE;  // the window is going away
    PageCall call;
    // Made before the message is read, so that a malformed one can be answered too.
    call.respond = responder(reply, jsc_value_get_context(value), self->events_);
    call.window = self->events_;
    call.caller.window = self->label_;
    call.caller.webview = self->label_;
    // Only the top frame has the channel, so the view's address is the caller's.
    const char* uri = webkit_web_view_get_uri(self->view_);
    call.caller.url = uri ? uri : "";
    call.caller.local_origin = self->host_.is_own_url(call.caller.url);
    auto message = read_message(value);
    if (!message) {
        call.respond(reply_error(message.error()));
        return TRUE;
    }
    call.name = std::move(message->first);
    call.args = std::move(message->second);
#ifdef FERNCOVE_TEST_BUILD
    if (!self->first_call_seen_ && test_options().report_load) {
        std::printf("first-call %s\n", call.name.c_str());
        std::fflush(stdout);
    }
#endif
    self->first_call_seen_ = true;
    self->host_.router().route(std::move(call));
    return TRUE;
}

void MainWindow::on_scheme(WebKitURISchemeRequest* request, gpointer p) {
    auto* self = static_cast<MainWindow*>(p);
    const char* raw = webkit_uri_scheme_request_get_path(request);
    // Assets are looked up by the unescaped path: "/a%20b.js" becomes "/a b.js". An invalid escape
    // gives null and the raw path is used instead; no path at all means "/".
    gchar* decoded = raw ? g_uri_unescape_string(raw, nullptr) : nullptr;
    auto served = self->host_.context().assets.serve(decoded ? decoded : (raw ? raw : "/"));
    g_free(decoded);
    if (!served) {
        GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, err);
        g_error_free(err);
        return;
    }
    // The bytes move to the heap and belong to gb, whose free function deletes them once the last
    // reference is gone. The stream holds one, as WebKit may still be reading after this function
    // returns.
    auto* bytes = new Bytes(std::move(served->bytes));
    GBytes* gb = g_bytes_new_with_free_func(bytes->data(), bytes->size(),
                                            [](gpointer b) { delete static_cast<Bytes*>(b); }, bytes);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(gb);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(gb)));
    // The type follows the key that serve() reported, not the path asked for.
    std::string type(content_type_for(served->key));
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    // Also as a header, so the page's own fetch() of an asset sees its type.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    // The response takes ownership of headers, so they are not released below.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(gb);
}

void MainWindow::handle_outside(const std::string& uri, bool user_initiated) {
    auto u = parse_url(uri);
    if (!u || !opens_outside(u->scheme) || !user_initiated) return;
    if (auto ok = host_.open_gate().admit(uri); !ok) return g_warning("%s", ok.error().c_str());
    if (auto r = host_.open_external(usual_mailto(uri)); !r) g_warning("%s", r.error().c_str());
}

void MainWindow::on_user_input(WebKitUserContentManager*, JSCValue*, gpointer p) {
    static_cast<MainWindow*>(p)->host_.open_gate().note_gesture();
}

// FALSE leaves the decision to WebKit, TRUE says it was made here. A clicked https link to another
// site is ignored in the view and opened outside; the same navigation started by a script without
// a gesture is just ignored. A new window for one of our own addresses opens nothing.
gboolean MainWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                      gpointer p) {
    auto* self = static_cast<MainWindow*>(p);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string uri = raw ? raw : "";
    // After its five-character prefix a blob: URL names the origin that made it, so the remainder
    // is what gets checked.
    bool own = self->host_.is_own_url(uri) || uri == "about:blank" || uri == "about:srcdoc" ||
               (uri.starts_with("blob:") && self->host_.is_own_url(uri.substr(5)));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && own) return FALSE;
    // Nothing else loads in this view: outside addresses go to the default application when the
    // user asked for them (a click, or a new window).
    webkit_policy_decision_ignore(decision);
    bool user = webkit_navigation_action_is_user_gesture(action) || type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
    if (!own) self->handle_outside(uri, user);
    return TRUE;
}

// Null means no second view; on_decide_policy() deals with the addresses of new windows.
GtkWidget* MainWindow::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void MainWindow::on_close(WebKitWebView*, gpointer p) {
    auto* self = static_cast<MainWindow*>(p);
    if (self->window_) gtk_widget_destroy(GTK_WIDGET(self->window_));
}

// Closing events_ makes emit() fail and keeps queued events and answers from the view. The null
// pointers then hold back on_message(), on_close() and deliver(), and the GTK main loop is told to
// end.
void MainWindow::on_destroy(GtkWidget*, gpointer p) {
    auto* self = static_cast<MainWindow*>(p);
    if (self->events_) self->events_->close();
    self->window_ = nullptr;
    self->view_ = nullptr;
    gtk_main_quit();
}

void MainWindow::on_gdk_event(GdkEvent* event, gpointer p) {
    auto* self = static_cast<MainWindow*>(p);
    GtkWidget* main = self->window_ ? GTK_WIDGET(self->window_) : nullptr;
    if (event->type == GDK_DELETE && main && event->any.window == gtk_widget_get_window(main)) {
        // GTK drops a close request for a window while another one (a modal dialog of the page)
        // holds the grab, and the user's close would be lost. Close as without the dialog: the
        // dialogs end with the window.
        GtkWidget* grab = gtk_window_group_get_current_grab(gtk_window_get_group(self->window_));
        if (grab && gtk_widget_get_toplevel(grab) != main) {
            if (!gtk_widget_event(main, event)) gtk_widget_destroy(main);
            return;
        }
    }
    gtk_main_do_event(event);
}

// The web view asks for a drag's data while it moves over the page (the page's dragover sees it),
// so data alone is no drop: it is kept for its drag, and its paths join the file system scope when
// that drag drops. A drag that started in this program (the page's own draggable elements) adds
// nothing: the user never chose a file.
void MainWindow::on_drag_data_received(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint,
                                       guint, gpointer p) {
    auto* self = static_cast<MainWindow*>(p);
    if (gtk_drag_get_source_widget(context)) return;
    Drag& drag = self->drag_for(context);
    drag.paths.clear();
    if (gchar** uris = gtk_selection_data_get_uris(data)) {
        for (gchar** u = uris; *u; ++u) {
            if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
                drag.paths.emplace_back(path);
                g_free(path);
            }
        }
        g_strfreev(uris);
    }
    if (drag.dropped) self->add_dropped();
}

gboolean MainWindow::on_drag_drop(GtkWidget*, GdkDragContext* context, gint, gint, guint, gpointer p) {
    auto* self = static_cast<MainWindow*>(p);
    if (gtk_drag_get_source_widget(context)) return FALSE;
    // The data may still be on its way; then it is added as it arrives.
    self->drag_for(context).dropped = true;
    if (!self->drag_.paths.empty()) self->add_dropped();
    return FALSE;
}

MainWindow::Drag& MainWindow::drag_for(GdkDragContext* context) {
    if (drag_.context != context) {
        end_drag();
        drag_.context = GDK_DRAG_CONTEXT(g_object_ref(context));
    }
    return drag_;
}

void MainWindow::end_drag() {
    if (drag_.context) g_object_unref(drag_.context);
    drag_ = Drag{};
}

void MainWindow::add_dropped() {
    for (const auto& path : drag_.paths) host_.fs_scope().allow(path, g_file_test(path.c_str(), G_FILE_TEST_IS_DIR));
    end_drag();
}

void MainWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer p) {
    auto* self = static_cast<MainWindow*>(p);
    // A new document registers its own listeners; the old one's callbacks are gone with it.
    if (event == WEBKIT_LOAD_COMMITTED) {
        self->host_.events().clear();
        self->first_call_seen_ = false;
    }
#ifdef FERNCOVE_TEST_BUILD
    if (event == WEBKIT_LOAD_FINISHED && test_options().report_load) {
        std::printf("page-loaded\n");
        std::fflush(stdout);
    }
#endif
}

void MainWindow::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer p) {
    auto* self = static_cast<MainWindow*>(p);
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || !self->view_) return;
    const char* why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "ran out of memory" : "crashed";
    // The page is loaded again, but not over and over: a page that keeps ending its process is
    // reported to the user instead of leaving a window that answers nothing.
    const gint64 now = g_get_monotonic_time();
    std::erase_if(self->crashes_, [&](gint64 t) { return now - t > 60 * G_USEC_PER_SEC; });
    self->crashes_.push_back(now);
    if (self->crashes_.size() <= kPageReloadsPerMinute) {
        g_warning("the page's web process %s; loading the page again", why);
        webkit_web_view_load_uri(self->view_, self->host_.start_url(self->config_).c_str());
        return;
    }
    g_warning("the page's web process %s again; not loading it again", why);
    GtkWidget* d = gtk_message_dialog_new(self->window_, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                          GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE,
                                          "The page of this window stopped working (its web process %s %zu times within a "
                                          "minute). Close the window and start the program again.",
                                          why, self->crashes_.size());
    g_signal_connect(d, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show(d);
}

void MainWindow::deliver(const std::string& event, std::string_view payload,
                         const std::vector<EventBus::Recipient>& to) {
    if (!view_) return;
    // One script for all listeners, the payload in it once: each listener gets the same value, and a
    // callback that throws does not keep the others from theirs.
    std::string list;
    for (const auto& r : to) list += (list.empty() ? "[" : ",[") + std::to_string(r.handler) + "," + std::to_string(r.id) + "]";
    std::string script = "(function(r,e,p,t){if(!r)return;for(var i=0;i<t.length;i++)try{r.__run(t[i][0],{event:e,id:t[i][1],"
                         "payload:p})}catch(_){}})(window.__FERNCOVE_IPC__," +
                         nlohmann::json(event).dump() + ",";
    script.reserve(script.size() + payload.size() + list.size() + 8);
    script += payload;
    script += ",[" + list + "])";
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

#ifdef FERNCOVE_TEST_BUILD
void MainWindow::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer p) {
    auto* self = static_cast<MainWindow*>(p);
    const auto& ctx = self->host_.context();
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, ctx.config.product_name.c_str());
    const auto& v = ctx.package.version;
    webkit_application_info_set_version(info, static_cast<guint64>(v.major), static_cast<guint64>(v.minor),
                                        static_cast<guint64>(v.patch));
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), self);
}

// The session gets the window's existing view, so a test drives the page the application itself
// loaded.
WebKitWebView* MainWindow::on_automation_create_view(WebKitAutomationSession*, gpointer p) {
    return static_cast<MainWindow*>(p)->view_;
}
#endif

}  // namespace ferncove::webhost
