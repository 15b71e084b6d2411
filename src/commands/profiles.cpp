#include "profiles.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "copy_dir.hpp"
#include "base/dir_listing.hpp"
#include "create_dir.hpp"
#include "base/tree_remove.hpp"
#include "install.hpp"
#include "removal.hpp"
#include "game_dir.hpp"
#include "base/file_lock.hpp"
#include "base/json_text.hpp"
#include "base/os_error.hpp"
#include "base/unique_fd.hpp"
#include "base/file_status.hpp"
#include "smapi.hpp"
#include "state.hpp"
#include "switch_journal.hpp"
#include "time_stamp.hpp"

namespace ferncove {
namespace fs = std::filesystem;

namespace {

// The pointer goes into state.profiles and is valid until that vector grows or shrinks. Null when
// no profile has the id.
Profile* find_profile(AppState& state, std::string_view id) {
    auto it = std::find_if(state.profiles.begin(), state.profiles.end(),
                           [&](const Profile& p) { return p.id == id; });
    return it == state.profiles.end() ? nullptr : &*it;
}

std::expected<AppState, std::string> saved(AppState state, const fs::path& dir) {
    if (auto r = save_state_to(state, dir); !r) return std::unexpected(r.error());
    return state;
}

using Result = std::expected<void, std::string>;

// "<dir's own name><suffix>" in dir's parent: on dir's file system, so renames between them work.
fs::path beside(const fs::path& dir, std::string_view suffix) {
    return dir.parent_path() / (dir.filename().native() + std::string(suffix));
}

bool newer(const timespec& a, const timespec& b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// Copies src (a file or a folder of an old deployment) back over dst in its profile, file by file:
// what is missing there, or of another size, or newer than the profile's copy (deployments keep
// the profile's times). Files missing from src stay in the profile. Only regular files are taken:
// a deployment holds nothing else of ours.
Result harvest(const fs::path& src, const fs::path& dst) {
    struct stat st;
    if (::lstat(src.c_str(), &st) != 0) return std::unexpected(last_os_error());
    if (S_ISDIR(st.st_mode)) {
        auto names = folder_names(src);
        if (!names) return std::unexpected(names.error());
        for (const std::string& name : *names)
            if (auto r = harvest(src / name, dst / name); !r) return r;
        return {};
    }
    if (!S_ISREG(st.st_mode)) return {};
    // Followed like the deployment's copy followed it: a profile's link stands for its target.
    struct stat pt;
    if (::stat(dst.c_str(), &pt) == 0 && pt.st_size == st.st_size && !newer(st.st_mtim, pt.st_mtim)) return {};
    if (auto made = create_dir_all(dst.parent_path()); !made) return made;
    // The new content belongs to the profile, never to where a link of the profile points.
    if (struct stat lt; ::lstat(dst.c_str(), &lt) == 0 && S_ISLNK(lt.st_mode) && ::unlink(dst.c_str()) != 0)
        return std::unexpected(last_os_error());
    return copy_regular_file(src, dst, CopyTimes::Keep);
}

// A kept folder beside dir, named after it, that did not exist before: make(path) answers 0, or
// the error number with which it could not have that path.
template <class Make>
std::expected<fs::path, std::string> new_kept_folder(const fs::path& dir, Make make) {
    const std::string base = dir.filename().native() + ".kept-" + now_formatted("%Y-%m-%d", TimeBase::Local);
    for (int n = 1; n < 1000; ++n) {
        const fs::path kept = dir.parent_path() / (n == 1 ? base : base + "-" + std::to_string(n));
        const int err = make(kept);
        if (err == 0) return kept;
        if (err != EEXIST && err != ENOTEMPTY) return std::unexpected(os_error_text(err));
    }
    return std::unexpected(os_error_text(EEXIST));
}

bool listed(const std::vector<std::string>& list, std::string_view name) {
    return std::ranges::find(list, name) != list.end();
}

// Whether an entry of a deployment is its profile's: what the deployment recorded, and what the
// profile holds (a mod installed while it was active). None of a deployment not of ours is.
bool profiles_own(const std::string& profile_id, const std::vector<std::string>& entries, const std::string& name,
                  const fs::path& data_dir) {
    if (profile_id.empty()) return false;
    if (listed(entries, name)) return true;
    const auto mods = mods_dir_for_profile_in(data_dir, profile_id);
    return mods && present(*mods / name);
}

// Moves what no deployment of ours put into the old deployment (the player's own mods, a folder
// added by hand) to a new kept folder beside it, which the program never touches again. Ours is
// its profile's, and what the switch carried from it into the new deployment.
std::expected<std::optional<fs::path>, std::string> keep_players_own(OldDeployment& old, const fs::path& data_dir) {
    auto names = folder_names(old.path);
    if (!names) return std::unexpected(names.error());
    std::vector<std::string> theirs;
    for (const std::string& name : *names)
        if (!listed(old.carried, name) && !profiles_own(old.profile_id, old.entries, name, data_dir))
            theirs.push_back(name);
    std::optional<fs::path> kept;
    if (!theirs.empty() && theirs.size() == names->size()) {
        auto moved = new_kept_folder(old.dir, [&](const fs::path& to) {
            if (::renameat2(AT_FDCWD, old.path.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
            if (errno != EINVAL) return errno;
            if (present(to)) return EEXIST;  // a file system without the flag
            return ::rename(old.path.c_str(), to.c_str()) == 0 ? 0 : errno;
        });
        if (!moved) return std::unexpected(moved.error());
        kept = *moved;
    } else if (!theirs.empty()) {
        auto made = new_kept_folder(old.dir, [](const fs::path& to) { return ::mkdir(to.c_str(), 0777) == 0 ? 0 : errno; });
        if (!made) return std::unexpected(made.error());
        kept = *made;
        for (const std::string& name : theirs)
            if (::rename((old.path / name).c_str(), (*kept / name).c_str()) != 0) return std::unexpected(last_os_error());
    }
    old.sorted = true;
    return kept;
}

// Sends back into the old deployment's profile what was written into it there.
Result harvest_into_profile(const OldDeployment& old, const fs::path& data_dir, AppState& state) {
    const auto mods = mods_dir_for_profile_in(data_dir, old.profile_id);
    // A profile deleted meanwhile takes nothing back: its files went with it.
    if (old.profile_id.empty() || !mods || !find_profile(state, old.profile_id) || !present(*mods)) return {};
    auto names = folder_names(old.path);
    if (!names) return std::unexpected(names.error());
    for (const std::string& name : *names)
        // Not a mod since removed from the profile, nor what the new deployment carries on.
        if (present(*mods / name) && !listed(old.carried, name))
            if (auto r = harvest(old.path / name, *mods / name); !r) return r;
    return {};
}

// Sorts and harvests every old deployment that needs it, recording each step; a step that fails
// leaves its deployment undeleted, to be tried again. Answers the kept folders made.
std::vector<fs::path> settle_old(SwitchJournal& journal, const fs::path& data_dir, AppState& state) {
    std::vector<fs::path> kept;
    for (OldDeployment& old : journal.old) {
        if (old.sorted && old.harvested) continue;
        if (folder_id(old.path) != old.id) {
            // Moved away whole to a kept folder, or no more ours: nothing left to do here.
            old.sorted = old.harvested = true;
        } else if (!old.sorted) {
            auto k = keep_players_own(old, data_dir);
            if (!k) continue;
            if (*k) kept.push_back(**k);
            if (folder_id(old.path) != old.id) old.harvested = true;
        }
        if (!old.harvested && harvest_into_profile(old, data_dir, state)) old.harvested = true;
        (void)write_switch_journal(journal, data_dir);
    }
    return kept;
}

// Where a committed switch leaves things in the journal: its deployment stands, and the one it
// replaced waits to go, with what is needed to tell whose its files are.
void record_commit(SwitchJournal& journal, const PendingSwitch& p) {
    std::optional<OldDeployment> old;
    for (const fs::path& at : {p.stage, p.aside})
        if (folder_id(at) == p.old_id)
            old = OldDeployment{.path = at, .id = p.old_id, .dir = p.dir, .carried = p.carried};
    if (old && journal.deployed && journal.deployed->id == p.old_id && journal.deployed->dir == p.dir) {
        old->profile_id = journal.deployed->profile_id;
        old->entries = journal.deployed->entries;
    }
    journal.deployed = Deployed{p.target, p.dir, p.stage_id, p.entries};
    if (old) journal.old.push_back(std::move(*old));
    journal.pending.reset();
}

// Finishes what a killed switch left, from its journal alone: a switch whose new deployment took
// its place is rolled forward (the state names its profile), any other is rolled back (its copy
// deleted, the previous deployment in place). Then old deployments are sorted and harvested; their
// deletion is clear_old_deployments'. Under the state lock. Answers whether the state file was
// saved anew (a switch rolled forward), so a caller holding a loaded state knows to load it again.
std::expected<bool, std::string> recover_locked(const fs::path& data_dir, std::vector<fs::path>* kept = nullptr) {
    SwitchJournal journal = read_switch_journal(data_dir);
    const bool settled = std::ranges::all_of(journal.old, [](const OldDeployment& o) { return o.sorted && o.harvested; });
    if (!journal.pending && settled) return false;
    bool rolled_forward = false;
    AppState state = load_state_from(data_dir);
    if (journal.pending) {
        const PendingSwitch p = *journal.pending;
        const FolderId now = folder_id(p.dir);
        if (p.stage_id && now == p.stage_id) {
            if (find_profile(state, p.target) && state.active_profile_id != p.target) {
                state.active_profile_id = p.target;
                if (auto stored = save_state_to(state, data_dir); !stored) return std::unexpected(stored.error());
                rolled_forward = true;
            }
            record_commit(journal, p);
        } else {
            if (!now && folder_id(p.aside) == p.old_id && ::rename(p.aside.c_str(), p.dir.c_str()) != 0)
                return std::unexpected(last_os_error());
            if (!p.stage_id) {
                (void)::rmdir(p.stage.c_str());  // made, not yet recorded, so still empty
            } else if (folder_id(p.stage) == p.stage_id && !remove_dir_all(p.stage)) {
                journal.old.push_back(
                    OldDeployment{.path = p.stage, .id = p.stage_id, .dir = p.dir, .sorted = true, .harvested = true});
            }
            journal.pending.reset();
        }
        if (auto written = write_switch_journal(journal, data_dir); !written) return std::unexpected(written.error());
    }
    auto made = settle_old(journal, data_dir, state);
    if (kept) kept->insert(kept->end(), made.begin(), made.end());
    return rolled_forward;
}

// SMAPI's bundled mods, the entries its installation recorded, go on from the deployment standing
// in the game to the new one, unless the new profile holds its own of that name or they are the
// standing deployment's profile's own. Only a folder or a file goes on: anything else in their
// place is left to be kept as the player's.
std::vector<std::string> carried_on(const fs::path& game, const fs::path& target,
                                    const std::vector<std::string>& entries, const SwitchJournal& journal,
                                    const fs::path& data_dir) {
    const Deployed* standing = nullptr;  // the deployment in target, when it is ours
    if (journal.deployed && journal.deployed->dir == target && journal.deployed->id == folder_id(target))
        standing = &*journal.deployed;
    std::vector<std::string> carried;
    for (std::string& name : smapi_bundled_mods_in(game)) {
        struct stat st;
        if (listed(entries, name) || ::lstat((target / name).c_str(), &st) != 0 ||
            !(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)))
            continue;
        if (standing && profiles_own(standing->profile_id, standing->entries, name, data_dir)) continue;
        carried.push_back(std::move(name));
    }
    return carried;
}

// A short random tag for the names of a switch's own folders.
std::string random_tag() {
    std::string id = new_profile_id();
    std::erase(id, '-');
    return id.substr(0, 12);
}

void announce_kept(EventSink* events, const std::vector<fs::path>& kept) {
    if (!events) return;
    for (const fs::path& k : kept) (void)events->emit(kKeptEvent, "{\"path\":" + json_quote(path_text_lossy(k)) + "}");
}
}  // namespace

std::string new_profile_id() {
    std::uint8_t b[16];
    std::size_t got = 0;
    while (got < sizeof b) {
        // getrandom may deliver fewer bytes than asked for, so the loop continues from where it
        // got to.
        ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            // getrandom blocks until the pool is ready and only fails for bad arguments.
            std::abort();
        }
        got += static_cast<std::size_t>(n);
    }
    // Sets the UUID version and variant bits and keeps the other random bits: 0xab in byte 6
    // becomes 0x4b, 0xff in byte 8 becomes 0xbf.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    // 32 hex digits, 4 hyphens and the closing NUL.
    char out[37];
    std::snprintf(out, sizeof out,
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                  b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                  b[15]);
    return out;
}

std::expected<AppState, std::string> create_profile(std::string_view name) {
    std::lock_guard lock(state_lock());
    const fs::path dir = app_data_dir();
    AppState state = load_state_from(dir);
    Profile profile{new_profile_id(), std::string(name), {}};
    // A fresh UUID always passes the id check.
    if (auto made = create_dir_all(*mods_dir_for_profile_in(dir, profile.id)); !made)
        return std::unexpected(made.error());
    state.profiles.push_back(std::move(profile));
    return saved(std::move(state), dir);
}

std::expected<AppState, std::string> rename_profile(std::string_view profile_id, std::string_view new_name) {
    std::lock_guard lock(state_lock());
    const fs::path dir = app_data_dir();
    AppState state = load_state_from(dir);
    Profile* profile = find_profile(state, profile_id);
    if (!profile) return std::unexpected(profile_not_found(profile_id));
    profile->name = std::string(new_name);
    return saved(std::move(state), dir);
}

std::expected<AppState, std::string> delete_profile(std::string_view profile_id) {
    return remove_profile(profile_id);
}

std::expected<AppState, std::string> switch_profile(std::string_view profile_id, EventSink* events) {
    const auto game = stardew_default_install_path();
    std::lock_guard lock(state_lock());
    const fs::path dir = app_data_dir();
    AppState state = load_state_from(dir);
    if (!find_profile(state, profile_id)) return std::unexpected(profile_not_found(profile_id));
    if (!game) return std::unexpected(std::string(kGameNotFoundError));
    const auto source = mods_dir_for_profile_in(dir, profile_id);
    if (!source) return std::unexpected(profile_not_found(profile_id));

    std::vector<fs::path> kept;
    auto back = recover_locked(dir, &kept);
    if (!back) return std::unexpected(back.error());
    if (*back) state = load_state_from(dir);  // a killed switch rolled forward
    state.active_profile_id = std::string(profile_id);
    // A mod whose installation was killed after its record was saved joins its profile first, so
    // the deployment holds every mod the state lists.
    clear_interrupted_installs_locked(dir, state);
    const fs::path game_mods = *game / "Mods";
    if (auto made = create_dir_all(game_mods); !made) return std::unexpected(made.error());
    if (!exists_following_links(*source)) {
        announce_kept(events, kept);
        return saved(std::move(state), dir);
    }

    // A game Mods that links to a folder elsewhere stays a link: the deployment goes to its target,
    // and the switch's own folders beside that, on its file system.
    const fs::path target = deployment_dir(game_mods);
    auto entries = folder_names(*source);
    if (!entries) return std::unexpected(entries.error());
    SwitchJournal journal = read_switch_journal(dir);
    auto carried = carried_on(*game, target, *entries, journal, dir);
    const std::string tag = random_tag();
    journal.pending = PendingSwitch{std::string(profile_id), target, folder_id(target),
                                    beside(target, ".ferncove-new-" + tag), {},
                                    beside(target, ".ferncove-old-" + tag), std::move(*entries), std::move(carried)};
    PendingSwitch& p = *journal.pending;
    auto abandon = [&](std::string error) -> std::expected<AppState, std::string> {
        journal.pending.reset();
        (void)write_switch_journal(journal, dir);
        return std::unexpected(std::move(error));
    };
    auto drop_copy = [&](std::string error) {
        (void)remove_dir_all(p.stage);
        return abandon(std::move(error));
    };
    // Recorded before the first folder is made, so that all a kill leaves is known as ours.
    if (auto written = write_switch_journal(journal, dir); !written) return std::unexpected(written.error());
    if (::mkdir(p.stage.c_str(), 0777) != 0) return abandon(last_os_error());
    p.stage_id = folder_id(p.stage);
    if (auto written = write_switch_journal(journal, dir); !written) {
        (void)::rmdir(p.stage.c_str());
        return abandon(written.error());
    }
    if (auto copied = copy_dir_all(*source, p.stage, CopyTimes::Keep); !copied) return drop_copy(copied.error());
    for (const std::string& name : p.carried)
        if (auto copied = copy_file_or_dir(p.dir / name, p.stage / name, CopyTimes::Keep); !copied) return drop_copy(copied.error());

    // The one moment the switch takes effect: the new deployment takes the old one's place in a
    // single exchange. Where the file system has none, two renames, which recovery tells apart by
    // the folders' identities.
    const bool exchanged = ::renameat2(AT_FDCWD, p.stage.c_str(), AT_FDCWD, p.dir.c_str(), RENAME_EXCHANGE) == 0;
    if (!exchanged) {
        if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return drop_copy(last_os_error());
        if (::rename(p.dir.c_str(), p.aside.c_str()) != 0) return drop_copy(last_os_error());
        if (::rename(p.stage.c_str(), p.dir.c_str()) != 0) {
            const std::string error = last_os_error();
            (void)::rename(p.aside.c_str(), p.dir.c_str());
            return drop_copy(error);
        }
    }
    if (auto stored = save_state_to(state, dir); !stored) {
        const bool back = exchanged ? ::renameat2(AT_FDCWD, p.stage.c_str(), AT_FDCWD, p.dir.c_str(), RENAME_EXCHANGE) == 0
                                    : ::rename(p.dir.c_str(), p.stage.c_str()) == 0 && ::rename(p.aside.c_str(), p.dir.c_str()) == 0;
        if (back) return drop_copy(stored.error());
        // The journal still holds the switch: recovery rolls it forward.
        return std::unexpected(stored.error());
    }
    // Committed: from here nothing makes the switch fail. What the player put into the old
    // deployment of their own moves out now, so the page can say where; what the game wrote into
    // it goes back to its profile, and the rest is deleted, after the answer.
    record_commit(journal, PendingSwitch(p));
    if (!journal.old.empty() && journal.old.back().id == p.old_id) {
        if (auto k = keep_players_own(journal.old.back(), dir); k && *k) kept.push_back(**k);
    }
    (void)write_switch_journal(journal, dir);
    announce_kept(events, kept);
    return state;
}

std::expected<void, std::string> recover_interrupted_switch() {
    std::lock_guard lock(state_lock());
    if (auto back = recover_locked(app_data_dir()); !back) return std::unexpected(back.error());
    return {};
}

namespace {
void delete_replaced_deployments() {
    static std::mutex one_at_a_time;
    std::lock_guard guard(one_at_a_time);
    const fs::path dir = app_data_dir();
    if (const SwitchJournal j = read_switch_journal(dir); !j.pending && j.old.empty()) return;
    // Deleting takes long and runs without the state lock; this lock keeps two processes from
    // deleting one folder at once. Not a regular file: someone else's, leave it all.
    const fs::path lock_path = dir / ".switch-cleanup.lock";
    const auto lock_fd = open_lock_file(lock_path, O_RDWR);
    if (!lock_fd) return;
    (void)flock_waiting(lock_fd->get(), LOCK_EX);
    std::vector<OldDeployment> ready;
    {
        std::lock_guard lock(state_lock());
        if (!recover_locked(dir)) return;
        for (const OldDeployment& old : read_switch_journal(dir).old)
            if (old.sorted && old.harvested) ready.push_back(old);
    }
    // A deletion that fails leaves its folder recorded, to be tried again by the next one.
    for (const OldDeployment& old : ready)
        if (folder_id(old.path) == old.id) (void)remove_dir_all(old.path);
    std::lock_guard lock(state_lock());
    SwitchJournal journal = read_switch_journal(dir);
    const auto gone = std::erase_if(journal.old, [](const OldDeployment& o) {
        return o.sorted && o.harvested && folder_id(o.path) != o.id;
    });
    if (gone) (void)write_switch_journal(journal, dir);
}

}  // namespace

void clear_old_deployments() {
    // Runs after an answer, on a worker or at the runner's end: a state lock that cannot be taken
    // (its file is not a regular one) leaves the old deployments recorded for a later try.
    try {
        delete_replaced_deployments();
    } catch (const std::exception&) {
    }
}

}  // namespace ferncove
