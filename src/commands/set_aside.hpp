#pragma once
// Taking folders and files away with one commit point. A command first writes a journal into
// ".trash" of the application data directory naming every entry it will take and where each goes,
// then moves each aside in one rename (into ".trash", or for an entry of the game mods folder
// beside it, on its own file system), saves the state, and only then deletes. Whoever next holds
// the state lock settles what a killed command left by its journal alone: when the saved state
// shows the change, what was moved aside is deleted; otherwise it goes back. Nothing is ever taken
// for ours because of its name.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "records.hpp"

namespace ferncove {

// The state change a set-aside waits for: the profile's deletion, or (with mod_hash) one fewer mod
// of that hash in the profile than the `count` it held before. No profile: nothing to wait for.
struct AwaitedChange {
    std::string profile_id;
    std::optional<std::string> mod_hash;
    std::size_t count = 0;
};

// Where an entry goes aside: into the data directory's ".trash", or beside the entry itself (for
// the game mods folder, which may lie on another file system and the data directory not).
enum class AsideIn { DataDir, Place };

struct AsideEntry {
    std::filesystem::path path;
    AsideIn where;
};

class SetAside {
public:
    // Journals, then moves each entry aside. On failure every entry already moved goes back, the
    // journal goes, and the first error is answered. Callers hold the state lock.
    static std::expected<SetAside, std::string> move(const std::filesystem::path& data_dir, AwaitedChange change,
                                                     const std::vector<AsideEntry>& entries);
    // A fresh folder in `parent` for work that never outlives its command (a copy on its way into
    // the game mods folder): journalled before it is made, so a leftover is known to be ours.
    static std::expected<SetAside, std::string> scratch(const std::filesystem::path& data_dir,
                                                        const std::filesystem::path& parent);
    SetAside(SetAside&& other) noexcept = default;
    SetAside& operator=(SetAside&&) = delete;
    ~SetAside() = default;

    // The scratch folder (scratch only).
    const std::filesystem::path& folder() const { return moves_.front().second; }
    // The save failed: everything goes back where it was.
    void undo();
    // The state is saved: what was moved aside is deleted. Should that fail, the journal stays and
    // the deletion is retried by whoever settles next; the change itself stands.
    void finish();

private:
    friend void settle_set_asides_locked(const std::filesystem::path& data_dir, const AppState& state);
    SetAside(std::filesystem::path journal, std::vector<std::pair<std::filesystem::path, std::filesystem::path>> moves)
        : journal_(std::move(journal)), moves_(std::move(moves)) {}
    void drop_journal();
    std::filesystem::path journal_;
    std::vector<std::pair<std::filesystem::path, std::filesystem::path>> moves_;  // from, aside
};

// Settles the journals of killed commands against the saved state (see above). Callers hold the
// state lock and have just loaded `state`; the clearing of interrupted installations does it
// first, so start-up, switches and installations all settle.
void settle_set_asides_locked(const std::filesystem::path& data_dir, const AppState& state);

}  // namespace ferncove
