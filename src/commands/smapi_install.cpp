#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>
#include <vector>

#include "copy_dir.hpp"
#include "download.hpp"
#include "game_dir.hpp"
#include "http_client.hpp"
#include "os_error.hpp"
#include "smapi.hpp"
#include "zip_extract.hpp"
#include "unique_fd.hpp"

namespace ferncove {

namespace fs = std::filesystem;

namespace {

using Result = std::expected<void, std::string>;

constexpr std::string_view kInstallDatSuffix = "internal/linux/install.dat";
constexpr const char* kGameLauncher = "StardewValley";
constexpr const char* kKeptLauncher = "StardewValley-original";
constexpr const char* kSmapiLauncher = "StardewModdingAPI";

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }
std::unexpected<std::string> os_fail(int err) { return std::unexpected(os_error_text(err)); }


// A file system object's identity, to notice a name that reaches the same file as another.
struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const FileId&) const = default;
};
std::optional<FileId> file_id(const fs::path& p) {
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    return FileId{st.st_dev, st.st_ino};
}
bool exists_followed(const fs::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}
bool entry_present(const fs::path& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
}

// Moves the game's launcher aside without ever replacing what stands under the kept name.
Result keep_game_launcher(const fs::path& game_dir) {
    const auto from = game_dir / kGameLauncher;
    const auto to = game_dir / kKeptLauncher;
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno != EINVAL && errno != ENOSYS) return os_fail(errno);
    // The file system cannot refuse a replacement itself.
    if (entry_present(to)) return os_fail(EEXIST);
    if (::rename(from.c_str(), to.c_str()) != 0) return os_fail(errno);
    return {};
}

// Installations into one game folder run one after the other, also across processes: an exclusive
// lock on the folder itself, held until the installation ends.
class GameFolderLock {
public:
    static std::expected<GameFolderLock, std::string> take(const fs::path& game_dir) {
        GameFolderLock lock(::open(game_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (lock.fd_ < 0) return os_fail(errno);
        while (::flock(lock.fd_, LOCK_EX) != 0) {
            if (errno != EINTR) return os_fail(errno);
        }
        return lock;
    }
    GameFolderLock(GameFolderLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    GameFolderLock& operator=(GameFolderLock&&) = delete;
    ~GameFolderLock() { if (fd_ >= 0) ::close(fd_); }  // closing releases the lock

private:
    explicit GameFolderLock(int fd) : fd_(fd) {}
    int fd_;
};

std::string unsafe(std::string_view name) { return "Rejected unsafe path in zip: " + std::string(name); }

// The pieces of an entry name that lead somewhere: no empty or "." pieces.
std::vector<std::string_view> real_pieces(std::string_view name) {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string_view::npos) end = name.size();
        auto piece = name.substr(start, end - start);
        if (!piece.empty() && piece != ".") out.push_back(piece);
        start = end + 1;
    }
    return out;
}

bool makes_executable(std::string_view name) {
    auto slash = name.rfind('/');
    auto last = slash == std::string_view::npos ? name : name.substr(slash + 1);
    if (!is_valid_utf8(last)) return false;
    return last == kSmapiLauncher || last == kGameLauncher || last.ends_with(".sh");
}

Result install(std::span<const std::uint8_t> zip_bytes, const fs::path& game_dir) {
    auto outer = open_zip_from_memory(zip_bytes);
    if (!outer) return std::unexpected(outer.error());

    // The first entry, in entry order, that opens and whose stored name ends with the suffix.
    ZipEntry dat;
    std::uint64_t dat_index = 0;
    for (std::uint64_t i = 0; i < outer->size(); ++i) {
        auto entry = open_zip_entry(*outer, i);
        if (!entry) continue;
        const char* name = zip_get_name(outer->get(), i, ZIP_FL_ENC_RAW);
        if (name && std::string_view(name).ends_with(kInstallDatSuffix)) {
            dat = std::move(*entry);
            dat_index = i;
            break;
        }
    }
    if (!dat) return fail(kSmapiNoInstallDat);

    dat.reset();
    // Read as a stream: the inner archive is never held whole.
    auto inner = open_zip_from_entry(*outer, dat_index);
    if (!inner) return std::unexpected(inner.error());

    if (auto made = create_dir_all(game_dir); !made) return made;
    auto lock = GameFolderLock::take(game_dir);
    if (!lock) return std::unexpected(lock.error());

    // Which file is the game's own launcher. Once "StardewValley-original" exists it holds that
    // launcher (an earlier installation kept it there), and "StardewValley" is SMAPI's.
    const auto game_launcher = game_dir / kGameLauncher;
    const auto kept_launcher = game_dir / kKeptLauncher;
    const bool kept_before = entry_present(kept_launcher);
    const std::optional<FileId> kept_id = kept_before ? file_id(kept_launcher) : std::nullopt;
    const std::optional<FileId> game_id = kept_before ? std::nullopt : file_id(game_launcher);
    bool game_launcher_kept = false;

    UnpackPolicy policy{
        .backslash_separates = true,
        .refuse_unsafe = unsafe,
        .executable = makes_executable,
        .before_write = [&](std::string_view name, const fs::path& target) -> Result {
            // The kept game launcher is never written over, under its own name or any other.
            auto pieces = real_pieces(name);
            if (!pieces.empty() && pieces.front() == kKeptLauncher) return std::unexpected(unsafe(name));
            if (auto id = file_id(target)) {
                if (kept_id && *id == *kept_id) return std::unexpected(unsafe(name));
                // An entry about to write over the game's launcher: keep the launcher first.
                if (game_id && *id == *game_id && !game_launcher_kept) {
                    if (auto kept = keep_game_launcher(game_dir); !kept) return kept;
                    game_launcher_kept = true;
                }
            }
            return {};
        }};
    if (auto unpacked = extract_zip_from_reader(std::move(*inner), game_dir, policy); !unpacked) return unpacked;

    const auto game_manifest = game_dir / "Stardew Valley.deps.json";
    if (exists_followed(game_manifest)) {
        if (auto copied = copy_regular_file(game_manifest, game_dir / "StardewModdingAPI.deps.json"); !copied)
            return copied;
    }

    // Only the game's own launcher is moved aside, and only onto a free name.
    if (game_id && !game_launcher_kept && entry_present(game_launcher)) {
        if (auto kept = keep_game_launcher(game_dir); !kept) return kept;
    }

    const auto smapi_launcher = game_dir / kSmapiLauncher;
    if (!exists_followed(smapi_launcher)) return {};
    if (::rename(smapi_launcher.c_str(), game_launcher.c_str()) != 0) return os_fail(errno);
    struct stat st;
    if (::stat(game_launcher.c_str(), &st) != 0) return os_fail(errno);
    if (::chmod(game_launcher.c_str(), 0755) != 0) return os_fail(errno);
    return {};
}

}  // namespace

