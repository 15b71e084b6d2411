// Where page calls go: own commands, unknown names, "plugin:" admission, unoffered commands, events.
#include "support.hpp"
#include "webhost/url.hpp"

namespace ferncove::webhost::test {
namespace {

// A handler that knows one command and echoes what it was given.
bool echo_handler(PageCall& call) {
    // A false return leaves the call unanswered here, and the page then gets the "not found" text
    // that the next test expects for names such as "Echo".
    if (call.name != "echo") return false;
    // The arguments hold either JSON or raw bytes: JSON is echoed as text, so {"a":1} comes back
    // unchanged, while bytes are answered with their count, 3 for {1, 2, 3}.
    if (auto* j = std::get_if<nlohmann::json>(&call.args)) call.respond(reply_ok(j->dump()));
    else call.respond(reply_ok(std::to_string(std::get<Bytes>(call.args).size())));
    return true;
}

TEST(Router, OwnCommandsAndUnknownNames) {
    Bridge b(echo_handler);
    EXPECT_EQ(value_of(b.call("echo", {{"a", 1}})), nlohmann::json({{"a", 1}}));
    EXPECT_EQ(value_of(b.call_bytes("echo", Bytes{1, 2, 3})), 3);
    // Names are compared exactly: another case, a space at either end and the empty name all miss
    // "echo", and the error repeats the name as it was given.
    for (const char* name : {"Echo", " echo", "echo ", "", "load_profiles"})
        EXPECT_EQ(error_text(b.call(name)), std::string("Command ") + name + " not found") << name;
    // With no handler at all an own command still gets an answer, the same text as for an unknown
    // name.
    Bridge none;
    EXPECT_EQ(error_text(none.call("echo")), "Command echo not found");
}

TEST(Router, OnlyTheApplicationsOwnPages) {
    // The handler does know "echo", so the refusals below come from who is calling and not from
    // the name.
    Bridge b(echo_handler);
    Caller remote;
    remote.local_origin = false;
    remote.url = "https://example.com/";
    EXPECT_EQ(error_text(b.call("echo", {}, remote)), "Command echo not allowed by ACL");
    EXPECT_EQ(error_text(b.call("plugin:app|name", {}, remote)), "Command plugin:app|name not allowed by ACL");
    // Only the window label differs from the default caller here, which is enough for a refusal;
    // the last call, with the default caller, shows that the command itself is allowed.
    Caller other;
    other.window = "other";
    EXPECT_EQ(error_text(b.call("plugin:app|name", {}, other)), "Command plugin:app|name not allowed by ACL");
    EXPECT_EQ(value_of(b.call("plugin:app|name")), "Ferncove");
}

TEST(Router, PluginCalls) {
    Bridge b;
    // The bridge does register a shell facility, yet these two commands are refused by name with
    // the ACL text, which differs from the "not supported" text for granted commands below.
    EXPECT_EQ(error_text(b.call("plugin:shell|execute", {{"program", "sh"}})),
              "Command plugin:shell|execute not allowed by ACL");
    EXPECT_EQ(error_text(b.call("plugin:shell|spawn")), "Command plugin:shell|spawn not allowed by ACL");
    // Granted, but this host has no menus, tray icons or file watching: a clear refusal, never a silent success.
    for (const char* key : {"plugin:menu|new", "plugin:tray|new", "plugin:fs|watch", "plugin:app|register_listener",
                            "plugin:fs|scope-app-index"})
        EXPECT_EQ(error_text(b.call(key)), std::string("Command ") + key + " is not supported by this host") << key;
}

TEST(Router, BuiltInAnswers) {
    Bridge b;
    EXPECT_EQ(value_of(b.call("plugin:app|version")), "0.1.0");
    EXPECT_EQ(value_of(b.call("plugin:app|identifier")), "com.ferncove.app");
    EXPECT_EQ(value_of(b.call("plugin:app|webhost_version")), "0.1.0");
    EXPECT_EQ(value_of(b.call("plugin:app|bundle_type")), nullptr);
    // The paths are worked out as text: "/a", "b" and "../c" join to /a/b/../c, where ".." takes
    // "b" away and leaves /a/c. The extension is what follows the last dot, so mod.tar.gz gives
    // "gz", and basename drops the given ".zip".
    struct Case {
        const char* key;
        nlohmann::json args, answer;
    } cases[] = {
        {"plugin:path|join", {{"paths", {"/a", "b", "../c"}}}, "/a/c"},
        {"plugin:path|normalize", {{"path", "/a/./b//c/"}}, "/a/b/c"},
        {"plugin:path|basename", {{"path", "/a/b/mod.zip"}, {"ext", ".zip"}}, "mod"},
        {"plugin:path|dirname", {{"path", "/a/b/mod.zip"}}, "/a/b"},
        {"plugin:path|extname", {{"path", "/a/b/mod.tar.gz"}}, "gz"},
        {"plugin:path|is_absolute", {{"path", "a/b"}}, false},
        {"plugin:path|resolve", {{"paths", {"/x", "y/../z"}}}, "/x/z"},
    };
    for (const auto& c : cases) EXPECT_EQ(value_of(b.call(c.key, c.args)), c.answer) << c.key;
    // A name without a dot is an error, not an empty extension.
    EXPECT_EQ(error_text(b.call("plugin:path|extname", {{"path", "/a/b"}})), "Couldn't get the extension of the file");
    // An empty object is passed so that the arguments are valid JSON and just the key is absent;
    // the text names the command without its "plugin:path|" prefix.
    EXPECT_EQ(error_text(b.call("plugin:path|join", nlohmann::json::object())),
              "invalid args `paths` for command `join`: command join missing required key paths");
    EXPECT_EQ(error_text(b.call("plugin:resources|close", {{"rid", 999}})), "invalid resource id 999");
    // The start of the path depends on the user's environment, so the test compares just the end:
    // the application's identifier and the path that was passed in.
    auto home = value_of(b.call("plugin:path|resolve_directory", {{"directory", "appdata"}, {"path", "x"}}));
    EXPECT_TRUE(home.get<std::string>().ends_with("/com.ferncove.app/x")) << home;
}

TEST(Events, ListenEmitUnlisten) {
    Bridge b;
    auto& delivered = b.host.delivered;
    // The handler numbers 7 and 8 tell the two listeners apart in what the fake host records,
    // while the ids returned here are what unlisten takes.
    auto id = value_of(b.call("plugin:event|listen", {{"event", "download-progress"}, {"target", {{"kind", "Any"}}}, {"handler", 7}}));
    auto other = value_of(b.call("plugin:event|listen", {{"event", "other"}, {"target", {{"kind", "Any"}}}, {"handler", 8}}));
    ASSERT_TRUE(id.is_number());
    EXPECT_NE(id, other);

    // A native emit from another thread, as a download does it, reaches the listener (here the
    // fake host delivers in place).
    std::thread([&] { b.host.events().emit("download-progress", R"({"hash":"abc","pct":28})"); }).join();
    // The emitting thread has been joined by now, so the plain vector can be read without a lock.
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].first, 7u);
    EXPECT_EQ(nlohmann::json::parse(delivered[0].second),
              nlohmann::json({{"event", "download-progress"}, {"id", id}, {"payload", {{"hash", "abc"}, {"pct", 28}}}}));

