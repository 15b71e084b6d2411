#include "run.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "base/os_error.hpp"
#include "background.hpp"
#include "base/time_zone.hpp"
#include "commands/install.hpp"
#include "commands/profiles.hpp"
#include "dispatch.hpp"
#include "webhost/context.hpp"
#include "webhost/facilities/facilities.hpp"
#include "webhost/host.hpp"

namespace ferncove {
namespace {

// This is 8388608 bytes; the thread creation error in run spells the size out as 8MiB, so change
// both together.
constexpr std::size_t kContextStack = 8 * 1024 * 1024;

[[noreturn]] void fail(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
    std::exit(101);
}

// The window as the commands see it: an event sink over the host's event target.
class WindowSink final : public EventSink {
public:
    explicit WindowSink(std::shared_ptr<webhost::EventTarget> t) : target_(std::move(t)) {}
    std::expected<void, std::string> emit(std::string_view event, std::string payload_json) override {
        if (!target_) return std::unexpected("failed to emit event " + std::string(event) + ": no window");
        return target_->emit(event, std::move(payload_json));
    }

private:
    std::shared_ptr<webhost::EventTarget> target_;
};

// A page call, carried to the command table as it came.
bool handle_command(webhost::PageCall& page) {
    Call call;
    call.name = page.name;
    if (auto* j = std::get_if<nlohmann::json>(&page.args)) call.args = std::move(*j);
    else call.args = std::move(std::get<webhost::Bytes>(page.args));
    call.window = std::make_shared<WindowSink>(page.window);
    // The responder is copied into the closure because a background command answers after this
    // function has returned.
    call.respond = [respond = page.respond](Answer a) { respond(webhost::Reply{a.ok, std::move(a.json)}); };
    return dispatch_command(call);
}

// WebKit opens a remote inspector, through which any local process can script the page, when one
// of these is set. Only the test build keeps them: WebKitWebDriver drives it through them.
void close_remote_inspection() {
#ifndef FERNCOVE_TEST_BUILD
    for (const char* name : {"WEBKIT_INSPECTOR_SERVER", "WEBKIT_INSPECTOR_HTTP_SERVER"}) unsetenv(name);
#endif
}

struct ContextJob {
    std::optional<webhost::AssetTable> assets;
    std::optional<std::expected<webhost::AppContext, std::string>> result;
};

void* build_context_thread(void* p) {
    auto* job = static_cast<ContextJob*>(p);
    // Linux allows a thread name 16 bytes with its terminator, so these 15 characters just fit; a
    // longer name would be refused.
    pthread_setname_np(pthread_self(), "context-builder");
    try {
        job->result = webhost::build_context(std::move(*job->assets));
    } catch (const std::exception& e) {
        // An exception leaving a thread's start function would terminate the process, so its text
        // travels back through the job.
        job->result = std::unexpected(std::string(e.what()));
    }
    return nullptr;
}

}  // namespace

void run() {
    using namespace webhost;
    close_remote_inspection();
    pin_time_zone();
    auto builder = HostBuilder::with_defaults();
    builder.plugin(make_opener_facility)
        .plugin(make_dialog_facility)
        .plugin(make_fs_facility)
        .plugin(make_http_facility)
        .plugin(make_shell_facility);
    builder.invoke_handler(handle_command);

    ContextJob job;
    job.assets.emplace(page_assets);
    job.assets->setup();
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kContextStack);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, build_context_thread, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0)
        fail("unable to create thread with 8MiB stack: " + os_error_text(rc));
    pthread_join(thread, nullptr);
    if (!job.result || !*job.result) {
        fail((job.result ? job.result->error() : std::string("no context")) +
             "\nthe generated application context failed during its creation");
    }

    // Work killed part-way must not outlive the program: first a killed switch is finished or
    // undone (the game's Mods folder and the state agreeing again), then interrupted removals and
    // deletions are finished or undone and interrupted installations finished or removed. Old
    // deployments are deleted off the start's path. A state lock that cannot be taken leaves it all
    // to the commands, which answer why.
    try {
        (void)recover_interrupted_switch();
        clear_interrupted_installs();
    } catch (const std::exception&) {
    }
    (void)spawn_background(clear_old_deployments);
    auto r = std::move(builder).run(std::move(**job.result));
    if (!r && r.error().kind == RunError::Kind::GtkInit) fail("Failed to initialize gtk backend!: " + r.error().text);
    fail("error while running application: " + (r ? std::string("the event loop returned") : r.error().text));
}

}  // namespace ferncove
