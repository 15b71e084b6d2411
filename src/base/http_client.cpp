#include "base/http_client.hpp"

#include <curl/curl.h>

#include <cerrno>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

#include "base/os_error.hpp"

namespace ferncove {
namespace {

using Clock = std::chrono::steady_clock;

// What one read from the connection may bring. libcurl hands it over in pieces of at most 16 KiB;
// we put the pieces of one read back together, so a chunk (and its progress event) is what
// arrived in one go, up to this size, rather than 65,536 events per GiB.
constexpr size_t kReceiveBuffer = 512 * 1024;

void global_init_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string for_url(std::string_view phrase, std::string_view url) {
    std::string s(phrase);
    s += " for url (";
    s += url;
    s += ')';
    return s;
}
std::string builder_error(std::string_view url) { return for_url("builder error", url); }
std::string sending_error(std::string_view url) { return for_url("error sending request", url); }
std::string redirect_error(std::string_view url) { return for_url("error following redirect", url); }
constexpr std::string_view kBodyError = "error decoding response body";

struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;
struct EasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

std::optional<std::string> url_part(CURLU* u, CURLUPart part) {
    char* out = nullptr;
    if (curl_url_get(u, part, &out, 0) != CURLUE_OK || !out) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
}

// A usable address: absolute, http or https, with a host. Gives its normalised text.
std::optional<std::string> usable_url(CURLU* u) {
    auto scheme = url_part(u, CURLUPART_SCHEME);
    if (!scheme) return std::nullopt;
    std::string lower = *scheme;
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower != "http" && lower != "https") return std::nullopt;
    auto host = url_part(u, CURLUPART_HOST);
    if (!host || host->empty()) return std::nullopt;
    return url_part(u, CURLUPART_URL);
}

// libcurl would cut an address at a NUL and quietly make up a host for "http:///x" (the first
// piece of the path), so the text is checked as given first: no control characters, and an
// authority of its own with a host in it.
bool has_control_character(std::string_view url) {
    return std::ranges::any_of(url, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}
// at: "//authority/..." of a network path, after the scheme's colon if there is one.
bool authority_names_host(std::string_view at) {
    if (!at.starts_with("//")) return false;
    auto authority = at.substr(2, at.find_first_of("/?#", 2) - 2);
    if (auto user = authority.rfind('@'); user != std::string_view::npos) authority.remove_prefix(user + 1);
    if (authority.starts_with('[')) return authority.size() > 2;
    return !authority.substr(0, authority.find(':')).empty();
}
std::optional<size_t> scheme_length(std::string_view url) {
    if (url.empty() || !std::isalpha(static_cast<unsigned char>(url[0]))) return std::nullopt;
    const size_t end = url.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+-.");
    if (end == std::string_view::npos || url[end] != ':') return std::nullopt;
    return end;
}
// An address to request: absolute, with a host of its own.
bool plausible_address(std::string_view url) {
    auto scheme = scheme_length(url);
    return !has_control_character(url) && scheme && authority_names_host(url.substr(*scheme + 1));
}
// A Location may be relative; when it names a scheme or an authority it must hold a host.
bool plausible_location(std::string_view location) {
    if (has_control_character(location)) return false;
    if (auto scheme = scheme_length(location)) return authority_names_host(location.substr(*scheme + 1));
    return !location.starts_with("//") || authority_names_host(location);
}

const char* env_first(std::initializer_list<const char*> names) {
    for (const char* n : names) {
        const char* v = std::getenv(n);
        if (v && *v) return v;
    }
    return nullptr;
}

// The proxy for one request by the scheme of its address; both letter cases of the variables count
// (libcurl on its own ignores upper-case HTTP_PROXY).
const char* proxy_for(std::string_view url) {
    const bool https = url.size() >= 6 && (url.substr(0, 6) == "https:" || url.substr(0, 6) == "HTTPS:");
    const char* p = https ? env_first({"https_proxy", "HTTPS_PROXY"}) : env_first({"http_proxy", "HTTP_PROXY"});
    return p ? p : env_first({"all_proxy", "ALL_PROXY"});
}

bool is_followed_redirect(unsigned status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
    return true;
}

// The scheme, host and port of a usable address, as compared for a redirect to another origin.
std::string origin_of(CURLU* u) {
    std::string s = url_part(u, CURLUPART_SCHEME).value_or("") + "://" + url_part(u, CURLUPART_HOST).value_or("");
    s += ':';
    char* port = nullptr;
    if (curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK && port) {
        s += port;
        curl_free(port);
    }
    std::ranges::transform(s, s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

bool name_is(std::string_view name, std::string_view lower_name) {
    return name.size() == lower_name.size() && starts_with_nocase(name, lower_name);
}

bool has_header(const HttpHeaders& headers, std::string_view lower_name) {
    return std::ranges::any_of(headers, [&](const auto& h) { return name_is(h.first, lower_name); });
}

struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// The request line and body of one hop. HTTPGET first, so nothing of an earlier hop's method stays.
void set_method(CURL* c, const std::string& method, std::optional<std::span<const std::uint8_t>> body) {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, nullptr);
    if (method == "HEAD") {
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
        return;
    }
    if (body) {
        static const char kEmpty = 0;
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->empty() ? &kEmpty : reinterpret_cast<const char*>(body->data()));
    }
    if (method != "GET" || body) curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
}

// The caller's headers as libcurl takes them; nullptr when there are none.
Slist header_list(const HttpHeaders& headers, bool with_body) {
    Slist list;
    auto add = [&](const std::string& line) {
        curl_slist* grown = curl_slist_append(list.get(), line.c_str());
        if (!grown) throw std::bad_alloc();
        (void)list.release();
        list.reset(grown);
    };
    for (const auto& [name, value] : headers)
        add(name + (value.empty() ? ";" : ": " + value));  // "name;" is how libcurl sends an empty value
    // Neither libcurl's form content type nor its 100-continue wait: only what the caller asked for.
    if (with_body) {
        if (!has_header(headers, "content-type")) add("Content-Type:");
        if (!has_header(headers, "expect")) add("Expect:");
    }
    return list;
}

// The smallest value that the Content-Length fields announce (a field may list several, separated
// by commas); none when there is no such field or none of its values is a number.
std::optional<std::uint64_t> smallest_content_length(const HttpHeaders& headers) {
    std::optional<std::uint64_t> smallest;
    for (const auto& [name, value] : headers) {
        if (!name_is(name, "content-length")) continue;
        std::string_view rest = value;
        while (!rest.empty()) {
            const size_t comma = rest.find(',');
            const std::string_view item = trim(rest.substr(0, comma));
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
            std::uint64_t n = 0;
            auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), n);
            if (item.empty() || ec != std::errc() || end != item.data() + item.size()) continue;
            smallest = smallest ? std::min(*smallest, n) : n;
        }
    }
    return smallest;
}

