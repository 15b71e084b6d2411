#include "install.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

#include "copy_dir.hpp"
#include "base/dir_listing.hpp"
#include "create_dir.hpp"
#include "base/tree_remove.hpp"
#include "game_dir.hpp"
#include "base/file_lock.hpp"
#include "base/os_error.hpp"
#include "base/regular_file.hpp"
#include "set_aside.hpp"
#include "state.hpp"
#include "base/unique_fd.hpp"
#include "archive/zip_archive.hpp"
#include "archive/zip_unpack.hpp"

namespace ferncove {
namespace fs = std::filesystem;

namespace {

using StateResult = std::expected<AppState, std::string>;

// Registry of the install targets in use; a slot lives while someone holds or waits for it.
struct Registry {
    // Guards the map and each slot's users count, but not the slot's own m.
    std::mutex mutex;
    // Keyed by the path's exact text, so callers must build a target's path the same way to share
    // a slot.
    std::map<std::string, void*, std::less<>> slots;
};
Registry& registry() {
    static Registry r;
    return r;
}

std::expected<void, std::string> write_whole_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
    // O_TRUNC drops the old content, so a shorter file leaves no tail of a longer one.
    Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!file) return std::unexpected(os_error_text(errno));
    if (auto w = write_all(file.get(), bytes); !w) return w;
    // A delayed write error may surface only at close. EINTR passes, since on Linux the descriptor
    // is already released by then.
    if (file.close() != 0 && errno != EINTR) return std::unexpected(os_error_text(errno));
    return {};
}

// Adds the record unless the profile holds its hash already.
std::expected<void, std::string> record_mod(AppState& state, const std::string& profile_id, const ModRef& record) {
    auto profile = std::ranges::find(state.profiles, profile_id, &Profile::id);
    if (profile == state.profiles.end()) return std::unexpected(profile_not_found(profile_id));
    // The hash alone decides: a known hash under another file name keeps the old record and still
    // succeeds.
    if (std::ranges::find(profile->mods, record.hash, &ModRef::hash) == profile->mods.end())
        profile->mods.push_back(record);
    return {};
}

// The staging folders of a profile. In each, the mod is written and unpacked in "work"; whole, it
// waits in "done" until the state lock lets it move in, and "record" holds the hash of the record
// its installation saves, so a leftover is applied only when that very record was saved.
constexpr std::string_view kStagingFolder = ".staging";
constexpr std::string_view kWorkFolder = "work";
constexpr std::string_view kDoneFolder = "done";
constexpr std::string_view kRecordFile = "record";

// Moves src to dst by renames alone. A folder onto an existing folder is merged entry by entry
// (files of the same names replaced, others kept), as installing over an older unpack always did.
// The listing is read whole before going down, so no descriptor is held per level.
std::expected<void, std::string> move_entry(const fs::path& src, const fs::path& dst) {
    struct stat s{}, d{};
    if (::lstat(src.c_str(), &s) != 0) return std::unexpected(last_os_error());
    if (S_ISDIR(s.st_mode) && ::lstat(dst.c_str(), &d) == 0 && S_ISDIR(d.st_mode)) {
        auto names = folder_names(src);
        if (!names) return std::unexpected(names.error());
        for (const std::string& name : *names)
            if (auto moved = move_entry(src / name, dst / name); !moved) return moved;
        if (::rmdir(src.c_str()) != 0) return std::unexpected(last_os_error());
        return {};
    }
    if (::rename(src.c_str(), dst.c_str()) != 0) return std::unexpected(last_os_error());
    return {};
}

// A copy of a mod for the game mods folder, made in a scratch folder inside the folder its files
// really live in (the target of a Mods that is a link), so it is renamed into place on its own
// file system, needs no other folder writable, and a kill never leaves a partial copy where the
// game looks. The scratch folder is journalled: a killed one is removed by its record alone.
struct GameCopy {
    SetAside scratch;  // holds the copy until it is placed
    fs::path target;   // the deployment folder joined with the mod's name
};

std::expected<GameCopy, std::string> stage_game_copy(const fs::path& data_dir, const fs::path& game,
                                                     const fs::path& src, const std::string& name) {
    const fs::path game_mods = game / "Mods";
    if (auto made = create_dir_all(game_mods); !made) return std::unexpected(made.error());
    const fs::path deployment = deployment_dir(game_mods);
    auto scratch = SetAside::scratch(data_dir, deployment);
    if (!scratch) return std::unexpected(scratch.error());
    GameCopy copy{std::move(*scratch), deployment / name};
    const fs::path staged = copy.scratch.folder() / name;
    // With the profile's times, as a switch deploys: a later switch then sees nothing changed here.
    if (auto copied = copy_file_or_dir(src, staged, CopyTimes::Keep); !copied) {
        copy.scratch.finish();
        return std::unexpected(copied.error());
    }
    return copy;
}

