/*
 * Renames files and folders out of the way under an on-disk journal, so that a change to the saved
 * state and the matching deletion can be completed or reversed after a kill. The journal is
 * written before the first rename and dropped only once every move has been deleted or put back. A
 * caller moves entries, saves the state, then calls finish(), or undo() if the save failed.
 * Settling goes through leftover journals and compares each awaited change with the loaded state
 * to choose between the same two calls.
 */
#include "set_aside.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/os_error.hpp"
#include "base/unique_fd.hpp"
#include "base/dir_listing.hpp"
#include "base/file_status.hpp"
#include "create_dir.hpp"
#include "base/tree_remove.hpp"
#include "profiles.hpp"
#include "base/regular_file.hpp"
#include "state.hpp"

namespace ferncove {
namespace fs = std::filesystem;

namespace {

using Moves = std::vector<std::pair<fs::path, fs::path>>;

constexpr std::string_view kTrash = ".trash";
// Journals lie in the same folder as entries set aside; settling picks them out by this suffix.
constexpr std::string_view kJournalSuffix = ".journal";
constexpr std::string_view kMagic = "set-aside 1";
constexpr std::string_view kEnd = "end";

// Fields as "<length>:<bytes>", so paths of any bytes survive, and an end mark: a journal cut
// short by a kill never reads as whole.
void put(std::string& out, std::string_view field) {
    out += std::to_string(field.size());
    out += ':';
    out += field;
}

struct Journal {
    AwaitedChange change;
    Moves moves;
};

std::string encode(const Journal& j) {
    std::string out;
    put(out, kMagic);
    put(out, j.change.profile_id);
    // The flag keeps an absent hash, which stands for removal of the whole profile, apart from an
    // empty one.
    put(out, j.change.mod_hash ? "1" : "0");
    put(out, j.change.mod_hash.value_or(""));
    put(out, std::to_string(j.change.count));
    for (const auto& [from, aside] : j.moves) {
        put(out, from.native());
        put(out, aside.native());
    }
    put(out, kEnd);
    return out;
}

std::optional<Journal> decode(std::string_view text) {
    std::vector<std::string> fields;
    while (!text.empty()) {
        const size_t colon = text.find(':');
        // At most 12 digits are accepted, so the length computed below cannot overflow 64 bits.
        if (colon == std::string_view::npos || colon == 0 || colon > 12) return std::nullopt;
        size_t len = 0;
        for (char c : text.substr(0, colon)) {
            if (c < '0' || c > '9') return std::nullopt;
            len = len * 10 + static_cast<size_t>(c - '0');
        }
        text.remove_prefix(colon + 1);
        if (len > text.size()) return std::nullopt;
        fields.emplace_back(text.substr(0, len));
        text.remove_prefix(len);
    }
    // Five leading fields, two per move and the end mark always make an even count of at least
    // six: two moves give 5 + 4 + 1 = 10.
    if (fields.size() < 6 || fields.front() != kMagic || fields.back() != kEnd || fields.size() % 2 != 0)
        return std::nullopt;
    Journal j;
    j.change.profile_id = fields[1];
    if (fields[2] == "1") j.change.mod_hash = fields[3];
    j.change.count = std::strtoull(fields[4].c_str(), nullptr, 10);
    // Stops before the end mark: with 10 fields, i takes 5 and 7.
    for (size_t i = 5; i + 1 < fields.size() - 1; i += 2) j.moves.emplace_back(fields[i], fields[i + 1]);
    return j;
}

std::expected<fs::path, std::string> write_journal(const fs::path& trash, const std::string& token, const Journal& j) {
    if (auto made = create_dir_all(trash); !made) return std::unexpected(made.error());
    fs::path path = trash / (token + std::string(kJournalSuffix));
    // O_EXCL makes an existing journal of the same name an error instead of overwriting it.
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!fd) return std::unexpected(last_os_error());
    auto written = write_all(fd.get(), encode(j));
    // Linux has already released the descriptor when close reports EINTR, so that is not counted
    // as a failed write.
    if (written && fd.close() != 0 && errno != EINTR) written = std::unexpected(last_os_error());
    if (!written) {
        ::unlink(path.c_str());
        return std::unexpected(written.error());
    }
    return path;
}

// Back in place, never over something that stands there now.
bool move_back(const fs::path& from, const fs::path& aside) {
    // Nothing at the aside path means this rename never happened or was already reversed, so
    // undoing again after a kill still succeeds.
    if (!present(aside)) return true;
    // An empty origin marks a scratch folder, which has no place to return to and is deleted.
    if (from.empty()) return static_cast<bool>(remove_dir_all(aside));
    return ::renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, from.c_str(), RENAME_NOREPLACE) == 0;
}

bool delete_aside(const fs::path& aside) { return !present(aside) || remove_dir_all(aside); }

