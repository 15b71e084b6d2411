#pragma once
// One HTTP request with the settings every caller shares: a fresh client per call (no connection
// reuse between requests), redirects followed here (at most 10 by default, each hop with its own
// proxy), TLS with the certificate and host name verified, proxies from HTTP_PROXY / HTTPS_PROXY /
// ALL_PROXY / NO_PROXY (either letter case), no header of our own beyond libcurl's "Accept: */*",
// and the body handed over chunk by chunk as it arrives.
//
// Failure texts, for the page:
//   "builder error for url (<url>)"           unusable address (not absolute, no host, not http/https)
//   "error sending request for url (<url>)"   no connection, TLS or protocol failure, time-out before the head
//   "error following redirect for url (<url>)" one redirect too many, or a redirect to an unusable address
//   "error decoding response body"            the body broke off, stalled or crawled, or ran past its
//                                             announced length
// A text returned by a handler or by on_redirect ends the transfer and is answered unchanged.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ferncove {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The final response's head, after redirects.
struct HttpHead {
    unsigned status = 0;
    // The body's announced length (Content-Length); 0 when unknown (chunked) or announced as 0.
    std::uint64_t announced_length = 0;
    std::string reason;   // the status line's phrase, "" when it has none (HTTP/2)
    HttpHeaders headers;  // in the order received; folded lines joined
    std::string url;      // the address that answered
};

// Without these a server that keeps the connection open and sends nothing would hold a download
// (and the page's call) forever.
struct HttpTimeouts {
    std::chrono::milliseconds connect{30'000};
    // No byte moved for this long ends the transfer: before the head as a sending error, in the
    // body as a body error.
    std::chrono::milliseconds stall{60'000};
    // So does a crawl: fewer bytes than this in one stall window (a byte now and then would
    // otherwise hold the transfer open for ever). About 270 bytes a second by default.
    std::uint64_t stall_floor_bytes = 16 * 1024;
};

struct HttpHandlers {
    // Called once with the final head. true: read the body; false: stop here without reading it.
    // An error ends the transfer with that text.
    std::function<std::expected<bool, std::string>(const HttpHead&)> on_head;
    // Called for each chunk of the body, in order, each chunk exactly as the transfer delivered it.
    // An error ends the transfer with that text.
    std::function<std::expected<void, std::string>(std::span<const std::uint8_t>)> on_chunk;
};
using HttpGetHandlers = HttpHandlers;

struct HttpRequest {
    std::string method = "GET";  // sent as given; HEAD reads no body
    std::string url;
    // Sent as given, an empty value included. With a body, libcurl's own Content-Type and Expect
    // are left out unless given here.
    HttpHeaders headers;
    std::optional<std::span<const std::uint8_t>> body;
    unsigned max_redirects = 10;
    HttpTimeouts timeouts;
    // Sending and body failures end with ": " and libcurl's reason.
    bool with_reason = false;
    // Set from another thread: the transfer ends at its next pass, as a failure.
    const std::atomic<bool>* cancel = nullptr;
    // Asked before each redirect is followed, with the resolved address; an error refuses it.
    // A 303 (but for HEAD), or a 301/302 after a POST, turns the request into a GET without body
    // or Content-* headers; Authorization, Cookie and Proxy-Authorization stay behind on a
    // redirect to another origin.
    std::function<std::expected<void, std::string>(std::string_view next_url)> on_redirect;
};

// Answers the final head (whether or not the body was read), or one failure text.
// Safe to call from several threads at once.
std::expected<HttpHead, std::string> http_request(const HttpRequest& request, const HttpHandlers& handlers);

// A GET of url with nothing added: the downloads' request.
std::expected<HttpHead, std::string> http_get(std::string_view url, const HttpHandlers& handlers,
                                              const HttpTimeouts& timeouts = {});

inline bool status_is_success(unsigned status) { return status >= 200 && status <= 299; }
// The standard reason phrase, or "" for a number that has none.
std::string_view status_reason_phrase(unsigned status);
// "Download failed with status: 404 Not Found"; "... 599 <unknown status code>" without a phrase.
std::string download_status_error(unsigned status);

}  // namespace ferncove
