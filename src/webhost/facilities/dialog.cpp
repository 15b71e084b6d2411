// The dialog facility: native file choosers and message dialogs, shown without blocking the event
// loop; each call is answered when the user closes its dialog. Picked paths join the file system
// scope.
#include <gtk/gtk.h>

#include <deque>
#include <filesystem>

#include "facilities.hpp"

namespace ferncove::webhost {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// "json" -> "*.[jJ][sS][oO][nN]": extensions match whatever their letter case.
std::string pattern_for(const std::string& ext) {
    // No extension and "*" both mean any file. With "*." in front they would miss names that have
    // no dot.
    if (ext.empty() || ext == "*") return "*";
    std::string p = "*.";
    // The loop uses unsigned char because the character functions are undefined for negative
    // values. Other characters stay as they are: tar.gz gives *.[tT][aA][rR].[gG][zZ].
    for (unsigned char c : ext) {
        if (std::isalpha(c)) {
            p += '[';
            p += static_cast<char>(std::tolower(c));
            p += static_cast<char>(std::toupper(c));
            // Wrapped in brackets, a glob character stands for itself: the extension a* gives
            // *.[aA][*] and does not match abc.
            p += ']';
        } else if (c == '[' || c == ']' || c == '*' || c == '?') {
            p += '[';
            p += static_cast<char>(c);
            p += ']';
        } else {
            p += static_cast<char>(c);
        }
    }
    return p;
}

// Missing and wrongly typed options look the same to the caller, which then uses its default
// instead of refusing the call.
std::optional<std::string> text_of(const json& o, std::string_view key) {
    auto it = o.find(key);
    if (it == o.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

bool bool_of(const json& o, std::string_view key) {
    auto it = o.find(key);
    return it != o.end() && it->is_boolean() && it->get<bool>();
}

// What a file chooser needs once the call that opened it has returned. choose allocates it and
// gives it up to the signal, and on_chooser_response takes it back and frees it.
struct Pending {
    HostServices* host;
    std::function<void(Reply)> respond;
    std::function<void()> closed;  // lets the next dialog show
    bool multiple = false, directory = false, save = false;
};

// Ends one chooser: answer the page, drop the dialog, then let the next one show. Any response but
// accept, cancelling included, is answered with null.
void on_chooser_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    std::unique_ptr<Pending> p(static_cast<Pending*>(data));
    if (response != GTK_RESPONSE_ACCEPT) {
        p->respond(reply_ok("null"));
    } else {
        json paths = json::array();
        GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
        for (GSList* f = files; f; f = f->next) {
            auto* path = static_cast<char*>(f->data);
            // The scope is widened before the answer goes out, so a file system call the page
            // makes on receiving the path already finds it allowed.
            p->host->fs_scope().allow(path, p->directory);
            paths.push_back(path);
            // The list owns its strings: each one is freed here, after the JSON array has its
            // copy, and g_slist_free then frees just the list nodes.
            g_free(path);
        }
        g_slist_free(files);
        // Accepting can still give no path, since GTK leaves out files that have no local name.
        // The check also guards the paths[0] below.
        if (paths.empty()) p->respond(reply_ok("null"));
        else if (p->multiple) p->respond(reply_ok(paths.dump(-1, ' ', false, json::error_handler_t::replace)));
        else p->respond(reply_ok(paths[0].dump(-1, ' ', false, json::error_handler_t::replace)));
    }
    g_object_unref(dialog);
    // Goes last, because it may open the next waiting dialog at once and this one has to be
    // finished by then.
    p->closed();
}

struct PendingMessage {
    std::function<void(Reply)> respond;
    std::function<void()> closed;
    bool boolean = true;
};

// The message counterpart of on_chooser_response, with the same order of steps. Closing the window
// instead of pressing a button gives neither OK nor YES, so "ask" and "confirm" answer false.
void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
    std::unique_ptr<PendingMessage> p(static_cast<PendingMessage*>(data));
    bool yes = response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES;
    p->respond(reply_ok(p->boolean ? (yes ? "true" : "false") : "null"));
    gtk_widget_destroy(GTK_WIDGET(dialog));
    p->closed();
}

// Calls that wait while a dialog is open; more are refused.
constexpr std::size_t kMaxWaiting = 16;

// Runs the dialogs as a queue of one. handle shows a call or parks it, show opens its dialog and
// sets open_, and the response handler calls closed, which starts the next. The callbacks hold
// this, so the facility must outlive an open dialog.
class DialogFacility : public Facility {
public:
    explicit DialogFacility(HostServices& host) : host_(host) {}
    std::string_view name() const override { return "dialog"; }
    std::string_view page_script() const override { return kDialogScript; }

