// Installations against each other, against switches and against being killed: separate processes
// keep every record, a switch never meets half a mod, and a killed installation leaves its mod
// whole in the profile and the game folder, or nothing of it.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "commands/download.hpp"
#include "commands/profiles.hpp"
#include "commands/state.hpp"
#include "loopback_http.hpp"
#include "test_support.hpp"
#include "zip_fixture.hpp"

namespace ferncove {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::names_in;

constexpr int kFilesPerArchive = 40;

// An archive of its own for each name: one folder of small files, and the name inside so no two
// archives share a hash.
std::string archive_for(const std::string& name) {
    std::vector<test::ZipItem> items;
    for (int i = 0; i < kFilesPerArchive; ++i)
        items.push_back({.name = "Mod/f" + std::to_string(i) + ".txt", .data = name + std::string(300, 'x')});
    return test::as_string(test::make_raw_zip(items));
}

class Installs : public test::TwoProfilesTest {
protected:
    void SetUp() override {
        TwoProfilesTest::SetUp();
        for (const char* v : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(v);
        game_ = make_game_dir();
    }

    // The body is served at /<name>; serve() before any request asks for it.
    void serve(const std::string& name, std::string body) {
        std::lock_guard g(bodies_mutex_);
        bodies_[name] = std::move(body);
    }
    std::string url_for(const std::string& name) const { return server_.url("/" + name); }
    // Arguments of one installation of body under name, by either command, written to a file.
    std::string args_file(const std::string& command, const std::string& profile, const std::string& name,
                          const std::string& body) {
        json args{{"profileId", profile},
                  {"fileName", name},
                  {"modRef", {{"name", name}, {"version", "1"}, {"hash", test::sha256_hex(body)}, {"file_name", name}}}};
        if (command == "install_mod_to_profile") {
            args["modBytes"] = json(std::vector<std::uint8_t>(body.begin(), body.end()));
        } else {
            serve(name, body);
            args["url"] = url_for(name);
        }
        const fs::path file = home() / (name + ".json");
        test::write_file(file, args.dump());
        return "@" + file.string();
    }

    // After a kill and the next installation: every mod the profile records lies whole in the
    // profile and the game folder, and nothing else does (no staging leftovers either).
    void expect_whole_or_absent(const std::string& when) {
        std::set<std::string> recorded;
        for (const ModRef& m : mods_of("active")) recorded.insert(m.file_name);
        ASSERT_EQ(names_in(mods("active")), recorded) << when;
        ASSERT_EQ(names_in(game_ / "Mods"), recorded) << when;
        for (const std::string& name : names_in(game_)) ASSERT_EQ(name, "Mods") << when;
        ASSERT_EQ(names_in(data_dir() / "profiles/active"), std::set<std::string>{"Mods"}) << when;
        for (const std::string& name : recorded) {
            for (const fs::path& folder : {mods("active"), game_ / "Mods"}) {
                ASSERT_EQ(names_in(folder / name / "Mod").size(), static_cast<size_t>(kFilesPerArchive))
                    << when << ": " << (folder / name);
            }
        }
    }

    fs::path game_;

private:
    std::mutex bodies_mutex_;
    std::map<std::string, std::string> bodies_;
    test::LoopbackHttp server_{[this](int fd, const std::string& target) {
        std::string body;
        {
            std::lock_guard g(bodies_mutex_);
            auto it = bodies_.find(target.substr(1));
            if (it == bodies_.end()) return test::send_all(fd, test::http_head(404, "Not Found"));
            body = it->second;
        }
        test::send_all(fd, test::ok_response(body));
    }};
};

const char* const kCommands[] = {"install_mod_to_profile", "download_mod_to_profile"};

TEST_F(Installs, FiftyProcessesAtOnceKeepEveryRecord) {
    size_t expected = 0;
    for (const std::string command : kCommands) {
        std::vector<std::string> args;
        for (int i = 0; i < 50; ++i) {
            const std::string name = command + "-" + std::to_string(i) + ".dll";
            args.push_back(args_file(command, "idle", name, "body of " + name));
        }
        std::vector<pid_t> running;
        for (const std::string& a : args) running.push_back(test::start_invoke({command, a}));
        int ok = 0;
        for (pid_t pid : running) ok += test::wait_invoke(pid) == 0;
        EXPECT_EQ(ok, 50) << command;
        expected += 50;
        EXPECT_EQ(mods_of("idle").size(), expected) << command;
        EXPECT_EQ(names_in(mods("idle")).size(), expected) << command;
    }
}

// A profile deleted while processes install into it: the deletion succeeds, and nothing of the
// profile is left, neither its record nor a file of an installation that ran meanwhile.
TEST_F(Installs, DeletingAProfileWhileOthersInstallIntoIt) {
    std::mt19937 random(7);
    int installed = 0, refused = 0;
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        AppState s = load_state_from(data_dir());
        s.profiles.push_back({"doomed", "Doomed", {}});
        ASSERT_TRUE(save_state_to(s, data_dir()));
        std::vector<pid_t> installs;
        for (int i = 0; i < 20; ++i) {
            const std::string command = kCommands[i % 2];
            const std::string name = "r" + std::to_string(round) + "-" + std::to_string(i) + ".zip";
            installs.push_back(test::start_invoke({command, args_file(command, "doomed", name, archive_for(name))}));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution(0, 40)(random)));
        const test::InvokeResult deleted = test::run_invoke({"delete_profile", R"({"profileId":"doomed"})"});
        for (pid_t pid : installs) (test::wait_invoke(pid) == 0 ? installed : refused)++;
        EXPECT_EQ(deleted.status, 0) << deleted.out;
        EXPECT_TRUE(std::ranges::none_of(load_state_from(data_dir()).profiles,
                                         [](const Profile& p) { return p.id == "doomed"; }));
        // An installation that began after the deletion may leave the empty mods folder it made
        // for a profile id that no profile has, as every installation into an unknown id does.
        size_t files = 0;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(data_dir() / "profiles/doomed", ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
            files += !it->is_directory();
        EXPECT_EQ(files, 0u);
        EXPECT_EQ(names_in(data_dir()), (std::set<std::string>{".state.lock", "profiles", "state.json"}));
        fs::remove_all(data_dir() / "profiles/doomed");
    }
    std::printf("160 installations beside 8 deletions: %d ended before the deletion, %d failed after it\n", installed,
                refused);
}

TEST_F(Installs, KilledInstallsLeaveTheirModWhollyOrNotAtAll) {
    std::mt19937 random(20261229);
    const std::string probe = args_file("install_mod_to_profile", "idle", "probe.dll", "probe");
    for (const std::string command : kCommands) {
        // One run to the end tells how long a whole installation takes; kills fall anywhere in it.
        const auto started = std::chrono::steady_clock::now();
        ASSERT_EQ(test::wait_invoke(test::start_invoke(
                      {command, args_file(command, "active", command + "-whole.zip", archive_for(command + "-whole"))})),
                  0);
        const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
        std::uniform_int_distribution<long> when(0, whole.count() * 5 / 4);

        for (int round = 0; round < 20; ++round) {
            const std::string name = command + "-" + std::to_string(round) + ".zip";
            const std::string args = args_file(command, "active", name, archive_for(name));
            const pid_t pid = test::start_invoke({command, args});
            std::this_thread::sleep_for(std::chrono::microseconds(when(random)));
            kill(pid, SIGKILL);
            test::wait_invoke(pid);
            // The next installation (of another profile) clears what the killed one left.
            ASSERT_EQ(test::wait_invoke(test::start_invoke({"install_mod_to_profile", probe})), 0);
            expect_whole_or_absent(name);
        }
    }
}

// Updates (a new archive under the same file name) killed at random moments: the profile and the
// game hold the files of the newest version whose record was saved, never a mixture.
TEST_F(Installs, KilledUpdatesKeepTheFilesOfTheSavedRecord) {
    std::mt19937 random(1229);
    const std::string probe = args_file("install_mod_to_profile", "idle", "probe.dll", "probe");
    const std::string name = "Update.zip", entry = "Update.zip_extracted";
    auto version = [](int v) {
        std::vector<test::ZipItem> items;
        for (int i = 0; i < kFilesPerArchive; ++i)
            items.push_back({.name = "Mod/f" + std::to_string(i) + ".txt", .data = "v" + std::to_string(v)});
        return test::as_string(test::make_raw_zip(items));
    };
    auto install_whole = [&](int v) {
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(test::wait_invoke(test::start_invoke({"install_mod_to_profile", args_file("install_mod_to_profile", "active", name, version(v))})), 0);
        return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
    };
    std::uniform_int_distribution<long> when(0, install_whole(0).count() * 5 / 4);
    int mixed = 0, newer = 0;
    for (int round = 1; round <= 40; ++round) {
        const int old_version = round * 2 - 2, new_version = round * 2 - 1;
        if (round > 1) install_whole(old_version);
        const pid_t pid = test::start_invoke(
            {"install_mod_to_profile", args_file("install_mod_to_profile", "active", name, version(new_version))});
        std::this_thread::sleep_for(std::chrono::microseconds(when(random)));
        kill(pid, SIGKILL);
        test::wait_invoke(pid);
        ASSERT_EQ(test::wait_invoke(test::start_invoke({"install_mod_to_profile", probe})), 0);

        const bool saved = std::ranges::any_of(mods_of("active"), [&](const ModRef& m) {
            return m.hash == test::sha256_hex(version(new_version));
        });
        newer += saved;
        const std::string expected = "v" + std::to_string(saved ? new_version : old_version);
        bool whole = true;
        for (const fs::path& folder : {mods("active") / entry, game_ / "Mods" / entry})
            for (int i = 0; i < kFilesPerArchive; ++i)
                whole = whole && test::read_file(folder / ("Mod/f" + std::to_string(i) + ".txt")) == expected;
        if (!whole) ++mixed;
        EXPECT_TRUE(whole) << "round " << round << ": not all files are " << expected;
        // The next round starts from one record of the older version.
        AppState s = load_state_from(data_dir());
        s.profiles[0].mods.clear();
        ASSERT_TRUE(save_state_to(s, data_dir()));
    }
    std::printf("40 killed updates: %d saved the newer record, %d left files of another version\n", newer, mixed);
}

TEST_F(Installs, DownloadsIntoTheActiveProfileNeverMeetASwitchHalfWay) {
    for (int round = 0; round < 2; ++round) {
        std::vector<std::string> names;
        for (int i = 0; i < 30; ++i) names.push_back("r" + std::to_string(round) + "-" + std::to_string(i) + ".zip");
        for (const std::string& name : names) serve(name, archive_for(name));

        std::vector<std::expected<AppState, std::string>> downloads(names.size()), switches(15);
        std::vector<std::thread> threads;
        for (size_t i = 0; i < names.size(); ++i)
            threads.emplace_back([&, i] {
                const ModRef ref{names[i], "1", test::sha256_hex(archive_for(names[i])), names[i]};
                downloads[i] = download_mod_to_profile(nullptr, "active", url_for(names[i]), names[i], ref);
            });
        for (auto& s : switches) threads.emplace_back([&s] { s = switch_profile("active"); });
        for (auto& t : threads) t.join();
        clear_old_deployments();  // what the window runs on a worker after each switch

        for (size_t i = 0; i < names.size(); ++i)
            EXPECT_TRUE(downloads[i].has_value()) << names[i] << ": " << downloads[i].error();
        for (const auto& s : switches) EXPECT_TRUE(s.has_value()) << s.error();
        EXPECT_EQ(mods_of("active").size(), names.size() * (round + 1));
        expect_whole_or_absent("after round " + std::to_string(round));
    }
}

}  // namespace
}  // namespace ferncove
