#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>
#include <vector>

#include "copy_dir.hpp"
#include "download.hpp"
#include "game_dir.hpp"
#include "base/http_client.hpp"
#include "base/os_error.hpp"
#include "regular_file.hpp"
#include "smapi.hpp"
#include "zip_extract.hpp"
#include "base/unique_fd.hpp"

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

// An inner entry's name as the game folder sees it: "\\" separates folders too.
std::string inner_entry_name(const ZipArchive& inner, std::uint64_t i) {
    std::string name = zip_stored_name(inner, i);
    std::ranges::replace(name, '\\', '/');
    return name;
}

// Whether an entry's name is that one file at the top of the game folder ("./x" included).
bool names_top_file(std::string_view name, std::string_view file) {
    if (name.empty() || name.back() == '/') return false;
    const auto pieces = real_pieces(name);
    return pieces.size() == 1 && pieces.front() == file;
}

// Up to limit + 1 bytes of an entry: enough to tell that it holds more than limit.
std::expected<std::string, std::string> read_entry_head(const ZipArchive& archive, std::uint64_t index,
                                                        std::uint64_t limit) {
    auto entry = open_zip_entry(archive, index);
    if (!entry) return std::unexpected(entry.error());
    std::string data;
    std::vector<char> buf(1 << 16);
    while (data.size() <= limit) {
        const zip_int64_t n = zip_fread(entry->get(), buf.data(), buf.size());
        if (n < 0) return std::unexpected(zip_read_error_text(zip_file_get_error(entry->get())));
        if (n == 0) break;
        data.append(buf.data(), std::min<size_t>(static_cast<size_t>(n), limit + 1 - data.size()));
    }
    return data;
}

// What the inner archive brings that the installation relies on, checked before anything in the
// game folder is touched: SMAPI's launcher (else the game would end without any launcher), and
// the version its manifest names (the game's manifest takes that file's place).
struct InnerArchiveCheck {
    std::optional<std::string> version;
};
constexpr std::uint64_t kInnerLauncherMaxBytes = 1 << 20;
constexpr std::uint64_t kInnerManifestMaxBytes = 16 << 20;

std::expected<InnerArchiveCheck, std::string> check_inner_archive(const ZipArchive& inner) {
    std::optional<std::uint64_t> launcher, manifest;  // the last entry of each name is what stays
    for (std::uint64_t i = 0; i < inner.size(); ++i) {
        const std::string name = inner_entry_name(inner, i);
        if (names_top_file(name, kSmapiLauncher)) launcher = i;
        if (names_top_file(name, "StardewModdingAPI.deps.json")) manifest = i;
    }
    if (!launcher) return fail(kSmapiNoLauncher);
    auto content = read_entry_head(inner, *launcher, kInnerLauncherMaxBytes);
    if (!content) return std::unexpected(content.error());
    if (!is_smapi_launcher(*content)) return fail(kSmapiLauncherNotSmapi);

    InnerArchiveCheck check;
    if (manifest) {
        auto text = read_entry_head(inner, *manifest, kInnerManifestMaxBytes);
        if (!text) return std::unexpected(text.error());
        if (text->size() <= kInnerManifestMaxBytes && is_valid_utf8(*text))
            check.version = smapi_version_from_manifest_text(*text);
    }
    return check;
}

// The launchers as they stand before the inner archive is unpacked.
struct Launchers {
    std::optional<FileId> game;  // "StardewValley" when it is the game's own (not SMAPI's)
    std::optional<FileId> kept;  // "StardewValley-original"
    bool game_kept = false;      // the game's launcher is already saved under the kept name
};

Launchers launchers_in(const fs::path& game_dir) {
    Launchers l;
    const auto game = game_dir / kGameLauncher;
    if (auto id = file_id(game); id && !is_smapi_launcher_file(game)) l.game = id;
    l.kept = file_id(game_dir / kKeptLauncher);
    return l;
}

