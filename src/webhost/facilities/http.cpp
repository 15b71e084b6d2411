// The http facility: outbound requests for the page over the program's HTTP client, each address
// (the first and every redirect) checked against the admitted scope.
#include <glib.h>
#include <openssl/evp.h>

#include <atomic>
#include <cctype>
#include <deque>
#include <memory>
#include <mutex>

#include "base/http_client.hpp"
#include "base/os_error.hpp"
#include "base/json_text.hpp"
#include "facilities.hpp"
#include "webhost/url.hpp"
#include "base/worker_pool.hpp"

namespace ferncove::webhost {
namespace {

using json = nlohmann::json;

// Made by fetch, run at most once by a successful send. The worker's job shares ownership, so the
// request and its stop flag outlive the closing of its rid.
struct PendingFetch : Resource {
    HttpRequest request;
    Bytes body;
    bool has_body = false;
    Scope scope;
    std::atomic<bool> cancelled{false};  // the transfer's own stop flag
    // Unsent moves to Sent or CancelledUnsent by compare-and-exchange, so a send and a cancel
    // cannot both win. Sent goes back to Unsent only when the pool refuses the job.
    enum State { Unsent, Sent, CancelledUnsent };
    std::atomic<int> state{Unsent};
};

struct HttpBody : Resource {
    Bytes bytes;
};

struct HttpResult {
    HttpHead head;
    Bytes body;
};

// Only the names in h are lowered, so lower_name must already be in lower case. The cast to
// unsigned char matters because tolower is undefined for negative values.
bool has_header(const HttpHeaders& h, std::string_view lower_name) {
    for (const auto& [k, v] : h) {
        std::string name = k;
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (name == lower_name) return true;
    }
    return false;
}

std::string not_in_scope(std::string_view url) { return "url not allowed on the configured scope: " + std::string(url); }

// Whole groups of four only. "QQ==" sizes out to 3 bytes, decodes to 3 with two zeros at the end,
// and is cut by pad 2 to the single byte 'A'. Empty text gives empty bytes, not an error.
std::optional<Bytes> unbase64(std::string_view t) {
    if (t.size() % 4 != 0) return std::nullopt;
    Bytes out(t.size() / 4 * 3);
    int n = t.empty() ? 0 : EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(t.data()), static_cast<int>(t.size()));
    if (n < 0) return std::nullopt;
    std::size_t pad = t.ends_with("==") ? 2 : t.ends_with('=') ? 1 : 0;  // the block decoder leaves it as zeros
    out.resize(static_cast<std::size_t>(n) - pad);
    return out;
}

std::string too_large(std::uint64_t limit) {
    return "the response body is larger than the limit of " + std::to_string(limit) + " bytes";
}

// Runs on a pool worker. It works on a copy of the request, while the cancel pointer and the scope
// still refer to fetch, which must therefore live until this returns.
std::expected<HttpResult, std::string> perform(PendingFetch& fetch, std::uint64_t body_limit) {
    HttpRequest request = fetch.request;
    if (fetch.has_body) request.body = fetch.body;
    if (!has_header(request.headers, "user-agent")) request.headers.emplace_back("User-Agent", kHttpUserAgent);
    request.with_reason = true;
    request.cancel = &fetch.cancelled;
    request.on_redirect = [&](std::string_view next) -> std::expected<void, std::string> {
        if (!scope_allows_url(fetch.scope, next)) return std::unexpected(not_in_scope(next));
        return {};
    };
    HttpResult result;
    HttpHandlers handlers;
    handlers.on_head = [&](const HttpHead& head) -> std::expected<bool, std::string> {
        // Refuses on the announced length before any body is collected; a body of exactly the
        // limit passes.
        if (head.announced_length > body_limit) return std::unexpected(too_large(body_limit));
        return true;
    };
    handlers.on_chunk = [&](std::span<const std::uint8_t> chunk) -> std::expected<void, std::string> {
        // The announced length may be missing or wrong, so the running total is checked too,
        // before the bytes are added: with a limit of 10 and 8 held, a chunk of 3 is refused.
        if (result.body.size() + chunk.size() > body_limit) return std::unexpected(too_large(body_limit));
        result.body.insert(result.body.end(), chunk.begin(), chunk.end());
        return {};
    };
    auto head = http_request(request, handlers);
    // Tested before the transfer's own result, so a cancelled request gives the same text whether
    // the transfer failed or had just finished.
    if (fetch.cancelled) return std::unexpected("Request cancelled");
    if (!head) return std::unexpected(std::move(head.error()));
    result.head = std::move(*head);
    // HTTP/2 and later carry no reason phrase, so the text is then derived from the status.
    if (result.head.reason.empty()) result.head.reason = status_reason_phrase(result.head.status);
    return result;
}

// The character set of an HTTP token, used for both methods and header names; empty text is
// refused.
bool token_ok(std::string_view m) {
    if (m.empty()) return false;
    for (unsigned char c : m)
        if (!(std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos))
            return false;
    return true;
}

// A line break in a value would end the header and start another, and a zero byte would cut a C
// string short. Empty values pass.
bool header_text_ok(std::string_view s) {
    for (unsigned char c : s)
        if (c == '\r' || c == '\n' || c == 0) return false;
    return true;
}

class HttpFacility : public Facility {
public:
    HttpFacility(HostServices& host, const HttpLimits& limits)
        : host_(host), limits_(limits), pool_("http", limits.workers, limits.queued) {}
    // The timer holds a bare pointer to this object, so it must not fire after destruction.
    ~HttpFacility() override {
        std::lock_guard lock(mutex_);
        if (timer_) g_source_remove(timer_);
    }
    std::string_view name() const override { return "http"; }
    std::expected<void, std::string> setup(const json&, HostServices&) override { return {}; }
    bool handle(FacilityCall& call) override {
        FacilityArgs a(call);
        const auto& cmd = call.command;
        if (cmd == "fetch") return fetch(call, a);
        // Every command but fetch names a resource, so a missing or malformed rid is answered
        // here, before the command name is looked at further.
        auto rid = a.uint("rid");
        if (!rid) return answer(call, reply_error(rid.error()));
        if (cmd == "fetch_send") return send(call, *rid);
        if (cmd == "fetch_read_body") {
            auto body = host_.resources().take<HttpBody>(*rid);
            if (!body) return answer(call, reply_error("invalid resource id " + std::to_string(*rid)));
            // The whole body goes back in one Base64 reply; there is no reading in pieces.
            return answer(call, reply_ok(base64_json(body->bytes)));
        }
        if (cmd == "fetch_cancel") {
            // An unknown rid is not an error: a finished send has already closed its own, so a
            // cancel may well come late.
            if (auto r = host_.resources().get<PendingFetch>(*rid)) cancel(*r);
            return answer(call, reply_ok("null"));
        }
        if (cmd == "fetch_cancel_body") {
            // Looked up as a body first, so that a rid which does not give one is left alone.
            if (host_.resources().get<HttpBody>(*rid)) host_.resources().close(*rid);
            return answer(call, reply_ok("null"));
        }
        return false;
    }

private:
    // Checks and stores the request without any network traffic; the reply is the rid that
    // fetch_send needs. Nothing is registered until every check has passed, so an error leaves no
    // resource behind.
    bool fetch(FacilityCall& call, const FacilityArgs& a) {
        auto cfg = a.value("clientConfig");
        if (!cfg) return answer(call, reply_error(cfg.error()));
        const json& c = **cfg;
        auto bad = [&](std::string_view why) { return answer(call, reply_error(a.error("clientConfig", why))); };
        if (!c.is_object()) return bad("invalid type: " + describe_value(c) + ", expected struct ClientConfig");
        auto req = std::make_shared<PendingFetch>();
        HttpRequest& r = req->request;
        // The contains test must come first, since operator[] on a const json object is undefined
        // for a missing key. A value of the wrong type gets the same message.
        if (!c.contains("method") || !c["method"].is_string()) return bad("missing field `method`");
        if (!c.contains("url") || !c["url"].is_string()) return bad("missing field `url`");
        r.method = c["method"].get<std::string>();
        // Upper-cased before the check, so "post" is sent, or reported in an error, as "POST".
        for (auto& ch : r.method) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        if (!token_ok(r.method)) return answer(call, reply_error("invalid HTTP method " + r.method));
        r.url = c["url"].get<std::string>();
        if (c.contains("headers") && !c["headers"].is_null()) {
            if (!c["headers"].is_array()) return bad("`headers`: expected a sequence");
            for (const auto& h : c["headers"]) {
                if (!h.is_array() || h.size() != 2 || !h[0].is_string() || !h[1].is_string())
                    return bad("`headers`: expected pairs of texts");
                auto k = h[0].get<std::string>(), v = h[1].get<std::string>();
                if (!token_ok(k) || !header_text_ok(v)) return answer(call, reply_error("invalid header " + k));
                // Repeated names stay as separate entries, in the page's order.
                r.headers.emplace_back(std::move(k), std::move(v));
            }
        }
        if (c.contains("data") && !c["data"].is_null()) {
            // Wraps the config so that "data" is read, and named in errors, as an argument in its
            // own right.
            const CallArgs config{c};
            FacilityArgs inner("fetch", config);
            if (c["data"].is_string()) {
                auto data = unbase64(c["data"].get_ref<const std::string&>());
                if (!data) return answer(call, reply_error(inner.error("data", "expected Base64 text")));
                req->body = std::move(*data);
            } else {
                auto data = inner.bytes("data");
                if (!data) return answer(call, reply_error(data.error()));
                req->body = std::move(*data);
            }
            // Set for an empty body too: "" gives has_body with no bytes, while null or an absent
            // field gives no body at all.
            req->has_body = true;
        }
        // Without the page's own, libcurl's default connect time-out.
        r.timeouts.connect = std::chrono::seconds(300);
        // In milliseconds, so 2500 means 2.5 seconds. Negative, fractional or non-numeric values
        // are ignored and the default stays.
        if (c.contains("connectTimeout") && c["connectTimeout"].is_number_unsigned())
            r.timeouts.connect = std::chrono::milliseconds(c["connectTimeout"].get<long>());
        if (c.contains("maxRedirections") && c["maxRedirections"].is_number_unsigned())
            r.max_redirects = c["maxRedirections"].get<unsigned>();
        // Checked before the scheme, so an address outside the scope gets the scope error whatever
        // else is wrong with it.
        if (!scope_allows_url(call.scope, r.url)) return answer(call, reply_error(not_in_scope(r.url)));
        auto u = parse_url(r.url);
        if (!u || (u->scheme != "http" && u->scheme != "https"))
            return answer(call, reply_error("builder error for url (" + r.url + ")"));
        // Kept with the request because redirects are checked later, on a worker, after this call
        // has been answered.
        req->scope = call.scope;
        drop_unsent();
        auto id = host_.resources().add(req);
        keep_unsent(id);
        return answer(call, reply_ok(std::to_string(id)));
    }

