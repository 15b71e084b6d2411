// The command bridge's native end: name matching, argument decoding and its texts, answers.
#include <future>

#include <set>

#include "base/command_not_found.hpp"
#include "lib/args.hpp"
#include "lib/command_table.hpp"
#include "lib/dispatch.hpp"
#include "test_support.hpp"

namespace ferncove {
namespace {

using nlohmann::json;

// Runs real commands through dispatch_command, so decoding, the command itself and the answer text
// are tested together.
class DispatchTest : public test::TempHomeTest {
protected:
    // Sends one call and returns its answer, or nothing when the call was not handled.
    std::optional<Answer> call(const std::string& name, Payload args) {
        // The responder holds this promise by reference. Blocking in f.get() keeps the frame alive
        // until the answer is set, whichever thread sets it.
        std::promise<Answer> p;
        auto f = p.get_future();
        // The null is the window: calls made through this helper have no sink for events. The
        // download call below ends at its missing modRef.
        Call c{name, std::move(args), nullptr, [&p](Answer a) { p.set_value(std::move(a)); }};
        if (!dispatch_command(c)) return std::nullopt;
        return f.get();
    }
    std::string error_of(const std::string& name, Payload args) {
        auto a = call(name, std::move(args));
        // An unhandled call and a successful one both give this marker, so a comparison with an
        // expected text fails readably instead of throwing. A real error is a quoted JSON string,
        // and parsing removes the quotes.
        if (!a || a->ok) return "<no error>";
        return json::parse(a->json).get<std::string>();
    }
};

TEST_F(DispatchTest, NamesMatchExactly) {
    // Near misses by case, trailing blank, leading blank, prefix and emptiness. The name is
    // neither trimmed nor folded before the lookup.
    for (const char* name : {"Load_profiles", "load_profiles ", " load_profiles", "load", "LOAD_PROFILES", ""})
        EXPECT_FALSE(call(name, json::object())) << name;
    // The name goes into the text unchanged, so its own trailing blank gives two blanks before
    // "not".
    EXPECT_EQ(command_not_found("load_profiles "), "Command load_profiles  not found");
}

TEST(CommandTable, HoldsTheTwentyTwoCommands) {
    // Sets make the comparison independent of the order of the table's rows. The two expected
    // lists hold 2 and 20 names.
    std::set<std::string> main_thread, background;
    for (const auto& row : command_table())
        (row.runs == Runs::Background ? background : main_thread).insert(std::string(row.name));
    EXPECT_EQ(background, (std::set<std::string>{"download_and_install_smapi", "download_mod_to_profile"}));
    EXPECT_EQ(main_thread,
              (std::set<std::string>{"compute_file_hash", "create_profile", "delete_profile", "detect_smapi",
                                     "export_profile_config", "get_game_mods_dir", "get_profile_mods_dir",
                                     "get_stardew_mods_dir", "import_profile", "install_mod_to_profile",
                                     "install_smapi", "is_mod_file_present", "load_profiles", "read_config_file",
                                     "register_mod_with_profile", "remove_mod_from_profile", "rename_profile",
                                     "save_state_cmd", "switch_profile", "write_config_file"}));
}

TEST_F(DispatchTest, RenameWithEmptyObjectNamesTheFirstKey) {
    // Both profileId and newName are absent here, and the error names profileId because that key
    // is decoded first.
    EXPECT_EQ(error_of("rename_profile", json::object()),
              "invalid args `profileId` for command `rename_profile`: command rename_profile missing required key profileId");
    // newName is still missing, yet the wrong type of profileId is reported: a key is fully
    // decoded before the next one is looked at.
    EXPECT_EQ(error_of("rename_profile", json{{"profileId", 5}}),
              "invalid args `profileId` for command `rename_profile`: invalid type: integer `5`, expected a string");
    // The order of members in the JSON plays no part. Once both keys decode, the error comes from
    // the command itself and has no "invalid args" prefix.
    EXPECT_EQ(error_of("rename_profile", json{{"newName", "x"}, {"profileId", "nope"}}), "Profile 'nope' not found");
}

TEST_F(DispatchTest, BackgroundCommandsDecodeOnTheirWorker) {
    // The first three keys are present, so decoding has to get as far as modRef to fail. The text
    // has the same form as for a main-thread command.
    EXPECT_EQ(error_of("download_mod_to_profile", json{{"profileId", "p"}, {"url", "http://127.0.0.1:1/"}, {"fileName", "f"}}),
              "invalid args `modRef` for command `download_mod_to_profile`: command download_mod_to_profile missing "
              "required key modRef");
}

TEST_F(DispatchTest, CommandsWithoutKeysRunWhateverTheArguments) {
    // An object, an array, a number and raw bytes: a command that reads no key can't fail on the
    // shape of its payload.
    for (Payload p : {Payload(json::object()), Payload(json::array()), Payload(json(5)), Payload(RawBytes{1, 2})}) {
        auto a = call("load_profiles", p);
        ASSERT_TRUE(a);
        EXPECT_TRUE(a->ok);
        // Compared as raw text because the member order matters: a parsed nlohmann::json object
        // sorts its keys and would hide a change of order.
        EXPECT_EQ(a->json, R"({"active_profile_id":null,"profiles":[],"backend_url":"http://localhost:5000"})");
    }
}

TEST_F(DispatchTest, ArgumentErrors) {
    const std::string pre = "invalid args `state` for command `save_state_cmd`: ";
    EXPECT_EQ(error_of("save_state_cmd", json::object()), pre + "command save_state_cmd missing required key state");
    // An array has no members, so it counts as a missing key, while a bytes payload gets a text of
    // its own.
    EXPECT_EQ(error_of("save_state_cmd", json::array()), pre + "command save_state_cmd missing required key state");
    EXPECT_EQ(error_of("save_state_cmd", RawBytes{1}),
              pre + "command save_state_cmd expected a value for key state but the IPC call used a bytes payload");
    EXPECT_EQ(error_of("save_state_cmd", json{{"state", 5}}), pre + "invalid type: integer `5`, expected struct AppState");
    // A key that is present with null is not a missing key; it reaches the type check just as 5
    // does.
    EXPECT_EQ(error_of("save_state_cmd", json{{"state", nullptr}}), pre + "invalid type: null, expected struct AppState");
    // active_profile_id is absent as well, but the error names only backend_url: the optional id
    // may be left out.
    EXPECT_EQ(error_of("save_state_cmd", json::parse(R"({"state":{"profiles":[]}})")),
              pre + "missing field `backend_url`");
    EXPECT_FALSE(std::filesystem::exists(data_dir()));  // refused calls change nothing
}

TEST_F(DispatchTest, ExtraMembersArePassedOverAndAnswersAreCompact) {
    // The state may also come as an array whose elements are taken by position: active_profile_id,
    // profiles, backend_url. The members zzz and aaa are ignored.
    auto a = call("save_state_cmd", json::parse(R"({"zzz":1,"state":[null,[],"http://x"],"aaa":[]})"));
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->ok);
    EXPECT_EQ(a->json, "null");
    // Reading the state back shows that each positional value reached its own field and was saved.
    EXPECT_EQ(call("load_profiles", json::object())->json, R"({"active_profile_id":null,"profiles":[],"backend_url":"http://x"})");
}

TEST(ArgsDecoding, TextAndBytes) {
    const Payload p = json::parse(R"({"t":"x","n":null,"i":5,"b":[0,255,7],"big":[1,300],"neg":[-1],
                                      "f":[1.5],"s":"abc","e":[]})");
    const Args a("install_smapi", p);
    const std::string pre = "invalid args `";
    EXPECT_EQ(a.text("t").value(), "x");
    EXPECT_EQ(a.text("n").error(), pre + "n` for command `install_smapi`: invalid type: null, expected a string");
    EXPECT_EQ(a.text("i").error(), pre + "i` for command `install_smapi`: invalid type: integer `5`, expected a string");
    // 0 and 255 are the two ends of the range a byte element may have.
    EXPECT_EQ(a.bytes("b").value(), (RawBytes{0, 255, 7}));
    EXPECT_EQ(a.bytes("e").value(), RawBytes{});
    // Element 1 decodes, so the error quotes the first element that doesn't fit, 300. Out-of-range
    // integers are an "invalid value", whereas 1.5 is an "invalid type".
    EXPECT_EQ(a.bytes("big").error(), pre + "big` for command `install_smapi`: invalid value: integer `300`, expected u8");
    EXPECT_EQ(a.bytes("neg").error(), pre + "neg` for command `install_smapi`: invalid value: integer `-1`, expected u8");
    EXPECT_EQ(a.bytes("f").error(), pre + "f` for command `install_smapi`: invalid type: floating point `1.5`, expected u8");
    EXPECT_EQ(a.bytes("s").error(),
              pre + "s` for command `install_smapi`: invalid type: string \"abc\", expected a sequence");
}

TEST_F(DispatchTest, HeadlessRunner) {
    // From here on the calls go through the ferncove-invoke program, which adds the "ok " or "err
    // " prefix and the exit status.
    auto r = test::run_invoke({"load_profiles"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "ok {\"active_profile_id\":null,\"profiles\":[],\"backend_url\":\"http://localhost:5000\"}\n");
    // Here dispatch_command returns false, and the runner itself builds and quotes the not-found
    // text.
    r = test::run_invoke({"Load_Profiles"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "err \"Command Load_Profiles not found\"\n");
    r = test::run_invoke({"save_state_cmd", "{}"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out,
              "err \"invalid args `state` for command `save_state_cmd`: command save_state_cmd missing required key state\"\n");
    // Text that doesn't parse stops the runner before dispatch, hence status 2 instead of 1.
    EXPECT_EQ(test::run_invoke({"save_state_cmd", "{not json"}).status, 2);
}

}  // namespace
}  // namespace ferncove