Result install_smapi_impl(std::span<const std::uint8_t> zip_bytes, const fs::path& game_dir) {
    try {
        return install(zip_bytes, game_dir);
    } catch (const std::bad_alloc&) {
        return fail(kSmapiOutOfMemory);
    } catch (const std::length_error&) {
        return fail(kSmapiOutOfMemory);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

Result install_smapi(std::span<const std::uint8_t> zip_bytes) {
    auto game_dir = stardew_default_install_path();
    if (!game_dir) return fail(kSmapiNoGameFolder);
    return install_smapi_impl(zip_bytes, *game_dir);
}

Result download_and_install_smapi(const std::shared_ptr<EventSink>& window, const std::string& url) {
    try {
        std::vector<std::uint8_t> buffer;
        std::uint64_t announced = 0;
        std::uint64_t received = 0;

        HttpGetHandlers handlers;
        handlers.on_head = [&](const HttpHead& head) -> std::expected<bool, std::string> {
            if (!status_is_success(head.status)) return false;
            announced = head.announced_length;
            if (announced > kSmapiMaxArchiveBytes) return fail(kSmapiTooLarge);
            if (announced != 0) {
                try {
                    buffer.reserve(static_cast<size_t>(announced));
                } catch (const std::bad_alloc&) {
                    return fail(kSmapiOutOfMemory);
                }
            }
            return true;
        };
        handlers.on_chunk = [&](std::span<const std::uint8_t> chunk) -> Result {
            if (buffer.size() + chunk.size() > kSmapiMaxArchiveBytes) return fail(kSmapiTooLarge);
            try {
                buffer.insert(buffer.end(), chunk.begin(), chunk.end());
            } catch (const std::bad_alloc&) {
                return fail(kSmapiOutOfMemory);
            }
            received += chunk.size();
            if (!window) return {};
            return send_download_progress(*window, "smapi", received, announced);
        };

        auto head = http_get(url, handlers);
        if (!head) return std::unexpected(head.error());
        if (!status_is_success(head->status)) return std::unexpected(download_status_error(head->status));

        // Looked up only now: the folder may have appeared (or gone) while the archive arrived.
        auto game_dir = stardew_default_install_path();
        if (!game_dir) return fail(kSmapiNoGameFolder);
        return install_smapi_impl(buffer, *game_dir);
    } catch (const std::bad_alloc&) {
        return fail(kSmapiOutOfMemory);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

}  // namespace ferncove
