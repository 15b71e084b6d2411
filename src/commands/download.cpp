#include "download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "download_transfer.hpp"
#include "install.hpp"
#include "base/os_error.hpp"
#include "state.hpp"
#include "base/unique_fd.hpp"

namespace ferncove {
namespace fs = std::filesystem;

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
        DownloadStore into;
        into.begin = [&](std::uint64_t) -> std::expected<void, std::string> {
            file = Fd(::open(target->file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
            if (!file) return std::unexpected(os_error_text(errno));
            return {};
        };
        into.store = [&](std::span<const std::uint8_t> chunk) -> std::expected<void, std::string> {
            if (auto w = write_all(file.get(), chunk); !w) return w;
            sha.update(chunk);
            return {};
        };
        if (auto got = transfer_download(url, into, window.get(), mod_ref.hash, timeouts); !got)
            return std::unexpected(std::move(got.error()));
        if (file.close() != 0 && errno != EINTR) return std::unexpected(os_error_text(errno));
        // The mod is code the game runs: it must be the file the server listed.
        if (auto same = check_mod_hash(mod_ref.hash, sha.hex()); !same) return std::unexpected(same.error());

        return install_mod_impl(*target, profile_id, file_name, mod_ref, ArchiveSource(target->file));
    } catch (const std::bad_alloc&) {
        return std::unexpected(os_error_text(ENOMEM));
    }
}

}  // namespace ferncove
