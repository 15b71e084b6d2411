#pragma once
// The switch's journal: a small file in the application data directory that says what the
// program itself made beside the game mods folder and how far a switch came, so that whatever a
// kill leaves is recovered from this record alone, never from a folder's name. It also remembers
// which profile the current deployment came from and what it put there, which tells the files a
// deployment of ours carries from the player's own.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ferncove {

// A folder's identity: renames keep it, a folder made anew at the same path has another.
struct FolderId {
    dev_t dev = 0;
    ino_t ino = 0;
    explicit operator bool() const { return ino != 0; }
    bool operator==(const FolderId&) const = default;
};
// The folder at path itself (a link is not followed), or an empty id when nothing is there.
FolderId folder_id(const std::filesystem::path& path);

// The deployment standing in the game: made by the switch to profile_id into dir (the folder the
// game mods folder is, or the target of the link it is), whose identity is id; entries are the
// names it put at its top level.
struct Deployed {
    std::string profile_id;
    std::filesystem::path dir;
    FolderId id;
    std::vector<std::string> entries;
};

// A switch between its first change on disk and the record of its outcome. The new deployment is
// copied into stage, which then takes dir's place (and dir's old folder goes to stage, or, where
// the file system cannot exchange two folders, to aside).
struct PendingSwitch {
    std::string target;
    std::filesystem::path dir;
    FolderId old_id;
    std::filesystem::path stage;
    FolderId stage_id;  // empty until stage is made
    std::filesystem::path aside;
    std::vector<std::string> entries;  // the top level of the target profile
    // What the switch copies from the deployment it replaces into the new one besides the
    // profile (SMAPI's bundled mods): ours to delete with the old deployment, nobody's to keep.
    std::vector<std::string> carried;
};

// A replaced deployment waiting to go. Before it is deleted, what the player put there of their
// own moves to a kept folder (sorted), and what was written into the mods of profile_id goes back
// there (harvested). profile_id is empty when no deployment of ours stood there: all of it is the
// player's, but for what the switch carried from it into the new deployment.
struct OldDeployment {
    std::filesystem::path path;
    FolderId id;
    std::filesystem::path dir;  // where it stood, which names its kept folder
    std::string profile_id;
    std::vector<std::string> entries;
    std::vector<std::string> carried;
    bool sorted = false;
    bool harvested = false;
};

struct SwitchJournal {
    std::optional<Deployed> deployed;
    std::optional<PendingSwitch> pending;
    std::vector<OldDeployment> old;
};

// The journal in data_dir; an empty one when there is none, or it cannot be read (then nothing is
// recovered and nothing deleted: only leftovers stay).
SwitchJournal read_switch_journal(const std::filesystem::path& data_dir);
// Replaces the journal whole and durably (a new file synced and renamed over, the folder synced).
// Callers hold the state lock.
std::expected<void, std::string> write_switch_journal(const SwitchJournal& journal,
                                                      const std::filesystem::path& data_dir);

}  // namespace ferncove