// Tells whether the state already reflects the change. With a count of 2 before removal, one
// remaining reference means saved and two mean not saved; a vanished profile counts as saved too.
bool change_saved(const AwaitedChange& c, const AppState& state) {
    if (c.profile_id.empty()) return true;  // scratch: nothing to wait for
    const auto profile = std::ranges::find(state.profiles, c.profile_id, &Profile::id);
    if (profile == state.profiles.end()) return true;
    if (!c.mod_hash) return false;
    return static_cast<size_t>(std::ranges::count(profile->mods, *c.mod_hash, &ModRef::hash)) < c.count;
}

// A failed stat answers false, which makes move() keep the entry beside its origin.
bool same_file_system(const fs::path& a, const fs::path& b) {
    struct stat sa, sb;
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev;
}

}  // namespace

std::expected<SetAside, std::string> SetAside::move(const fs::path& data_dir, AwaitedChange change,
                                                    const std::vector<AsideEntry>& entries) {
    const fs::path trash = data_dir / kTrash;
    // The folder must exist before the loop below, which compares its file system with that of
    // each entry.
    if (auto made = create_dir_all(trash); !made) return std::unexpected(made.error());
    const std::string token = new_profile_id();
    Journal j{std::move(change), {}};
    for (size_t i = 0; i < entries.size(); ++i) {
        const fs::path& from = entries[i].path;
        const std::string name = token + "-" + std::to_string(i);
        // A rename cannot leave its file system: what lies elsewhere goes aside where it is.
        const bool near = entries[i].where == AsideIn::Place || !same_file_system(from.parent_path(), trash);
        j.moves.emplace_back(from, near ? from.parent_path() / (".ferncove-" + name) : trash / name);
    }
    // Every planned move is on disk before the first rename, so a kill between renames leaves a
    // record of where each entry went.
    auto journal = write_journal(trash, token, j);
    if (!journal) return std::unexpected(journal.error());
    // Starts without moves and gains each one after its rename succeeds, so a failure part way
    // undoes only what was done.
    SetAside aside(std::move(*journal), {});
    for (const auto& [from, to] : j.moves) {
        if (::rename(from.c_str(), to.c_str()) != 0) {
            // Taken before undo(), whose own system calls may overwrite errno.
            const std::string err = last_os_error();
            aside.undo();
            return std::unexpected(err);
        }
        aside.moves_.emplace_back(from, to);
    }
    return aside;
}

std::expected<SetAside, std::string> SetAside::scratch(const fs::path& data_dir, const fs::path& parent) {
    const std::string token = new_profile_id();
    // With an empty profile id the change counts as saved at once, so settling deletes a leftover
    // scratch folder whatever the state holds.
    Journal j{{}, {{fs::path(), parent / (".ferncove-" + token)}}};
    auto journal = write_journal(data_dir / kTrash, token, j);
    if (!journal) return std::unexpected(journal.error());
    SetAside aside(std::move(*journal), std::move(j.moves));
    if (::mkdir(aside.folder().c_str(), 0777) != 0) {
        const std::string err = last_os_error();
        aside.drop_journal();
        return std::unexpected(err);
    }
    return aside;
}

void SetAside::undo() {
    bool all = true;
    // The call stands before && so that one failure does not stop the remaining moves from being
    // tried. If any fails, the journal stays for a later settling.
    for (auto it = moves_.rbegin(); it != moves_.rend(); ++it) all = move_back(it->first, it->second) && all;
    if (all) drop_journal();
}

void SetAside::finish() {
    bool all = true;
    for (const auto& move : moves_) all = delete_aside(move.second) && all;
    if (all) drop_journal();
}

void SetAside::drop_journal() {
    ::unlink(journal_.c_str());
    ::rmdir(journal_.parent_path().c_str());  // only when nothing else waits in it
}

void settle_set_asides_locked(const fs::path& data_dir, const AppState& state) {
    const fs::path trash = data_dir / kTrash;
    std::vector<fs::path> journals;
    if (auto names = folder_names(trash))
        for (const std::string& name : *names)
            if (name.ends_with(kJournalSuffix)) journals.push_back(trash / name);
    // A state file that does not load says nothing of what was saved: what waits on it stays.
    std::optional<bool> state_known;
    for (const fs::path& path : journals) {
        auto text = read_regular_file(path, 1 << 20, "too large");
        auto journal = text ? decode(*text) : std::nullopt;
        // Cut short: it was killed while being written, before anything moved.
        SetAside aside(path, journal ? std::move(journal->moves) : Moves{});
        // A journal that was read but does not decode is dropped, while one that could not be read
        // is kept for another attempt.
        if (!journal) {
            if (text) aside.drop_journal();
            continue;
        }
        if (!journal->change.profile_id.empty()) {
            // Checked at most once per pass, and only if some journal names a profile; scratch
            // journals are settled without it.
            if (!state_known) state_known = state_file_loads(data_dir);
            if (!*state_known) continue;
        }
        if (change_saved(journal->change, state)) {
            aside.finish();
        } else {
            // The journal may list renames that never took place; move_back() passes over those.
            aside.undo();
        }
    }
    ::rmdir(trash.c_str());  // a kill may have left it empty
}

}  // namespace ferncove
