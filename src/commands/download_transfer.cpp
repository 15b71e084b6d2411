/*
 * Connects the HTTP client's two callbacks to a download's store and to the window's progress
 * events. The head callback turns away an unsuccessful status before the store is begun and keeps
 * the announced length, which the chunk callback needs for its events.
 */
#include "download_transfer.hpp"

#include "records.hpp"

namespace ferncove {

std::expected<void, std::string> send_download_progress(EventSink& window, std::string_view hash,
                                                        std::uint64_t received, std::uint64_t announced) {
    if (announced == 0) return {};
    return window.emit(kDownloadProgressEvent,
                       to_compact_json(DownloadProgress{std::string(hash), progress_pct(received, announced)}));
}

std::expected<void, std::string> transfer_download(std::string_view url, const DownloadStore& into,
                                                   EventSink* window, std::string_view progress_hash,
                                                   const HttpTimeouts& timeouts) {
    std::uint64_t announced = 0;
    std::uint64_t received = 0;
    HttpGetHandlers handlers;
    handlers.on_head = [&](const HttpHead& head) -> std::expected<bool, std::string> {
        if (!status_is_success(head.status)) return false;
        announced = head.announced_length;
        if (auto begun = into.begin(announced); !begun) return std::unexpected(std::move(begun.error()));
        return true;
    };
    handlers.on_chunk = [&](std::span<const std::uint8_t> chunk) -> std::expected<void, std::string> {
        if (auto stored = into.store(chunk); !stored) return stored;
        // Counted only once the store has taken the chunk: with 1000 bytes announced and chunks of
        // 250, the second event is computed from 500 and 1000.
        received += chunk.size();
        if (!window) return {};
        return send_download_progress(*window, progress_hash, received, announced);
    };

    auto head = http_get(url, handlers, timeouts);
    if (!head) return std::unexpected(std::move(head.error()));
    // on_head answering false is no error to http_get, which still returns the head, so the status
    // is tested again to make the download fail.
    if (!status_is_success(head->status)) return std::unexpected(download_status_error(head->status));
    return {};
}

}  // namespace ferncove
