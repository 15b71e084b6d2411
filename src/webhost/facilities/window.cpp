// The window and webview facilities: what the page may ask about its window, answered from GTK.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "facilities.hpp"
#include "webhost/host_impl.hpp"

namespace ferncove::webhost {
namespace {

using json = nlohmann::json;

// A null monitor becomes JSON null, so callers can pass on a lookup that found nothing. GDK gives
// geometry and work area in application pixels; multiplying by this monitor's own scale factor
// turns them into device pixels, so a width of 1920 at scale 2 is reported as 3840.
json monitor_json(GdkMonitor* m) {
    if (!m) return nullptr;
    GdkRectangle g, w;
    gdk_monitor_get_geometry(m, &g);
    gdk_monitor_get_workarea(m, &w);
    const int s = gdk_monitor_get_scale_factor(m);
    // The string belongs to the monitor and must not be freed. It can be null, which the page sees
    // as a null name.
    const char* model = gdk_monitor_get_model(m);
    return {{"name", model ? json(model) : json(nullptr)},
            {"size", {{"width", g.width * s}, {"height", g.height * s}}},
            {"position", {{"x", g.x * s}, {"y", g.y * s}}},
            {"scaleFactor", s},
            {"workArea",
             {{"position", {{"x", w.x * s}, {"y", w.y * s}}}, {"size", {{"width", w.width * s}, {"height", w.height * s}}}}}};
}

// Accepts the optional "label" argument of a window command; only this window answers.
bool label_ok(const FacilityArgs& a, std::string_view own) {
    // A missing or null label passes and a string must equal own exactly; any other type counts as
    // a mismatch. The is_string test has to come before get, which throws on another type.
    const json* l = a.find("label");
    return !l || l->is_null() || (l->is_string() && l->get<std::string>() == own);
}

// Answers window questions from GTK's state at the moment of the call and caches nothing. It keeps
// a reference to the host, which must outlive it. Since handle calls GTK directly, it has to run
// on the main thread.
class WindowFacility : public Facility {
public:
    explicit WindowFacility(HostServices& host) : host_(host) {}
    std::string_view name() const override { return "window"; }
    bool handle(FacilityCall& call) override {
        FacilityArgs a(call);
        GtkWindow* win = host_.main_window();
        const std::string_view cmd = call.command;
        // Answered before the window lookup, so the list comes back even while no window exists.
        if (cmd == "get_all_windows") return answer(call, reply_ok(json::array({"main"}).dump()));
        // A missing window and a foreign label give the same error. Every branch below may rely on
        // win being non-null.
        if (!win || !label_ok(a, "main")) return answer(call, reply_error("window not found"));
        GtkWidget* w = GTK_WIDGET(win);
        // Null until the widget is realized. The state flags then read as unset, the outer size
        // and the positions taken from it come out as zeros, and current_monitor gives null.
        GdkWindow* gw = gtk_widget_get_window(w);
        const int scale = gtk_widget_get_scale_factor(w);
        const GdkWindowState state = gw ? gdk_window_get_state(gw) : GdkWindowState(0);
        auto yes = [&](bool b) { return answer(call, reply_ok(b ? "true" : "false")); };
        // Sizes go out in device pixels: 800 by 600 at scale 2 is sent as 1600 by 1200. The point
        // helper below does the same for positions.
        auto size = [&](int width, int height) {
            return answer(call, reply_ok(json{{"width", width * scale}, {"height", height * scale}}.dump()));
        };
        auto point = [&](int x, int y) {
            return answer(call, reply_ok(json{{"x", x * scale}, {"y", y * scale}}.dump()));
        };
        // GTK returns null for a window without a title, and json must not be built from a null
        // pointer. dump adds the quotes and escapes the text.
        if (cmd == "title") return answer(call, reply_ok(json(gtk_window_get_title(win) ? gtk_window_get_title(win) : "").dump()));
        if (cmd == "scale_factor") return answer(call, reply_ok(std::to_string(scale)));
        if (cmd == "is_maximized") return yes(gtk_window_is_maximized(win));
        if (cmd == "is_minimized") return yes(state & GDK_WINDOW_STATE_ICONIFIED);
        if (cmd == "is_fullscreen") return yes(state & GDK_WINDOW_STATE_FULLSCREEN);
        if (cmd == "is_focused") return yes(gtk_window_is_active(win));
        if (cmd == "is_decorated") return yes(gtk_window_get_decorated(win));
        if (cmd == "is_resizable") return yes(gtk_window_get_resizable(win));
        // Follows the resizable flag, the same condition internal_toggle_maximize tests before it
        // acts.
        if (cmd == "is_maximizable") return yes(gtk_window_get_resizable(win));
        if (cmd == "is_minimizable") return yes(true);
        if (cmd == "is_closable") return yes(gtk_window_get_deletable(win));
        if (cmd == "is_visible") return yes(gtk_widget_is_visible(w));
        if (cmd == "is_enabled") return yes(gtk_widget_is_sensitive(w));
        if (cmd == "is_always_on_top") return yes(state & GDK_WINDOW_STATE_ABOVE);
        if (cmd == "inner_size") {
            int width = 0, height = 0;
            // Leaves out the window manager's frame, which outer_size includes.
            gtk_window_get_size(win, &width, &height);
            return size(width, height);
        }
        if (cmd == "outer_size" || cmd == "outer_position") {
            GdkRectangle r{};
            if (gw) gdk_window_get_frame_extents(gw, &r);
            return cmd == "outer_size" ? size(r.width, r.height) : point(r.x, r.y);
        }
        if (cmd == "inner_position") {
            int x = 0, y = 0;
            if (gw) gdk_window_get_origin(gw, &x, &y);
            return point(x, y);
        }
        if (cmd == "cursor_position") {
            GdkDisplay* d = gtk_widget_get_display(w);
            GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(d));
            int x = 0, y = 0;
            // A seat may have no pointer device; the answer is then 0, 0.
            if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
            return point(x, y);
        }
        if (cmd == "theme") {
            gboolean dark = FALSE;
            gchar* theme = nullptr;
            // g_object_get hands over a copy of the theme name, hence the g_free below. Either the
            // preference or the name is enough: "Adwaita-dark" counts as dark even with the
            // preference off. The suffix test is case-sensitive.
            g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, "gtk-theme-name", &theme,
                         nullptr);
            bool is_dark = dark || (theme && g_str_has_suffix(theme, "-dark"));
            g_free(theme);
            return answer(call, reply_ok(is_dark ? "\"dark\"" : "\"light\""));
        }
        GdkDisplay* display = gtk_widget_get_display(w);
        if (cmd == "current_monitor")
            return answer(call, reply_ok(monitor_json(gw ? gdk_display_get_monitor_at_window(display, gw) : nullptr).dump()));
        // GDK returns null when no primary monitor is configured, and the page then receives null
        // rather than an error.
        if (cmd == "primary_monitor") return answer(call, reply_ok(monitor_json(gdk_display_get_primary_monitor(display)).dump()));
        if (cmd == "available_monitors") {
            json out = json::array();
            for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i)
                out.push_back(monitor_json(gdk_display_get_monitor(display, i)));
            return answer(call, reply_ok(out.dump()));
        }
        if (cmd == "monitor_from_point") {
            const json* x = a.find("x");
            const json* y = a.find("y");
            // Integers and fractions both pass. The error names x first: it names y only when x is
            // a number.
            if (!x || !x->is_number() || !y || !y->is_number())
                return answer(call, reply_error(a.error(x && x->is_number() ? "y" : "x", "expected a number")));
            // Undoes the scaling of the other answers, as GDK expects application pixels: 3001 at
            // scale 2 becomes 1500.5 and the cast drops the fraction, giving 1500.
            return answer(call, reply_ok(monitor_json(gdk_display_get_monitor_at_point(
                                                          display, static_cast<int>(x->get<double>() / scale),
                                                          static_cast<int>(y->get<double>() / scale)))
                                             .dump()));
        }
        if (cmd == "internal_toggle_maximize") {
            // A window that cannot be resized is left as it is, and the call still succeeds with
            // null.
            if (gtk_window_get_resizable(win)) {
                if (gtk_window_is_maximized(win)) gtk_window_unmaximize(win);
                else gtk_window_maximize(win);
            }
            return answer(call, reply_ok("null"));
        }
        // Nothing has been answered at this point; false tells the caller that the command is not
        // offered here.
        return false;
    }