// The state of one request (one hop of the redirect chain).
struct Transfer {
    CURL* easy = nullptr;
    const HttpHandlers* handlers = nullptr;
    const std::atomic<bool>* cancel = nullptr;
    const std::string* url = nullptr;
    Clock::duration stall{};
    std::uint64_t stall_floor = 0;
    Clock::time_point last_activity{};
    Clock::time_point window_start{};  // of the current stall window
    std::uint64_t moved = 0;           // bytes of heads and bodies, both ways
    std::uint64_t moved_at_window_start = 0;
    curl_off_t uploaded = 0;
    // The smallest Content-Length of the final head: libcurl heeds none of them when the body is
    // chunked as well, and the last of several that disagree.
    std::optional<std::uint64_t> length_bound;
    std::uint64_t body_received = 0;

    unsigned status = 0;         // of the response whose head is being read
    std::string reason;          // its status line's phrase
    std::string location;        // its Location header
    HttpHeaders headers;         // its header fields
    HttpHead head;               // the final head, once delivered
    bool head_delivered = false; // the body (if any) belongs to the final response
    bool redirect = false;       // stopped at a redirect to follow
    bool skip_body = false;      // on_head declined the body
    bool stopped = false;        // stalled, cancelled, or longer than announced
    std::optional<std::string> handler_error;

    void start() {
        last_activity = window_start = Clock::now();
        moved_at_window_start = moved;
    }
    void touch(std::uint64_t bytes) {
        last_activity = Clock::now();
        moved += bytes;
    }

