// The http facility against a local server: requests, responses, default User-Agent, the scope
// check of the first address and of every redirect, cancellation.
#include <dirent.h>
#include <openssl/evp.h>

#include <future>

#include "support.hpp"
#include "webhost/facilities/facilities.hpp"

namespace ferncove::webhost::test {
namespace {

using json = nlohmann::json;

// Calls the facility directly, with a scope that admits the local server.
class Http {
public:
    explicit Http(const HttpLimits& limits = {}) : facility_(make_http_facility_with(host_, limits)) {
        (void)facility_->setup(nullptr, host_);
    }

    // Starts a call without waiting for its answer.
    std::future<Reply> start(const std::string& command, json args, const Scope& scope) {
        CallArgs a = std::move(args);
        auto promise = std::make_shared<std::promise<Reply>>();
        auto future = promise->get_future();
        FacilityCall c{"plugin:http|" + command, {}, &a, scope, Caller{}, [promise](Reply r) { promise->set_value(std::move(r)); }};
        c.command = key_command(c.key);
        EXPECT_TRUE(facility_->handle(c));
        return future;
    }

    Reply call(const std::string& command, json args, const Scope& scope) {
        auto future = start(command, std::move(args), scope);
        EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        return future.get();
    }

    // fetch + fetch_send: the answer of fetch_send (or the first failure).
    Reply request(const std::string& url, const Scope& scope, json headers = json::array(), json data = nullptr,
                  const std::string& method = "GET") {
        // "fetch" only prepares the request and answers with a resource id; "fetch_send" uses that
        // id to carry it out and answers with the status and headers.
        auto rid = call("fetch", {{"clientConfig", {{"method", method}, {"url", url}, {"headers", headers}, {"data", data}}}}, scope);
        // A failed "fetch" is handed back as it is, so tests can read the error the same way
        // whichever of the two steps refused.
        if (!rid.ok) return rid;
        return call("fetch_send", {{"rid", json::parse(rid.json)}}, scope);
    }

