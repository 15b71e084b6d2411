/*
 * Turns a SwitchJournal into a line-based text file and back. The encoder writes a header, one
 * "key value" line per field and a closing "end"; the decoder relies on that order, since
 * "deployed", "switch" and "old" each open a record that the prefixed keys after them fill.
 * Writing goes through a temporary file and a rename, or removes the file when there is nothing to
 * record. Reading answers an empty journal for whatever the decoder refuses. The temporary's name
 * is fixed, so writers depend on the state lock to keep out of each other's way.
 */
#include "switch_journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "create_dir.hpp"
#include "base/os_error.hpp"
#include "base/unique_fd.hpp"

namespace ferncove {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFileName = "switch-journal";
constexpr std::string_view kTempName = ".switch-journal.tmp";
// Compared whole with the first line: a file with any other header is read as an empty journal.
constexpr std::string_view kHeader = "ferncove switch journal 1";

// One line per value: names and paths may hold any byte but NUL, so a backslash and a line break
// are escaped.
std::string escaped(std::string_view s) {
    std::string out;
    for (char c : s) {
        // The backslash needs escaping too: a name holding a backslash followed by "n" would
        // otherwise come back with a line break.
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

std::string unescaped(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) {
            // The index moves past the backslash first, so the second of two backslashes is taken
            // literally and opens no new escape. A lone backslash at the end is kept.
            out += s[++i] == 'n' ? '\n' : s[i];
        } else {
            out += s[i];
        }
    }
    return out;
}

void put(std::string& out, std::string_view key, std::string_view value) {
    // The key must hold no space, as decoding splits at the first one; the value may. An empty
    // value still leaves the space that decoding requires.
    out.append(key).append(" ").append(escaped(value)).append("\n");
}

void put_id(std::string& out, std::string_view key, FolderId id) {
    // Device 5 and inode 42 under "old-id" give the line "old-id 5 42", of which parse_id gets "5
    // 42".
    put(out, key, std::to_string(id.dev) + " " + std::to_string(id.ino));
}

FolderId parse_id(std::string_view v) {
    FolderId id;
    const auto space = v.find(' ');
    if (space == std::string_view::npos) return {};
    unsigned long long dev = 0, ino = 0;
    // A number that is missing or too large gives the empty id, which tests false, and the rest of
    // the journal is still used.
    if (std::from_chars(v.data(), v.data() + space, dev).ec != std::errc{} ||
        std::from_chars(v.data() + space + 1, v.data() + v.size(), ino).ec != std::errc{})
        return {};
    id.dev = static_cast<dev_t>(dev);
    id.ino = static_cast<ino_t>(ino);
    return id;
}

std::string encode(const SwitchJournal& j) {
    std::string out(kHeader);
    out += "\n";
    if (j.deployed) {
        put(out, "deployed", j.deployed->profile_id);
        put(out, "deployed-dir", j.deployed->dir.native());
        put_id(out, "deployed-id", j.deployed->id);
        for (const auto& e : j.deployed->entries) put(out, "deployed-entry", e);
    }
    if (j.pending) {
        const PendingSwitch& p = *j.pending;
        put(out, "switch", p.target);
        put(out, "switch-dir", p.dir.native());
        put_id(out, "switch-old-id", p.old_id);
        put(out, "switch-stage", p.stage.native());
        put_id(out, "switch-stage-id", p.stage_id);
        put(out, "switch-aside", p.aside.native());
        for (const auto& e : p.entries) put(out, "switch-entry", e);
        for (const auto& e : p.carried) put(out, "switch-carried", e);
    }
    for (const OldDeployment& o : j.old) {
        // "old" must come before its fields: it starts the next element when read back.
        put(out, "old", o.path.native());
        put_id(out, "old-id", o.id);
        put(out, "old-dir", o.dir.native());
        put(out, "old-profile", o.profile_id);
        for (const auto& e : o.entries) put(out, "old-entry", e);
        for (const auto& e : o.carried) put(out, "old-carried", e);
        // The flags are written only when set; a missing line reads as false.
        if (o.sorted) put(out, "old-sorted", "");
        if (o.harvested) put(out, "old-harvested", "");
    }
    out += "end\n";
    return out;
}

std::optional<SwitchJournal> decode(const std::string& text) {
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line) || line != kHeader) return std::nullopt;
    SwitchJournal j;
    while (std::getline(in, line)) {
        if (line == "end") return j;  // only a whole file counts
        const auto space = line.find(' ');
        // Every line that put writes has a space, so one without it refuses the whole journal.
        if (space == std::string::npos) return std::nullopt;
        const std::string_view key(line.data(), space);
        const std::string value = unescaped(std::string_view(line).substr(space + 1));
        // A second "deployed" or "switch" starts that record over, while each "old" adds one.
        // Unknown keys, and fields whose record was not opened, are skipped.
        if (key == "deployed") j.deployed = Deployed{value, {}, {}, {}};
        else if (key == "switch") j.pending = PendingSwitch{value, {}, {}, {}, {}, {}, {}, {}};
        else if (key == "old") j.old.push_back(OldDeployment{value, {}, {}, {}, {}, {}, false, false});
        else if (key.starts_with("deployed-") && j.deployed) {
            if (key == "deployed-dir") j.deployed->dir = value;
            else if (key == "deployed-id") j.deployed->id = parse_id(value);
            else if (key == "deployed-entry") j.deployed->entries.push_back(value);
        } else if (key.starts_with("switch-") && j.pending) {
            if (key == "switch-dir") j.pending->dir = value;
            else if (key == "switch-old-id") j.pending->old_id = parse_id(value);
            else if (key == "switch-stage") j.pending->stage = value;
            else if (key == "switch-stage-id") j.pending->stage_id = parse_id(value);
            else if (key == "switch-aside") j.pending->aside = value;
            else if (key == "switch-entry") j.pending->entries.push_back(value);
            else if (key == "switch-carried") j.pending->carried.push_back(value);
        } else if (key.starts_with("old-") && !j.old.empty()) {
            OldDeployment& o = j.old.back();
            if (key == "old-id") o.id = parse_id(value);
            else if (key == "old-dir") o.dir = value;
            else if (key == "old-profile") o.profile_id = value;
            else if (key == "old-entry") o.entries.push_back(value);
            else if (key == "old-carried") o.carried.push_back(value);
            else if (key == "old-sorted") o.sorted = true;
            else if (key == "old-harvested") o.harvested = true;
        }
    }
    // The lines ran out before "end": the records read so far are dropped, not acted on in part.
    return std::nullopt;
}

}  // namespace