private:
    HostServices& host_;
};

// The same pattern for the web view: the host is asked for the view on each call, so a view
// created after this object is found too.
class WebviewFacility : public Facility {
public:
    explicit WebviewFacility(HostServices& host) : host_(host) {}
    std::string_view name() const override { return "webview"; }
    bool handle(FacilityCall& call) override {
        const std::string_view cmd = call.command;
        if (cmd == "get_all_webviews")
            return answer(call, reply_ok(json::array({json{{"label", "main"}, {"windowLabel", "main"}}}).dump()));
        WebKitWebView* view = host_.main_view();
        FacilityArgs a(call);
        if (!view || !label_ok(a, "main")) return answer(call, reply_error("webview not found"));
        GtkWidget* w = GTK_WIDGET(view);
        const int scale = gtk_widget_get_scale_factor(w);
        if (cmd == "webview_size") {
            GtkAllocation al;
            gtk_widget_get_allocation(w, &al);
            return answer(call, reply_ok(json{{"width", al.width * scale}, {"height", al.height * scale}}.dump()));
        }
        if (cmd == "webview_position") {
            int x = 0, y = 0;
            // Measures the view's top left corner from its toplevel widget, not from the screen.
            gtk_widget_translate_coordinates(w, gtk_widget_get_toplevel(w), 0, 0, &x, &y);
            return answer(call, reply_ok(json{{"x", x * scale}, {"y", y * scale}}.dump()));
        }
        if (cmd == "internal_toggle_devtools") {
            // Answers with an error instead of returning false, so the page learns the reason and
            // not just that the command is unknown.
            if (!host_.developer_tools())
                return answer(call, reply_error("the developer tools are not part of this build"));
            WebKitWebInspector* inspector = webkit_web_view_get_inspector(view);
            // The inspector has a web view of its own only while it is loaded, so a non-null
            // result means it is open and the toggle closes it.
            if (webkit_web_inspector_get_web_view(inspector)) webkit_web_inspector_close(inspector);
            else webkit_web_inspector_show(inspector);
            return answer(call, reply_ok("null"));
        }
        return false;
    }

private:
    HostServices& host_;
};

}  // namespace

// The classes stay private to this source; Host::start gets them through these two functions, as
// Facility pointers.
std::unique_ptr<Facility> make_window_facility(HostServices& host) { return std::make_unique<WindowFacility>(host); }
std::unique_ptr<Facility> make_webview_facility(HostServices& host) { return std::make_unique<WebviewFacility>(host); }

}  // namespace ferncove::webhost