    // The body, which comes as Base64 text.
    std::string body(const Reply& sent, const Scope& scope) {
        auto text = value_of(call("fetch_read_body", {{"rid", value_of(sent)["rid"]}}, scope)).get<std::string>();
        std::string s(text.size() / 4 * 3 + 3, '\0');
        int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(s.data()), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
        s.resize(static_cast<std::size_t>(std::max(n, 0)) - (text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0));
        return s;
    }

private:
    FakeHost host_;
    std::unique_ptr<Facility> facility_;
};

// The port is taken from the running server and is part of the pattern, so another port on the
// same machine is outside the scope, and so is the name "localhost" in place of 127.0.0.1.
Scope local_scope(int port) {
    Scope s;
    s.allow.push_back({{"url", "http://127.0.0.1:" + std::to_string(port) + "/**"}});
    return s;
}

TEST(HttpFacility, RequestAndResponse) {
    // "X-Two" is sent twice on purpose, to show that repeated headers are neither merged nor
    // dropped on the way to the page.
    HttpServer server([](const HttpRequestSeen& r) {
        HttpResponse res;
        res.status = r.target == "/missing" ? 404 : 200;
        res.reason = res.status == 404 ? "Not Found" : "OK";
        res.headers = {{"Content-Type", "application/json"}, {"X-Two", "a"}, {"X-Two", "b"}};
        res.body = R"({"tag_name":"4.1.10"})";
        return res;
    });
    Http http;
    auto scope = local_scope(server.port());
    // Headers are a list of name and value pairs. json::array is spelled out because nlohmann's
    // braces would turn a list of pairs that start with a string into an object.
    auto sent = http.request(server.url("/repos/latest"), scope, json::array({json::array({"Accept", "application/vnd.github+json"})}));
    auto v = value_of(sent);
    EXPECT_EQ(v["status"], 200);
    EXPECT_EQ(v["statusText"], "OK");
    EXPECT_EQ(v["url"], server.url("/repos/latest"));
    EXPECT_TRUE(v["rid"].is_number());
    auto headers = v["headers"];
    EXPECT_NE(std::find(headers.begin(), headers.end(), json::array({"X-Two", "a"})), headers.end());
    EXPECT_NE(std::find(headers.begin(), headers.end(), json::array({"X-Two", "b"})), headers.end());
    EXPECT_EQ(http.body(sent, scope), R"({"tag_name":"4.1.10"})");

    auto missing = value_of(http.request(server.url("/missing"), scope));
    // An HTTP error status is still a successful call: the page gets a normal reply with status
    // 404, not a rejected one.
    EXPECT_EQ(missing["status"], 404);
    EXPECT_EQ(missing["statusText"], "Not Found");

    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    // The server records header names in lower case, so "Accept" is looked up as "accept".
    EXPECT_EQ(seen[0].headers["accept"], "application/vnd.github+json");
    // No User-Agent from the page: the facility's own, naming it and its version.
    EXPECT_EQ(seen[0].headers["user-agent"], "webhost-http/0.1.0");
    // A GET without data must not gain a content type of its own.
    EXPECT_FALSE(seen[0].headers.contains("content-type"));
}

TEST(HttpFacility, PagesUserAgentAndBodyKept) {
    HttpServer server([](const HttpRequestSeen&) { return HttpResponse{}; });
    Http http;
    auto scope = local_scope(server.port());
    // The page sends Base64 text; an array of numbers is still taken.
    for (const json& data : {json("aGkA/w=="), json::array({104, 105, 0, 255})})
        value_of(http.request(server.url("/upload"), scope, json::array({json::array({"User-Agent", "mine/1"})}), data, "post"));
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    for (const auto& r : seen) {
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.headers.at("user-agent"), "mine/1");
        EXPECT_EQ(r.body, std::string("hi\0\xff", 4));
    }
    EXPECT_EQ(error_text(http.request(server.url("/upload"), scope, json::array(), "no base64!", "post")),
              "invalid args `data` for command `fetch`: expected Base64 text");
}

// A body larger than the limit is refused with a text that says so, whether its length was
// announced or not.
TEST(HttpFacility, AnswerBodyIsCapped) {
    HttpServer server([](const HttpRequestSeen& r) {
        HttpResponse res;
        res.body = std::string(r.target == "/big" ? 1001 : 1000, 'x');
        return res;
    });
    HttpLimits limits;
    limits.body = 1000;
    Http http(limits);
    auto scope = local_scope(server.port());
    auto fits = http.request(server.url("/fits"), scope);
    EXPECT_EQ(http.body(fits, scope), std::string(1000, 'x'));
    EXPECT_EQ(error_text(http.request(server.url("/big"), scope)),
              "the response body is larger than the limit of 1000 bytes");
}

std::size_t thread_count() {
    std::size_t n = 0;
    DIR* d = ::opendir("/proc/self/task");
    while (auto* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
    return n;
}

// Many sends at once: a bounded number of threads carry them, the rest wait and are answered
// later. Sends beyond the queue are refused at once, never run, and leave their request to be
// sent again.
TEST(HttpFacility, SendsShareABoundedPool) {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    HttpServer server([&](const HttpRequestSeen&) {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return open; });
        return HttpResponse{};
    });
    HttpLimits limits;
    limits.workers = 3;
    limits.queued = 4;
    Http http(limits);
    auto scope = local_scope(server.port());
    const auto before = thread_count();
    std::vector<std::pair<json, std::future<Reply>>> sends;
    for (int i = 0; i < 8; ++i) {  // one more than three running and four waiting
        auto rid = value_of(http.call("fetch", {{"clientConfig", {{"method", "GET"}, {"url", server.url("/x")}}}}, scope));
        sends.emplace_back(rid, http.start("fetch_send", {{"rid", rid}}, scope));
    }
    EXPECT_LE(thread_count(), before + 3);
    {
        std::lock_guard lock(m);
        open = true;
    }
    cv.notify_all();
    std::size_t ran = 0;
    std::vector<json> refused;
    for (auto& [rid, f] : sends) {
        ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        auto r = f.get();
        if (r.ok) {
            ++ran;
            EXPECT_EQ(value_of(r)["status"], 200);
        } else {
            refused.push_back(rid);
            EXPECT_EQ(error_text(r), "Resource temporarily unavailable (os error 11)");
        }
    }
    EXPECT_FALSE(refused.empty());
    EXPECT_EQ(server.requests().size(), ran);
    for (const auto& rid : refused) EXPECT_EQ(value_of(http.call("fetch_send", {{"rid", rid}}, scope))["status"], 200);
    EXPECT_EQ(server.requests().size(), 8u);
}

