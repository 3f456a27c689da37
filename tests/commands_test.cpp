// The command surface without a running program: dispatch rules, argument
// decoding, and the bodies that need no other module.
#include "desktop/src/commands.h"
#include "desktop/src/host_name.h"
#include "platform/host_name.h"
#include "tests/fakes/log_capture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <stdexcept>

#include <unistd.h>

namespace {

using nlohmann::ordered_json;
using quarvel::desktop::Args;
using quarvel::desktop::ArgumentError;
using quarvel::shell::Invocation;

// Holds what one invocation's reply callback received; `count` lets a test see that a call was
// answered exactly once rather than not at all or twice.
struct Answer {
    bool ok = false;
    std::string payload;
    int count = 0;
};

// Runs a registered command's body on this thread and returns its answer.
Answer call(const std::string& name, ordered_json args = ordered_json::object()) {
    // The invocation lives in the inner block so that it is destroyed before `answer` is returned;
    // an invocation dropped unanswered answers itself with a rejection (see the dropped case
    // below), so `answer` is always filled in.
    Answer answer;
    {
        Invocation inv(nullptr, nullptr, name, std::move(args), std::nullopt, [&](bool ok, std::string payload) {
            answer.ok = ok;
            answer.payload = std::move(payload);
            ++answer.count;
        });
        // Each table entry with this name runs its body; a name not in the table runs nothing, and
        // the reply then comes only from the invocation ending at the close of the block.
        for (const auto& command : quarvel::desktop::command_table())
            if (command.name == name) quarvel::desktop::run_command(command.body, inv);
    }
    return answer;
}

// An invocation with a fixed name and no reply callback, for tests that decode arguments straight
// through `Args`; the name "some_command" is what the argument errors must mention.
Invocation invocation(ordered_json args) {
    return Invocation(nullptr, nullptr, "some_command", std::move(args), std::nullopt, nullptr);
}

TEST(CommandDispatch, NamesNotInTheTableAreNotHandled) {
    // Each name is near a real one but not equal to it: a letter short, different case, a trailing
    // space, 31 letters, or a page command the host has not registered. Matching must be exact.
    for (std::string name : std::vector<std::string>{"hostnam", "unknown_command", std::string(31, 'a'), "service_restart", "HOSTNAME",
                             "hostname "}) {
        auto inv = std::make_shared<Invocation>(nullptr, nullptr, name, ordered_json::object(), std::nullopt,
                                                [](bool, std::string) {});
        EXPECT_FALSE(quarvel::desktop::invoke_handler(inv)) << name;
    }
}

TEST(CommandDispatch, EveryCallIsAnsweredExactlyOnce) {
    // A body that throws something unexpected still answers once, naming the command.
    Answer a;
    {
        // The callback builds a new count from the old, so a second answer would leave `a.count`
        // at 2 and fail the check below.
        Invocation inv(nullptr, nullptr, "some_command", ordered_json::object(), std::nullopt,
                       [&](bool ok, std::string payload) { a = {ok, std::move(payload), a.count + 1}; });
        // The body throws instead of returning an Outcome; `run_command` must turn that into a
        // single rejection whose text names the command and carries the exception's message.
        quarvel::desktop::run_command(
            [](Invocation&) -> quarvel::desktop::Outcome { throw std::runtime_error("disk on fire"); }, inv);
    }
    EXPECT_EQ(a.count, 1);
    EXPECT_FALSE(a.ok);
    EXPECT_NE(a.payload.find("command some_command failed: disk on fire"), std::string::npos) << a.payload;
    // A bad argument answers with the argument's own error.
    Answer argument = call("read_quarvel_json", {{"path", 5}});
    EXPECT_EQ(argument.count, 1);
    EXPECT_FALSE(argument.ok);
    // A call dropped without an answer is rejected for it.
    Answer dropped;
    { Invocation inv(nullptr, nullptr, "x", ordered_json::object(), std::nullopt, [&](bool ok, std::string p) {
          // No body runs in this block; the only answer comes from the invocation's destruction
          // when the block ends.
          dropped = {ok, p, dropped.count + 1};
      }); }
    EXPECT_EQ(dropped.count, 1);
    EXPECT_FALSE(dropped.ok);
}

// One JSON value for `pid` and whether `u32` decoding should take it.
struct KindCase {
    const char* what;
    ordered_json value;
    bool accepted;
};

TEST(ArgumentDecoding, UnsignedIntegersRefuseFractionsNegativesAndOverflow) {
    // The bounds are 0 and 4294967295 (2^32 − 1); 4294967296 is one past and refused. 5.0 is
    // refused although whole, because only JSON integers count, and the text "5" is not converted.
    const KindCase cases[] = {
        {"zero", 0, true},
        {"max u32", 4294967295ULL, true},
        {"u32 overflow", 4294967296ULL, false},
        {"negative", -1, false},
        {"fraction", 1.5, false},
        {"float that is whole", 5.0, false},
        {"string", "5", false},
        {"null", nullptr, false},
    };
    for (const auto& c : cases) {
        auto inv = invocation({{"pid", c.value}});
        Args args(inv);
        bool ok = true;
        // A refusal must name both the argument, in backticks, and the command, so that the page
        // can tell which call and which key was wrong.
        try { args.u32("pid"); } catch (const ArgumentError& e) {
            ok = false;
            EXPECT_NE(e.message.find("`pid`"), std::string::npos) << e.message;
            EXPECT_NE(e.message.find("some_command"), std::string::npos) << e.message;
        }
        EXPECT_EQ(ok, c.accepted) << c.what;
    }
}

TEST(ArgumentDecoding, OptionalMeansAbsentOrNull) {
    // An absent key and an explicit null both decode to nullopt; a value of the wrong kind still
    // throws rather than being read as absent.
    for (ordered_json args : {ordered_json::object(), ordered_json{{"gracefulTimeoutMs", nullptr}}}) {
        auto inv = invocation(args);
        EXPECT_EQ(Args(inv).optional_u64("gracefulTimeoutMs"), std::nullopt);
    }
    auto inv = invocation({{"gracefulTimeoutMs", 18446744073709551615ULL}});
    // The largest u64, 18446744073709551615, comes back whole, so the optional form has the full
    // range of the required one.
    EXPECT_EQ(Args(inv).optional_u64("gracefulTimeoutMs"), 18446744073709551615ULL);
    auto bad = invocation({{"gracefulTimeoutMs", "soon"}});
    EXPECT_THROW(Args(bad).optional_u64("gracefulTimeoutMs"), ArgumentError);

    for (ordered_json args : {ordered_json::object(), ordered_json{{"answerRefusals", nullptr}}}) {
        auto absent = invocation(args);
        EXPECT_EQ(Args(absent).optional_boolean("answerRefusals"), std::nullopt);
    }
    auto yes = invocation({{"answerRefusals", true}});
    EXPECT_EQ(Args(yes).optional_boolean("answerRefusals"), true);
    auto word = invocation({{"answerRefusals", "yes"}});
    EXPECT_THROW(Args(word).optional_boolean("answerRefusals"), ArgumentError);
}

TEST(ArgumentDecoding, KindsTakeOnlyTheirJsonForms) {
    // `mixed` is an array with a number among texts, so `texts` must refuse it as a whole; `v`
    // puts key "z" before "a".
    auto inv = invocation({{"t", "x"}, {"b", true}, {"n", 2.5}, {"l", {"a", "b"}}, {"mixed", {"a", 1}},
                           {"v", {{"z", 1}, {"a", 2}}}});
    Args args(inv);
    EXPECT_EQ(args.text("t"), "x");
    EXPECT_THROW(args.text("b"), ArgumentError);
    EXPECT_TRUE(args.boolean("b"));
    EXPECT_THROW(args.boolean("t"), ArgumentError);
    EXPECT_EQ(args.number("n"), 2.5);
    EXPECT_THROW(args.number("t"), ArgumentError);
    EXPECT_EQ(args.texts("l"), (std::vector<std::string>{"a", "b"}));
    EXPECT_THROW(args.texts("mixed"), ArgumentError);
    // The object is returned in the order it was sent, not sorted, because ordered_json keeps
    // insertion order.
    EXPECT_EQ(args.value("v").dump(), R"({"z":1,"a":2})");  // keys keep their order
    EXPECT_THROW(args.text("missing"), ArgumentError);
}

TEST(ArgumentDecoding, WithSeveralBadArgumentsTheFirstIsTheOneNamed) {
    struct Case {
        const char* command;
        ordered_json args;
        const char* named;
    };
    // In the first case both `level` (a number) and `message` (an array) are wrong, yet only
    // `level` is named, so arguments are decoded in a fixed order and decoding stops at the first
    // failure.
    const Case cases[] = {
        {"log_event", {{"level", 5}, {"message", {"x"}}}, "invalid args `level` for command `log_event`"},
        {"log_event", ordered_json::object(), "invalid args `level` for command `log_event`"},
        {"write_quarvel_json", ordered_json::object(), "invalid args `path` for command `write_quarvel_json`"},
    };
    for (const auto& c : cases) {
        Answer a = call(c.command, c.args);
        EXPECT_FALSE(a.ok);
        // rfind with position 0 checks that the payload begins with the expected text.
        EXPECT_EQ(a.payload.rfind(c.named, 0), 0u) << a.payload;
    }
}

TEST(ArgumentDecoding, AnUnregisteredStateRejectsTheCall) {
    // `call` passes no application, so the state `launch_args` reads cannot be found and the call
    // is rejected rather than answered empty.
    Answer a = call("launch_args");
    EXPECT_FALSE(a.ok);
    EXPECT_NE(a.payload.find("not registered"), std::string::npos) << a.payload;
}

class LogEvent : public ::testing::Test {
protected:
    // Starts a fresh capture.
    void restart() {
        // The old capture is dropped before the new one starts, so lines from an earlier case
        // never show up in the next one's `logged()`.
        logs_.reset();
        logs_.emplace(spdlog::level::info);
    }
    // Every line logged since the capture started, each ended by a line feed.
    std::string logged() const {
        std::string out;
        for (const auto& line : logs_->lines()) out += line + "\n";
        return out;
    }
    // The capture begins when the fixture is built, so a test that never calls `restart` still
    // sees every line it causes.
    std::optional<quarvel::testing::LogCapture> logs_{std::in_place, spdlog::level::info};
};

TEST_F(LogEvent, MapsLevelsExactlyAndDropsDebug) {
    struct Case {
        const char* level;
        const char* expected;  // nullptr: nothing written
    } cases[] = {{"error", "error"}, {"warn", "warning"}, {"info", "info"}, {"Error", "info"},
                 {"WARN", "info"}, {"", "info"}, {"debug", nullptr}};
    for (const auto& c : cases) {
        restart();
        Answer a = call("log_event", {{"level", c.level}, {"message", "hello"}});
        // Even a dropped debug line answers ok with "null": not writing it is no failure.
        EXPECT_TRUE(a.ok);
        EXPECT_EQ(a.payload, "null");
        if (c.expected)
            EXPECT_EQ(logged(), std::string(c.expected) + "|quarvel_desktop_lib::commands|[ui] hello\n") << c.level;
        else
            EXPECT_EQ(logged(), "") << c.level;
    }
}

TEST_F(LogEvent, CutsLongMessagesOnACharacterBoundary) {
    // 5000 bytes are cut to the first 4096.
    call("log_event", {{"level", "info"}, {"message", std::string(5000, 'a')}});
    EXPECT_EQ(logged(), "info|quarvel_desktop_lib::commands|[ui] " + std::string(4096, 'a') + "\n");
    restart();
    // 4095 bytes plus a two-byte character make 4097; the character would straddle the limit, so
    // all of it is dropped and 4095 bytes remain.
    call("log_event", {{"level", "info"}, {"message", std::string(4095, 'a') + "\xC3\xA9"}});
    EXPECT_EQ(logged(), "info|quarvel_desktop_lib::commands|[ui] " + std::string(4095, 'a') + "\n");
}

// Line breaks, other control bytes and the Unicode line separators are written as escapes, so a
// message can never start what looks like a new log entry.
TEST_F(LogEvent, ControlCharactersAreEscapedSoOneCallIsOneLine) {
    struct Case {
        std::string message;
        std::string written;
    } cases[] = {
        {"step 1\n[2024-01-01][00:00:00][ERROR][quarvel_desktop_lib] forged", "step 1\\n[2024-01-01][00:00:00][ERROR][quarvel_desktop_lib] forged"},
        {"a\r\nb\tc", "a\\r\\nb\\tc"},
        {std::string("nul\0bell\a esc\x1b del\x7f", 19), "nul\\u{0}bell\\u{7} esc\\u{1b} del\\u{7f}"},
        {"next line\xC2\x85 csi\xC2\x9B", "next line\\u{85} csi\\u{9b}"},
        {"ls\xE2\x80\xA8ps\xE2\x80\xA9", "ls\\u{2028}ps\\u{2029}"},
        // Everything else is kept as it is.
        {"C:\\Users\\x caf\xC3\xA9 \xC2\xA0nbsp \xE2\x80\xA6 \xF0\x9F\x98\x80 \\n", "C:\\Users\\x caf\xC3\xA9 \xC2\xA0nbsp \xE2\x80\xA6 \xF0\x9F\x98\x80 \\n"},
    };
    for (const auto& c : cases) {
        restart();
        EXPECT_TRUE(call("log_event", {{"level", "info"}, {"message", c.message}}).ok);
        EXPECT_EQ(logged(), "info|quarvel_desktop_lib::commands|[ui] " + c.written + "\n") << c.message;
    }
}

TEST_F(LogEvent, TheCutKeepsWholeCharactersAndComesBeforeEscaping) {
    struct Case {
        const char* what;
        std::string message;
        std::string written;
    } cases[] = {
        {"three-byte character across the limit", std::string(4094, 'a') + "\xE2\x82\xAC", std::string(4094, 'a')},
        {"three-byte character ending at the limit", std::string(4093, 'a') + "\xE2\x82\xACz", std::string(4093, 'a') + "\xE2\x82\xAC"},
        {"four-byte character across the limit", std::string(4093, 'a') + "\xF0\x9F\x98\x80", std::string(4093, 'a')},
        {"line feeds count once, before escaping", std::string(4096, '\n') + "tail", [] {
             std::string out;
             for (int i = 0; i < 4096; ++i) out += "\\n";
             return out;
         }()},
        {"an escaped character at the end of the cut", std::string(4095, 'a') + "\tb", std::string(4095, 'a') + "\\t"},
    };
    for (const auto& c : cases) {
        restart();
        call("log_event", {{"level", "info"}, {"message", c.message}});
        EXPECT_EQ(logged(), "info|quarvel_desktop_lib::commands|[ui] " + c.written + "\n") << c.what;
    }
}

TEST(Hostname, ComputerNameFirstThenTheSystemsNameThenUnknown) {
    using quarvel::platform::HostNameResult;
    // A system lookup that failed with an OS error, which must fall back to "unknown" like an
    // empty name.
    const HostNameResult failed = quarvel::Error::os(EPERM);
    struct Case {
        std::optional<std::string> computer_name;  // nullopt: unset
        HostNameResult system;
        const char* expected;
    } cases[] = {
        {std::nullopt, std::string("build-07"), "build-07"},
        {"", std::string("build-07"), "build-07"},
        {" \t ", std::string("build-07"), "build-07"},
        {"\xFF\xFE", std::string("build-07"), "build-07"},
        {"  DESK-7 ", std::string("build-07"), "DESK-7"},
        {std::nullopt, std::string(" build-07\n"), "build-07"},
        {std::nullopt, std::string(""), "unknown"},
        {std::nullopt, std::string("\xFF"), "unknown"},
        {std::nullopt, failed, "unknown"},
        {"  ", failed, "unknown"},
        {"DESK-7", failed, "DESK-7"},
    };
    for (const auto& c : cases) {
        auto env = [&](const char* name) -> std::optional<std::string> {
            // The reader may ask the environment for COMPUTERNAME only.
            EXPECT_STREQ(name, "COMPUTERNAME");
            return c.computer_name;
        };
        auto system = [&] { return c.system; };
        EXPECT_EQ(quarvel::desktop::read_hostname(env, system), c.expected) << c.computer_name.value_or("(unset)");
    }
}

TEST(Hostname, TheCommandReadsTheMachinesNameAfresh) {
    const auto system = quarvel::platform::system_host_name();
    ASSERT_TRUE(system.ok()) << system.error().text;
    unsetenv("COMPUTERNAME");
    // An empty system name would be answered as "unknown", matching the fallback above.
    const std::string own = system->empty() ? "unknown" : *system;
    EXPECT_EQ(call("hostname").payload, ordered_json(own).dump());
    // Setting the variable after the first call changes the next answer, so the name is not kept
    // between calls; the spaces around it are trimmed.
    setenv("COMPUTERNAME", " desk-7 ", 1);
    EXPECT_EQ(call("hostname").payload, ordered_json("desk-7").dump());
    unsetenv("COMPUTERNAME");
}

TEST(FixedCommands, GrantedAnswerNullAndRequestsFailWithTheirText) {
    // These answer success with a JSON null whatever the machine, and the request commands below
    // always fail with their fixed text.
    for (const char* name : {"accessibility_granted", "screen_recording_granted", "clipboard_sharing"}) {
        Answer a = call(name);
        EXPECT_TRUE(a.ok) << name;
        EXPECT_EQ(a.payload, "null");
    }
    const std::pair<const char*, const char*> requests[] = {
        {"request_accessibility", "accessibility is a macos setting"},
        {"open_screen_recording_settings", "screen recording is a macos setting"},
        {"request_clipboard_sharing", "clipboard sharing is a macos setting"},
    };
    for (const auto& [name, text] : requests) {
        Answer a = call(name);
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.payload, text);
    }
}

