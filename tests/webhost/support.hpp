#pragma once
// Shared pieces of the host's unit tests: a host without a window, a temporary folder, a small
// HTTP server on 127.0.0.1, and calls through the router as the page would make them.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "webhost/context.hpp"
#include "webhost/facilities/facilities.hpp"
#include "webhost/host_services.hpp"
#include "webhost/router.hpp"

namespace ferncove::webhost::test {

namespace fs = std::filesystem;

extern const EmbeddedAssets& fixture();

class TempDir {
public:
    TempDir();
    ~TempDir();
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// HostServices without GTK: background work runs on its own thread, "main thread" work at once,
// outside targets are recorded.
class FakeHost : public HostServices {
public:
    FakeHost();
    const AppContext& context() const override { return *context_; }
    FsScope& fs_scope() override { return fs_scope_; }
    Resources& resources() override { return resources_; }
    EventBus& events() override { return events_; }
    OpenGate& open_gate() override { return open_gate_; }
    std::expected<void, std::string> open_external(const std::string& target) override;
    std::expected<void, std::string> reveal_in_folder(const std::string& path) override;
    void run_on_main(std::function<void()> fn) override { fn(); }

    std::vector<std::string> opened;
    std::vector<std::pair<std::uint64_t, std::string>> delivered;  // handler, event object
    int deliveries = 0;  // emits handed on (each to all its listeners at once)

private:
    std::unique_ptr<AppContext> context_;
    FsScope fs_scope_;
    Resources resources_;
    EventBus events_;
    OpenGate open_gate_;
};

// The host's router with every display-free facility, and calls made through it.
class Bridge {
public:
    explicit Bridge(CommandHandler handler = {}, ImageLimits image = {});
    FakeHost host;
    // Waits for the answer (background facilities answer from another thread).
    Reply call(const std::string& name, nlohmann::json args = nlohmann::json::object(), Caller caller = {});
    Reply call_bytes(const std::string& name, Bytes bytes);

private:
    Reply wait(PageCall call);
    std::vector<std::unique_ptr<Facility>> facilities_;
    std::unique_ptr<Router> router_;
};

// The failure text of a failed reply.
std::string error_text(const Reply& r);
nlohmann::json value_of(const Reply& r);

// A one-thread HTTP/1.1 server on 127.0.0.1 answering from a handler; every request is recorded.
struct HttpRequestSeen {
    std::string method, target;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
};
struct HttpResponse {
    int status = 200;
    std::string reason = "OK";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};
class HttpServer {
public:
    explicit HttpServer(std::function<HttpResponse(const HttpRequestSeen&)> handler);
    ~HttpServer();
    int port() const { return port_; }
    std::string url(const std::string& path) const;
    std::vector<HttpRequestSeen> requests();

private:
    void serve();
    std::function<HttpResponse(const HttpRequestSeen&)> handler_;
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<HttpRequestSeen> seen_;
    bool stop_ = false;
};

}  // namespace ferncove::webhost::test
