// The http facility: outbound requests for the page over libcurl, each address (the first and every
// redirect) checked against the admitted scope.
#include <curl/curl.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <initializer_list>
#include <memory>

#include "facilities.hpp"
#include "webhost/url.hpp"

namespace ferncove::webhost {
namespace {

using json = nlohmann::json;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr unsigned kDefaultMaxRedirects = 10;

struct HttpRequest : Resource {
    std::string method, url;
    Headers headers;
    Bytes body;
    bool has_body = false;
    Scope scope;
    std::optional<long> connect_timeout_ms;
    unsigned max_redirects = kDefaultMaxRedirects;
    std::atomic<bool> cancelled{false};
    std::atomic<bool> sent{false};
};

struct HttpBody : Resource {
    Bytes bytes;
};

struct HttpResult {
    long status = 0;
    std::string status_text, url;
    Headers headers;
    Bytes body;
};

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool has_header(const Headers& h, std::string_view name) {
    for (const auto& [k, v] : h)
        if (lower(k) == name) return true;
    return false;
}

std::string_view canonical_reason(long status) {
    switch (status) {
        case 100: return "Continue";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 204: return "No Content";
        case 206: return "Partial Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 413: return "Payload Too Large";
        case 422: return "Unprocessable Entity";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        default: return "";
    }
}

struct Transfer {
    HttpResult* result;
    std::atomic<bool>* cancelled;
};

size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.starts_with("HTTP/")) {
        // A new response head (after 1xx, or a proxy's CONNECT answer): start over.
        t->result->headers.clear();
        auto sp = line.find(' ');
        auto sp2 = sp == std::string::npos ? sp : line.find(' ', sp + 1);
        t->result->status_text = sp2 == std::string::npos ? "" : line.substr(sp2 + 1);
        return size * n;
    }
    if (line.empty()) return size * n;
    if ((line[0] == ' ' || line[0] == '\t') && !t->result->headers.empty()) {
        t->result->headers.back().second += " " + line.substr(line.find_first_not_of(" \t"));
        return size * n;
    }
    auto colon = line.find(':');
    if (colon == std::string::npos) return size * n;
    std::string value = line.substr(colon + 1);
    auto b = value.find_first_not_of(" \t");
    value = b == std::string::npos ? "" : value.substr(b);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    t->result->headers.emplace_back(line.substr(0, colon), std::move(value));
    return size * n;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    t->result->body.insert(t->result->body.end(), data, data + size * n);
    return size * n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(user)->cancelled->load() ? 1 : 0;
}

struct EasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

const char* env_first(std::initializer_list<const char*> names) {
    for (const char* n : names)
        if (const char* v = std::getenv(n); v && *v) return v;
    return nullptr;
}

// Proxies and trust store as the program's downloads take them: the standard variables in either
// letter case (libcurl alone ignores upper-case HTTP_PROXY), the proxy picked per address.
void network_settings(CURL* c, const std::string& url) {
    const bool https = url.size() >= 6 && lower(url.substr(0, 6)) == "https:";
    const char* proxy = https ? env_first({"https_proxy", "HTTPS_PROXY"}) : env_first({"http_proxy", "HTTP_PROXY"});
    if (!proxy) proxy = env_first({"all_proxy", "ALL_PROXY"});
    curl_easy_setopt(c, CURLOPT_PROXY, proxy ? proxy : "");
    const char* no_proxy = env_first({"no_proxy", "NO_PROXY"});
    curl_easy_setopt(c, CURLOPT_NOPROXY, no_proxy ? no_proxy : "");
    if (const char* f = env_first({"SSL_CERT_FILE"})) curl_easy_setopt(c, CURLOPT_CAINFO, f);
    if (const char* d = env_first({"SSL_CERT_DIR"})) curl_easy_setopt(c, CURLOPT_CAPATH, d);
}

std::string not_in_scope(std::string_view url) { return "url not allowed on the configured scope: " + std::string(url); }

