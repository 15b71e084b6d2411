/*
 * Lets tests send page calls through the real router and facilities and wait for the answer as a
 * plain return value. A Bridge joins one Router to facilities that share a FakeHost, which records
 * event deliveries and opened addresses for the tests to read instead of acting on them. The reply
 * helpers unpack an answer and record a test failure when its outcome is not the expected one. For
 * requests over the network, HttpServer answers on the loopback address from a thread of its own,
 * with a mutex around what that thread shares with the test.
 */
#include "support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <random>

#include "webhost/facilities/facilities.hpp"

namespace ferncove::webhost {
// A const object is private to its source file by default; extern makes this name refer to one
// defined elsewhere.
extern const EmbeddedAssets fixture_assets;
}

namespace ferncove::webhost::test {

const EmbeddedAssets& fixture() { return fixture_assets; }

TempDir::TempDir() {
    std::random_device rd;
    // Two random numbers in the name keep test runs at the same time out of each other's
    // directories.
    path_ = fs::temp_directory_path() / ("ferncove-webhost-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(path_);
}

TempDir::~TempDir() {
    // With an error code remove_all does not throw on a file system error, which in a destructor
    // would end the whole program.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

FakeHost::FakeHost() {
    auto ctx = build_context(AssetTable(fixture_assets));
    if (!ctx) throw std::runtime_error(ctx.error());
    context_ = std::make_unique<AppContext>(std::move(*ctx));
    // The callback keeps a pointer to this object, so the host must not move while events can be
    // delivered.
    events_.set_deliver([this](const std::string& event, std::string_view payload,
                               const std::vector<EventBus::Recipient>& to) {
        ++deliveries;
        // Each recipient gets its own entry with its own id; a payload that is not JSON makes the
        // parse throw.
        for (const auto& r : to)
            delivered.emplace_back(r.handler, nlohmann::json({{"event", event}, {"id", r.id}, {"payload", nlohmann::json::parse(payload)}}).dump());
    });
}

std::expected<void, std::string> FakeHost::open_external(const std::string& target) {
    opened.push_back(target);
    return {};
}

std::expected<void, std::string> FakeHost::reveal_in_folder(const std::string& path) {
    opened.push_back("reveal:" + path);
    return {};
}


Bridge::Bridge(CommandHandler handler, ImageLimits image) {
    router_ = std::make_unique<Router>(host.context().authority, std::move(handler));
    facilities_.push_back(make_app_facility(host));
    facilities_.push_back(make_event_facility(host));
    facilities_.push_back(make_image_facility_with(host, image));
    facilities_.push_back(make_unoffered_facility("menu"));
    facilities_.push_back(make_path_facility(host));
    facilities_.push_back(make_resources_facility(host));
    facilities_.push_back(make_unoffered_facility("tray"));
    facilities_.push_back(make_opener_facility(host));
    facilities_.push_back(make_fs_facility(host));
    facilities_.push_back(make_http_facility(host));
    facilities_.push_back(make_shell_facility(host));
    // Each facility is set up before the router learns of it; facilities_ keeps the ownership.
    for (auto& f : facilities_) {
        (void)f->setup(nullptr, host);
        router_->add(*f);
    }
}

Reply Bridge::wait(PageCall call) {
    auto promise = std::make_shared<std::promise<Reply>>();
    auto future = promise->get_future();
    // A second set_value would throw, so later answers are counted and reported as a test failure
    // instead. The promise and the counter are shared, so an answer that comes after the timeout
    // still finds them alive.
    auto count = std::make_shared<std::atomic<int>>(0);
    call.respond = [promise, count](Reply r) {
        if (count->fetch_add(1) == 0) promise->set_value(std::move(r));
        else ADD_FAILURE() << "a call was answered twice";
    };
    router_->route(std::move(call));
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << "no answer";
        // The inner quotes make this valid JSON, which error_text and value_of can parse.
        return Reply{false, "\"no answer\""};
    }
    return future.get();
}

Reply Bridge::call(const std::string& name, nlohmann::json args, Caller caller) {
    PageCall c;
    c.name = name;
    c.args = std::move(args);
    c.caller = std::move(caller);
    return wait(std::move(c));
}

Reply Bridge::call_bytes(const std::string& name, Bytes bytes) {
    PageCall c;
    c.name = name;
    c.args = std::move(bytes);
    return wait(std::move(c));
}

std::string error_text(const Reply& r) {
    EXPECT_FALSE(r.ok) << r.json;
    auto j = nlohmann::json::parse(r.json);
    // A JSON string is returned without its quotes, any other error as its raw JSON text.
    return j.is_string() ? j.get<std::string>() : r.json;
}

nlohmann::json value_of(const Reply& r) {
    EXPECT_TRUE(r.ok) << r.json;
    return nlohmann::json::parse(r.json);
}

HttpServer::HttpServer(std::function<HttpResponse(const HttpRequestSeen&)> handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port stays zero, so the system picks a free one, which getsockname reads back below.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0)
        throw std::runtime_error("cannot listen on 127.0.0.1");
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
}

HttpServer::~HttpServer() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    // The thread sees the flag after its current poll or request; closing the socket before the
    // join could leave it polling a closed descriptor.
    thread_.join();
    ::close(fd_);
}