    // One dialog at a time: a page that asks for a thousand must not bury the user (or the
    // window's close) under them. The others wait their turn, in order, up to kMaxWaiting.
    bool handle(FacilityCall& call) override {
        const std::string_view cmd = call.command;
        // Unknown commands are turned away first, so that they cannot take a place in the queue.
        if (cmd != "open" && cmd != "save" && cmd != "message" && cmd != "ask" && cmd != "confirm") return false;
        if (!open_) {
            show(call);
            return true;
        }
        // With one dialog open and 16 calls waiting, the next call is refused at once instead of
        // being kept.
        if (waiting_.size() >= kMaxWaiting)
            return answer(call, reply_error("too many dialogs: one is open and " + std::to_string(kMaxWaiting) +
                                            " are waiting"));
        waiting_.push_back(std::make_unique<Waiting>(call));
        return true;
    }

private:
    // A call that waits outlives handle, and FacilityCall points at its arguments rather than
    // holding them, so everything needed to replay it is copied.
    struct Waiting {
        explicit Waiting(const FacilityCall& c)
            : key(c.key), args(*c.args), scope(c.scope), caller(c.caller), respond(c.respond) {}
        std::string key;
        CallArgs args;
        Scope scope;
        Caller caller;
        std::function<void(Reply)> respond;
    };

    void show(FacilityCall& call) {
        const std::string_view cmd = call.command;
        if (cmd == "open" || cmd == "save") choose(call, cmd == "save");
        else message(call, cmd);
    }

    // The open dialog has closed: the next waiting call shows its own (one refused for its
    // arguments shows none, and the one after it goes on).
    void closed() {
        open_ = false;
        // Ends when a dialog is open or the queue is empty. A message with bad arguments is
        // answered without setting open_, so the loop moves on; a plain if would leave the
        // remaining calls stuck.
        while (!open_ && !waiting_.empty()) {
            auto w = std::move(waiting_.front());
            waiting_.pop_front();
            // The command is the part of the key after the bar: "plugin:dialog|ask" gives "ask".
            // The call views w's own strings and arguments, so w must live until show returns.
            FacilityCall c{w->key, std::string_view(w->key).substr(w->key.find('|') + 1), &w->args, w->scope, w->caller,
                           w->respond};
            show(c);
        }
    }

    std::string window_title() {
        GtkWindow* w = host_.main_window();
        const char* t = w ? gtk_window_get_title(w) : nullptr;
        return t ? t : host_.context().config.product_name;
    }

    bool choose(FacilityCall& call, bool save) {
        FacilityArgs a(call);
        const json* opt = a.find("options");
        static const json kEmpty = json::object();
        // Options that are missing or not an object are read as an empty object, which lets the
        // lookups below go without null checks. It is static so that the reference stays valid.
        const json& o = opt && opt->is_object() ? *opt : kEmpty;
        auto pending = std::make_unique<Pending>();
        pending->host = &host_;
        pending->respond = call.respond;
        pending->closed = [this] { closed(); };
        pending->save = save;
        // A save dialog picks one file, so "directory" and "multiple" are ignored for it.
        pending->directory = !save && bool_of(o, "directory");
        pending->multiple = !save && bool_of(o, "multiple");
        GtkFileChooserAction action = save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                      : pending->directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                           : GTK_FILE_CHOOSER_ACTION_OPEN;
        std::string title = text_of(o, "title").value_or(save ? "Save File" : pending->directory ? "Open Folder" : "Open File");
        GtkFileChooserNative* chooser =
            gtk_file_chooser_native_new(title.c_str(), host_.main_window(), action, nullptr, nullptr);
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
        GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
        gtk_file_chooser_set_select_multiple(fc, pending->multiple);
        if (save) gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
        if (auto it = o.find("filters"); it != o.end() && it->is_array() && !pending->directory) {
            for (const auto& f : *it) {
                if (!f.is_object()) continue;
                GtkFileFilter* filter = gtk_file_filter_new();
                gtk_file_filter_set_name(filter, text_of(f, "name").value_or("").c_str());
                if (auto e = f.find("extensions"); e != f.end() && e->is_array())
                    for (const auto& ext : *e)
                        if (ext.is_string()) gtk_file_filter_add_pattern(filter, pattern_for(ext.get<std::string>()).c_str());
                gtk_file_chooser_add_filter(fc, filter);
            }
        }
        // For /tmp/out/report.txt, where it is no folder but /tmp/out is one, the dialog starts in
        // /tmp/out. A save dialog also proposes the name report.txt, while an open dialog selects
        // the file if it exists.
        if (auto dp = text_of(o, "defaultPath"); dp && !dp->empty()) {
            fs::path p(*dp);
            std::error_code ec;
            if (fs::is_directory(p, ec)) {
                gtk_file_chooser_set_current_folder(fc, p.c_str());
            } else {
                if (p.has_parent_path() && fs::is_directory(p.parent_path(), ec))
                    gtk_file_chooser_set_current_folder(fc, p.parent_path().c_str());
                if (save) gtk_file_chooser_set_current_name(fc, p.filename().c_str());
                else if (p.is_absolute() && fs::exists(p, ec)) gtk_file_chooser_set_filename(fc, p.c_str());
            }
        }
        // Ownership of pending passes to the response handler here, so it must not be used below
        // this line.
        g_signal_connect(chooser, "response", G_CALLBACK(on_chooser_response), pending.release());
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
        open_ = true;
        return true;
    }

