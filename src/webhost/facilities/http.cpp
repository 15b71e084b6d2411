// The http facility: outbound requests for the page over the program's HTTP client, each address
// (the first and every redirect) checked against the admitted scope.
#include <atomic>
#include <cctype>
#include <memory>

#include "commands/http_client.hpp"
#include "facilities.hpp"
#include "webhost/url.hpp"
#include "commands/records.hpp"

namespace ferncove::webhost {
namespace {

using json = nlohmann::json;

// Carries a page's request through separate commands tied together by resource ids. fetch checks
// the description and stores a PendingFetch without sending anything. fetch_send runs it through
// perform in the background and answers with the status, the headers and the id of an HttpBody,
// whose bytes fetch_read_body hands over. The cancelled flag is atomic because a cancel command
// can set it while the background task is running. The scope is applied in fetch to the first
// address and in perform to each redirect.
struct PendingFetch : Resource {
    HttpRequest request;
    Bytes body;
    // Keeps an empty body apart from no body at all: data given as an empty value still sets this.
    bool has_body = false;
    Scope scope;
    std::atomic<bool> cancelled{false};
    std::atomic<bool> sent{false};
};

struct HttpBody : Resource {
    Bytes bytes;
};

struct HttpResult {
    HttpHead head;
    Bytes body;
};

// Header names compare without regard to case, so each name is lowered first; lower_name must
// already be in lower case or it can't match.
bool has_header(const HttpHeaders& h, std::string_view lower_name) {
    for (const auto& [k, v] : h) {
        std::string name = k;
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (name == lower_name) return true;
    }
    return false;
}

std::string not_in_scope(std::string_view url) { return "url not allowed on the configured scope: " + std::string(url); }

// Blocks until the exchange is over and gathers the whole body in memory. It works on a copy of
// the stored request, but the cancel pointer and the redirect check refer to fetch itself, so the
// caller must keep that alive until this returns.
std::expected<HttpResult, std::string> perform(PendingFetch& fetch) {
    HttpRequest request = fetch.request;
    if (fetch.has_body) request.body = fetch.body;
    // A User-Agent set by the page wins; the program's own is added only when there is none.
    if (!has_header(request.headers, "user-agent")) request.headers.emplace_back("User-Agent", kHttpUserAgent);
    request.with_reason = true;
    request.cancel = &fetch.cancelled;
    request.on_redirect = [&](std::string_view next) -> std::expected<void, std::string> {
        // Without this check an admitted address could lead, by a redirect, to one outside the
        // scope.
        if (!scope_allows_url(fetch.scope, next)) return std::unexpected(not_in_scope(next));
        return {};
    };
    HttpResult result;
    HttpHandlers handlers;
    handlers.on_head = [](const HttpHead&) -> std::expected<bool, std::string> { return true; };
    handlers.on_chunk = [&](std::span<const std::uint8_t> chunk) -> std::expected<void, std::string> {
        result.body.insert(result.body.end(), chunk.begin(), chunk.end());
        return {};
    };
    auto head = http_request(request, handlers);
    // Tested before the client's own error, so a cancelled request reports the cancel and not the
    // broken transfer it caused. A response that came in full is dropped as well.
    if (fetch.cancelled) return std::unexpected("Request cancelled");
    if (!head) return std::unexpected(std::move(head.error()));
    result.head = std::move(*head);
    // HTTP/2 and later send no reason phrase, so the text is filled in from the status code.
    if (result.head.reason.empty()) result.head.reason = status_reason_phrase(result.head.status);
    return result;
}

// Accepts the characters HTTP allows in a token, used here for methods and header names: "X-Test"
// passes, while "X Test", "X:Test" and an empty text do not.
bool token_ok(std::string_view m) {
    if (m.empty()) return false;
    for (unsigned char c : m)
        if (!(std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos))
            return false;
    return true;
}

// A line break in a value would end the header and start another one, and a NUL could cut it
// short. An empty value is allowed.
bool header_text_ok(std::string_view s) {
    for (unsigned char c : s)
        if (c == '\r' || c == '\n' || c == 0) return false;
    return true;
}

class HttpFacility : public Facility {
public:
    explicit HttpFacility(HostServices& host) : host_(host) {}
    std::string_view name() const override { return "http"; }
    std::expected<void, std::string> setup(const json&, HostServices&) override { return {}; }
    bool handle(FacilityCall& call) override {
        FacilityArgs a(call);
        const auto& cmd = call.command;
        if (cmd == "fetch") return fetch(call, a);
        auto rid = a.uint("rid");
        if (!rid) return answer(call, reply_error(rid.error()));
        if (cmd == "fetch_send") return send(call, *rid);
        if (cmd == "fetch_read_body") {
            // The body is taken out of the table, not just looked up, so its bytes are meant to be
            // read once.
            auto body = host_.resources().take<HttpBody>(*rid);
            if (!body) return answer(call, reply_error("invalid resource id " + std::to_string(*rid)));
            return answer(call, reply_ok(bytes_json(body->bytes)));
        }
        if (cmd == "fetch_cancel") {
            // Sets the flag only; the task in send notices it, closes the request and answers the
            // pending fetch_send. An unknown id is no error, since the request may have finished
            // just before.
            if (auto r = host_.resources().get<PendingFetch>(*rid)) r->cancelled = true;
            return answer(call, reply_ok("null"));
        }
        if (cmd == "fetch_cancel_body") {
            if (host_.resources().get<HttpBody>(*rid)) host_.resources().close(*rid);
            return answer(call, reply_ok("null"));
        }
        return false;
    }

private:
    // Checks the whole description before storing it, and answers with the id that send expects.
    // Any failure replies at once and leaves nothing in the resource table.
    bool fetch(FacilityCall& call, const FacilityArgs& a) {
        auto cfg = a.value("clientConfig");
        if (!cfg) return answer(call, reply_error(cfg.error()));
        const json& c = **cfg;
        auto bad = [&](std::string_view why) { return answer(call, reply_error(a.error("clientConfig", why))); };
        if (!c.is_object()) return bad("invalid type: " + describe_value(c) + ", expected struct ClientConfig");
        auto req = std::make_shared<PendingFetch>();
        HttpRequest& r = req->request;
        if (!c.contains("method") || !c["method"].is_string()) return bad("missing field `method`");
        if (!c.contains("url") || !c["url"].is_string()) return bad("missing field `url`");
        r.method = c["method"].get<std::string>();
        // The method is sent in capitals whatever the page wrote: "post" becomes "POST".
        for (auto& ch : r.method) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        if (!token_ok(r.method)) return answer(call, reply_error("invalid HTTP method " + r.method));
        r.url = c["url"].get<std::string>();
        if (c.contains("headers") && !c["headers"].is_null()) {
            if (!c["headers"].is_array()) return bad("`headers`: expected a sequence");
            for (const auto& h : c["headers"]) {
                // Headers come as a list of [name, value] pairs, not an object, so a name may
                // occur more than once and the order is kept.
                if (!h.is_array() || h.size() != 2 || !h[0].is_string() || !h[1].is_string())
                    return bad("`headers`: expected pairs of texts");
                auto k = h[0].get<std::string>(), v = h[1].get<std::string>();
                if (!token_ok(k) || !header_text_ok(v)) return answer(call, reply_error("invalid header " + k));
                r.headers.emplace_back(std::move(k), std::move(v));
            }
        }
        if (c.contains("data") && !c["data"].is_null()) {
            // The bytes sit inside clientConfig, not among the call's own arguments, so the config
            // is wrapped as an argument set of its own to reuse the same decoding.
            const CallArgs config{c};
            FacilityArgs inner("fetch", config);
            auto data = inner.bytes("data");
            if (!data) return answer(call, reply_error(data.error()));
            req->body = std::move(*data);
            req->has_body = true;
        }
        // Without the page's own, libcurl's default connect time-out.
        r.timeouts.connect = std::chrono::seconds(300);
        // Given in milliseconds: 5000 means five seconds. A negative number, a fraction or another
        // type leaves the 300 seconds in place.
        if (c.contains("connectTimeout") && c["connectTimeout"].is_number_unsigned())
            r.timeouts.connect = std::chrono::milliseconds(c["connectTimeout"].get<long>());
        if (c.contains("maxRedirections") && c["maxRedirections"].is_number_unsigned())
            r.max_redirects = c["maxRedirections"].get<unsigned>();
        if (!scope_allows_url(call.scope, r.url)) return answer(call, reply_error(not_in_scope(r.url)));
        auto u = parse_url(r.url);
        if (!u || (u->scheme != "http" && u->scheme != "https"))
            return answer(call, reply_error("builder error for url (" + r.url + ")"));
        // Copied because redirects are checked later, in the background task, when this call is
        // over.
        req->scope = call.scope;
        auto id = host_.resources().add(req);
        return answer(call, reply_ok(std::to_string(id)));
    }