std::string HttpServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<HttpRequestSeen> HttpServer::requests() {
    std::lock_guard lock(mutex_);
    return seen_;
}

void HttpServer::serve() {
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stop_) return;
        }
        pollfd p{fd_, POLLIN, 0};
        // The wait ends after 50 ms at most, so that stop_ is looked at again even when no client
        // comes.
        if (::poll(&p, 1, 50) <= 0) continue;
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        std::string data;
        char buf[4096];
        std::size_t head_end = std::string::npos;
        while (head_end == std::string::npos) {
            auto n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            data.append(buf, static_cast<std::size_t>(n));
            // The whole text is searched each time, as the blank line may be split between two
            // reads.
            head_end = data.find("\r\n\r\n");
        }
        if (head_end == std::string::npos) {
            ::close(c);
            continue;
        }
        HttpRequestSeen req;
        std::string head = data.substr(0, head_end);
        auto line_end = head.find("\r\n");
        std::string first = head.substr(0, line_end);
        auto sp1 = first.find(' '), sp2 = first.rfind(' ');
        req.method = first.substr(0, sp1);
        // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the two characters
        // from 4: "/a".
        req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
        std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
        while (pos < head.size()) {
            auto e = head.find("\r\n", pos);
            if (e == std::string::npos) e = head.size();
            std::string h = head.substr(pos, e - pos);
            auto colon = h.find(':');
            if (colon != std::string::npos) {
                std::string k = h.substr(0, colon);
                // Names are stored in lower case so that the "content-length" lookup below works
                // for any spelling.
                for (auto& ch : k) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                std::string v = h.substr(colon + 1);
                v.erase(0, v.find_first_not_of(' '));
                req.headers[k] = v;
            }
            pos = e + 2;
        }
        std::size_t want = req.headers.count("content-length") ? std::stoul(req.headers["content-length"]) : 0;
        // The last read may already have brought part of the body, so only the rest is fetched
        // below.
        req.body = data.substr(head_end + 4);
        while (req.body.size() < want) {
            auto n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            req.body.append(buf, static_cast<std::size_t>(n));
        }
        // The handler runs without the lock, so it may call requests() itself; the current request
        // is not in that list yet.
        HttpResponse res = handler_(req);
        {
            std::lock_guard lock(mutex_);
            // Recorded before the answer is sent, so a client that has its answer will find its
            // request in the list.
            seen_.push_back(req);
        }
        std::string out = "HTTP/1.1 " + std::to_string(res.status) + (res.reason.empty() ? "" : " " + res.reason) + "\r\n";
        for (const auto& [k, v] : res.headers) out += k + ": " + v + "\r\n";
        out += "Content-Length: " + std::to_string(res.body.size()) + "\r\nConnection: close\r\n\r\n" + res.body;
        std::size_t sent = 0;
        while (sent < out.size()) {
            // One send may take only part of the text, and MSG_NOSIGNAL turns a client that has
            // gone into an error instead of a signal that ends the process.
            auto n = ::send(c, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        ::close(c);
    }
}

}  // namespace ferncove::webhost::test
