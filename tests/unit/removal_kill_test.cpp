// Removals and profile deletions killed at random moments: once the next command that needs it has
// run, the state file and the folders tell one story.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <random>
#include <thread>

#include "commands/install.hpp"
#include "commands/profiles.hpp"
#include "commands/removal.hpp"
#include "commands/state.hpp"
#include "test_support.hpp"

namespace ferncove {
namespace {

namespace fs = std::filesystem;
using test::names_in;

constexpr int kFilesPerMod = 200;

size_t files_below(const fs::path& dir) {
    size_t n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        n += it->is_regular_file();
    return n;
}

class KilledRemovals : public test::TwoProfilesTest {
protected:
    void SetUp() override {
        TwoProfilesTest::SetUp();
        game_ = make_game_dir();
    }

    // Both profiles hold two mods of kFilesPerMod files; the game holds the active one's.
    void lay_out() {
        fs::remove_all(data_dir() / "profiles");
        fs::remove_all(game_ / "Mods");
        AppState s = load_state_from(data_dir());
        s.active_profile_id = "active";
        s.profiles = {Profile{"active", "Active", {}}, Profile{"idle", "Idle", {}}};
        for (Profile& p : s.profiles) {
            for (const std::string m : {"m0", "m1"}) {
                const std::string name = m + ".zip_extracted";
                p.mods.push_back({m, "1", "h" + m, name});
                for (int i = 0; i < kFilesPerMod; ++i) {
                    const std::string rel = name + "/Mod/" + std::to_string(i % 7) + "/" + std::to_string(i);
                    test::write_file(mods(p.id) / rel, p.id + m);
                    if (p.id == "active") test::write_file(game_ / "Mods" / rel, p.id + m);
                }
            }
        }
        ASSERT_TRUE(save_state_to(s, data_dir()));
    }

    // Every recorded mod lies whole in its profile (and in the game, for the active profile) and
    // nothing else does; a listed profile has its folder, an unlisted one none. Answers the first
    // thing out of step, or nothing.
    std::string out_of_step() const {
        const AppState s = load_state_from(data_dir());
        for (const std::string id : {"active", "idle"}) {
            const auto p = std::ranges::find(s.profiles, id, &Profile::id);
            if (p == s.profiles.end()) {
                if (fs::exists(data_dir() / "profiles" / id)) return "the folder of unlisted " + id + " stays";
                continue;
            }
            std::set<std::string> recorded;
            for (const ModRef& m : p->mods) recorded.insert(m.file_name);
            std::vector<fs::path> folders{mods(id)};
            if (s.active_profile_id == id) folders.push_back(game_ / "Mods");
            for (const fs::path& folder : folders) {
                if (names_in(folder) != recorded) return folder.string() + " holds other mods than " + id + " records";
                for (const std::string& name : recorded)
                    if (const size_t n = files_below(folder / name); n != kFilesPerMod)
                        return (folder / name).string() + " holds " + std::to_string(n) + " files";
            }
        }
        if (names_in(game_) != std::set<std::string>{"Mods"}) return "leftovers in the game folder";
        // A killed save's temporary file is the next save's to clear.
        for (const std::string& name : names_in(data_dir()))
            if (name != "state.json" && name != ".state.lock" && name != "profiles" && !name.starts_with(".state.json.tmp-"))
                return "leftover " + name;
        return {};
    }

    fs::path game_;
};

TEST_F(KilledRemovals, RecordAndFoldersStayInStep) {
    struct Case {
        const char* command;
        std::string args;
        // What must find things set right: the next command that needs it, or the next start.
        std::function<std::expected<AppState, std::string>()> next;
    };
    const Case cases[] = {
        {"remove_mod_from_profile", R"({"profileId":"active","modHash":"hm1"})",
         [] { return remove_mod_from_profile("idle", "no such hash"); }},
        {"delete_profile", R"({"profileId":"idle"})", [] { return delete_profile("no-such-profile"); }},
        // Set right at the next start.
        {"delete_profile", R"({"profileId":"active"})",
         []() -> std::expected<AppState, std::string> {
             clear_interrupted_installs();
             return load_profiles();
         }},
    };
    std::mt19937 random(20261229);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.args);
        lay_out();
        const auto started = std::chrono::steady_clock::now();
        ASSERT_EQ(test::wait_invoke(test::start_invoke({c.command, c.args})), 0);
        const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
        std::uniform_int_distribution<long> when(0, whole.count() * 5 / 4);
        ASSERT_EQ(out_of_step(), "");

        std::map<std::string, int> outcome;  // how far the killed command had come, for the log
        int apart = 0;
        lay_out();
        const AppState laid_out = load_state_from(data_dir());
        bool in_step = true;
        for (int round = 0; round < 40; ++round) {
            // Set right and unchanged, the layout serves again.
            if (!in_step || load_state_from(data_dir()) != laid_out) lay_out();
            const pid_t pid = test::start_invoke({c.command, c.args});
            std::this_thread::sleep_for(std::chrono::microseconds(when(random)));
            kill(pid, SIGKILL);
            test::wait_invoke(pid);
            const AppState before = load_state_from(data_dir());
            ++outcome[before.profiles.size() < 2 || before.profiles[0].mods.size() < 2 ? "saved" : "unsaved"];
            auto next = c.next();
            ASSERT_TRUE(next) << next.error();
            const std::string wrong = out_of_step();
            in_step = wrong.empty();
            if (!in_step) {
                ++apart;
                ADD_FAILURE() << "round " << round << ": " << wrong;
            }
        }
        std::printf("%s %s: 40 kills within %ld us, %d before the save, %d after, %d out of step\n", c.command,
                    c.args.c_str(), static_cast<long>(whole.count()), outcome["unsaved"], outcome["saved"], apart);
    }
}

}  // namespace
}  // namespace ferncove
