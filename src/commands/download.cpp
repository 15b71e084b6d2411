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
        // The body goes into a staging folder of its own: whatever way this ends short of
        // success, that folder goes and nothing of the download is left behind.
        auto target = prepare_install_target(profile_id, file_name, mod_ref);
        if (!target) return std::unexpected(target.error());
        // Taken before the request, so a second download of the same name waits without leaving
        // a connection idle (and a server waiting) meanwhile.
        InstallTargetLock target_guard(target->mods_dir / file_name);

        Fd file;
        Sha256 sha;
        std::uint64_t announced = 0;
        std::uint64_t received = 0;
        HttpGetHandlers handlers;
        handlers.on_head = [&](const HttpHead& head) -> std::expected<bool, std::string> {
            if (!status_is_success(head.status)) return false;
            announced = head.announced_length;
            file = Fd(::open(target->file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
            if (!file) return std::unexpected(os_error_text(errno));
            return true;
        };
        handlers.on_chunk = [&](std::span<const std::uint8_t> chunk) -> std::expected<void, std::string> {
            if (auto w = write_all(file.get(), chunk); !w) return w;
            sha.update(chunk);
            received += chunk.size();
            if (window) return send_download_progress(*window, mod_ref.hash, received, announced);
            return {};
        };

        auto head = http_get(url, handlers, timeouts);
        if (!head) return std::unexpected(std::move(head.error()));
        if (!status_is_success(head->status)) return std::unexpected(download_status_error(head->status));
        if (file.close() != 0 && errno != EINTR) return std::unexpected(os_error_text(errno));
        // The mod is code the game runs: it must be the file the server listed.
        if (auto same = check_mod_hash(mod_ref.hash, sha.hex()); !same) return std::unexpected(same.error());

        return install_mod_impl(*target, profile_id, file_name, mod_ref, ArchiveSource(target->file));
    } catch (const std::bad_alloc&) {
        return std::unexpected(os_error_text(ENOMEM));
    }
}

}  // namespace ferncove