    // false: abort the transfer.
    bool header_line(std::string_view line) {
        touch(line.size());
        if (starts_with_nocase(line, "http/")) {
            // A new response begins (an informational one may come first).
            status = 0;
            reason.clear();
            location.clear();
            headers.clear();
            auto sp = line.find(' ');
            if (sp != std::string_view::npos) {
                auto code = line.substr(sp + 1, 3);
                if (code.size() == 3 && std::ranges::all_of(code, [](char c) { return c >= '0' && c <= '9'; }))
                    status = static_cast<unsigned>((code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0'));
                if (auto sp2 = line.find(' ', sp + 1); sp2 != std::string_view::npos)
                    reason = std::string(trim(line.substr(sp2 + 1)));
            }
            return true;
        }
        if (trim(line).empty()) return end_of_head();
        if ((line.front() == ' ' || line.front() == '\t') && !headers.empty()) {
            headers.back().second += ' ';
            headers.back().second += trim(line);
            return true;
        }
        auto colon = line.find(':');
        if (colon == std::string_view::npos) return true;
        headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
        if (starts_with_nocase(line, "location:")) location = headers.back().second;
        return true;
    }

    bool end_of_head() {
        if (status >= 100 && status < 200) return true;  // informational: the real head follows
        if (is_followed_redirect(status) && !location.empty()) {
            redirect = true;
            return false;  // its body is of no use; stop reading and follow
        }
        head.status = status;
        curl_off_t len = -1;
        if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len) != CURLE_OK || len < 0) len = 0;
        head.announced_length = static_cast<std::uint64_t>(len);
        head.reason = std::move(reason);
        head.headers = std::move(headers);
        head.url = *url;
        length_bound = smallest_content_length(head.headers);
        head_delivered = true;
        if (!handlers->on_head) return true;
        auto go_on = handlers->on_head(head);
        if (!go_on) {
            handler_error = std::move(go_on.error());
            return false;
        }
        if (!*go_on) {
            skip_body = true;
            return false;
        }
        return true;
    }

    std::vector<std::uint8_t> pending;  // pieces of the current read, not yet handed over

    bool chunk(const char* data, size_t n) {
        touch(n);
        if (!head_delivered) return true;
        body_received += n;
        if (length_bound && body_received > *length_bound) {
            stopped = true;
            return false;
        }
        if (!handlers->on_chunk) return true;
        if (pending.size() + n > kReceiveBuffer && !flush()) return false;
        if (pending.capacity() == 0) pending.reserve(kReceiveBuffer);
        const size_t at = pending.size();
        pending.resize(at + n);
        std::memcpy(pending.data() + at, data, n);
        return true;
    }

    // Hands the gathered pieces over as one chunk.
    bool flush() {
        if (pending.empty()) return true;
        auto r = handlers->on_chunk(pending);
        pending.clear();
        if (!r) {
            handler_error = std::move(r.error());
            return false;
        }
        return true;
    }

    // Called by libcurl after every pass over the connection, and about once a second when idle.
    bool after_read(curl_off_t uploaded_now) {
        if (uploaded_now > uploaded) {
            touch(static_cast<std::uint64_t>(uploaded_now - uploaded));
            uploaded = uploaded_now;
        }
        if (!flush()) return false;
        const auto now = Clock::now();
        bool crawling = false;
        if (now - window_start >= stall) {
            crawling = moved - moved_at_window_start < stall_floor;
            window_start = now;
            moved_at_window_start = moved;
        }
        if ((cancel && cancel->load()) || now - last_activity > stall || crawling) {
            stopped = true;
            return false;
        }
        return true;
    }
};

// Whether a callback's work went on; an exception becomes the transfer's own error, as none may
// cross libcurl.
template <class Work>
bool guarded(Transfer* t, Work&& work) {
    try {
        return work();
    } catch (const std::bad_alloc&) {
        t->handler_error = os_error_text(ENOMEM);
    } catch (const std::exception& e) {
        t->handler_error = e.what();
    }
    return false;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t len = size * n;
    return guarded(t, [&] { return t->header_line({data, len}); }) ? len : 0;
}

size_t on_write(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t len = size * n;
    return guarded(t, [&] { return t->chunk(data, len); }) ? len : CURL_WRITEFUNC_ERROR;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
    auto* t = static_cast<Transfer*>(user);
    return guarded(t, [&] { return t->after_read(ulnow); }) ? 0 : 1;
}

}  // namespace