    bool send(FacilityCall& call, std::uint64_t rid) {
        auto req = host_.resources().get<PendingFetch>(rid);
        if (!req) return answer(call, reply_error("invalid resource id " + std::to_string(rid)));
        // exchange returns the old value, so just one of several sends gets false and goes on. Two
        // runs would share one cancel flag and one id.
        if (req->sent.exchange(true)) return answer(call, reply_error("request " + std::to_string(rid) + " was already sent"));
        // The task outlives this method, so it holds its own copies of respond and of the shared
        // request; the request thus stays valid even if its table entry is closed meanwhile.
        host_.run_in_background([this, req, rid, respond = call.respond] {
            auto r = perform(*req);
            // Closed on success and failure alike, before the reply. A later send with this id
            // finds nothing.
            host_.resources().close(rid);
            if (!r) return respond(reply_error(r.error()));
            auto body = std::make_shared<HttpBody>();
            body->bytes = std::move(r->body);
            auto body_id = host_.resources().add(body);
            json headers = json::array();
            // Pairs again, so repeated headers such as Set-Cookie all reach the page.
            for (auto& [k, v] : r->head.headers) headers.push_back(json::array({k, v}));
            json out = {{"status", r->head.status}, {"statusText", r->head.reason}, {"url", r->head.url},
                        {"headers", std::move(headers)}, {"rid", body_id}};
            respond(reply_ok(out.dump(-1, ' ', false, json::error_handler_t::replace)));
        });
        return true;
    }

    HostServices& host_;
};

}  // namespace

std::unique_ptr<Facility> make_http_facility(HostServices& host) { return std::make_unique<HttpFacility>(host); }

}  // namespace ferncove::webhost