    bool send(FacilityCall& call, std::uint64_t rid) {
        auto req = host_.resources().get<PendingFetch>(rid);
        if (!req) return answer(call, reply_error("invalid resource id " + std::to_string(rid)));
        int state = PendingFetch::Unsent;
        // On failure the exchange writes the state it found into the local variable, which then
        // picks the message.
        if (!req->state.compare_exchange_strong(state, PendingFetch::Sent)) {
            if (state == PendingFetch::CancelledUnsent) return answer(call, reply_error("Request cancelled"));
            return answer(call, reply_error("request " + std::to_string(rid) + " was already sent"));
        }
        // The job may run after this method has returned, so it holds its own references to the
        // request and the responder and does not touch call.
        auto taken = pool_.submit([this, req, rid, respond = call.respond] {
            auto r = perform(*req, limits_.body);
            // Closed on success and failure alike, before the reply, so the request's rid is no
            // longer valid once the page hears back.
            host_.resources().close(rid);
            if (!r) return respond(reply_error(r.error()));
            auto body = std::make_shared<HttpBody>();
            body->bytes = std::move(r->body);
            // The body waits under a new rid for fetch_read_body or fetch_cancel_body; the reply
            // carries only that number.
            auto body_id = host_.resources().add(body);
            json headers = json::array();
            // An array of pairs, because an object would merge repeated names such as Set-Cookie.
            for (auto& [k, v] : r->head.headers) headers.push_back(json::array({k, v}));
            json out = {{"status", r->head.status}, {"statusText", r->head.reason}, {"url", r->head.url},
                        {"headers", std::move(headers)}, {"rid", body_id}};
            // Header text need not be valid UTF-8, and the default dump would throw on it; bad
            // bytes become replacement characters instead.
            respond(reply_ok(out.dump(-1, ' ', false, json::error_handler_t::replace)));
        });
        if (!taken) {
            // Refused before anything was queued: the request stays as it was, to be sent again.
            req->state = PendingFetch::Unsent;
            return answer(call, reply_error(os_error_text(taken.error())));
        }
        return true;
    }

