// Downloading a mod into a profile from a server on 127.0.0.1, end to end: what lands on disk,
// what the profile records, which events the window sees, and what each failure leaves behind.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <csignal>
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


ModRef mod(std::string hash, std::string file_name) { return ModRef{"Mod", "1.0", hash, file_name}; }
// The record the server lists for a body: its true hash.
ModRef listed(std::string_view body, std::string file_name) { return mod(test::sha256_hex(body), std::move(file_name)); }

// The bytes of a zip with a single entry. The same bytes serve as a response body and, in the
// "_extracted" case, as the expected file content.
const std::string kArchive = test::as_string(test::make_raw_zip({{.name = "Mod/manifest.json", .data = "{\"v\":1}"}}));

class Download : public test::TwoProfilesTest {
protected:
    void SetUp() override {
        TwoProfilesTest::SetUp();
        for (const char* v : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(v);
    }
    std::expected<AppState, std::string> download(const std::string& profile, const std::string& url,
                                                  const std::string& file_name, const ModRef& ref) {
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
    const fs::path game = make_game_dir();
    const ModRef ref = listed(kArchive, "Mod.zip");
    auto r = download("active", server.url("/archive"), "Mod.zip", ref);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_FALSE(fs::exists(mods("active") / "Mod.zip"));
    EXPECT_EQ(read_file(mods("active") / "Mod.zip_extracted/Mod/manifest.json"), "{\"v\":1}");
    EXPECT_EQ(read_file(game / "Mods/Mod.zip_extracted/Mod/manifest.json"), "{\"v\":1}");
    EXPECT_EQ(mods_of("active"), std::vector{mod(ref.hash, "Mod.zip_extracted")});
    const auto events = sink->taken();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), R"(download-progress {"hash":")" + ref.hash + R"(","pct":100})");
}

// A game Mods folder that is a link to a folder on another file system: the download lands in the
// link's target and the link stays.
TEST_F(Download, IntoAGameModsFolderThatIsALink) {
    const fs::path game = make_game_dir();
    char other[] = "/dev/shm/ferncove-mods-XXXXXX";
    ASSERT_NE(mkdtemp(other), nullptr);
    fs::create_directory_symlink(other, game / "Mods");
    auto r = download("active", server.url("/archive"), "Mod.zip", listed(kArchive, "Mod.zip"));
    EXPECT_TRUE(r.has_value()) << r.error();
    EXPECT_TRUE(fs::is_symlink(game / "Mods"));
    EXPECT_EQ(test::names_in(other), std::set<std::string>{"Mod.zip_extracted"});
    EXPECT_EQ(read_file(fs::path(other) / "Mod.zip_extracted/Mod/manifest.json"), "{\"v\":1}");
    fs::remove_all(other);
}

