#include "download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "install.hpp"
#include "base/os_error.hpp"
#include "state.hpp"
#include "base/unique_fd.hpp"

namespace ferncove {
namespace fs = std::filesystem;

std::expected<void, std::string> send_download_progress(EventSink& window, std::string_view hash,
                                                        std::uint64_t received, std::uint64_t announced) {
    if (announced == 0) return {};
    return window.emit(kDownloadProgressEvent,
                       to_compact_json(DownloadProgress{std::string(hash), progress_pct(received, announced)}));
}

std::expected<AppState, std::string> download_mod_to_profile(const std::shared_ptr<EventSink>& window,
                                                             const std::string& profile_id,
                                                             const std::string& url,
                                                             const std::string& file_name,
                                                             const ModRef& mod_ref) {
    return download_mod_to_profile(window, profile_id, url, file_name, mod_ref, HttpTimeouts{});
}

std::expected<AppState, std::string> download_mod_to_profile(const std::shared_ptr<EventSink>& window,
                                                             const std::string& profile_id,
                                                             const std::string& url,
                                                             const std::string& file_name,
                                                             const ModRef& mod_ref,
                                                             const HttpTimeouts& timeouts) {
    try {
        auto prepared = prepare_install_target(profile_id, file_name, mod_ref);
        if (!prepared) return std::unexpected(prepared.error());
        const fs::path& target = prepared->file;
        // Taken before the request, so a second download of the same name waits without leaving
        // a connection idle (and a server waiting) meanwhile.
        InstallTargetLock target_guard(target);

        int fd = -1;
        std::uint64_t announced = 0;
        std::uint64_t received = 0;
        HttpGetHandlers handlers;
        handlers.on_head = [&](const HttpHead& head) -> std::expected<bool, std::string> {
            // Nothing is written for a failed status: an older file of that name stays whole.
            if (!status_is_success(head.status)) return false;
            announced = head.announced_length;
            fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
            if (fd < 0) return std::unexpected(os_error_text(errno));
            return true;
        };
        handlers.on_chunk = [&](std::span<const std::uint8_t> chunk) -> std::expected<void, std::string> {
            if (auto w = write_all(fd, chunk); !w) return w;
            received += chunk.size();
            if (window) return send_download_progress(*window, mod_ref.hash, received, announced);
            return {};
        };

        auto head = http_get(url, handlers, timeouts);
        if (fd >= 0 && ::close(fd) != 0 && head && errno != EINTR) return std::unexpected(os_error_text(errno));
        if (!head) return std::unexpected(std::move(head.error()));
        if (!status_is_success(head->status)) return std::unexpected(download_status_error(head->status));

        return install_mod_impl(prepared->data_dir, profile_id, file_name, mod_ref, ArchiveSource(target));
    } catch (const std::bad_alloc&) {
        return std::unexpected(os_error_text(ENOMEM));
    }
}

}  // namespace ferncove