FolderId folder_id(const fs::path& path) {
    struct stat st;
    // Any lstat failure gives the empty id, not only a missing path.
    if (::lstat(path.c_str(), &st) != 0) return {};
    return FolderId{st.st_dev, st.st_ino};
}

SwitchJournal read_switch_journal(const fs::path& data_dir) {
    std::ifstream in(data_dir / kFileName, std::ios::binary);
    if (!in) return {};
    std::ostringstream ss;
    ss << in.rdbuf();
    return decode(ss.str()).value_or(SwitchJournal{});
}

std::expected<void, std::string> write_switch_journal(const SwitchJournal& journal, const fs::path& data_dir) {
    if (auto made = create_dir_all(data_dir); !made) return made;
    const fs::path file = data_dir / kFileName;
    // Opened before anything changes, so a failure here leaves the journal as it was; the
    // descriptor serves for the sync at the end.
    const Fd dir(::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return std::unexpected(last_os_error());
    if (!journal.deployed && !journal.pending && journal.old.empty()) {
        // An empty journal is stored as no file at all, so one already missing counts as success.
        if (::unlink(file.c_str()) != 0 && errno != ENOENT) return std::unexpected(last_os_error());
    } else {
        const fs::path tmp = data_dir / kTempName;
        // A temporary left by a killed write is truncated and used again; a link at that name
        // makes the open fail.
        Fd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
        if (!out) return std::unexpected(last_os_error());
        if (auto w = write_all(out.get(), encode(journal)); !w) return w;
        // The content must reach the disk before the rename, or a crash could leave the journal's
        // name on incomplete data.
        if (::fsync(out.get()) != 0 || out.close() != 0) return std::unexpected(last_os_error());
        if (::rename(tmp.c_str(), file.c_str()) != 0) return std::unexpected(last_os_error());
    }
    // Makes the rename or the removal itself durable. An error here is returned although the
    // change is already visible.
    if (::fsync(dir.get()) != 0) return std::unexpected(last_os_error());
    return {};
}

}  // namespace ferncove
