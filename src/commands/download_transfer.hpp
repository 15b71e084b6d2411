#pragma once
// One download's transfer: a GET whose body goes chunk by chunk to its store, with the progress
// events every download sends.
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "event_sink.hpp"
#include "base/http_client.hpp"

namespace ferncove {

inline constexpr std::string_view kDownloadProgressEvent = "download-progress";

// Sends one "download-progress" event for a chunk that has just been stored: {hash, pct} with pct
// from progress_pct(received, announced). Sends nothing when announced is 0 (length unknown).
// A failed sending is returned as the sink's text; the download then ends with it.
std::expected<void, std::string> send_download_progress(EventSink& window, std::string_view hash,
                                                        std::uint64_t received, std::uint64_t announced);

// Where a download's body goes. begin is told the announced length (0 when unknown) once the head
// says success, before any chunk; store takes each chunk. A text from either ends the transfer.
struct DownloadStore {
    std::function<std::expected<void, std::string>(std::uint64_t announced)> begin;
    std::function<std::expected<void, std::string>(std::span<const std::uint8_t>)> store;
};

// Fetches url with one GET into `into`, sending a progress event named by progress_hash through
// window (when there is one) after each stored chunk. Fails with the client's text, a store's or
// the sink's text, or download_status_error for a status that is not a success (body unread).
std::expected<void, std::string> transfer_download(std::string_view url, const DownloadStore& into,
                                                   EventSink* window, std::string_view progress_hash,
                                                   const HttpTimeouts& timeouts);

}  // namespace ferncove
