// Downloading a mod into a profile from a server on 127.0.0.1, end to end: what lands on disk,
// what the profile records, which events the window sees, and what each failure leaves behind.
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "commands/download.hpp"
#include "commands/install.hpp"
#include "commands/state.hpp"
#include "loopback_http.hpp"
#include "recording_sink.hpp"
#include "test_support.hpp"
#include "zip_fixture.hpp"

namespace ferncove {
namespace {

using namespace std::chrono_literals;
using test::http_head;
using test::LoopbackHttp;
using test::ok_response;
using test::RecordingSink;
using test::read_file;
using test::send_all;
namespace fs = std::filesystem;


// Name and version are fixed because the tests only tell records apart by hash and file name.
ModRef mod(std::string hash, std::string file_name) { return ModRef{"Mod", "1.0", hash, file_name}; }

// The bytes of a zip with a single entry. The same bytes serve as a response body and, in the
// "_extracted" case, as the expected file content.
const std::string kArchive = test::as_string(test::make_raw_zip({{.name = "Mod/manifest.json", .data = "{\"v\":1}"}}));

// Gives each test a saved state with two profiles and a server of its own. Only the profile
// "active" is the active one; most tests use "idle" so that the game folder stays out of the
// picture.
class Download : public test::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        // A proxy set in the developer's environment would otherwise receive the requests meant
        // for the loopback server.
        for (const char* v : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(v);
        AppState s = default_state();
        s.active_profile_id = "active";
        s.profiles = {Profile{"active", "Active", {}}, Profile{"idle", "Idle", {}}};
        ASSERT_TRUE(save_state_to(s, data_dir()).has_value());
    }
    fs::path mods(const std::string& id) const { return data_dir() / "profiles" / id / "Mods"; }
    std::vector<ModRef> mods_of(const std::string& id) const {
        // Reads the state from disk, so it checks what was saved and not what the download
        // returned. An unknown id gives the same empty list as a profile without mods.
        for (const auto& p : load_state_from(data_dir()).profiles)
            if (p.id == id) return p.mods;
        return {};
    }
    std::expected<AppState, std::string> download(const std::string& profile, const std::string& url,
                                                  const std::string& file_name, const ModRef& ref) {
        // The stall limit has to stay well above the 300 ms for which the test of two downloads
        // holds a body back, or the first download would time out instead of waiting.
        return download_mod_to_profile(sink, profile, url, file_name, ref, HttpTimeouts{.connect = 5000ms, .stall = 2000ms});
    }

    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    // Each target stands for one shape of response, and a target not listed gets the 404 at the
    // end. "/cut" announces 1000 bytes but sends only the 7 of "partial".
    LoopbackHttp server{[](int fd, const std::string& target) {
        if (target == "/archive") return send_all(fd, ok_response(kArchive));
        if (target == "/plain") return send_all(fd, ok_response("plain mod bytes"));
        if (target == "/chunked")
            return send_all(fd, http_head(200, "OK", {"Transfer-Encoding: chunked"}) + "4\r\nabcd\r\n0\r\n\r\n");
        if (target == "/moved") return send_all(fd, http_head(302, "Found", {"Location: /plain"}));
        if (target == "/cut") return send_all(fd, http_head(200, "OK", {"Content-Length: 1000"}) + "partial");
        send_all(fd, http_head(404, "Not Found", {"Content-Length: 9"}) + "not found");
    }};
};

TEST_F(Download, ArchiveIsStoredUnpackedAndRecorded) {
    // The game folder must exist before the download, because installing into the active profile
    // also places the files under the game's Mods folder.
    const fs::path game = make_game_dir();
    auto r = download("active", server.url("/archive"), "Mod.zip", mod("given-hash", "Mod.zip"));
    ASSERT_TRUE(r.has_value()) << r.error();
    // The archive itself is gone after unpacking; what remains is a folder named after it with
    // "_extracted" added.
    EXPECT_FALSE(fs::exists(mods("active") / "Mod.zip"));
    EXPECT_EQ(read_file(mods("active") / "Mod.zip_extracted/Mod/manifest.json"), "{\"v\":1}");
    EXPECT_EQ(read_file(game / "Mods/Mod.zip_extracted/Mod/manifest.json"), "{\"v\":1}");
    // The hash is recorded as the caller gave it, not computed from the bytes. The file name is
    // changed to that of the unpacked folder, so that the record points at what is on disk.
    EXPECT_EQ(mods_of("active"), std::vector{mod("given-hash", "Mod.zip_extracted")});
    const auto events = sink->taken();
    ASSERT_FALSE(events.empty());
    // Only the last event is compared, since the number of earlier ones depends on how the body
    // was split on its way.
    EXPECT_EQ(events.back(), R"(download-progress {"hash":"given-hash","pct":100})");
}

TEST_F(Download, PlainFilesUnknownLengthsAndRedirects) {
    struct Case {
        std::string path, file_name, content;
        // Whether progress events are expected. A chunked body announces no length, so there is
        // nothing to take a percentage of.
        bool events;
    };
    const Case cases[] = {
        {"/plain", "a.dll", "plain mod bytes", true},
        {"/chunked", "b.dll", "abcd", false},
        {"/moved", "c.dll", "plain mod bytes", true},
        // A name ending in "_extracted" is not an archive: stored as it comes.
        {"/archive", "Old.zip_extracted", kArchive, true},
    };
    for (const auto& c : cases) {
        // The sink is shared by all rows, so events of the row before have to go first.
        sink->events.clear();
        auto r = download("idle", server.url(c.path), c.file_name, mod("h-" + c.file_name, c.file_name));
        ASSERT_TRUE(r.has_value()) << c.path << ": " << r.error();
        EXPECT_EQ(read_file(mods("idle") / c.file_name), c.content) << c.path;
        EXPECT_EQ(sink->events.empty(), !c.events) << c.path;
    }
    // Each row has its own hash and file name, so the four downloads add up to four records.
    EXPECT_EQ(mods_of("idle").size(), 4u);
}

TEST_F(Download, FailedStatusWritesNothing) {
    // One name already has a file and the other has none, so both overwriting and creating would
    // show up.
    test::write_file(mods("idle") / "old.dll", "older install");
    for (const char* name : {"old.dll", "new.dll"}) {
        EXPECT_EQ(download("idle", server.url("/missing"), name, mod("h", name)),
                  std::unexpected(std::string("Download failed with status: 404 Not Found")));
    }
    // The old content survives because the status is judged before the target file is opened for
    // writing.
    EXPECT_EQ(read_file(mods("idle") / "old.dll"), "older install");
    EXPECT_FALSE(fs::exists(mods("idle") / "new.dll"));
    EXPECT_TRUE(mods_of("idle").empty());
}

TEST_F(Download, BrokenBodyKeepsThePartialFileAndRecordsNothing) {
    EXPECT_EQ(download("idle", server.url("/cut"), "m.dll", mod("h", "m.dll")),
              std::unexpected(std::string("error decoding response body")));
    // The body is written as it arrives, so the bytes received before the break stay on disk. Only
    // the record in the profile is held back until the download succeeds.
    EXPECT_EQ(read_file(mods("idle") / "m.dll"), "partial");
    // 7 of 1000 bytes is 0.7 percent, which is cut down to 0.
    EXPECT_EQ(sink->taken(), std::vector<std::string>{R"(download-progress {"hash":"h","pct":0})"});
    EXPECT_TRUE(mods_of("idle").empty());
}

TEST_F(Download, AFullDiskEndsWithItsText) {
    fs::create_directories(mods("idle"));
    // /dev/full can be opened, but writes to it fail with ENOSPC, which is error 28 on Linux. The
    // link makes the download write there under an ordinary file name.
    fs::create_symlink("/dev/full", mods("idle") / "full.dll");
    EXPECT_EQ(download("idle", server.url("/plain"), "full.dll", mod("h", "full.dll")),
              std::unexpected(std::string("No space left on device (os error 28)")));
    EXPECT_TRUE(mods_of("idle").empty());
}

TEST_F(Download, AFailingWindowEndsTheDownload) {
    sink->fail_after = 1;
    // The sink's own error text comes back unchanged as the error of the download, and the mod is
    // not recorded.
    EXPECT_EQ(download("idle", server.url("/plain"), "m.dll", mod("h", "m.dll")),
              std::unexpected(std::string("window is gone")));
    EXPECT_TRUE(mods_of("idle").empty());
}

TEST_F(Download, RefusedArgumentsSendNoRequest) {
    // With the whole data folder removed, state included, anything a refused call creates can be
    // seen by the check below.
    fs::remove_all(data_dir());
    EXPECT_EQ(download("a/b", server.url("/plain"), "m.dll", mod("h", "m.dll")),
              std::unexpected(std::string("Profile 'a/b' not found")));
    EXPECT_EQ(download("idle", server.url("/plain"), "..", mod("h", "m.dll")), std::unexpected(invalid_file_name("..")));
    // The plain file name is fine here; the one inside the mod record is checked as well.
    EXPECT_EQ(download("idle", server.url("/plain"), "m.dll", mod("h", "x/y")), std::unexpected(invalid_file_name("x/y")));
    EXPECT_FALSE(fs::exists(data_dir()));
    EXPECT_EQ(server.requests(), 0);
    // A bad address is found before any traffic too; the profile mods folder is made first.
    EXPECT_EQ(download("idle", "ftp://127.0.0.1/m.dll", "m.dll", mod("h", "m.dll")),
              std::unexpected(std::string("builder error for url (ftp://127.0.0.1/m.dll)")));
    // The state was deleted above, so "idle" is in no saved state, and yet its folder is made:
    // membership is not checked before this point.
    EXPECT_TRUE(fs::is_directory(mods("idle")));
    EXPECT_FALSE(fs::exists(mods("idle") / "m.dll"));
}

TEST_F(Download, TwoDownloadsOfOneNameRunOneAfterTheOther) {
    // The first body is held back until the test lets it go; the second must not even be asked
    // for meanwhile, or both would write one file.
    std::mutex m;
    // The mutex, the condition variable and the flag are declared before the server, so they are
    // destroyed after it; its handler uses them by reference.
    std::condition_variable cv;
    bool release = false;
    LoopbackHttp slow([&](int fd, const std::string& target) {
        if (target == "/first") {
            // Announces 12 bytes but sends 6 and later 5, so the first download fails one byte
            // short. That also shows that a failed download lets the waiting one go on.
            send_all(fd, http_head(200, "OK", {"Content-Length: 12"}) + "first ");
            std::unique_lock g(m);
            cv.wait(g, [&] { return release; });
            return send_all(fd, "body!");
        }
        send_all(fd, ok_response("second body, longer"));
    });
    std::expected<AppState, std::string> first, second;
    std::thread a([&] { first = download("idle", slow.url("/first"), "same.dll", mod("h1", "same.dll")); });
    while (sink->taken().empty()) std::this_thread::sleep_for(5ms);  // the first is in its body
    std::thread b([&] { second = download("idle", slow.url("/second"), "same.dll", mod("h2", "same.dll")); });
    // Gives the second download ample time to send its request if nothing held it back.
    std::this_thread::sleep_for(300ms);
    // An EXPECT and not an ASSERT: returning here would destroy two joinable threads, which ends
    // the process. Asserts have to wait until after the joins.
    EXPECT_EQ(slow.requests(), 1) << "the second download started while the first was writing";
    {
        // The flag changes under the mutex the handler waits with, so the wake-up can't fall
        // between its check and its sleep.
        std::lock_guard g(m);
        release = true;
    }
    cv.notify_all();
    a.join();
    b.join();
    EXPECT_EQ(first, std::unexpected(std::string("error decoding response body")));  // 11 of 12 bytes
    ASSERT_TRUE(second.has_value()) << second.error();
    // The second body replaces the 11 bytes the first left behind instead of being added to them.
    EXPECT_EQ(read_file(mods("idle") / "same.dll"), "second body, longer");
    EXPECT_EQ(mods_of("idle"), std::vector{mod("h2", "same.dll")});
}

TEST_F(Download, ThroughTheCommandTable) {
    // The runner is a separate process, so this also covers the decoding of modRef from JSON and
    // the order of its output lines.
    const std::string args = R"({"profileId":"idle","url":")" + server.url("/plain") +
                             R"(","fileName":"m.dll","modRef":{"name":"M","version":"1","hash":"hh","file_name":"m.dll"}})";
    const auto r = test::run_invoke({"download_mod_to_profile", args});
    EXPECT_EQ(r.status, 0) << r.out;
    // The 15 bytes arrive in one piece, giving a single event at 100 before the answer. Only the
    // start of the answer is compared, as the rest is the whole state.
    EXPECT_TRUE(r.out.starts_with("event download-progress {\"hash\":\"hh\",\"pct\":100}\nok {")) << r.out;
    EXPECT_EQ(read_file(mods("idle") / "m.dll"), "plain mod bytes");

    // The address "x" is unusable too, but the missing key is reported first because decoding
    // comes before the command runs.
    const auto missing = test::run_invoke({"download_mod_to_profile", R"({"profileId":"idle","url":"x","fileName":"m"})"});
    EXPECT_EQ(missing.out,
              "err \"invalid args `modRef` for command `download_mod_to_profile`: command download_mod_to_profile "
              "missing required key modRef\"\n");
    // Just the first call reached the server.
    EXPECT_EQ(server.requests(), 1);
}

}  // namespace
}  // namespace ferncove