std::expected<void, std::string> place_game_copy(GameCopy& copy) {
    auto moved = move_entry(copy.scratch.folder() / copy.target.filename(), copy.target);
    copy.scratch.finish();
    return moved;
}

// A staging folder whose owner is gone: when the state holds the very record its installation
// saved (the name and the hash), the owner died after saving, so the mod is moved in (and
// deployed, for the active profile); else it is dropped. An update killed at its save leaves the
// older record of the same name, which must keep the older files.
void finish_or_drop(const fs::path& data_dir, const fs::path& staging, const fs::path& mods_dir,
                    const std::string& profile_id, const AppState& state, const std::optional<fs::path>& game) {
    const auto profile = std::ranges::find(state.profiles, profile_id, &Profile::id);
    auto done = folder_names(staging / kDoneFolder);
    const auto hash = read_regular_file(staging / kRecordFile, 1 << 16, "too large");
    if (profile != state.profiles.end() && done && hash) {
        for (const std::string& name : *done) {
            const bool saved = std::ranges::any_of(
                profile->mods, [&](const ModRef& m) { return m.file_name == name && m.hash == *hash; });
            if (!saved) continue;
            if (!create_dir_all(mods_dir) || !move_entry(staging / kDoneFolder / name, mods_dir / name)) continue;
            if (state.active_profile_id != profile_id || !game) continue;
            if (auto copy = stage_game_copy(data_dir, *game, mods_dir / name, name)) (void)place_game_copy(*copy);
        }
    }
    (void)remove_dir_all(staging);
}

}  // namespace

std::expected<void, std::string> check_mod_hash(std::string_view listed, std::string_view received) {
    if (!is_sha256_text(listed)) return {};
    const bool same = listed.size() == received.size() &&
                      std::ranges::equal(listed, received, {}, [](unsigned char c) { return std::tolower(c); });
    if (same) return {};
    return std::unexpected("SHA-256 mismatch: expected " + std::string(listed) + ", received " + std::string(received));
}

std::expected<InstallStaging, std::string> InstallStaging::create(const fs::path& profile_dir) {
    const fs::path root = profile_dir / kStagingFolder;
    for (;;) {
        if (auto made = create_dir_all(root); !made) return std::unexpected(made.error());
        const Fd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!root_fd) {
            if (errno == ENOENT) continue;  // the last installation just removed it
            return std::unexpected(last_os_error());
        }
        (void)flock_waiting(root_fd.get(), LOCK_SH);
        if (struct stat st{}; ::fstat(root_fd.get(), &st) == 0 && st.st_nlink == 0) continue;
        std::string dir = (root / "XXXXXX").string();
        if (!::mkdtemp(dir.data())) return std::unexpected(last_os_error());
        Fd held(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!held || !flock_if_free(held.get())) {
            const std::string err = last_os_error();
            ::rmdir(dir.c_str());
            return std::unexpected(err);
        }
        return InstallStaging(std::move(dir), held.release());
    }
}

InstallStaging::InstallStaging(InstallStaging&& other) noexcept
    : dir_(std::exchange(other.dir_, {})), lock_fd_(std::exchange(other.lock_fd_, -1)) {}

InstallStaging::~InstallStaging() {
    if (dir_.empty()) return;
    (void)remove_dir_all(dir_);
    ::close(lock_fd_);
    // The last one out removes the staging root, so the profile folder holds its Mods folder alone;
    // taking the root's lock waits for creators that are between making and holding their folder.
    const fs::path root = dir_.parent_path();
    if (const Fd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); root_fd) {
        (void)flock_waiting(root_fd.get(), LOCK_EX);
        ::rmdir(root.c_str());
    }
}

struct InstallTargetLock::Slot {
    std::mutex m;
    int users = 0;
};

// The user is counted under the registry mutex before waiting on m, so a leaving holder cannot
// delete the slot under a waiter. The wait itself happens outside that mutex, because the holder
// needs it to leave; waiting inside would deadlock.
InstallTargetLock::InstallTargetLock(const fs::path& target) : key_(target.native()) {
    auto& reg = registry();
    {
        std::lock_guard g(reg.mutex);
        auto [it, fresh] = reg.slots.try_emplace(key_, nullptr);
        if (fresh) it->second = new Slot;
        slot_ = static_cast<Slot*>(it->second);
        ++slot_->users;
    }
    slot_->m.lock();
}

