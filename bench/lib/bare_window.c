/* ferncove-bench-bare-window DIST [--script FILE]... [--size WxH] [--round-trips FILE CMD BATCHES SIZE]
 *
 * The least a WebKitGTK window needs to show our page: the built page folder DIST served through
 * the same custom scheme and origin, the given scripts added before the page's own (the bridge
 * transport), software rendering, and a bridge channel that answers every message at once with a
 * failure. It prints the moments the test build prints with --report-load ("page-loaded",
 * "first-call NAME"), so the two are timed alike. With --round-trips it runs the async function body
 * in FILE (arguments cmd, batches, size) once the page has settled, prints "round-trip <ms>" and
 * quits. Benchmark tooling only. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <webkit2/webkit2.h>

/* The script world that holds the channel, as in the program: only the transport runs there. */
#define BRIDGE_WORLD "ferncove-bridge"

static const char *dist;
static gboolean first_call_seen;
static char *trip_body, *trip_cmd;
static int trip_batches, trip_size;

static const char *content_type(const char *path) {
    static const char *types[][2] = {
        {".html", "text/html"}, {".js", "text/javascript"}, {".css", "text/css"},
        {".json", "application/json"}, {".svg", "image/svg+xml"}, {".png", "image/png"},
        {".ico", "image/x-icon"}, {".woff2", "font/woff2"}, {".woff", "font/woff"},
        {".ttf", "font/ttf"}, {".txt", "text/plain"},
    };
    const char *dot = strrchr(path, '.');
    for (size_t i = 0; dot && i < G_N_ELEMENTS(types); i++)
        if (strcmp(dot, types[i][0]) == 0) return types[i][1];
    return "application/octet-stream";
}

/* The file for a request path: itself, then as a folder's index, then the page's index (the
 * page routes on its own), as the program's asset table does. */
static char *resolve(const char *path) {
    const char *rel = path && *path == '/' ? path + 1 : (path ? path : "");
    char *tries[] = {g_build_filename(dist, rel, NULL), g_build_filename(dist, rel, "index.html", NULL),
                     g_build_filename(dist, "index.html", NULL)};
    char *found = NULL;
    for (size_t i = 0; i < G_N_ELEMENTS(tries); i++) {
        if (!found && g_file_test(tries[i], G_FILE_TEST_IS_REGULAR))
            found = tries[i];
        else
            g_free(tries[i]);
    }
    return found;
}

static void on_scheme(WebKitURISchemeRequest *request, gpointer unused) {
    (void)unused;
    char *decoded = g_uri_unescape_string(webkit_uri_scheme_request_get_path(request), NULL);
    char *file = resolve(decoded);
    g_free(decoded);
    gchar *data = NULL;
    gsize length = 0;
    if (!file || !g_file_get_contents(file, &data, &length, NULL)) {
        GError *err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, err);
        g_error_free(err);
        g_free(file);
        return;
    }
    GBytes *bytes = g_bytes_new_take(data, length);
    GInputStream *stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse *response = webkit_uri_scheme_response_new(stream, (gint64)length);
    const char *type = content_type(file);
    webkit_uri_scheme_response_set_content_type(response, type);
    SoupMessageHeaders *headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type);
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_response_set_status(response, 200, NULL);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
    g_free(file);
}

static gboolean on_message(WebKitUserContentManager *m, JSCValue *value, WebKitScriptMessageReply *reply,
                           gpointer unused) {
    (void)m;
    (void)unused;
    if (!first_call_seen) {
        first_call_seen = TRUE;
        JSCValue *name = jsc_value_object_get_property_at_index(value, 0);
        char *text = jsc_value_to_string(name);
        printf("first-call %s\n", text);
        fflush(stdout);
        g_free(text);
        g_object_unref(name);
    }
    JSCValue *answer = jsc_value_new_string(jsc_value_get_context(value), "0\"no such command\"");
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
    return TRUE;
}

static void on_trips_done(GObject *view, GAsyncResult *result, gpointer unused) {
    (void)unused;
    GError *err = NULL;
    JSCValue *v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &err);
    if (v) {
        printf("round-trip %.4f\n", jsc_value_to_double(v));
        g_object_unref(v);
    } else {
        fprintf(stderr, "round trips failed: %s\n", err->message);
        g_error_free(err);
    }
    fflush(stdout);
    gtk_main_quit();
}

static gboolean run_trips(gpointer view) {
    GVariantDict args;
    g_variant_dict_init(&args, NULL);
    g_variant_dict_insert(&args, "cmd", "s", trip_cmd);
    g_variant_dict_insert(&args, "batches", "i", trip_batches);
    g_variant_dict_insert(&args, "size", "i", trip_size);
    webkit_web_view_call_async_javascript_function(WEBKIT_WEB_VIEW(view), trip_body, -1, g_variant_dict_end(&args),
                                                   NULL, NULL, NULL, on_trips_done, NULL);
    return G_SOURCE_REMOVE;
}

static void on_load_changed(WebKitWebView *view, WebKitLoadEvent event, gpointer unused) {
    (void)unused;
    if (event != WEBKIT_LOAD_FINISHED) return;
    printf("page-loaded\n");
    fflush(stdout);
    /* The page's own start-up calls go first, as they do before a test reaches our window. */
    if (trip_body) g_timeout_add(500, run_trips, view);
}

static char *read_text(const char *path) {
    char *text = NULL;
    if (!g_file_get_contents(path, &text, NULL, NULL)) {
        fprintf(stderr, "cannot read %s\n", path);
        exit(2);
    }
    return text;
}

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s DIST [--script FILE]... [--size WxH] [--round-trips FILE CMD BATCHES SIZE]\n",
                argv[0]);
        return 2;
    }
    gtk_init(&argc, &argv);
    dist = argv[1];
    int width = 1100, height = 700;
    WebKitUserContentManager *content = webkit_user_content_manager_new();
    for (int i = 2; i < argc; i++) {
        if (strcmp(argv[i], "--script") == 0 && i + 1 < argc) {
            char *source = read_text(argv[++i]);
            /* As the program does: each script in the bridge's own world and in the page's. */
            WebKitUserScript *scripts[] = {
                webkit_user_script_new_for_world(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, BRIDGE_WORLD, NULL, NULL),
                webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, NULL, NULL)};
            for (int k = 0; k < 2; k++) {
                webkit_user_content_manager_add_script(content, scripts[k]);
                webkit_user_script_unref(scripts[k]);
            }
            g_free(source);
        } else if (strcmp(argv[i], "--size") == 0 && i + 1 < argc) {
            if (sscanf(argv[++i], "%dx%d", &width, &height) != 2) return 2;
        } else if (strcmp(argv[i], "--round-trips") == 0 && i + 4 < argc) {
            trip_body = read_text(argv[++i]);
            trip_cmd = argv[++i];
            trip_batches = atoi(argv[++i]);
            trip_size = atoi(argv[++i]);
        } else {
            fprintf(stderr, "unknown argument %s\n", argv[i]);
            return 2;
        }
    }

    WebKitWebContext *context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(context, "ferncove", on_scheme, NULL, NULL);
    WebKitSecurityManager *security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "ferncove");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "ferncove");
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "ferncove", BRIDGE_WORLD);
    g_signal_connect(content, "script-message-with-reply-received::ferncove", G_CALLBACK(on_message), NULL);

    WebKitSettings *settings = webkit_settings_new();
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    GtkWidget *view = g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                   "settings", settings, NULL);
    g_object_unref(settings);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), NULL);

    GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), width, height);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    gtk_widget_show_all(window);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "ferncove://localhost/index.html");
    gtk_main();
    return 0;
}
