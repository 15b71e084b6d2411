#pragma once
// What the host offers its facilities: the context, the shared tables (file system scope,
// resources, event listeners) and the few desktop actions they need.
#include <expected>
#include <functional>
#include <string>

#include "context.hpp"
#include "events.hpp"
#include "fs_scope.hpp"
#include "open_gate.hpp"
#include "resources.hpp"

// Only pointers travel through here; the GTK-side facilities include the real headers.
typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace ferncove::webhost {

class HostServices {
public:
    virtual ~HostServices() = default;
    virtual const AppContext& context() const = 0;
    virtual FsScope& fs_scope() = 0;
    virtual Resources& resources() = 0;
    virtual EventBus& events() = 0;
    // What lets an outside address open: the user's recent click or key press in the page.
    virtual OpenGate& open_gate() = 0;
    // Hands a URL or a path to the desktop's default application.
    virtual std::expected<void, std::string> open_external(const std::string& target) = 0;
    // Shows the folder of a path in the file manager, the item selected where it can.
    virtual std::expected<void, std::string> reveal_in_folder(const std::string& path) = 0;
    // The GTK main thread; runs at once when called there.
    virtual void run_on_main(std::function<void()> fn) = 0;
    // The main window and its web view once they exist; null before (and in tests).
    virtual GtkWindow* main_window() { return nullptr; }
    virtual WebKitWebView* main_view() { return nullptr; }
    virtual bool developer_tools() const { return false; }
};

}  // namespace ferncove::webhost