    // The page's own emit; a payload-less one carries null.
    EXPECT_EQ(value_of(b.call("plugin:event|emit", {{"event", "other"}})), nullptr);
    // The count runs on through the whole test: one entry from the native emit and one from this
    // emit, since only handler 8 listens to "other" so far.
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(delivered[1].first, 8u);
    EXPECT_EQ(nlohmann::json::parse(delivered[1].second)["payload"], nullptr);

    // emit_to a label reaches listeners of any target and of that label only.
    value_of(b.call("plugin:event|listen", {{"event", "other"}, {"target", {{"kind", "Window"}, {"label", "elsewhere"}}}, {"handler", 9}}));
    value_of(b.call("plugin:event|emit_to", {{"event", "other"}, {"target", {{"kind", "Window"}, {"label", "main"}}}, {"payload", 1}}));
    // Handler 9 listens for the label "elsewhere", so this emit to "main" adds one entry and not
    // two.
    ASSERT_EQ(delivered.size(), 3u);
    EXPECT_EQ(delivered[2].first, 8u);

    // Unlisten takes the event name together with the id; the emit after it finds no listener, so
    // the count stays at 3.
    EXPECT_EQ(value_of(b.call("plugin:event|unlisten", {{"event", "download-progress"}, {"eventId", id}})), nullptr);
    b.host.events().emit("download-progress", "{}");
    EXPECT_EQ(delivered.size(), 3u);

