// The launch argument, quarvel-kelpo links, viewer.json and the picker's origin.
#include "viewer/src/launch.h"

#include "tests/fakes/log_capture.h"
#include "tests/fakes/test_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <string>
#include <vector>

namespace quarvel::viewer {
namespace {

using ::testing::ElementsAre;

// The page launch accepts for one argument: a service page, else the page a
// quarvel-kelpo link names.
std::optional<std::string> accepted(const std::string& argument) {
    auto page = as_quarvel_page(argument);
    if (!page) page = deep_link_page(argument);
    if (!page) return std::nullopt;
    // Returns the normalised href, not the argument itself. So the rows compare against the
    // canonical form: lowercased scheme and host, default port 443 dropped, surrounding spaces
    // trimmed.
    return page->href();
}

// A nullopt row must be refused. Spaces around the argument are trimmed, but a tab or newline
// anywhere is refused, even at the end. Also refused are: any port other than the default,
// userinfo of any kind, plain http, a subdomain or trailing dot, C1 code points, invalid UTF-8,
// and relative or foreign addresses. Links keep their empty "?" and "#" markers. A link with an
// explicit port is refused even when it is 443, although the https form accepts ":443".
TEST(LaunchArgument, AcceptsServicePagesAndLinksOnly) {
    const std::pair<std::string, std::optional<std::string>> rows[] = {
        {"https://app.quarvel.example/kelpo", "https://app.quarvel.example/kelpo"},
        {"https://app.quarvel.example:443/kelpo", "https://app.quarvel.example/kelpo"},
        {"HTTPS://APP.QUARVEL.EXAMPLE/kelpo/a/b", "https://app.quarvel.example/kelpo/a/b"},
        {"  https://dev.quarvel.example/kelpo/a/b?x=1#y  ", "https://dev.quarvel.example/kelpo/a/b?x=1#y"},
        {"https://app.quarvel.example/kelpo/a/b\t", std::nullopt},
        {"https://app.quarvel.example/kel\tpo", std::nullopt},
        {"https://app.quarvel.example/kelpo\n", std::nullopt},
        {"https://app.quarvel.example:8443/kelpo", std::nullopt},
        {"https://user@app.quarvel.example/kelpo", std::nullopt},
        {"https://:secret@app.quarvel.example/kelpo", std::nullopt},
        {"http://app.quarvel.example/kelpo", std::nullopt},
        {"https://x.app.quarvel.example/kelpo", std::nullopt},
        {"https://app.quarvel.example./kelpo", std::nullopt},
        {"https://app.quarvel.example/kelpo\xc2\x85", std::nullopt},  // U+0085
        {"https://app.quarvel.example/\xc2\x9f", std::nullopt},       // U+009F
        {"https://app.quarvel.example/\xff\xfe", std::nullopt},       // not UTF-8
        {"", std::nullopt},
        {"/kelpo/a/b", std::nullopt},
        {"https://other.example/kelpo", std::nullopt},
        // quarvel-kelpo links
        {"quarvel-kelpo://APP.quarvel.example/kelpo/a/b?#", "https://app.quarvel.example/kelpo/a/b?#"},
        {"quarvel-kelpo://app.quarvel.example/kelpo/a/b?q=1#f", "https://app.quarvel.example/kelpo/a/b?q=1#f"},
        {"QUARVEL-KELPO://dev.quarvel.example/kelpo", "https://dev.quarvel.example/kelpo"},
        {"quarvel-kelpo://app.quarvel.example:443/kelpo", std::nullopt},
        {"quarvel-kelpo://app.quarvel.example:1/kelpo", std::nullopt},
        {"quarvel-kelpo:/kelpo/a/b", std::nullopt},
        {"quarvel-kelpo:app.quarvel.example/kelpo", std::nullopt},
        {"quarvel-kelpo://u@app.quarvel.example/kelpo", std::nullopt},
        {"quarvel-kelpo://other.example/kelpo", std::nullopt},
        {"quarvel-kelpo://app.quarvel.example/kelpo\x01", std::nullopt},
        {"other://app.quarvel.example/kelpo", std::nullopt},
    };
    // Streaming the argument names the failing row in the assertion message.
    for (const auto& [argument, page] : rows) EXPECT_EQ(accepted(argument), page) << argument;
}

// The host check does no case folding and allows no trailing dot. Any lowercasing must therefore
// happen before it is called; the uppercase rows in the table above pass only because the host
// reaches it already lowercased.
TEST(LaunchArgument, ServiceHostsCompareExactly) {
    EXPECT_TRUE(is_quarvel_host("app.quarvel.example"));
    EXPECT_TRUE(is_quarvel_host("dev.quarvel.example"));
    EXPECT_FALSE(is_quarvel_host("APP.quarvel.example"));
    EXPECT_FALSE(is_quarvel_host("app.quarvel.example."));
    EXPECT_FALSE(is_quarvel_host(""));
}

// Only one top-level JSON object is accepted, with nothing but JSON whitespace around it, and its
// top-level "origin" must be a string that appears once. Other keys of any type are ignored. The
// origin is not checked as a URL, so "x" is read as is. Refused: bytes before the brace, a
// repeated "origin", trailing text or a second value, a non-string origin, an origin only inside a
// nested object, a non-object, and empty input.
TEST(RememberedOrigin, ReadsStrictly) {
    const std::pair<std::string, std::optional<std::string>> rows[] = {
        {R"({"origin":"https://app.quarvel.example"})", "https://app.quarvel.example"},
        {" \r\n\t{\"origin\":\"x\"} \n", "x"},
        {R"({"other":[1,2],"origin":"https://dev.quarvel.example","more":null})", "https://dev.quarvel.example"},
        {"\xEF\xBB\xBF{\"origin\":\"https://app.quarvel.example\"}", std::nullopt},
        {R"({"origin":"https://app.quarvel.example","origin":"https://dev.quarvel.example"})", std::nullopt},
        {R"({"origin":"https://app.quarvel.example"} x)", std::nullopt},
        {R"({"origin":"https://app.quarvel.example"}{})", std::nullopt},
        {R"({"origin":7})", std::nullopt},
        {R"({"nested":{"origin":"a"}})", std::nullopt},
        {R"(["origin"])", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [bytes, origin] : rows) {
        const auto read = read_remembered(bytes);
        // ok() must match whether an origin is expected, so a row that is wrongly accepted and a
        // row that is wrongly refused both fail here.
        EXPECT_EQ(read.ok(), origin.has_value()) << bytes;
        // The value is compared only when both sides hold one, since a refused read has no origin.
        if (read && origin) {
            EXPECT_EQ(read->origin, *origin);
        }
    }
    // A nested object may hold its own origin beside the top-level one.
    const auto nested = read_remembered(R"({"x":{"origin":"a"},"origin":"b"})");
    ASSERT_TRUE(nested);
    EXPECT_EQ(nested->origin, "b");
}

// One recorded window request: what names which open method of the fake ran, and href is the URL
// it was handed. The defaulted == lets ElementsAre compare whole calls.
struct Call {
    std::string what;  // "url" or "home"
    std::string href;
    bool operator==(const Call&) const = default;
};

// Stands in for the window layer. Every open request is appended to calls in order and succeeds.
// The app folder is reported as given, unless the fake was built with an empty path, which makes
// app_folder() fail with "no app folder".
class FakeLaunchWindows : public LaunchWindows {
public:
    explicit FakeLaunchWindows(std::filesystem::path folder) : folder_(std::move(folder)) {}
    Result<std::filesystem::path> app_folder() override {
        // An empty path is how UnnamedAppFolderFailsBeforeAnything makes launch fail before any
        // window opens.
        if (folder_.empty()) return Error::reason("no app folder");
        return folder_;
    }
    Result<void> open_url(Url page) override {
        calls.push_back({"url", page.href()});
        return {};
    }
    Result<void> open_home(Url picker) override {
        calls.push_back({"home", picker.href()});
        return {};
    }
    // Public so tests can assert the exact sequence of opens; each launch in these tests is
    // expected to record exactly one call.
    std::vector<Call> calls;

private:
    std::filesystem::path folder_;
};

// A per-test app folder and data root.
class LaunchTest : public ::testing::Test {
protected:
    // Members initialise in declaration order, so dir must come first: app and root are built from
    // its path.
    quarvel::testing::TempDir dir;
    // The folder that holds viewer.json, one level below config.
    // FailedWriteWarnsAndThePageStillOpens creates its parent separately so it can block this path
    // with a file.
    std::filesystem::path app = dir.path() / "config" / "app.quarvel.kelpo-viewer";
    // The data root that holds config/config.json. Code under test reaches it only through env.
    std::filesystem::path root = dir.path() / "root";
    // Environment lookup handed to launch and picker_url. It answers QUARVEL_DATA_ROOT with root,
    // and every other name reads as unset.
    core::EnvReader env = [this](const char* name) -> std::optional<std::string> {
        if (std::string_view(name) == "QUARVEL_DATA_ROOT") return root.string();
        return std::nullopt;
    };

    // Creates root/config before writing. The row loop below deletes root between rows, so the
    // folder cannot be assumed to exist.
    void write_config(std::string_view bytes) {
        std::filesystem::create_directories(root / "config");
        quarvel::testing::write_bytes(root / "config" / "config.json", bytes);
    }
    // Creates the app folder first, for the same reason: rows delete it before writing.
    void write_viewer_json(std::string_view bytes) {
        std::filesystem::create_directories(app);
        quarvel::testing::write_bytes(app / "viewer.json", bytes);
    }
};

// The picker is /kelpo on the first usable origin, checked in this order. First, a remembered
// origin that reads strictly and names a service host; its path, query and fragment are dropped.
// Next, firebase.api_base when it is a plain https service origin with no userinfo and no port
// other than the default. Then "development", in exactly that case, which chooses the dev host.
// Otherwise the app host. Unreadable or non-object config falls through to the app host.
TEST_F(LaunchTest, PickerComesFromRememberedThenConfiguredOrigin) {
    struct Row {
        std::optional<std::string> viewer_json;
        std::optional<std::string> config;
        std::string picker;
    };
    const Row rows[] = {
        {std::nullopt, std::nullopt, "https://app.quarvel.example/kelpo"},
        {std::nullopt, R"({"environment":"development"})", "https://dev.quarvel.example/kelpo"},
        {std::nullopt, R"({"environment":"Development"})", "https://app.quarvel.example/kelpo"},
        {std::nullopt, R"({"firebase":{"api_base":"https://dev.quarvel.example/api/v1?x#y"}})",
         "https://dev.quarvel.example/kelpo"},
        {std::nullopt, R"({"environment":"development","firebase":{"api_base":"https://app.quarvel.example"}})",
         "https://app.quarvel.example/kelpo"},
        {std::nullopt, R"({"environment":"development","firebase":{"api_base":"https://app.quarvel.example:8443"}})",
         "https://dev.quarvel.example/kelpo"},
        {std::nullopt, R"({"firebase":{"api_base":"https://u@dev.quarvel.example"}})",
         "https://app.quarvel.example/kelpo"},
        {std::nullopt, "\xEF\xBB\xBF{\"environment\":\"development\"}", "https://app.quarvel.example/kelpo"},
        {std::nullopt, "not json", "https://app.quarvel.example/kelpo"},
        {std::nullopt, "[1]", "https://app.quarvel.example/kelpo"},
        {R"({"origin":"https://dev.quarvel.example"})", R"({"environment":"production"})",
         "https://dev.quarvel.example/kelpo"},
        {R"({"origin":"https://dev.quarvel.example/old/path?q#f"})", std::nullopt, "https://dev.quarvel.example/kelpo"},
        {R"({"origin":"https://elsewhere.example"})", R"({"environment":"development"})",
         "https://dev.quarvel.example/kelpo"},
        {"\xEF\xBB\xBF{\"origin\":\"https://dev.quarvel.example\"}", std::nullopt, "https://app.quarvel.example/kelpo"},
        {R"({"origin":"https://dev.quarvel.example","origin":"https://dev.quarvel.example"})", std::nullopt,
         "https://app.quarvel.example/kelpo"},
        {R"({"origin":"https://dev.quarvel.example","extra":1})", std::nullopt, "https://dev.quarvel.example/kelpo"},
    };
    // Both files are removed at the start of every row, so nothing written for an earlier row
    // shapes the next.
    for (const auto& row : rows) {
        std::filesystem::remove_all(app);
        std::filesystem::remove_all(root);
        if (row.viewer_json) write_viewer_json(*row.viewer_json);
        if (row.config) write_config(*row.config);
        SCOPED_TRACE(row.viewer_json.value_or("-") + " / " + row.config.value_or("-"));
        // picker_url is checked directly first. Then launch with no arguments must open that same
        // picker through open_home, and make no other call.
        EXPECT_EQ(picker_url(app, env).href(), row.picker);
        FakeLaunchWindows windows(app);
        // {} is an empty argument list, so launch has no page to open and falls back to the
        // picker.
        ASSERT_TRUE(launch(windows, {}, env).ok());
        EXPECT_THAT(windows.calls, ElementsAre(Call{"home", row.picker}));
    }
}

TEST_F(LaunchTest, AcceptedPageIsRememberedWholeAndOpened) {
    quarvel::testing::LogCapture log;
    FakeLaunchWindows windows(app);
    // The host is uppercase and carries the default port. The page opened is the normalised href
    // with its query kept. Only the origin, without path or token, is written to viewer.json as
    // one JSON object. This success path logs nothing.
    ASSERT_TRUE(launch(windows, {"https://DEV.quarvel.example:443/kelpo/a/b?token=1"}, env).ok());
    EXPECT_THAT(windows.calls, ElementsAre(Call{"url", "https://dev.quarvel.example/kelpo/a/b?token=1"}));
    EXPECT_EQ(quarvel::testing::read_bytes(app / "viewer.json"), R"({"origin":"https://dev.quarvel.example"})");
    EXPECT_TRUE(log.lines().empty());

    // A later start without argument opens the picker there, whatever the configuration says.
    write_config(R"({"environment":"production"})");
    FakeLaunchWindows later(app);
    ASSERT_TRUE(launch(later, {}, env).ok());
    EXPECT_THAT(later.calls, ElementsAre(Call{"home", "https://dev.quarvel.example/kelpo"}));

    // A link rewrites the file whole; no temporary file stays beside it.
    FakeLaunchWindows linked(app);
    // Remembering again replaces the whole content rather than merging. The folder listing that
    // follows must hold viewer.json alone, so no intermediate file from the write may remain.
    ASSERT_TRUE(launch(linked, {"quarvel-kelpo://APP.quarvel.example/kelpo/a/b?#"}, env).ok());
    EXPECT_THAT(linked.calls, ElementsAre(Call{"url", "https://app.quarvel.example/kelpo/a/b?#"}));
    EXPECT_EQ(quarvel::testing::read_bytes(app / "viewer.json"), R"({"origin":"https://app.quarvel.example"})");
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(app)) names.push_back(entry.path().filename());
    EXPECT_THAT(names, ElementsAre("viewer.json"));
}

TEST_F(LaunchTest, RacingWritesLeaveAWholeFile) {
    // Two launches remember at once while a later start reads: every read
    // finds one whole record.
    const Remembered prod{"https://app.quarvel.example"};
    const Remembered dev{"https://dev.quarvel.example"};
    // Written once before the threads start, so a whole record is already in place for the
    // reader's first read.
    ASSERT_TRUE(write_remembered(app, prod).ok());
    std::atomic<bool> stop = false;
    std::atomic<int> torn = 0;
    // Counts as torn any read that is not exactly one of the two records: an empty, unparseable or
    // mixed file.
    std::thread reader([&] {
        while (!stop) {
            const auto bytes = quarvel::testing::read_bytes(app / "viewer.json");
            const auto read = read_remembered(bytes);
            if (!read || (read->origin != prod.origin && read->origin != dev.origin)) ++torn;
        }
    });
    std::vector<std::thread> writers;
    for (const auto* remembered : {&prod, &dev})
        writers.emplace_back([&, remembered] {
            // Each writer replaces the file 300 times, interleaving with the other writer and with
            // the reader.
            for (int i = 0; i < 300; ++i) EXPECT_TRUE(write_remembered(app, *remembered).ok());
        });
    for (auto& writer : writers) writer.join();
    // stop is set only after both writers have joined, so the reader keeps checking through every
    // write.
    stop = true;
    reader.join();
    // A single torn read anywhere in the run fails the test.
    EXPECT_EQ(torn, 0);
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(app)) names.push_back(entry.path().filename());
    // None of the 600 writes may leave an intermediate file behind.
    EXPECT_THAT(names, ElementsAre("viewer.json"));
}

// A regular file at the app folder's path makes the write fail. launch must still return ok and
// open the page. It must log exactly one warning naming the origin it could not remember, and
// leave the blocking file's bytes unchanged.
TEST_F(LaunchTest, FailedWriteWarnsAndThePageStillOpens) {
    // The app folder's path is taken by a file.
    std::filesystem::create_directories(app.parent_path());
    // Only the parent is created, so the app path itself is the file "in the way".
    quarvel::testing::write_bytes(app, "in the way");
    quarvel::testing::LogCapture log;
    FakeLaunchWindows windows(app);
    ASSERT_TRUE(launch(windows, {"https://app.quarvel.example/kelpo"}, env).ok());
    EXPECT_THAT(windows.calls, ElementsAre(Call{"url", "https://app.quarvel.example/kelpo"}));
    const auto lines = log.lines();
    // StartsWith checks the level, logger and origin, and leaves the error text after the colon
    // unchecked.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], ::testing::StartsWith("warning|quarvel_kelpo_viewer_lib::launch|could not remember "
                                              "https://app.quarvel.example: "));
    EXPECT_EQ(quarvel::testing::read_bytes(app), "in the way");
}

TEST_F(LaunchTest, FailedRenameLeavesNoTemporaryFile) {
    // viewer.json's name is taken by a folder: the rename over it fails.
    std::filesystem::create_directories(app / "viewer.json" / "inside");
    quarvel::testing::LogCapture log;
    FakeLaunchWindows windows(app);
    ASSERT_TRUE(launch(windows, {"https://app.quarvel.example/kelpo"}, env).ok());
    EXPECT_THAT(windows.calls, ElementsAre(Call{"url", "https://app.quarvel.example/kelpo"}));
    // Exactly one warning, in the same form as when the folder cannot be written.
    EXPECT_THAT(log.lines(), ElementsAre(::testing::StartsWith("warning|quarvel_kelpo_viewer_lib::launch|could not "
                                                               "remember https://app.quarvel.example: ")));
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(app)) names.push_back(entry.path().filename());
    // The listing holding only "viewer.json", with the folder still inside, shows that the
    // intermediate file was removed after the failed rename.
    EXPECT_THAT(names, ElementsAre("viewer.json"));
    EXPECT_TRUE(std::filesystem::is_directory(app / "viewer.json" / "inside"));
}

// Any argument list that is not one accepted page opens the picker from the remembered dev origin.
// An empty list logs nothing. A single refused argument logs a fixed text that never repeats it,
// so text such as "secret@" stays out of the log. Two or more arguments log only their count.
TEST_F(LaunchTest, RefusedArgumentsOpenThePickerWithoutNamingThem) {
    write_viewer_json(R"({"origin":"https://dev.quarvel.example"})");
    struct Row {
        std::vector<std::string> args;
        std::string warning;  // empty: nothing logged
    };
    const Row rows[] = {
        {{}, ""},
        {{""}, "the launch argument is not an quarvel page; opening the picker"},
        {{"https://app.quarvel.example/kel\tpo"}, "the launch argument is not an quarvel page; opening the picker"},
        {{"https://secret@app.quarvel.example/kelpo"},
         "the launch argument is not an quarvel page; opening the picker"},
        {{"https://app.quarvel.example/kelpo", "https://app.quarvel.example/kelpo"},
         "expected at most one launch argument, got 2; opening the picker"},
        {{"a", "b", "c"}, "expected at most one launch argument, got 3; opening the picker"},
    };
    for (const auto& row : rows) {
        quarvel::testing::LogCapture log;
        FakeLaunchWindows windows(app);
        ASSERT_TRUE(launch(windows, row.args, env).ok());
        EXPECT_THAT(windows.calls, ElementsAre(Call{"home", "https://dev.quarvel.example/kelpo"}));
        if (row.warning.empty())
            EXPECT_TRUE(log.lines().empty());
        else
            EXPECT_THAT(log.lines(), ElementsAre("warning|quarvel_kelpo_viewer_lib::launch|" + row.warning));
        // A refused argument never rewrites viewer.json: after every row it still holds the origin
        // written before the loop.
        EXPECT_EQ(quarvel::testing::read_bytes(app / "viewer.json"), R"({"origin":"https://dev.quarvel.example"})");
    }
}

// launch asks for the app folder before anything else and returns that error as is. No window
// opens and no line is logged.
TEST_F(LaunchTest, UnnamedAppFolderFailsBeforeAnything) {
    quarvel::testing::LogCapture log;
    FakeLaunchWindows windows({});
    const auto result = launch(windows, {"https://app.quarvel.example/kelpo"}, env);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().text, "no app folder");
    EXPECT_TRUE(windows.calls.empty());
    EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace quarvel::viewer
