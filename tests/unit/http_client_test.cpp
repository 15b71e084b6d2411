// The shared HTTP GET against a server on 127.0.0.1: chunk delivery and the progress events it
// drives, redirects, status phrases, proxies from the environment, and every failure text.
#include <spawn.h>
#include <sys/wait.h>

#include <condition_variable>
#include <cstdlib>
#include <thread>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>

#include "commands/download_transfer.hpp"
#include "base/http_client.hpp"
#include "loopback_http.hpp"
#include "recording_sink.hpp"
#include "test_support.hpp"

namespace ferncove {
namespace {

using namespace std::chrono_literals;
using test::http_head;
using test::LoopbackHttp;
using test::ok_response;
using test::RecordingSink;
using test::drip;
using test::send_all;
using test::send_forever;
using test::wait_for_peer_close;


// A one-shot latch a handler can wait on.
class Latch {
public:
    // The flag is set under the mutex, so a waiter cannot test it and fall asleep between the
    // change and the notification. Nothing resets it, which makes a second call harmless.
    void open() {
        std::lock_guard g(m_);
        open_ = true;
        cv_.notify_all();
    }
    void wait() {
        std::unique_lock g(m_);
        // The predicate lets a waiter that arrives after open() return at once, and sends it back
        // to sleep on a spurious wakeup.
        cv_.wait(g, [&] { return open_; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
};

// What one transfer leaves behind: the final head or the error text, the bytes handed over, and
// the size of each delivery in order. After a failure the body may still hold what arrived before
// it.
struct Fetched {
    std::expected<HttpHead, std::string> result;
    std::string body;
    std::vector<size_t> chunks;
};

// Runs one GET to its end and collects everything. The head handler answers false for a status
// that is not a success, so the body of such a response stays out of the result. The handlers
// capture the local result by reference, which works because the transfer is over when http_get
// returns.
Fetched fetch(const std::string& url, HttpTimeouts timeouts = {}) {
    Fetched f;
    HttpGetHandlers h;
    h.on_head = [](const HttpHead& head) -> std::expected<bool, std::string> { return status_is_success(head.status); };
    h.on_chunk = [&](std::span<const std::uint8_t> c) -> std::expected<void, std::string> {
        f.body.append(c.begin(), c.end());
        f.chunks.push_back(c.size());
        return {};
    };
    f.result = http_get(url, h, timeouts);
    return f;
}

// Sets an environment variable for one test and restores it afterwards.
class ScopedEnv {
public:
    // A null value removes the variable for the scope. The name is kept as a pointer, not copied,
    // so it must outlive the object; string literals do.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // The old value is copied into a string, since the pointer from getenv may no longer be
        // valid once setenv or unsetenv changes the variable.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) setenv(name, value, 1);
        else unsetenv(name);
    }
    ~ScopedEnv() {
        // A variable that was unset before is removed again rather than set to an empty string;
        // the optional keeps these two cases apart.
        if (old_) setenv(name_, old_->c_str(), 1);
        else unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

// No proxy from the developer's environment may catch the loopback requests.
class HttpGet : public ::testing::Test {
    // As members of the fixture these are cleared before a test body starts and restored after it
    // ends. A ScopedEnv inside a test therefore finds the variable unset and leaves it unset for
    // the next block.
    ScopedEnv a_{"http_proxy", nullptr}, b_{"HTTP_PROXY", nullptr}, c_{"all_proxy", nullptr},
        d_{"ALL_PROXY", nullptr}, e_{"no_proxy", nullptr}, f_{"NO_PROXY", nullptr};
};

TEST_F(HttpGet, EachStoredChunkSendsOneProgressEvent) {
    // Declared before the server whose handler captures it, so it is destroyed after the server.
    Latch first_seen;
    LoopbackHttp server([&](int fd, const std::string& target) {
        if (target == "/split") {
            // Without the pause between the two sends, the client could receive all 100 bytes in
            // one piece, and the expected chunk sizes of 29 and 71 would depend on timing.
            send_all(fd, http_head(200, "OK", {"Content-Length: 100"}) + std::string(29, 'a'));
            first_seen.wait();  // the client has the first 29 bytes before the rest is sent
            send_all(fd, std::string(71, 'b'));
        } else {
            send_all(fd, ok_response(std::string(100, 'c')));
        }
    });
    // The first event expects 28, not 29: in double arithmetic 29 / 100 * 100 gives
    // 28.999999999999996, which truncates to 28. The second piece brings the total to 100 of 100.
    // The whole body in one piece gives a single event.
    for (const auto& [path, want_chunks, want_events] :
         std::vector<std::tuple<std::string, std::vector<size_t>, std::vector<std::string>>>{
             {"/split", {29, 71},
              {R"(download-progress {"hash":"h","pct":28})", R"(download-progress {"hash":"h","pct":100})"}},
             {"/whole", {100}, {R"(download-progress {"hash":"h","pct":100})"}},
         }) {
        RecordingSink sink;
        std::vector<size_t> chunks;
        std::uint64_t announced = 0, received = 0;
        HttpGetHandlers h;
        h.on_head = [&](const HttpHead& head) -> std::expected<bool, std::string> {
            // The head arrives before any chunk, so the announced length is known when the first
            // progress event is computed.
            announced = head.announced_length;
            return true;
        };
        h.on_chunk = [&](std::span<const std::uint8_t> c) -> std::expected<void, std::string> {
            chunks.push_back(c.size());
            received += c.size();
            auto sent = send_download_progress(sink, "h", received, announced);
            // Opened only after the first chunk has been recorded and reported, which releases the
            // server's second send. For /whole the latch is already open and this changes nothing.
            if (chunks.size() == 1) first_seen.open();
            return sent;
        };
        auto r = http_get(server.url(path), h);
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_EQ(r->status, 200u);
        EXPECT_EQ(r->announced_length, 100u);
        EXPECT_EQ(chunks, want_chunks) << path;
        EXPECT_EQ(sink.events, want_events) << path;
    }
}

// Three bodies without a usable total: chunked, with pieces of 5 and 6 bytes that join to 11; an
// announced length of zero; and no length at all, where the end of the connection ends the body.
// The first and last must arrive complete although no percentage can be given.
TEST_F(HttpGet, UnknownOrZeroLengthSendsNoEvents) {
    LoopbackHttp server([](int fd, const std::string& target) {
        if (target == "/chunked")
            send_all(fd, http_head(200, "OK", {"Transfer-Encoding: chunked"}) + "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
        else if (target == "/zero")
            send_all(fd, http_head(200, "OK", {"Content-Length: 0"}));
        else
            send_all(fd, http_head(200, "OK") + "until the connection closes");
    });
    RecordingSink sink;
    for (const auto& [path, body] : std::vector<std::pair<std::string, std::string>>{
             {"/chunked", "hello world"}, {"/zero", ""}, {"/close", "until the connection closes"}}) {
        // Starting at 99 rather than 0 exposes a head handler that is not called: the 11 chunked
        // bytes would then be measured against 99 and produce an event.
        std::uint64_t received = 0, announced = 99;
        HttpGetHandlers h;
        h.on_head = [&](const HttpHead& head) -> std::expected<bool, std::string> {
            announced = head.announced_length;
            return true;
        };
        std::string got;
        h.on_chunk = [&](std::span<const std::uint8_t> c) -> std::expected<void, std::string> {
            got.append(c.begin(), c.end());
            received += c.size();
            return send_download_progress(sink, "h", received, announced);
        };
        auto r = http_get(server.url(path), h);
        ASSERT_TRUE(r.has_value()) << path << ": " << r.error();
        EXPECT_EQ(r->announced_length, 0u) << path;
        EXPECT_EQ(got, body) << path;
    }
    // One sink serves all three transfers, so this single check covers them together.
    EXPECT_TRUE(sink.events.empty());
}

TEST_F(HttpGet, FollowsUpToTenRedirects) {
    LoopbackHttp server([](int fd, const std::string& target) {
        // /hop/N redirects to /hop/N-1; /hop/0 is the file. Relative and absolute Locations alike.
        if (target.starts_with("/hop/")) {
            const int n = std::stoi(target.substr(5));
            if (n == 0) return send_all(fd, ok_response("arrived"));
            // An odd n gives a path from the root, an even n a bare number that resolves against
            // the current folder: /hop/10 answers "9", which leads to /hop/9, and that answers
            // "/hop/8".
            const std::string next = (n % 2 ? "/hop/" : "") + std::to_string(n - 1);
            // Multiples of three answer 301 and the others 302, so one chain mixes both. The three
            // bytes "abc" belong to the redirect and must not show up in the collected body.
            return send_all(fd, http_head(n % 3 ? 302 : 301, "Moved", {"Location: " + next, "Content-Length: 3"}) + "abc");
        }
        if (target == "/to-ftp") return send_all(fd, http_head(307, "Temporary Redirect", {"Location: ftp://127.0.0.1/x"}));
        if (target == "/no-location") return send_all(fd, http_head(302, "Found", {"Content-Length: 2"}) + "no");
    });
    // From /hop/10 to /hop/0 is exactly ten redirects, the longest chain allowed; /hop/11 needs
    // one more and fails.
    auto ten = fetch(server.url("/hop/10"));
    ASSERT_TRUE(ten.result.has_value()) << ten.result.error();
    EXPECT_EQ(ten.result->status, 200u);
    EXPECT_EQ(ten.body, "arrived");

    auto eleven = fetch(server.url("/hop/11"));
    ASSERT_FALSE(eleven.result.has_value());
    // The comparison stops after "/hop/", leaving open at which hop the error is reported.
    EXPECT_TRUE(eleven.result.error().starts_with("error following redirect for url (" + server.url("/hop/")))
        << eleven.result.error();
    EXPECT_TRUE(eleven.body.empty());

    // The error names the address that sent the redirect, not the ftp target it pointed to.
    EXPECT_EQ(fetch(server.url("/to-ftp")).result,
              std::unexpected("error following redirect for url (" + server.url("/to-ftp") + ")"));

    // A redirect status without a Location is the final answer.
    auto final_302 = fetch(server.url("/no-location"));
    ASSERT_TRUE(final_302.result.has_value());
    EXPECT_EQ(final_302.result->status, 302u);
    EXPECT_TRUE(final_302.body.empty()) << "the body of a failed status is not read";
}

TEST_F(HttpGet, FailureTexts) {
    // A port that nobody listens on.
    std::string refused_url;
    {
        // The server lives only for this block. Its address is kept after its destruction, so a
        // connection to that port is refused.
        LoopbackHttp gone([](int, const std::string&) {});
        refused_url = gone.url("/x");
    }
    LoopbackHttp server([](int fd, const std::string& target) {
        if (target == "/cut") return send_all(fd, http_head(200, "OK", {"Content-Length: 100"}) + "only ten b");
        // The chunk size "a" is hexadecimal for 10, but only 4 bytes follow before the connection
        // ends.
        if (target == "/cut-chunked")
            return send_all(fd, http_head(200, "OK", {"Transfer-Encoding: chunked"}) + "a\r\n0123");
        // The handler holds the connection open without answering, so it is the client's stall
        // limit that ends the request, not a close by the server.
        if (target == "/silent") return wait_for_peer_close(fd);
        if (target == "/stall-body") {
            send_all(fd, http_head(200, "OK", {"Content-Length: 100"}) + "0123456789");
            return wait_for_peer_close(fd);
        }
        if (target == "/garbage") return send_all(fd, "this is not HTTP at all\r\n\r\n");
    });
    // The short stall limit keeps the two cases that wait for it, /silent and /stall-body, down to
    // a fraction of a second.
    const HttpTimeouts quick{.connect = 5000ms, .stall = 300ms};
    struct Case {
        std::string url;
        std::string error;
    };
    // The text depends on how far the transfer got: an unusable address fails in the builder,
    // anything before a valid head counts as sending the request, and anything after the head
    // counts as decoding the body.
    const Case cases[] = {
        {"ftp://127.0.0.1/file", "builder error for url (ftp://127.0.0.1/file)"},
        {"file:///etc/passwd", "builder error for url (file:///etc/passwd)"},
        {"not a url", "builder error for url (not a url)"},
        {"/relative/only", "builder error for url (/relative/only)"},
        {"http://", "builder error for url (http://)"},
        {refused_url, "error sending request for url (" + refused_url + ")"},
        {server.url("/silent"), "error sending request for url (" + server.url("/silent") + ")"},
        {server.url("/garbage"), "error sending request for url (" + server.url("/garbage") + ")"},
        {server.url("/cut"), "error decoding response body"},
        {server.url("/cut-chunked"), "error decoding response body"},
        {server.url("/stall-body"), "error decoding response body"},
    };
    for (const auto& c : cases) EXPECT_EQ(fetch(c.url, quick).result, std::unexpected(c.error)) << c.url;
    // Five of the eleven cases reach this server: /silent, /garbage, /cut, /cut-chunked and
    // /stall-body. The exact count also shows that a failed request is not repeated.
    EXPECT_EQ(server.requests(), 5) << "unusable addresses send no request";
}

// An address is used exactly as given or not at all: never cut at a NUL, never given a host that
// it does not name.
TEST_F(HttpGet, RefusesAddressesWithControlCharactersOrWithoutHost) {
    LoopbackHttp server([](int fd, const std::string& target) {
        if (target == "/to-no-host") send_all(fd, http_head(302, "Found", {"Location: http:///x"}));
        else send_all(fd, ok_response("sent"));
    });
    const std::string base = server.url("/a");
    // The first entry passes its length of 2 explicitly, because a string built from the bare
    // literal would end at the NUL and lose the "b".
    const std::string unusable[] = {
        base + std::string("\0b", 2), base + "\tb", base + "\nb", base + "\rb", base + "\x7f", base + "\x01",
        "http:///x", "https:///127.0.0.1/", "http:/x", "http:x", "http://:80/x", "http://user@/x", "http://?x", "http://#x",
    };
    for (const auto& url : unusable)
        EXPECT_EQ(fetch(url).result, std::unexpected("builder error for url (" + url + ")")) << url;
    // This must come before the redirect check below, which does send a request.
    EXPECT_EQ(server.requests(), 0);
    // The rule for a missing host holds for a Location as well, but the failure is then reported
    // as a redirect error naming the address that was asked for.
    EXPECT_EQ(fetch(server.url("/to-no-host")).result,
              std::unexpected("error following redirect for url (" + server.url("/to-no-host") + ")"));
}

// A server that never stops, or crawls, ends the transfer with an error; nothing beyond an
// announced length is ever handed over.
TEST_F(HttpGet, HostileBodiesEndWithinTheirAnnouncedLength) {
    LoopbackHttp server([](int fd, const std::string& target) {
        // The size line is hexadecimal: 10000 is 65536 bytes, the same as the 0x10000 characters
        // that follow. A single such chunk is already far larger than the announced 1000.
        const std::string chunk = "10000\r\n" + std::string(0x10000, 'c') + "\r\n";
        if (target == "/drip") {
            send_all(fd, http_head(200, "OK", {"Content-Length: 120"}));
            drip(fd, std::string(120, 'd'), 50ms);
        } else if (target == "/longer") {
            send_all(fd, http_head(200, "OK", {"Content-Length: 10"}) + "0123456789abcdefghij");
        } else if (target == "/endless") {
            send_all(fd, http_head(200, "OK", {"Content-Length: 1000"}));
            send_forever(fd, std::string(0x10000, 'e'));
        } else if (target == "/endless-chunked") {
            send_all(fd, http_head(200, "OK", {"Content-Length: 1000", "Transfer-Encoding: chunked"}));
            send_forever(fd, chunk);
        } else if (target == "/two-lengths") {
            send_all(fd, http_head(200, "OK", {"Content-Length: 10", "Content-Length: 10000000000"}));
            send_forever(fd, std::string(0x10000, 'e'));
        }
    });
    // The floor makes a trickle count as a stall. The whole /drip body is 120 bytes, below the
    // 1000 required, so it fails even though bytes keep arriving.
    const HttpTimeouts quick{.connect = 5000ms, .stall = 300ms, .stall_floor_bytes = 1000};
    struct Case {
        std::string path;
        std::optional<size_t> delivered;  // none: fails as a broken body
        // Checked for failures too, since part of a body may be handed over before the transfer
        // breaks.
        size_t at_most;
    };
    // Too many bytes after a plain length are cut off and the transfer succeeds: /longer sends 20
    // and delivers 10. With chunked framing beside a length, or two lengths that disagree, the
    // transfer fails, and no more than the smaller announced length may have been delivered.
    const Case cases[] = {
        {"/drip", std::nullopt, 120},
        {"/longer", 10, 10},
        {"/endless", 1000, 1000},
        {"/endless-chunked", std::nullopt, 1000},
        {"/two-lengths", std::nullopt, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto f = fetch(server.url(c.path), quick);
        if (c.delivered) {
            ASSERT_TRUE(f.result.has_value()) << f.result.error();
            EXPECT_EQ(f.body.size(), *c.delivered);
        } else {
            EXPECT_EQ(f.result, std::unexpected(std::string("error decoding response body")));
        }
        EXPECT_LE(f.body.size(), c.at_most);
    }
}

TEST_F(HttpGet, HandlerFailuresEndTheTransferWithTheirText) {
    LoopbackHttp server([](int fd, const std::string&) { send_all(fd, ok_response(std::string(5000, 'x'))); });
    HttpGetHandlers h;
    // No chunk handler is set for this first call. The refusal from the head handler has to end
    // the transfer before a chunk could be delivered.
    h.on_head = [](const HttpHead&) -> std::expected<bool, std::string> { return std::unexpected("no room"); };
    EXPECT_EQ(http_get(server.url("/"), h), std::unexpected(std::string("no room")));
    h.on_head = [](const HttpHead&) -> std::expected<bool, std::string> { return true; };
    h.on_chunk = [](std::span<const std::uint8_t>) -> std::expected<void, std::string> {
        return std::unexpected("disk full");
    };
    EXPECT_EQ(http_get(server.url("/"), h), std::unexpected(std::string("disk full")));
}

// An exception from a handler may not cross libcurl: it ends the transfer there, as its text.
TEST_F(HttpGet, HandlerExceptionsEndTheTransferWithTheirText) {
    // Half the body, then nothing until the client has gone: a transfer that went on would hang.
    LoopbackHttp server([](int fd, const std::string&) {
        send_all(fd, http_head(200, "OK", {"Content-Length: 200"}) + std::string(100, 'x'));
        wait_for_peer_close(fd);
    });
    const std::function<void()> torn = [] { throw std::runtime_error("torn"); };
    const std::function<void()> no_memory = [] { throw std::bad_alloc(); };
    // Each exception is thrown once from the head handler and once from the chunk handler. A
    // runtime_error comes back as its own message, while bad_alloc is reported with the system's
    // out-of-memory text instead of what().
    for (const auto& [in_head, thrower, text] : std::vector<std::tuple<bool, std::function<void()>, std::string>>{
             {true, torn, "torn"},
             {false, torn, "torn"},
             {true, no_memory, "Cannot allocate memory (os error 12)"},
             {false, no_memory, "Cannot allocate memory (os error 12)"},
         }) {
        int chunks = 0;
        HttpGetHandlers h;
        h.on_head = [&](const HttpHead&) -> std::expected<bool, std::string> {
            if (in_head) thrower();
            return true;
        };
        h.on_chunk = [&](std::span<const std::uint8_t>) -> std::expected<void, std::string> {
            ++chunks;
            thrower();
            return {};
        };
        EXPECT_EQ(http_get(server.url("/"), h), std::unexpected(text)) << in_head;
        // A throw in the head handler must prevent any chunk, and a throw in the chunk handler
        // must prevent a second one.
        EXPECT_EQ(chunks, in_head ? 0 : 1) << text;
    }
}

TEST_F(HttpGet, UsesProxiesFromTheEnvironmentInEitherLetterCase) {
    // A client sends a proxy the full address as the request target, so echoing it proves which
    // way the request went. Names under .invalid never resolve, so those fetches can succeed only
    // through the proxy.
    LoopbackHttp proxy([](int fd, const std::string& target) { send_all(fd, ok_response("proxied " + target)); });
    LoopbackHttp direct([](int fd, const std::string&) { send_all(fd, ok_response("direct")); });
    {
        // libcurl by itself ignores the upper-case HTTP_PROXY and reads only http_proxy, so this
        // case depends on the client handling the variable.
        ScopedEnv upper("HTTP_PROXY", proxy.base().c_str());
        auto r = fetch("http://mods.example.invalid/file");
        ASSERT_TRUE(r.result.has_value()) << r.result.error();
        EXPECT_EQ(r.body, "proxied http://mods.example.invalid/file");

        ScopedEnv no("NO_PROXY", "127.0.0.1");
        EXPECT_EQ(fetch(direct.url("/")).body, "direct");
    }
    {
        ScopedEnv all("all_proxy", proxy.base().c_str());
        EXPECT_EQ(fetch("http://other.example.invalid/x").body, "proxied http://other.example.invalid/x");
    }
    // Both blocks have ended and removed their variables, so a proxy setting must not linger from
    // the earlier transfers.
    EXPECT_EQ(fetch(direct.url("/")).body, "direct");
}

TEST_F(HttpGet, RefusesAnUntrustedCertificate) {
    test::TempDir dir;
    const std::string key = (dir / "key.pem").string(), cert = (dir / "cert.pem").string();
    // The certificate names the right host but is signed by itself, so it has no trusted issuer.
    // The -nodes option leaves the key without a passphrase, so the server can start without
    // prompting.
    ASSERT_EQ(std::system(("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -days 1 -keyout " + key +
                           " -out " + cert + " >/dev/null 2>&1").c_str()),
              0);
    std::uint16_t port;
    {
        LoopbackHttp probe([](int, const std::string&) {});  // a free port, released again
        port = probe.port();
    }
    const std::string accept = "127.0.0.1:" + std::to_string(port);
    std::vector<std::string> args = {"openssl", "s_server", "-quiet", "-www", "-accept", accept, "-cert", cert, "-key", key};
    std::vector<char*> argv;
    // The argument vector points into the strings of args, which must stay alive and unchanged
    // until the spawn; the null pointer ends the list.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    ASSERT_EQ(posix_spawnp(&pid, "openssl", nullptr, nullptr, argv.data(), environ), 0);
    // Wait until the TLS server listens.
    const std::string url = "https://" + accept + "/";
    // Up to 100 attempts with 50 ms between them give the server about five seconds to start. Each
    // attempt opens a fresh socket and closes it again, whether or not it connected.
    for (int i = 0; i < 100; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        if (up) break;
        std::this_thread::sleep_for(50ms);
    }
    // The handshake fails before any HTTP head arrives, so the rejection carries the same text as
    // a refused connection.
    EXPECT_EQ(fetch(url).result, std::unexpected("error sending request for url (" + url + ")"));
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
}

TEST(DownloadStatusError, UsesTheStandardReasonPhrase) {
    EXPECT_EQ(download_status_error(404), "Download failed with status: 404 Not Found");
    EXPECT_EQ(download_status_error(500), "Download failed with status: 500 Internal Server Error");
    EXPECT_EQ(download_status_error(418), "Download failed with status: 418 I'm a teapot");
    // Codes without a standard phrase get a fixed placeholder, whether they lie in the error range
    // like 599 or in the success range like 299.
    EXPECT_EQ(download_status_error(599), "Download failed with status: 599 <unknown status code>");
    EXPECT_EQ(download_status_error(299), "Download failed with status: 299 <unknown status code>");
}

}  // namespace
}  // namespace ferncove