    // A request not yet sent gives up what it holds at once; it answers a late send as cancelled
    // until it is dropped with the other unsent ones.
    static void cancel(PendingFetch& req) {
        // Set before the exchange, so a request already queued or running is stopped through this
        // flag alone.
        req.cancelled = true;
        int state = PendingFetch::Unsent;
        // Once this succeeds no send can start, so the fields below can be cleared without a
        // worker reading them.
        if (!req.state.compare_exchange_strong(state, PendingFetch::CancelledUnsent)) return;
        req.request = HttpRequest{};
        // Swapping with a temporary releases the buffer, where clear() would keep its capacity.
        Bytes().swap(req.body);
        req.scope = Scope{};
    }

    // Requests are dropped when their send has not come within limits_.unsent, so a page that
    // makes requests and never sends them holds nothing for long.
    void keep_unsent(std::uint64_t rid) {
        std::lock_guard lock(mutex_);
        // Every entry gets the same delay, read from a steady clock under the lock, so the deque
        // stays sorted by deadline.
        unsent_.emplace_back(rid, std::chrono::steady_clock::now() + limits_.unsent);
        if (!timer_)
            timer_ = g_timeout_add(static_cast<guint>(std::max<std::int64_t>(limits_.unsent.count(), 1)), on_timer, this);
    }

