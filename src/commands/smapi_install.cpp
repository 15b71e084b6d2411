#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

#include "base/file_copy.hpp"
#include "create_dir.hpp"
#include "download_transfer.hpp"
#include "game_dir.hpp"
#include "base/http_client.hpp"
#include "base/file_lock.hpp"
#include "base/os_error.hpp"
#include "base/regular_file.hpp"
#include "smapi.hpp"
#include "state.hpp"
#include "archive/zip_archive.hpp"
#include "archive/zip_unpack.hpp"
#include "base/unique_fd.hpp"
#include "base/file_status.hpp"

namespace ferncove {

namespace fs = std::filesystem;

namespace {

using Result = std::expected<void, std::string>;

constexpr std::string_view kInstallDatSuffix = "internal/linux/install.dat";
constexpr const char* kGameLauncher = "StardewValley";
constexpr const char* kKeptLauncher = "StardewValley-original";
constexpr const char* kSmapiLauncher = "StardewModdingAPI";

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }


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

// Installations into one game folder run one after the other, also across processes: an exclusive
// lock on the folder itself, held until the installation ends.
class GameFolderLock {
public:
    static std::expected<GameFolderLock, std::string> take(const fs::path& game_dir) {
        Fd fd(::open(game_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fd || !flock_waiting(fd.get(), LOCK_EX)) return os_fail(errno);
        return GameFolderLock(std::move(fd));
    }

private:
    explicit GameFolderLock(Fd fd) : fd_(std::move(fd)) {}
    Fd fd_;  // closing releases the lock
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

// Reads an entry to its end, so that a read error or a checksum mismatch shows now; keeps up to
// limit + 1 bytes in head when given (enough to tell that the entry holds more than limit).
Result read_through(zip_file_t* entry, std::vector<char>& buf, std::string* head, std::uint64_t limit) {
    for (;;) {
        const zip_int64_t n = zip_fread(entry, buf.data(), buf.size());
        if (n < 0) return std::unexpected(zip_read_error_text(zip_file_get_error(entry)));
        if (n == 0) return {};
        if (head && head->size() <= limit)
            head->append(buf.data(), std::min<size_t>(static_cast<size_t>(n), limit + 1 - head->size()));
    }
}

// The inner archive, read through once before anything in the game folder is touched, so that
// what would stop the unpacking half-way stops it before the first write: an entry that does not
// open, an unsafe name, content that does not match its checksum. SMAPI's launcher must be there
// too (else the game would end without any launcher). Answers the names of the files to write,
// in archive order.
constexpr std::uint64_t kInnerLauncherMaxBytes = 1 << 20;

std::expected<std::vector<std::string>, std::string> check_inner_archive(const ZipArchive& inner) {
    std::vector<std::string> files;
    std::optional<std::string> launcher;  // the last entry of that name is what stays
    std::vector<char> buf(1 << 16);
    for (std::uint64_t i = 0; i < inner.size(); ++i) {
        auto entry = open_zip_entry(inner, i);
        if (!entry) return std::unexpected(entry.error());
        std::string name = inner_entry_name(inner, i);
        if (name.empty() || name.back() == '/') continue;  // folders arise only as parents of files
        const auto pieces = real_pieces(name);
        if (name.front() == '/' || std::ranges::find(pieces, "..") != pieces.end() || inner.name_has_nul(i))
            return std::unexpected(unsafe(zip_shown_name(inner, i, name)));
        const bool is_launcher = names_top_file(name, kSmapiLauncher);
        if (is_launcher) launcher.emplace();
        if (auto read = read_through(entry->get(), buf, is_launcher ? &*launcher : nullptr, kInnerLauncherMaxBytes);
            !read)
            return std::unexpected(read.error());
        files.push_back(std::move(name));
    }
    if (!launcher) return fail(kSmapiNoLauncher);
    if (!is_smapi_launcher(*launcher)) return fail(kSmapiLauncherNotSmapi);
    return files;
}

// The version a release names its installer folder with ("SMAPI 4.1.10 installer/", in which
// every release puts "internal/linux/install.dat"); none for any other name. The Linux payload
// itself names no version: its manifest is made from the game's at installation.
std::optional<std::string> version_from_installer_name(std::string_view dat_name) {
    constexpr std::string_view prefix = "SMAPI ", suffix = " installer/";
    dat_name.remove_suffix(kInstallDatSuffix.size());
    if (!dat_name.ends_with(suffix)) return std::nullopt;
    dat_name.remove_suffix(suffix.size());
    const auto slash = dat_name.rfind('/');
    if (slash != std::string_view::npos) dat_name.remove_prefix(slash + 1);
    if (!dat_name.starts_with(prefix)) return std::nullopt;
    const auto version = dat_name.substr(prefix.size());
    const auto version_char = [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' ||
               c == '+';
    };
    if (version.empty() || version.size() > 64 || version.front() < '0' || version.front() > '9' ||
        !std::ranges::all_of(version, version_char))
        return std::nullopt;
    return std::string(version);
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

// What stands at a path in the game folder, as the installation treats it. Anything that is
// neither a folder nor a regular file (a symbolic link above all) is replaced, never written
// through: its target, maybe outside the game folder, stays as it is. The one link followed is
// the game's "Mods" when it leads to a folder: players keep their mods on another disk so, and
// the profile switch deploys into that folder too.
enum class Standing { Nothing, Folder, File, Replaced };

Standing standing_at(const std::string& path, bool game_mods) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return Standing::Nothing;
    if (S_ISDIR(st.st_mode)) return Standing::Folder;
    if (S_ISREG(st.st_mode)) return Standing::File;
    if (game_mods && S_ISLNK(st.st_mode) && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return Standing::Folder;
    return Standing::Replaced;
}

// Clears the way for a file the installation writes at name: what is to be replaced on its path
// is removed (the entry's folders and file are then made afresh).
Result clear_way(const fs::path& game_dir, std::string_view name) {
    std::string path = game_dir.native();
    const auto pieces = real_pieces(name);
    for (size_t k = 0; k < pieces.size(); ++k) {
        path += '/';
        path += pieces[k];
        switch (standing_at(path, k == 0 && pieces[k] == "Mods")) {
            case Standing::Nothing: return {};
            case Standing::Folder:
            case Standing::File: continue;
            case Standing::Replaced:
                if (::unlink(path.c_str()) != 0 && errno != ENOENT) return os_fail(errno);
                return {};
        }
    }
    return {};
}

// The game folder as the unpacking would leave it, looked at before the first write: a file
// entry whose place is a folder, or whose folder is a file, is refused now with the error the
// unpacking would meet; so is an entry that would write over the kept launcher, under its own
// name or any other. Tells whether an entry would write over the game's launcher, which is then
// copied aside first.
struct GameFolderPlan {
    bool copy_game_launcher = false;
};

std::expected<GameFolderPlan, std::string> check_game_folder(const std::vector<std::string>& files,
                                                             const fs::path& game_dir, const Launchers& launchers) {
    std::unordered_map<std::string, Standing> planned;  // by path, what earlier entries leave there
    auto standing = [&](const std::string& path, bool game_mods) {
        if (auto it = planned.find(path); it != planned.end()) return it->second;
        const Standing s = standing_at(path, game_mods);
        return s == Standing::Replaced ? Standing::Nothing : s;
    };
    GameFolderPlan plan;
    for (const auto& name : files) {
        const auto pieces = real_pieces(name);
        if (pieces.empty()) return os_fail(EISDIR);  // "." names the game folder itself
        if (pieces.front() == kKeptLauncher) return std::unexpected(unsafe(name));
        std::string path = game_dir.native();
        bool fresh = false;  // from here down nothing stands yet
        std::optional<FileId> id;
        for (size_t k = 0; k < pieces.size(); ++k) {
            path += '/';
            path += pieces[k];
            const bool last = k + 1 == pieces.size();
            const Standing s = fresh ? Standing::Nothing : standing(path, k == 0 && pieces[k] == "Mods");
            if (last) {
                if (s == Standing::Folder) return os_fail(EISDIR);
                // What the entry would write over, as it stands before the installation.
                if (!fresh && !planned.contains(path)) id = file_id(path);
                planned[path] = Standing::File;
            } else if (s == Standing::File) {
                // The folder that would hold the file already exists as a file; one higher up is
                // not a folder to go through.
                return os_fail(k + 2 == pieces.size() ? EEXIST : ENOTDIR);
            } else if (s == Standing::Nothing) {
                fresh = true;
                planned[path] = Standing::Folder;
            }
        }
        if (id && id == launchers.kept) return std::unexpected(unsafe(name));
        if (id && id == launchers.game) plan.copy_game_launcher = true;
    }
    const auto game_manifest = game_dir / "Stardew Valley.deps.json";
    struct stat st;
    if (::stat(game_manifest.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return fail(kNotRegularFileError);
    return plan;
}

// The game's launcher, copied under the kept name while it stays in place, so the game keeps a
// launcher whatever happens to the installation afterwards.
Result copy_game_launcher_aside(const fs::path& game_dir) {
    const auto partial = game_dir / (std::string(kKeptLauncher) + ".partial");
    if (auto cleared = clear_way(game_dir, partial.filename().native()); !cleared) return cleared;
    auto copied = copy_regular_file(game_dir / kGameLauncher, partial);
    if (copied && ::rename(partial.c_str(), (game_dir / kKeptLauncher).c_str()) != 0) copied = os_fail(errno);
    if (!copied) ::unlink(partial.c_str());
    return copied;
}

// After unpacking: the game's own launcher, the newest there is, goes under the kept name (in
// place of an older one), and SMAPI's takes the game launcher's name.
Result put_smapi_launcher_in_place(const fs::path& game_dir, const Launchers& launchers) {
    const auto game_launcher = game_dir / kGameLauncher;
    if (launchers.game && !launchers.game_kept && file_id(game_launcher) == launchers.game) {
        if (::rename(game_launcher.c_str(), (game_dir / kKeptLauncher).c_str()) != 0) return os_fail(errno);
    }
    const auto smapi_launcher = game_dir / kSmapiLauncher;
    if (!exists_following_links(smapi_launcher)) return {};
    if (::rename(smapi_launcher.c_str(), game_launcher.c_str()) != 0) return os_fail(errno);
    struct stat st;
    if (::stat(game_launcher.c_str(), &st) != 0) return os_fail(errno);
    if (::chmod(game_launcher.c_str(), 0755) != 0) return os_fail(errno);
    return {};
}

// A small record of ours in the game folder; none removes what an earlier installation recorded.
Result write_record(const fs::path& game_dir, std::string_view name, const std::optional<std::string>& content) {
    const auto record = game_dir / name;
    if (!content) {
        if (::unlink(record.c_str()) != 0 && errno != ENOENT) return os_fail(errno);
        return {};
    }
    if (auto cleared = clear_way(game_dir, name); !cleared) return cleared;
    auto fd = create_regular_file(record);
    if (!fd) return std::unexpected(fd.error());
    if (auto w = write_all(fd->get(), *content); !w) return w;
    if (fd->close() != 0) return os_fail(errno);
    return {};
}

// The top-level entries of the game's Mods folder that the payload writes ("Mods/<name>/…"), one
// per line, for the profile switch to carry over; none when it writes none. A name with a line
// break cannot be told in the record: left out, it is the player's to the switch, never deleted.
std::optional<std::string> bundled_mods_record(const std::vector<std::string>& files) {
    std::vector<std::string_view> names;
    for (const auto& name : files) {
        const auto pieces = real_pieces(name);
        if (pieces.size() >= 2 && pieces[0] == "Mods" && pieces[1].find('\n') == std::string_view::npos &&
            std::ranges::find(names, pieces[1]) == names.end())
            names.push_back(pieces[1]);
    }
    if (names.empty()) return std::nullopt;
    std::string text;
    for (const auto name : names) text.append(name).append("\n");
    return text;
}

Result install(std::span<const std::uint8_t> zip_bytes, const fs::path& game_dir) {
    auto outer = open_zip_from_memory(zip_bytes);
    if (!outer) return std::unexpected(outer.error());

    // The first entry, in entry order, that opens and whose stored name ends with the suffix.
    std::optional<std::uint64_t> dat_index;
    std::string dat_name;
    for (std::uint64_t i = 0; i < outer->size() && !dat_index; ++i) {
        if (!open_zip_entry(*outer, i)) continue;
        const char* name = zip_get_name(outer->get(), i, ZIP_FL_ENC_RAW);
        if (name && std::string_view(name).ends_with(kInstallDatSuffix)) {
            dat_index = i;
            dat_name = name;
        }
    }
    if (!dat_index) return fail(kSmapiNoInstallDat);

    // Read as a stream: the inner archive is never held whole.
    auto inner = open_zip_from_entry(*outer, *dat_index);
    if (!inner) return std::unexpected(inner.error());
    auto files = check_inner_archive(*inner);
    if (!files) return std::unexpected(files.error());

    if (auto made = create_dir_all(game_dir); !made) return made;
    // One installation at a time per game folder, and none while a profile switch runs: the inner
    // archive carries files of the game's Mods folder, which a switch replaces. The switch holds
    // the state lock for its whole run; the game-folder lock comes first, so an installation
    // waiting for another one keeps no state command waiting.
    auto lock = GameFolderLock::take(game_dir);
    if (!lock) return std::unexpected(lock.error());
    std::lock_guard state_guard(state_lock());

    Launchers launchers = launchers_in(game_dir);
    auto plan = check_game_folder(*files, game_dir, launchers);
    if (!plan) return std::unexpected(plan.error());
    if (plan->copy_game_launcher) {
        if (auto kept = copy_game_launcher_aside(game_dir); !kept) return kept;
        launchers.game_kept = true;
    }

    UnpackPolicy policy{.backslash_separates = true,
                        .refuse_unsafe = unsafe,
                        .executable = makes_executable,
                        .before_write = [&](std::string_view name, const fs::path&) { return clear_way(game_dir, name); }};
    if (auto unpacked = extract_zip_from_reader(std::move(*inner), game_dir, policy); !unpacked) return unpacked;

    if (auto recorded = write_record(game_dir, kSmapiVersionRecord, version_from_installer_name(dat_name)); !recorded)
        return recorded;
    if (auto recorded = write_record(game_dir, kSmapiModsRecord, bundled_mods_record(*files)); !recorded)
        return recorded;
    const auto game_manifest = game_dir / "Stardew Valley.deps.json";
    if (exists_following_links(game_manifest)) {
        if (auto cleared = clear_way(game_dir, "StardewModdingAPI.deps.json"); !cleared) return cleared;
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
        DownloadStore into;
        into.begin = [&](std::uint64_t announced) -> Result {
            if (announced > kSmapiMaxArchiveBytes) return fail(kSmapiTooLarge);
            if (announced != 0) {
                try {
                    buffer.reserve(static_cast<size_t>(announced));
                } catch (const std::bad_alloc&) {
                    return fail(kSmapiOutOfMemory);
                }
            }
            return {};
        };
        into.store = [&](std::span<const std::uint8_t> chunk) -> Result {
            if (buffer.size() + chunk.size() > kSmapiMaxArchiveBytes) return fail(kSmapiTooLarge);
            try {
                buffer.insert(buffer.end(), chunk.begin(), chunk.end());
            } catch (const std::bad_alloc&) {
                return fail(kSmapiOutOfMemory);
            }
            return {};
        };
        if (auto got = transfer_download(url, into, window.get(), "smapi", HttpTimeouts{}); !got)
            return std::unexpected(std::move(got.error()));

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