TEST_F(Download, PlainFilesUnknownLengthsAndRedirects) {
    struct Case {
        std::string path, file_name, content;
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
        sink->events.clear();
        auto r = download("idle", server.url(c.path), c.file_name, listed(c.content, c.file_name));
        ASSERT_TRUE(r.has_value()) << c.path << ": " << r.error();
        EXPECT_EQ(read_file(mods("idle") / c.file_name), c.content) << c.path;
        EXPECT_EQ(sink->events.empty(), !c.events) << c.path;
    }
    EXPECT_EQ(mods_of("idle").size(), 3u);  // the redirect serves the same file: one record per hash
    // A hash listed in capitals names the same bytes.
    std::string upper = test::sha256_hex("plain mod bytes");
    std::ranges::transform(upper, upper.begin(), [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
    auto r = download("idle", server.url("/plain"), "d.dll", mod(upper, "d.dll"));
    ASSERT_TRUE(r.has_value()) << r.error();
    // Ids that are no SHA-256 cannot be checked, as installations have it; each is recorded as listed.
    for (const std::string& id : {std::string("h"), std::string("mod-17"), std::string(63, 'a'), std::string(64, 'g')}) {
        r = download("idle", server.url("/plain"), "e.dll", mod(id, "e.dll"));
        ASSERT_TRUE(r.has_value()) << id << ": " << r.error();
    }
    const auto recorded = mods_of("idle");
    EXPECT_EQ(recorded.at(3).hash, upper);
    EXPECT_EQ(recorded.at(4).hash, "h");
    EXPECT_EQ(recorded.size(), 8u);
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

TEST_F(Download, FailuresLeaveNothingBehind) {
    const std::string plain_hash = test::sha256_hex("plain mod bytes");
    const std::string other_hash = test::sha256_hex("other bytes");
    struct Case {
        std::string what, path, hash, error;
        std::optional<size_t> window_fails_after;
        rlim_t file_size_limit = RLIM_INFINITY;
    };
    const Case cases[] = {
        {"broken body", "/cut", "h", "error decoding response body"},
        {"full disk", "/plain", plain_hash, "File too large (os error 27)", {}, 4},
        {"window gone", "/plain", plain_hash, "window is gone", 1},
        {"other bytes than listed", "/plain", other_hash,
         "SHA-256 mismatch: expected " + other_hash + ", received " + plain_hash},
    };
    const fs::path game = make_game_dir();
    for (const auto& c : cases) {
        sink->fail_after = c.window_fails_after;
        // A limit on file sizes makes the write fail even for root, as a full disk would.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit saved{};
        getrlimit(RLIMIT_FSIZE, &saved);
        rlimit limit = saved;
        limit.rlim_cur = std::min(c.file_size_limit, saved.rlim_max);
        setrlimit(RLIMIT_FSIZE, &limit);
        auto r = download("active", server.url(c.path), c.what + ".dll", mod(c.hash, c.what + ".dll"));
        setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, SIG_DFL);

        EXPECT_EQ(r, std::unexpected(c.error)) << c.what;
        EXPECT_TRUE(fs::is_empty(mods("active"))) << c.what;
        EXPECT_EQ(test::names_in(data_dir() / "profiles/active"), std::set<std::string>{"Mods"}) << c.what;
        EXPECT_TRUE(fs::is_empty(game)) << c.what;
    }
    EXPECT_TRUE(mods_of("active").empty());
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
    std::condition_variable cv;
    bool release = false;
    LoopbackHttp slow([&](int fd, const std::string& target) {
        if (target == "/first") {
            send_all(fd, http_head(200, "OK", {"Content-Length: 12"}) + "first ");
            std::unique_lock g(m);
            cv.wait(g, [&] { return release; });
            return send_all(fd, "body!");
        }
        send_all(fd, ok_response("second body, longer"));
    });
    std::expected<AppState, std::string> first, second;
    std::thread a([&] { first = download("idle", slow.url("/first"), "same.dll", listed("first body!", "same.dll")); });
    while (sink->taken().empty()) std::this_thread::sleep_for(5ms);  // the first is in its body
    const ModRef second_ref = listed("second body, longer", "same.dll");
    std::thread b([&] { second = download("idle", slow.url("/second"), "same.dll", second_ref); });
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(slow.requests(), 1) << "the second download started while the first was writing";
    {
        std::lock_guard g(m);
        release = true;
    }
    cv.notify_all();
    a.join();
    b.join();
    EXPECT_EQ(first, std::unexpected(std::string("error decoding response body")));  // 11 of 12 bytes
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_EQ(read_file(mods("idle") / "same.dll"), "second body, longer");
    EXPECT_EQ(mods_of("idle"), std::vector{second_ref});
}

TEST_F(Download, ThroughTheCommandTable) {
    const std::string hash = test::sha256_hex("plain mod bytes");
    const std::string args = R"({"profileId":"idle","url":")" + server.url("/plain") +
                             R"(","fileName":"m.dll","modRef":{"name":"M","version":"1","hash":")" + hash +
                             R"(","file_name":"m.dll"}})";
    const auto r = test::run_invoke({"download_mod_to_profile", args});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(r.out.starts_with(R"(event download-progress {"hash":")" + hash + "\",\"pct\":100}\nok {")) << r.out;
    EXPECT_EQ(read_file(mods("idle") / "m.dll"), "plain mod bytes");

    const auto missing = test::run_invoke({"download_mod_to_profile", R"({"profileId":"idle","url":"x","fileName":"m"})"});
    EXPECT_EQ(missing.out,
              "err \"invalid args `modRef` for command `download_mod_to_profile`: command download_mod_to_profile "
              "missing required key modRef\"\n");
    EXPECT_EQ(server.requests(), 1);
}

}  // namespace
}  // namespace ferncove