    void drop_unsent() {
        std::lock_guard lock(mutex_);
        const auto now = std::chrono::steady_clock::now();
        // The earliest deadline is in front, so the first entry still in time ends the sweep.
        while (!unsent_.empty() && unsent_.front().second <= now) {
            auto rid = unsent_.front().first;
            unsent_.pop_front();
            auto req = host_.resources().get<PendingFetch>(rid);
            // A sent request just leaves the list, as its job closes the rid; unsent and cancelled
            // ones are closed here.
            if (req && req->state != PendingFetch::Sent) host_.resources().close(rid);
        }
    }

    static gboolean on_timer(gpointer p) {
        auto* self = static_cast<HttpFacility*>(p);
        self->drop_unsent();
        // Locked only after drop_unsent has returned, because it takes the same non-recursive
        // mutex.
        std::lock_guard lock(self->mutex_);
        if (!self->unsent_.empty()) return G_SOURCE_CONTINUE;
        // Cleared under the lock that covers the empty test, so the next keep_unsent starts a new
        // timer and the destructor does not remove a dead source.
        self->timer_ = 0;
        return G_SOURCE_REMOVE;
    }

    HostServices& host_;
    const HttpLimits limits_;
    // Declared after host_ and limits_, which its jobs use, so it is destroyed before them.
    WorkerPool pool_;
    std::mutex mutex_;
    std::deque<std::pair<std::uint64_t, std::chrono::steady_clock::time_point>> unsent_;
    guint timer_ = 0;
};

}  // namespace

std::unique_ptr<Facility> make_http_facility(HostServices& host) { return make_http_facility_with(host, {}); }
// The limits are copied into the facility, so the caller's object need not outlive this call.
std::unique_ptr<Facility> make_http_facility_with(HostServices& host, const HttpLimits& limits) {
    return std::make_unique<HttpFacility>(host, limits);
}

}  // namespace ferncove::webhost