    bool message(FacilityCall& call, std::string_view cmd) {
        FacilityArgs a(call);
        // All arguments that can be refused are read before the widget is made, so a refusal
        // leaves no dialog to destroy and open_ stays false.
        auto text = a.text("message");
        if (!text) return answer(call, reply_error(text.error()));
        auto title = a.optional_text("title");
        if (!title) return answer(call, reply_error(title.error()));
        auto kind = a.optional_text("kind");
        if (!kind) return answer(call, reply_error(kind.error()));
        GtkMessageType type = GTK_MESSAGE_INFO;
        if (*kind == "warning") type = GTK_MESSAGE_WARNING;
        else if (*kind == "error") type = GTK_MESSAGE_ERROR;
        else if (!*kind && cmd != "message") type = GTK_MESSAGE_QUESTION;
        // The text goes through "%s" because GTK treats this argument as a printf format, and a
        // percent sign in the page's text would otherwise be read as a directive.
        GtkWidget* d = gtk_message_dialog_new(host_.main_window(),
                                              GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
                                              GTK_BUTTONS_NONE, "%s", text->c_str());
        gtk_window_set_title(GTK_WINDOW(d), (*title ? **title : window_title()).c_str());
        // A label of the wrong type falls back to the default, unlike a wrong title, which refuses
        // the call: the widget already exists at this point.
        auto label = [&](std::string_view key, const char* dflt) {
            auto v = a.optional_text(key);
            return v && *v ? **v : std::string(dflt);
        };
        if (cmd == "message") {
            gtk_dialog_add_button(GTK_DIALOG(d), label("okLabel", "_OK").c_str(), GTK_RESPONSE_OK);
        } else if (cmd == "ask") {
            gtk_dialog_add_button(GTK_DIALOG(d), label("noLabel", "_No").c_str(), GTK_RESPONSE_NO);
            gtk_dialog_add_button(GTK_DIALOG(d), label("yesLabel", "_Yes").c_str(), GTK_RESPONSE_YES);
            gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_YES);
        } else {
            gtk_dialog_add_button(GTK_DIALOG(d), label("cancelLabel", "_Cancel").c_str(), GTK_RESPONSE_CANCEL);
            gtk_dialog_add_button(GTK_DIALOG(d), label("okLabel", "_OK").c_str(), GTK_RESPONSE_OK);
            gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_OK);
        }
        auto* pending = new PendingMessage{call.respond, [this] { closed(); }, cmd != "message"};
        g_signal_connect(d, "response", G_CALLBACK(on_message_response), pending);
        gtk_widget_show(d);
        open_ = true;
        return true;
    }

    HostServices& host_;
    bool open_ = false;
    // Calls are added only while open_ is true, and closed takes them from the front, so they show
    // in the order they came.
    std::deque<std::unique_ptr<Waiting>> waiting_;
};

}  // namespace

std::unique_ptr<Facility> make_dialog_facility(HostServices& host) { return std::make_unique<DialogFacility>(host); }

}  // namespace ferncove::webhost
