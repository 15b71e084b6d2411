#pragma once
// One HTTP GET with the settings both downloads share: a fresh client per call (no connection
// reuse between downloads), at most 10 redirects, TLS with the certificate and host name verified,
// proxies from HTTP_PROXY / HTTPS_PROXY / ALL_PROXY / NO_PROXY (either letter case), no header of
// our own beyond "Accept: */*", and the body handed over chunk by chunk as it arrives.
//
// Failure texts, for the page:
//   "builder error for url (<url>)"           unusable address (not absolute, no host, not http/https)
//   "error sending request for url (<url>)"   no connection, TLS or protocol failure, time-out before the head
//   "error following redirect for url (<url>)" an eleventh redirect, or a redirect to an unusable address
//   "error decoding response body"            the body broke off, or stalled
// A text returned by a handler ends the transfer and is answered unchanged.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace ferncove {

// The final response's head, after redirects.
struct HttpHead {
    unsigned status = 0;
    // The body's announced length (Content-Length); 0 when unknown (chunked) or announced as 0.
    std::uint64_t announced_length = 0;
};

// Without these a server that keeps the connection open and sends nothing would hold a download
// (and the page's call) forever.
struct HttpTimeouts {
    std::chrono::milliseconds connect{30'000};
    // No byte received for this long ends the transfer: before the head as a sending error, in the
    // body as a body error.
    std::chrono::milliseconds stall{60'000};
};

struct HttpGetHandlers {
    // Called once with the final head. true: read the body; false: stop here without reading it.
    // An error ends the transfer with that text.
    std::function<std::expected<bool, std::string>(const HttpHead&)> on_head;
    // Called for each chunk of the body, in order, each chunk exactly as the transfer delivered it.
    // An error ends the transfer with that text.
    std::function<std::expected<void, std::string>(std::span<const std::uint8_t>)> on_chunk;
};

// GET url. Answers the final head (whether or not the body was read), or one failure text.
// Safe to call from several threads at once.
std::expected<HttpHead, std::string> http_get(std::string_view url, const HttpGetHandlers& handlers,
                                              const HttpTimeouts& timeouts = {});

inline bool status_is_success(unsigned status) { return status >= 200 && status <= 299; }
// The standard reason phrase, or "" for a number that has none.
std::string_view status_reason_phrase(unsigned status);
// "Download failed with status: 404 Not Found"; "... 599 <unknown status code>" without a phrase.
std::string download_status_error(unsigned status);

}  // namespace ferncove