std::expected<HttpResult, std::string> perform(HttpRequest& req) {
    std::unique_ptr<CURL, EasyDeleter> h(curl_easy_init());
    if (!h) return std::unexpected("error sending request for url (" + req.url + "): out of memory");
    std::string method = req.method, url = req.url;
    Headers headers = req.headers;
    Bytes body = req.body;
    bool has_body = req.has_body;
    for (unsigned hop = 0;; ++hop) {
        HttpResult result;
        Transfer t{&result, &req.cancelled};
        char errbuf[CURL_ERROR_SIZE] = {0};
        curl_easy_reset(h.get());
        CURL* c = h.get();
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
        network_settings(c, url);
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
        curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
        // A server that stops sending must not hold the page's call forever.
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
        if (req.connect_timeout_ms) curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, *req.connect_timeout_ms);
        if (method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
        else if (method != "GET" || has_body) curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
        if (has_body) {
            curl_easy_setopt(c, CURLOPT_POSTFIELDS, reinterpret_cast<const char*>(body.data()));
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        }
        curl_slist* list = nullptr;
        for (const auto& [k, v] : headers) list = curl_slist_append(list, (k + (v.empty() ? ";" : ": " + v)).c_str());
        if (!has_header(headers, "user-agent"))
            list = curl_slist_append(list, ("User-Agent: " + std::string(kHttpUserAgent)).c_str());
        // Neither curl's form content type nor its 100-continue wait: only what the page asked for.
        if (!has_header(headers, "content-type")) list = curl_slist_append(list, "Content-Type:");
        list = curl_slist_append(list, "Expect:");
        std::unique_ptr<curl_slist, ListDeleter> list_guard(list);
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);

        CURLcode rc = curl_easy_perform(c);
        if (req.cancelled) return std::unexpected("Request cancelled");
        if (rc != CURLE_OK)
            return std::unexpected("error sending request for url (" + url + "): " +
                                   (errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc))));
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &result.status);
        char* effective = nullptr;
        curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective);
        result.url = effective ? effective : url;
        if (result.status_text.empty()) result.status_text = canonical_reason(result.status);

        const long s = result.status;
        char* location = nullptr;
        curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location);
        if ((s == 301 || s == 302 || s == 303 || s == 307 || s == 308) && location) {
            std::string next = location;
            if (hop >= req.max_redirects) return std::unexpected("error following redirect for url (" + url + ")");
            if (!scope_allows_url(req.scope, next)) return std::unexpected(not_in_scope(next));
            if ((s == 303 && method != "HEAD") || ((s == 301 || s == 302) && method == "POST")) {
                method = "GET";
                body.clear();
                has_body = false;
                std::erase_if(headers, [](const auto& kv) { return lower(kv.first).starts_with("content-"); });
            }
            auto from = parse_url(url), to = parse_url(next);
            if (!from || !to || from->origin() != to->origin())
                std::erase_if(headers, [](const auto& kv) {
                    auto k = lower(kv.first);
                    return k == "authorization" || k == "cookie" || k == "proxy-authorization";
                });
            url = std::move(next);
            continue;
        }
        return result;
    }
}


bool token_ok(std::string_view m) {
    if (m.empty()) return false;
    for (unsigned char c : m)
        if (!(std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos))
            return false;
    return true;
}

bool header_text_ok(std::string_view s) {
    for (unsigned char c : s)
        if (c == '\r' || c == '\n' || c == 0) return false;
    return true;
}