    EXPECT_EQ(error_text(b.call("plugin:event|listen", {{"event", "bad name!"}, {"handler", 1}})),
              "invalid event name: only letters, digits, '-', '/', ':' and '_' are allowed");
    EXPECT_EQ(error_text(b.call("plugin:event|listen", {{"event", "x"}})),
              "invalid args `handler` for command `listen`: command listen missing required key handler");
}

// One emit is one delivery whatever the number of listeners; listeners (per event and in all) and
// the payload are bounded, each with its own text.
TEST(Events, OneDeliveryPerEmitAndBoundedListeners) {
    Bridge b;
    auto listen = [&](const std::string& event) {
        return b.call("plugin:event|listen", {{"event", event}, {"target", {{"kind", "Any"}}}, {"handler", 1}});
    };
    std::vector<nlohmann::json> ids;
    // Listeners with the same event and handler are not merged: each call takes a place of its
    // own, and the 257th is refused.
    for (int i = 0; i < 256; ++i) ids.push_back(value_of(listen("crowded")));
    EXPECT_EQ(error_text(listen("crowded")), "the event crowded already has the limit of 256 listeners");
    EXPECT_EQ(value_of(b.call("plugin:event|emit", {{"event", "crowded"}, {"payload", {{"n", 1}}}})), nullptr);
    // The fake host counts runs of its deliver callback and recipients separately, so one emit to
    // 256 listeners shows as 1 and 256.
    EXPECT_EQ(b.host.deliveries, 1);
    EXPECT_EQ(b.host.delivered.size(), 256u);
    // Recipients come in the order they were registered, so the last entry carries the last id.
    EXPECT_EQ(nlohmann::json::parse(b.host.delivered.back().second),
              nlohmann::json({{"event", "crowded"}, {"id", ids.back()}, {"payload", {{"n", 1}}}}));

    // This adds 768 listeners over three names, 256 for each, so no event passes its own limit
    // while the total reaches exactly 1024.
    for (int i = 256; i < 1024; ++i) value_of(listen("other-" + std::to_string(i % 3)));
    // The event "fresh" has no listener yet, so this refusal can come only from the total.
    EXPECT_EQ(error_text(listen("fresh")), "the page already has the limit of 1024 event listeners");
    // Closing one listener brings the total to 1023, so the next becomes the 1024th and is
    // accepted.
    value_of(b.call("plugin:event|unlisten", {{"event", "crowded"}, {"eventId", ids[0]}}));
    EXPECT_TRUE(value_of(listen("fresh")).is_number());

    const std::string big(1u << 20, 'x');  // with its quotes, two bytes past the limit
    EXPECT_EQ(error_text(b.call("plugin:event|emit", {{"event", "crowded"}, {"payload", big}})),
              "the event payload is larger than the limit of 1048576 bytes");
    // The oversized emit was refused before delivery, so the count has not moved.
    EXPECT_EQ(b.host.deliveries, 1);
    // The limit applies to the payload as JSON text: 1048574 letters and two quotes make exactly
    // 1048576 bytes, which is still accepted.
    EXPECT_EQ(value_of(b.call("plugin:event|emit", {{"event", "crowded"}, {"payload", big.substr(2)}})), nullptr);
    EXPECT_EQ(b.host.deliveries, 2);
}

TEST(Opener, OpensOnlyItsScope) {
    Bridge b;
    // Each opening here follows a click of its own.
    auto call = [&](const std::string& key, nlohmann::json args) {
        // Without a new gesture before each call the gate could refuse it, and the errors below
        // would not show what the scope does.
        b.host.open_gate().note_gesture();
        return b.call(key, std::move(args));
    };
    EXPECT_EQ(value_of(call("plugin:opener|open_url", {{"url", "https://github.com/Oberwyn/SMAPI/releases/latest"}})), nullptr);
    EXPECT_EQ(value_of(call("plugin:opener|open_url", {{"url", "mailto:someone@example.com"}})), nullptr);
    EXPECT_EQ(error_text(call("plugin:opener|open_url", {{"url", "file:///etc/passwd"}})),
              "Not allowed to open url file:///etc/passwd");
    EXPECT_EQ(error_text(call("plugin:opener|open_url", {{"url", "javascript:alert(1)"}})),
              "Not allowed to open url javascript:alert(1)");
    EXPECT_EQ(value_of(call("plugin:shell|open", {{"path", "https://example.com/x"}})), nullptr);
    EXPECT_EQ(error_text(call("plugin:shell|open", {{"path", "/usr/bin/xterm"}})), "Not allowed to open path /usr/bin/xterm");
    // The address alone would be admitted, so it is the "with" key that causes the refusal.
    EXPECT_EQ(error_text(call("plugin:shell|open", {{"path", "https://example.com"}, {"with", "firefox"}})),
              "opening with a chosen application is not supported");
    EXPECT_EQ(value_of(call("plugin:shell|open", {{"path", "mailto:a@example.com?subject=Hi&attach=/etc/passwd&Body=x"}})),
              nullptr);
    // Only the four admitted addresses reach the host, in call order; the mail address arrives
    // without its attach field, and "Body" keeps its capital letter.
    EXPECT_EQ(b.host.opened, (std::vector<std::string>{"https://github.com/Oberwyn/SMAPI/releases/latest",
                                                       "mailto:someone@example.com", "https://example.com/x",
                                                       "mailto:a@example.com?subject=Hi&Body=x"}));
}