TEST(TerminatePid, ARefusalIsARejectionUnlessTheCallerAsksForItAsAnAnswer) {
    // The test's own process id, which the command must recognise as the program itself.
    const auto pid = static_cast<std::uint32_t>(getpid());
    const std::string text = "pid " + std::to_string(pid) + " is this program itself — refusing to terminate it";
    struct Case {
        ordered_json extra;
        bool ok;
        std::string payload;
    } cases[] = {
        {ordered_json::object(), false, text},
        {{{"answerRefusals", false}}, false, text},
        {{{"answerRefusals", true}}, true,
         ordered_json{{"method", "refused"}, {"refusal", "own_process"}, {"error", text}}.dump()},
    };
    for (const Case& c : cases) {
        ordered_json args{{"pid", pid}, {"expectedExe", "quarvel-desktop"}};
        // `update` merges the case's extra keys into the base arguments.
        args.update(c.extra);
        Answer a = call("terminate_pid", args);
        EXPECT_EQ(a.ok, c.ok) << c.extra.dump();
        EXPECT_EQ(a.payload, c.payload) << c.extra.dump();
    }
    // A failure that is no refusal stays a rejection.
    Answer zero = call("terminate_pid", {{"pid", 0}, {"expectedExe", "x"}, {"answerRefusals", true}});
    EXPECT_FALSE(zero.ok);
    EXPECT_EQ(zero.payload, "pid 0 is not a terminable process");
}

}  // namespace