class HttpFacility : public Facility {
public:
    explicit HttpFacility(HostServices& host) : host_(host) {}
    std::string_view name() const override { return "http"; }
    std::expected<void, std::string> setup(const json&, HostServices&) override {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return std::unexpected("libcurl could not start");
        return {};
    }
    bool handle(FacilityCall& call) override {
        FacilityArgs a(call);
        const auto& cmd = call.command;
        if (cmd == "fetch") return fetch(call, a);
        auto rid = a.uint("rid");
        if (!rid) return answer(call, reply_error(rid.error()));
        if (cmd == "fetch_send") return send(call, *rid);
        if (cmd == "fetch_read_body") {
            auto body = host_.resources().take<HttpBody>(*rid);
            if (!body) return answer(call, reply_error("invalid resource id " + std::to_string(*rid)));
            return answer(call, reply_ok(bytes_json(body->bytes)));
        }
        if (cmd == "fetch_cancel") {
            if (auto r = host_.resources().get<HttpRequest>(*rid)) r->cancelled = true;
            return answer(call, reply_ok("null"));
        }
        if (cmd == "fetch_cancel_body") {
            if (host_.resources().get<HttpBody>(*rid)) host_.resources().close(*rid);
            return answer(call, reply_ok("null"));
        }
        return false;
    }

private:
    bool fetch(FacilityCall& call, const FacilityArgs& a) {
        auto cfg = a.value("clientConfig");
        if (!cfg) return answer(call, reply_error(cfg.error()));
        const json& c = **cfg;
        auto bad = [&](std::string_view why) { return answer(call, reply_error(a.error("clientConfig", why))); };
        if (!c.is_object()) return bad("invalid type: " + describe_json(c) + ", expected struct ClientConfig");
        auto req = std::make_shared<HttpRequest>();
        if (!c.contains("method") || !c["method"].is_string()) return bad("missing field `method`");
        if (!c.contains("url") || !c["url"].is_string()) return bad("missing field `url`");
        req->method = c["method"].get<std::string>();
        for (auto& ch : req->method) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        if (!token_ok(req->method)) return answer(call, reply_error("invalid HTTP method " + req->method));
        req->url = c["url"].get<std::string>();
        if (c.contains("headers") && !c["headers"].is_null()) {
            if (!c["headers"].is_array()) return bad("`headers`: expected a sequence");
            for (const auto& h : c["headers"]) {
                if (!h.is_array() || h.size() != 2 || !h[0].is_string() || !h[1].is_string())
                    return bad("`headers`: expected pairs of texts");
                auto k = h[0].get<std::string>(), v = h[1].get<std::string>();
                if (!token_ok(k) || !header_text_ok(v)) return answer(call, reply_error("invalid header " + k));
                req->headers.emplace_back(std::move(k), std::move(v));
            }
        }
        if (c.contains("data") && !c["data"].is_null()) {
            const CallArgs config{c};
            FacilityArgs inner("fetch", config);
            auto data = inner.bytes("data");
            if (!data) return answer(call, reply_error(data.error()));
            req->body = std::move(*data);
            req->has_body = true;
        }
        if (c.contains("connectTimeout") && c["connectTimeout"].is_number_unsigned())
            req->connect_timeout_ms = c["connectTimeout"].get<long>();
        if (c.contains("maxRedirections") && c["maxRedirections"].is_number_unsigned())
            req->max_redirects = c["maxRedirections"].get<unsigned>();
        if (!scope_allows_url(call.scope, req->url)) return answer(call, reply_error(not_in_scope(req->url)));
        auto u = parse_url(req->url);
        if (!u || (u->scheme != "http" && u->scheme != "https"))
            return answer(call, reply_error("builder error for url (" + req->url + ")"));
        req->scope = call.scope;
        auto id = host_.resources().add(req);
        return answer(call, reply_ok(std::to_string(id)));
    }

    bool send(FacilityCall& call, std::uint64_t rid) {
        auto req = host_.resources().get<HttpRequest>(rid);
        if (!req) return answer(call, reply_error("invalid resource id " + std::to_string(rid)));
        if (req->sent.exchange(true)) return answer(call, reply_error("request " + std::to_string(rid) + " was already sent"));
        host_.run_in_background([this, req, rid, respond = call.respond] {
            auto r = perform(*req);
            host_.resources().close(rid);
            if (!r) return respond(reply_error(r.error()));
            auto body = std::make_shared<HttpBody>();
            body->bytes = std::move(r->body);
            auto body_id = host_.resources().add(body);
            json headers = json::array();
            for (auto& [k, v] : r->headers) headers.push_back(json::array({k, v}));
            json out = {{"status", r->status}, {"statusText", r->status_text}, {"url", r->url},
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