// Without a click or key press nothing opens; each gesture opens one address, and only ten open
// in a minute however many gestures come.
TEST(Opener, OpensOnlyAfterTheUsersGesture) {
    Bridge b;
    const nlohmann::json url = {{"url", "https://example.com/"}};
    const std::string needs = "opening https://example.com/ needs a click or key press in the page first";
    EXPECT_EQ(error_text(b.call("plugin:opener|open_url", url)), needs);
    EXPECT_EQ(error_text(b.call("plugin:shell|open", {{"path", "https://example.com/"}})), needs);
    b.host.open_gate().note_gesture();
    EXPECT_EQ(value_of(b.call("plugin:opener|open_url", url)), nullptr);
    // The opening above used up the gesture, so the same address is refused again.
    EXPECT_EQ(error_text(b.call("plugin:opener|open_url", url)), needs);
    EXPECT_EQ(b.host.opened.size(), 1u);

    using namespace std::chrono_literals;
    // A gate apart from the host's starts with nothing counted, and passing the times in lets the
    // test cover a minute without waiting.
    OpenGate gate;
    const auto t0 = OpenGate::Clock::now();
    gate.note_gesture(t0);
    EXPECT_FALSE(gate.admit("x", t0 + 6s));  // too long after it
    // The refused try above takes none of the ten places: the openings at 0 to 9 seconds are all
    // admitted.
    for (int i = 0; i < 10; ++i) {
        gate.note_gesture(t0 + i * 1s);
        EXPECT_TRUE(gate.admit("x", t0 + i * 1s)) << i;
    }
    // A gesture is noted at the same moment, so this refusal comes from the count of ten and not
    // from a lack of one.
    gate.note_gesture(t0 + 10s);
    EXPECT_EQ(gate.admit("x", t0 + 10s).error(), "too many outside addresses opened: at most 10 a minute");
    // At 60 seconds the opening made at 0 no longer counts; the nine from 1 to 9 seconds remain,
    // and this one is the tenth.
    gate.note_gesture(t0 + 60s);
    EXPECT_TRUE(gate.admit("x", t0 + 60s));  // the first of the minute has gone
}

TEST(Opener, MailAddressesKeepTheUsualFields) {
    // Field names are compared without regard to case and after percent-decoding, so "%61ttach" is
    // dropped as "attach" and "%73ubject" is kept as "subject". What is kept retains its own
    // spelling, the "?" goes when no field remains, and the fragment is cut off.
    struct Case {
        const char* url;
        const char* opened;
    } cases[] = {
        {"mailto:a@example.com", "mailto:a@example.com"},
        {"mailto:a@example.com?subject=Hi&body=Text", "mailto:a@example.com?subject=Hi&body=Text"},
        {"mailto:a@example.com?attach=/etc/passwd", "mailto:a@example.com"},
        {"mailto:a@example.com?ATTACH=x&CC=b@example.com&%61ttach=y&bcc=c@example.com#frag",
         "mailto:a@example.com?CC=b@example.com&bcc=c@example.com"},
        {"mailto:?to=a@example.com&in-reply-to=x&attachment=y", "mailto:?to=a@example.com"},
        {"MAILTO:a@example.com?x-header=1&%73ubject=ok", "MAILTO:a@example.com?%73ubject=ok"},
        {"https://example.com/?attach=x", "https://example.com/?attach=x"},
    };
    // An address with another scheme comes back unchanged, even when its query has a field called
    // "attach".
    for (const auto& c : cases) EXPECT_EQ(usual_mailto(c.url), c.opened) << c.url;
}

}  // namespace
}  // namespace ferncove::webhost::test