std::expected<HttpHead, std::string> http_request(const HttpRequest& request, const HttpHandlers& handlers) {
    global_init_once();
    const std::string& given = request.url;

    if (!plausible_address(given)) return std::unexpected(builder_error(given));
    UrlHandle url(curl_url());
    if (!url) return std::unexpected(builder_error(given));
    if (curl_url_set(url.get(), CURLUPART_URL, given.c_str(), 0) != CURLUE_OK)
        return std::unexpected(builder_error(given));
    auto current = usable_url(url.get());
    if (!current) {
        auto shown = url_part(url.get(), CURLUPART_URL);
        return std::unexpected(builder_error(shown ? *shown : given));
    }

    // One client per call: no connection outlives this request.
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) return std::unexpected(sending_error(*current));
    CURL* c = easy.get();
    char curl_reason[CURL_ERROR_SIZE];
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, curl_reason);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);  // followed here, so each hop picks its proxy
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    // The standard OpenSSL variables name another trust store (a company proxy's, or a test's).
    if (const char* ca_file = std::getenv("SSL_CERT_FILE"); ca_file && *ca_file)
        curl_easy_setopt(c, CURLOPT_CAINFO, ca_file);
    if (const char* ca_dir = std::getenv("SSL_CERT_DIR"); ca_dir && *ca_dir)
        curl_easy_setopt(c, CURLOPT_CAPATH, ca_dir);
    curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, static_cast<long>(kReceiveBuffer));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.timeouts.connect.count()));
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    const char* no_proxy = env_first({"no_proxy", "NO_PROXY"});
    curl_easy_setopt(c, CURLOPT_NOPROXY, no_proxy ? no_proxy : "");

    // What a redirect may change.
    std::string method = request.method;
    HttpHeaders headers = request.headers;
    bool with_body = request.body.has_value();

    for (unsigned followed = 0;; ++followed) {
        if (request.cancel && request.cancel->load()) return std::unexpected(sending_error(*current));
        Transfer t;
        t.easy = c;
        t.handlers = &handlers;
        t.cancel = request.cancel;
        t.url = &*current;
        t.stall = request.timeouts.stall;
        t.stall_floor = request.timeouts.stall_floor_bytes;
        t.start();
        curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
        curl_easy_setopt(c, CURLOPT_URL, current->c_str());
        const char* proxy = proxy_for(*current);
        curl_easy_setopt(c, CURLOPT_PROXY, proxy ? proxy : "");
        set_method(c, method, with_body ? request.body : std::nullopt);
        Slist header_lines;
        try {
            header_lines = header_list(headers, with_body);
        } catch (const std::bad_alloc&) {
            return std::unexpected(os_error_text(ENOMEM));
        }
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_lines.get());
        curl_reason[0] = 0;

        const CURLcode rc = curl_easy_perform(c);
        // What arrived before the end (or the break) of the body is stored before anything else.
        if (!t.handler_error) {
            try {
                t.flush();
            } catch (const std::bad_alloc&) {
                t.handler_error = os_error_text(ENOMEM);
            }
        }
        // A failure of the connection itself, with libcurl's reason when the caller wants it.
        auto failed = [&](std::string text) {
            if (request.with_reason && rc != CURLE_OK && !t.stopped)
                text += ": " + std::string(curl_reason[0] ? curl_reason : curl_easy_strerror(rc));
            return std::unexpected(std::move(text));
        };

        if (t.handler_error) return std::unexpected(std::move(*t.handler_error));
        if (t.skip_body) return t.head;
        if (t.redirect) {
            if (followed >= request.max_redirects) return std::unexpected(redirect_error(*current));
            const std::string from = origin_of(url.get());
            // The Location is resolved against the address that answered it.
            if (!plausible_location(t.location) ||
                curl_url_set(url.get(), CURLUPART_URL, t.location.c_str(), 0) != CURLUE_OK)
                return std::unexpected(redirect_error(*current));
            if (request.on_redirect) {
                auto resolved = url_part(url.get(), CURLUPART_URL);
                if (!resolved) return std::unexpected(redirect_error(*current));
                if (auto allowed = request.on_redirect(*resolved); !allowed) return std::unexpected(allowed.error());
            }
            auto next = usable_url(url.get());
            if (!next) return std::unexpected(redirect_error(*current));
            const unsigned s = t.status;
            if ((s == 303 && method != "HEAD") || ((s == 301 || s == 302) && method == "POST")) {
                method = "GET";
                with_body = false;
                std::erase_if(headers, [](const auto& h) { return starts_with_nocase(h.first, "content-"); });
            }
            if (origin_of(url.get()) != from)
                std::erase_if(headers, [](const auto& h) {
                    return name_is(h.first, "authorization") || name_is(h.first, "cookie") ||
                           name_is(h.first, "proxy-authorization");
                });
            current = std::move(next);
            continue;
        }
        if (t.stopped) {
            if (t.head_delivered) return std::unexpected(std::string(kBodyError));
            return std::unexpected(sending_error(*current));
        }
        if (rc == CURLE_OK && t.head_delivered) return t.head;
        if (t.head_delivered) return failed(std::string(kBodyError));
        return failed(sending_error(*current));
    }
}

std::expected<HttpHead, std::string> http_get(std::string_view url, const HttpHandlers& handlers,
                                              const HttpTimeouts& timeouts) {
    return http_request({.url = std::string(url), .timeouts = timeouts}, handlers);
}

std::string_view status_reason_phrase(unsigned status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non-Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 425: return "Too Early";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return {};
    }
}

std::string download_status_error(unsigned status) {
    std::string s = "Download failed with status: " + std::to_string(status) + ' ';
    auto phrase = status_reason_phrase(status);
    s += phrase.empty() ? std::string_view("<unknown status code>") : phrase;
    return s;
}

}  // namespace ferncove
