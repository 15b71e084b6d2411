#pragma once
// Shared helpers of the native tests: a temporary home, small file helpers, and the headless runner.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "commands/records.hpp"

namespace ferncove::test {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary directory, removed at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(std::string_view rel) const { return path_ / rel; }

private:
    fs::path path_;
};

// A test fixture that points HOME at a temporary folder and XDG_DATA_HOME at HOME/.local/share, so
// app_data_dir() is HOME/.local/share/Quillmoss. The old values come back afterwards.
class TempHomeTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    const fs::path& home() const { return home_->path(); }
    fs::path data_dir() const { return home() / ".local/share/Quillmoss"; }
    // HOME/.steam/steam/steamapps/common/Stardew Valley, created.
    fs::path make_game_dir() const;

private:
    std::unique_ptr<TempDir> home_;
    std::optional<std::string> old_home_, old_xdg_;
};

// A home whose state lists two profiles, "active" (the active one) and "idle", with no folders yet.
class TwoProfilesTest : public TempHomeTest {
protected:
    void SetUp() override;
    fs::path mods(const std::string& id) const { return data_dir() / "profiles" / id / "Mods"; }
    // What the state file records for the profile.
    std::vector<ModRef> mods_of(const std::string& id) const;
};

std::string read_file(const fs::path& p);
void write_file(const fs::path& p, std::string_view content);  // creates parents
// write_file, then the permission bits set to perms.
void write_mode(const fs::path& p, std::string_view content, fs::perms perms);
// Everything that a deployment must reproduce: per relative path, its kind, permission bits and
// content (or link target).
using Tree = std::map<std::string, std::string>;
// The tree below root (empty when nothing is there).
Tree snapshot(const fs::path& root);
// SHA-256 as 64 lowercase hexadecimal digits, computed apart from the code under test.
std::string sha256_hex(std::string_view data);

struct InvokeResult {
    int status = -1;     // exit status of ferncove-invoke
    std::string out;     // its standard output
};
// Runs the headless runner with the given arguments and environment additions ("NAME=value").
InvokeResult run_invoke(const std::vector<std::string>& args, const std::vector<std::string>& env = {});
// Starts the headless runner without waiting for it, its output thrown away; answers its process id.
pid_t start_invoke(const std::vector<std::string>& args);
// Waits for a runner started so: its exit status, or -1 when a signal ended it.
int wait_invoke(pid_t pid);

// Runs fn in a forked child (so it may lower limits or drop privileges) and answers its text, or
// what ended the child.
std::string in_child(const std::function<std::string()>& fn);
// In a child as root: hands the home over to the unprivileged user 65534 and becomes that user, so
// permissions bind. False when that cannot be done.
bool become_unprivileged_owner_of(const fs::path& home);

// The names in a folder (none when it is missing).
std::set<std::string> names_in(const fs::path& dir);

}  // namespace ferncove::test