// Unlocks m before dropping the count, as the slot may be freed here. With A holding and B
// waiting, users is 2; A leaves 1 and the slot stays, then B leaves 0 and it is erased.
InstallTargetLock::~InstallTargetLock() {
    slot_->m.unlock();
    auto& reg = registry();
    std::lock_guard g(reg.mutex);
    if (--slot_->users == 0) {
        reg.slots.erase(key_);
        delete slot_;
    }
}

// A zero byte is refused because c_str() paths would end there. "..." passes, "a/b" does not.
bool mod_file_name_ok(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

std::string invalid_file_name(std::string_view name) {
    std::string s = "Invalid mod file name '";
    s += name;
    s += "': it must be a single file name, not empty, '.' or '..', without '/'";
    return s;
}

// "Mod.ZIP" and a bare ".zip" count as archives; "zip" is too short.
bool is_archive_name(std::string_view name) {
    // Only ASCII letters lower-case to the letters of ".zip", so an ASCII-insensitive test of the
    // last four bytes is the same as lower-casing the whole name first.
    if (name.size() < 4) return false;
    const auto tail = name.substr(name.size() - 4);
    constexpr std::string_view zip = ".zip";
    for (size_t i = 0; i < 4; ++i) {
        char c = tail[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != zip[i]) return false;
    }
    return true;
}

std::expected<void, std::string> check_install_names(std::string_view file_name, const ModRef& mod_ref) {
    if (!mod_file_name_ok(file_name)) return std::unexpected(invalid_file_name(file_name));
    // The record's own name matters only for plain files; for an archive install_mod_impl replaces
    // it with the unpack folder's name.
    if (!is_archive_name(file_name) && !mod_file_name_ok(mod_ref.file_name))
        return std::unexpected(invalid_file_name(mod_ref.file_name));
    return {};
}

std::expected<InstallTarget, std::string> prepare_install_target(const std::string& profile_id,
                                                                 const std::string& file_name, const ModRef& mod_ref) {
    fs::path data_dir = app_data_dir();
    auto mods_dir = mods_dir_for_profile_in(data_dir, profile_id);
    if (!mods_dir) return std::unexpected(profile_not_found(profile_id));
    if (auto ok = check_install_names(file_name, mod_ref); !ok) return std::unexpected(ok.error());
    if (auto made = create_dir_all(*mods_dir); !made) return std::unexpected(made.error());
    auto staging = InstallStaging::create(mods_dir->parent_path());
    if (!staging) return std::unexpected(staging.error());
    if (::mkdir((staging->dir() / kWorkFolder).c_str(), 0777) != 0) return std::unexpected(last_os_error());
    fs::path file = staging->dir() / kWorkFolder / file_name;
    return InstallTarget{std::move(data_dir), std::move(*mods_dir), std::move(*staging), std::move(file)};
}

StateResult install_mod_impl(const InstallTarget& target, const std::string& profile_id,
                             const std::string& file_name, ModRef record, const ArchiveSource& archive) {
    const fs::path& stage = target.staging.dir();
    const fs::path work = stage / kWorkFolder;
    std::string entry = file_name;
    if (is_archive_name(file_name)) {
        entry = unpack_folder_name(file_name);
        // Never re-made with its parents: a deletion of the profile may have taken the staging
        // folder away, and the installation must then fail rather than bring the folder back.
        if (::mkdir((work / entry).c_str(), 0777) != 0) return std::unexpected(last_os_error());
        auto opened = std::holds_alternative<fs::path>(archive)
                          ? open_zip_from_file(std::get<fs::path>(archive))
                          : open_zip_from_memory(std::get<std::span<const std::uint8_t>>(archive));
        if (!opened) return std::unexpected(std::move(opened.error()));
        if (auto done = extract_zip_from_reader(std::move(*opened), work / entry); !done)
            return std::unexpected(std::move(done.error()));
        if (::unlink((work / file_name).c_str()) != 0) return std::unexpected(os_error_text(errno));
        record.file_name = entry;
    }
    // Whole now: a kill after the save below is finished by whoever clears leftovers next.
    const fs::path done = stage / kDoneFolder;
    const std::span hash(reinterpret_cast<const std::uint8_t*>(record.hash.data()), record.hash.size());
    if (auto written = write_whole_file(stage / kRecordFile, hash); !written) return std::unexpected(written.error());
    if (::mkdir(done.c_str(), 0777) != 0 || ::rename((work / entry).c_str(), (done / entry).c_str()) != 0)
        return std::unexpected(last_os_error());

    std::lock_guard state_guard(state_lock());
    AppState state = load_state_from(target.data_dir);
    clear_interrupted_installs_locked(target.data_dir, state);
    const AppState before = state;
    if (auto recorded = record_mod(state, profile_id, record); !recorded) return std::unexpected(recorded.error());

    std::optional<GameCopy> game_copy;
    if (state.active_profile_id == profile_id) {
        if (auto game = stardew_default_install_path()) {
            // The record may name an entry other than the one just stored (a plain file).
            const fs::path src = record.file_name == entry ? done / entry : target.mods_dir / record.file_name;
            auto staged = stage_game_copy(target.data_dir, *game, src, record.file_name);
            if (!staged) return std::unexpected(staged.error());
            game_copy.emplace(std::move(*staged));
        }
    }
    auto drop_copy = [&] {
        if (game_copy) game_copy->scratch.finish();
    };
    if (auto saved = save_state_to(state, target.data_dir); !saved) {
        drop_copy();
        return std::unexpected(saved.error());
    }
    // The game's copy first: while the mod still waits in the staging folder, whoever clears a
    // killed installation's leftovers moves it in and deploys it again.
    std::expected<void, std::string> placed;
    if (game_copy) placed = place_game_copy(*game_copy);
    if (placed) placed = move_entry(done / entry, target.mods_dir / entry);
    if (!placed) {
        drop_copy();
        (void)save_state_to(before, target.data_dir);
        return std::unexpected(placed.error());
    }
    return state;
}

StateResult install_mod_to_profile(const std::string& profile_id, const std::string& file_name,
                                   std::span<const std::uint8_t> mod_bytes, const ModRef& mod_ref) {
    try {
        auto target = prepare_install_target(profile_id, file_name, mod_ref);
        if (!target) return std::unexpected(target.error());
        Sha256 sha;
        sha.update(mod_bytes);
        if (auto same = check_mod_hash(mod_ref.hash, sha.hex()); !same) return std::unexpected(same.error());
        InstallTargetLock target_guard(target->mods_dir / file_name);
        if (auto written = write_whole_file(target->file, mod_bytes); !written) return std::unexpected(written.error());
        return install_mod_impl(*target, profile_id, file_name, mod_ref, ArchiveSource(mod_bytes));
    } catch (const std::bad_alloc&) {
        return std::unexpected(os_error_text(ENOMEM));
    }
}

// Staging folders are left only when someone holds them. The journals go first: they clear the
// game copies killed installations left, and a profile or a mod on its way out gets nothing new.
void clear_interrupted_installs_locked(const fs::path& data_dir, const AppState& state) {
    settle_set_asides_locked(data_dir, state);
    const auto game = stardew_default_install_path();
    auto profiles = folder_names(data_dir / "profiles");
    if (!profiles) return;
    for (const std::string& id : *profiles) {
        const fs::path root = data_dir / "profiles" / id / kStagingFolder;
        const Fd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!root_fd) continue;
        // Creators hold the root shared until they hold their own folder: none is caught unheld.
        (void)flock_waiting(root_fd.get(), LOCK_EX);
        auto names = folder_names(root);
        if (!names) continue;
        for (const std::string& name : *names) {
            const fs::path staging = root / name;
            const Fd held(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (held && !flock_if_free(held.get())) continue;  // its installation runs
            finish_or_drop(data_dir, staging, data_dir / "profiles" / id / "Mods", id, state, game);
        }
        ::rmdir(root.c_str());  // only when nothing is left in it
    }
}

void clear_interrupted_installs() {
    const fs::path data_dir = app_data_dir();
    std::lock_guard state_guard(state_lock());
    clear_interrupted_installs_locked(data_dir, load_state_from(data_dir));
}

// Touches only the state, no mod files, and so needs no target lock.
StateResult register_mod_with_profile(const std::string& profile_id, const ModRef& mod_ref) {
    const fs::path data_dir = app_data_dir();
    std::lock_guard state_guard(state_lock());
    AppState state = load_state_from(data_dir);
    if (auto recorded = record_mod(state, profile_id, mod_ref); !recorded) return std::unexpected(recorded.error());
    if (auto saved = save_state_to(state, data_dir); !saved) return std::unexpected(saved.error());
    return state;
}

}  // namespace ferncove