// Requests never sent are let go: at once when cancelled, and after a while in any case.
TEST(HttpFacility, UnsentRequestsAreDropped) {
    HttpLimits limits;
    limits.unsent = std::chrono::milliseconds(1);
    Http http(limits);
    Scope any;
    any.allow.push_back({{"url", "http://*"}});
    auto fetch = [&] {
        return value_of(http.call("fetch", {{"clientConfig", {{"method", "GET"}, {"url", "http://127.0.0.1:9/"}}}}, any));
    };
    auto idle = fetch(), cancelled = fetch();
    EXPECT_EQ(value_of(http.call("fetch_cancel", {{"rid", cancelled}}, any)), nullptr);
    EXPECT_EQ(error_text(http.call("fetch_send", {{"rid", cancelled}}, any)), "Request cancelled");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    fetch();  // past their time: the next request lets them go
    for (const auto& rid : {idle, cancelled})
        EXPECT_EQ(error_text(http.call("fetch_send", {{"rid", rid}}, any)), "invalid resource id " + rid.dump());
}

TEST(HttpFacility, ScopeCheckedForTheAddressAndEachRedirect) {
    HttpServer server([](const HttpRequestSeen& r) {
        HttpResponse res;
        if (r.target == "/hop") {
            res.status = 302;
            res.reason = "Found";
            // A relative target has to be resolved against the current address, which makes it
            // /final on the same server and so inside the scope.
            res.headers = {{"Location", "/final"}};
        } else if (r.target == "/away") {
            res.status = 301;
            res.reason = "Moved Permanently";
            // This target has a different host name and port from the scope, so the redirect must
            // be refused and not followed.
            res.headers = {{"Location", "http://localhost:1/elsewhere"}};
        } else {
            res.body = "final";
        }
        return res;
    });
    Http http;
    auto scope = local_scope(server.port());
    auto followed = http.request(server.url("/hop"), scope);
    // The reported address is that of the last hop, not the one the page asked for.
    EXPECT_EQ(value_of(followed)["url"], server.url("/final"));
    EXPECT_EQ(http.body(followed, scope), "final");

    // The error names the redirect's target, not /away, which was itself allowed.
    EXPECT_EQ(error_text(http.request(server.url("/away"), scope)),
              "url not allowed on the configured scope: http://localhost:1/elsewhere");
    // The repository server's address is outside the compiled scope of the page.
    Scope github;
    github.allow.push_back({{"url", "https://api.github.com/**"}});
    EXPECT_EQ(error_text(http.request(server.url("/final"), github)),
              "url not allowed on the configured scope: " + server.url("/final"));
    // Only /hop, /final and /away reached the server: nothing was sent for refused addresses.
    EXPECT_EQ(server.requests().size(), 3u);
}

TEST(HttpFacility, BadRequestsAndResources) {
    Http http;
    Scope any;
    // This pattern admits the plain http addresses used below, so the errors come from the
    // arguments and ids and not from the scope.
    any.allow.push_back({{"url", "http://*"}});
    EXPECT_EQ(error_text(http.call("fetch", json::object(), any)),
              "invalid args `clientConfig` for command `fetch`: command fetch missing required key clientConfig");
    EXPECT_EQ(error_text(http.call("fetch", {{"clientConfig", {{"method", "G T"}, {"url", "http://127.0.0.1/"}}}}, any)),
              "invalid HTTP method G T");
    EXPECT_EQ(error_text(http.call("fetch_send", {{"rid", 4242}}, any)), "invalid resource id 4242");
    EXPECT_EQ(error_text(http.call("fetch_read_body", {{"rid", 4242}}, any)), "invalid resource id 4242");
    // Cancelling a body that is not there is answered with null, unlike sending or reading with an
    // unknown id, which are errors.
    EXPECT_EQ(value_of(http.call("fetch_cancel_body", {{"rid", 4242}}, any)), nullptr);

    // A cancelled request is answered as cancelled, and the connection is never made.
    auto rid = value_of(http.call("fetch", {{"clientConfig", {{"method", "GET"}, {"url", "http://127.0.0.1:9/"}}}}, any));
    // The id stays known after the cancel, which is why the send below reports "Request cancelled"
    // and not an invalid resource id.
    EXPECT_EQ(value_of(http.call("fetch_cancel", {{"rid", rid}}, any)), nullptr);
    EXPECT_EQ(error_text(http.call("fetch_send", {{"rid", rid}}, any)), "Request cancelled");
}

TEST(HttpFacility, ConnectionFailureNamesTheUrl) {
    Http http;
    Scope any;
    any.allow.push_back({{"url", "http://*"}});
    // The test relies on nothing listening on local port 9, so that the connection fails.
    auto r = error_text(http.request("http://127.0.0.1:9/x", any));
    // Only the beginning is compared, because what follows the address can depend on the cause of
    // the failure.
    EXPECT_TRUE(r.starts_with("error sending request for url (http://127.0.0.1:9/x)")) << r;
}

}  // namespace
}  // namespace ferncove::webhost::test