// The game's launcher, copied under the kept name while it stays in place, so the game keeps a
// launcher whatever happens to the installation afterwards.
Result copy_game_launcher_aside(const fs::path& game_dir) {
    const auto partial = game_dir / (std::string(kKeptLauncher) + ".partial");
    auto copied = copy_regular_file(game_dir / kGameLauncher, partial);
    if (copied && ::rename(partial.c_str(), (game_dir / kKeptLauncher).c_str()) != 0) copied = os_fail(errno);
    if (!copied) ::unlink(partial.c_str());
    return copied;
}

// Before unpacking: no entry may write over the kept launcher, under its own name or any other;
// an entry that would write over the game's launcher gets it copied aside first.
Result guard_launchers(const ZipArchive& inner, const fs::path& game_dir, Launchers& launchers) {
    for (std::uint64_t i = 0; i < inner.size(); ++i) {
        const std::string name = inner_entry_name(inner, i);
        if (name.empty() || name.back() == '/') continue;
        auto pieces = real_pieces(name);
        if (!pieces.empty() && pieces.front() == kKeptLauncher) return std::unexpected(unsafe(name));
        const auto id = file_id(game_dir / name);
        if (!id) continue;
        if (id == launchers.kept) return std::unexpected(unsafe(name));
        if (id == launchers.game && !launchers.game_kept) {
            if (auto kept = copy_game_launcher_aside(game_dir); !kept) return kept;
            launchers.game_kept = true;
        }
    }
    return {};
}

// After unpacking: the game's own launcher, the newest there is, goes under the kept name (in
// place of an older one), and SMAPI's takes the game launcher's name.
Result put_smapi_launcher_in_place(const fs::path& game_dir, const Launchers& launchers) {
    const auto game_launcher = game_dir / kGameLauncher;
    if (launchers.game && !launchers.game_kept && file_id(game_launcher) == launchers.game) {
        if (::rename(game_launcher.c_str(), (game_dir / kKeptLauncher).c_str()) != 0) return os_fail(errno);
    }
    const auto smapi_launcher = game_dir / kSmapiLauncher;
    if (!exists_followed(smapi_launcher)) return {};
    if (::rename(smapi_launcher.c_str(), game_launcher.c_str()) != 0) return os_fail(errno);
    struct stat st;
    if (::stat(game_launcher.c_str(), &st) != 0) return os_fail(errno);
    if (::chmod(game_launcher.c_str(), 0755) != 0) return os_fail(errno);
    return {};
}

// The version for detection to find once the game's manifest has replaced SMAPI's; none removes
// what an earlier installation recorded.
Result record_version(const fs::path& game_dir, const std::optional<std::string>& version) {
    const auto record = game_dir / kSmapiVersionRecord;
    if (!version) {
        if (::unlink(record.c_str()) != 0 && errno != ENOENT) return os_fail(errno);
        return {};
    }
    auto fd = create_regular_file(record);
    if (!fd) return std::unexpected(fd.error());
    if (auto w = write_all(fd->get(), *version); !w) return w;
    if (fd->close() != 0) return os_fail(errno);
    return {};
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
    auto checked = check_inner_archive(*inner);
    if (!checked) return std::unexpected(checked.error());

    if (auto made = create_dir_all(game_dir); !made) return made;
    auto lock = GameFolderLock::take(game_dir);
    if (!lock) return std::unexpected(lock.error());

    Launchers launchers = launchers_in(game_dir);
    if (auto guarded = guard_launchers(*inner, game_dir, launchers); !guarded) return guarded;

    UnpackPolicy policy{.backslash_separates = true, .refuse_unsafe = unsafe, .executable = makes_executable};
    if (auto unpacked = extract_zip_from_reader(std::move(*inner), game_dir, policy); !unpacked) return unpacked;

    if (auto recorded = record_version(game_dir, checked->version); !recorded) return recorded;
    const auto game_manifest = game_dir / "Stardew Valley.deps.json";
    if (exists_followed(game_manifest)) {
        if (auto copied = copy_regular_file(game_manifest, game_dir / "StardewModdingAPI.deps.json"); !copied)
            return copied;
    }
    return put_smapi_launcher_in_place(game_dir, launchers);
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
