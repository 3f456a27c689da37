// Opening the agent's files and web links, the system opener's handlers, and
// the viewer's start on the kelpo page.
#include "core/openers.h"
#include "desktop/src/tray.h"
#include "desktop/src/viewer_launch.h"
#include "platform/opener.h"
#include "tests/fakes/log_capture.h"
#include "tests/fakes/test_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quarvel::desktop {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::read_bytes;
using testing::write_bytes;
using namespace std::chrono_literals;

// An opener that records each request and answers from a script.
class RecordingOpener : public platform::Opener {
public:
    // Records each request as "open <target>" or "text <path>" and answers with the scripted
    // codes. The default 42 is the answer under which open_web_link and open_data_path succeed in
    // these tests.
    int open(const std::string& target) override {
        calls.push_back("open " + target);
        return open_code;
    }
    int open_text(const std::string& path) override {
        calls.push_back("text " + path);
        return text_code;
    }
    std::vector<std::string> calls;
    int open_code = 42;
    int text_code = 42;
};

// Sets an environment variable for one scope.
class ScopedEnv {
public:
    // Keeps the variable's old value, if it had one, and puts it back at the end of the scope, or
    // unsets the variable when there was none. name_ is stored as a pointer, so the name must
    // outlive the object.
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

// Polls done every 10 ms and returns true as soon as it holds, or false once patience has run out.
// done is checked before the deadline, so a condition met at the last moment still counts.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds patience = 10s) {
    const auto until = std::chrono::steady_clock::now() + patience;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Prepends the sh interpreter line and sets mode 0744 so the owner can run the script.
void write_script(const fs::path& path, const std::string& body) {
    write_bytes(path, "#!/bin/sh\n" + body);
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

// ------------------------------------------------------------ web links

TEST(CheckWebLink, AcceptsPaddedWebLinksAsWrittenAndRefusesTheRest) {
    // Whitespace at either end, including U+3000, U+00A0 and newlines, is trimmed, and the letter
    // case is kept. http and https with "//" pass, while mailto, file, a bare host and a single
    // slash are refused. Blank input is refused with an empty remainder. A tab, newline, DEL or C1
    // control (U+0085, U+009F) inside the link is refused without echoing the link, while an inner
    // U+00A0 is kept.
    struct Case {
        std::string text;
        std::string expected;  // the link, or the refusal
        bool ok;
    };
    const std::vector<Case> cases = {
        {"  HTTPS://Docs.Example/a  ", "HTTPS://Docs.Example/a", true},
        {"\u3000http://example.com/Path?Q=1\u00a0\n", "http://example.com/Path?Q=1", true},
        {"https://app.quarvel.example/kelpo", "https://app.quarvel.example/kelpo", true},
        {" mailto:help@quarvel.example", "refusing to open a non-web link: mailto:help@quarvel.example", false},
        {"file:///etc/passwd", "refusing to open a non-web link: file:///etc/passwd", false},
        {"docs.quarvel.example", "refusing to open a non-web link: docs.quarvel.example", false},
        {"https:/one-slash.example", "refusing to open a non-web link: https:/one-slash.example", false},
        {"   ", "refusing to open a non-web link: ", false},
        {"https://a.example/\tb", "refusing to open a link containing control characters", false},
        {"https://a.example/\nb", "refusing to open a link containing control characters", false},
        {"https://a.example/\x7f", "refusing to open a link containing control characters", false},
        {"https://a.example/\u0085b", "refusing to open a link containing control characters", false},
        {"https://a.example/\u009f", "refusing to open a link containing control characters", false},
        {"https://a.example/\u00a0b", "https://a.example/\u00a0b", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto result = core::check_web_link(c.text);
        ASSERT_EQ(result.ok(), c.ok);
        // On success the trimmed link is compared; otherwise the refusal text is.
        EXPECT_EQ(c.ok ? *result : result.error().text, c.expected);
    }
}

// The opener receives the trimmed link. An answer of 2 becomes "windows could not open <link> (2)"
// with the trimmed link, and a refused link never reaches the opener.
TEST(OpenWebLink, HandsTheTrimmedLinkOverAndReportsTheShellsRefusal) {
    RecordingOpener opener;
    EXPECT_TRUE(core::open_web_link(opener, "  HTTPS://Docs.Example/a  ").ok());
    EXPECT_EQ(opener.calls, std::vector<std::string>{"open HTTPS://Docs.Example/a"});

    opener.calls.clear();
    opener.open_code = 2;
    EXPECT_EQ(core::open_web_link(opener, " https://x.example ").error().text, "windows could not open https://x.example (2)");

    opener.calls.clear();
    EXPECT_EQ(core::open_web_link(opener, "javascript:alert(1)").error().text,
              "refusing to open a non-web link: javascript:alert(1)");
    EXPECT_TRUE(opener.calls.empty());
}

// ------------------------------------------------------------ data paths

// A data root with the agent's documents, folders, programs and odd files.
class DataPaths : public ::testing::Test {
protected:
    // Besides documents and folders, the tree holds things the openers must refuse: an .exe, a
    // script with no execute bit, a file whose only execute bit is for others, and files ending
    // .MSI, .AppImage and .desktop. It also holds a FIFO, symlinks whose name or target looks like
    // a program, and a link out of the root.
    DataPaths() {
        fs::create_directories(root / "config");
        fs::create_directories(root / "logs");
        fs::create_directories(root / "python");
        fs::create_directories(root / "tools");
        write_bytes(root / "config" / "config.json", "{}");
        write_bytes(root / "logs" / "agent.log", "started\n");
        write_bytes(root / "notes with blanks.txt", "a note");
        write_bytes(root / "python" / "python.exe", "#!/bin/sh\n");
        fs::permissions(root / "python" / "python.exe", fs::perms::owner_all);
        write_bytes(root / "tools" / "run.sh", "echo hi\n");  // no execute bit, a script all the same
        write_bytes(root / "tools" / "tool", "#!/bin/sh\n");
        fs::permissions(root / "tools" / "tool", fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_exec);
        write_bytes(root / "Setup.MSI", "");
        write_bytes(root / "Kiosk.AppImage", "");
        write_bytes(root / "start.desktop", "[Desktop Entry]\n");
        ::mkfifo((root / "pipe").c_str(), 0644);
        fs::create_symlink("tools/run.sh", root / "readme.txt");         // a harmless name for a script
        fs::create_symlink("notes with blanks.txt", root / "notes.sh");  // a program's name for a document
        // "out" leads into a separate temporary directory, so secret.txt is reachable from the
        // root only through a link that leaves it.
        fs::create_symlink(outside.path(), root / "out");
        write_bytes(outside.path() / "secret.txt", "x");
    }

    // Members initialize in declaration order, so dir exists before root is built from its path.
    // root itself is created by the constructor's create_directories calls.
    TempDir dir{"quarvel-openers"};
    TempDir outside{"quarvel-openers-out"};
    fs::path root = dir.path() / "root";
};

// Backslashes count as separators, and the opened target is the absolute path under root. Programs
// are refused by extension whatever the case, by an execute bit, and for a FIFO. A link is refused
// by its target (readme.txt) as well as by its own name (notes.sh), and the message names the path
// as given, not the resolved one. ".." is refused as text even where the path would stay inside
// root, and out/secret.txt is refused as escaping the data directory.
TEST_F(DataPaths, OpensDocumentsAndFoldersAndRefusesProgramsBeforeTheOpener) {
    struct Case {
        std::string text;
        std::string expected;  // the opened target, or the refusal
        bool ok;
    };
    const std::string r = root.string();
    const std::vector<Case> cases = {
        {"config/config.json", r + "/config/config.json", true},
        {"logs", r + "/logs", true},
        {"logs\\agent.log", r + "/logs/agent.log", true},
        {"notes with blanks.txt", r + "/notes with blanks.txt", true},
        {"python/python.exe", "refusing to open a program: " + r + "/python/python.exe", false},
        {"tools/run.sh", "refusing to open a program: " + r + "/tools/run.sh", false},
        {"tools/tool", "refusing to open a program: " + r + "/tools/tool", false},
        {"Setup.MSI", "refusing to open a program: " + r + "/Setup.MSI", false},
        {"Kiosk.AppImage", "refusing to open a program: " + r + "/Kiosk.AppImage", false},
        {"start.desktop", "refusing to open a program: " + r + "/start.desktop", false},
        {"pipe", "refusing to open a program: " + r + "/pipe", false},
        {"readme.txt", "refusing to open a program: " + r + "/readme.txt", false},
        {"notes.sh", "refusing to open a program: " + r + "/notes.sh", false},
        {"config/missing.json", r + "/config/missing.json does not exist", false},
        {"", "path is empty", false},
        {"../root/config/config.json", "path must not contain '..': ../root/config/config.json", false},
        {"out/secret.txt", "path escapes the quarvel data directory: " + r + "/out/secret.txt", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // A fresh opener per case, so calls shows only that case's requests.
        RecordingOpener opener;
        const auto result = core::open_data_path(opener, root, c.text);
        ASSERT_EQ(result.ok(), c.ok) << (result.ok() ? "" : result.error().text);
        if (c.ok) {
            EXPECT_EQ(opener.calls, std::vector<std::string>{"open " + c.expected});
        } else {
            EXPECT_EQ(result.error().text, c.expected);
            EXPECT_TRUE(opener.calls.empty());
        }
    }
}

// An answer of 31 for a file leads to a second request through open_text, whose answer then
// decides: 42 succeeds and 2 fails with that code. An answer of 5 for a file, and 31 for a folder,
// end without the text request, and the error carries the first code.
TEST_F(DataPaths, ADocumentNothingIsAssociatedWithOpensAsText) {
    struct Case {
        std::string text;
        int open_code;
        int text_code;
        std::vector<std::string> calls;
        std::string error;  // "" for success
    };
    const std::string doc = (root / "notes with blanks.txt").string();
    const std::string logs = (root / "logs").string();
    const std::vector<Case> cases = {
        {"notes with blanks.txt", 31, 42, {"open " + doc, "text " + doc}, ""},
        {"notes with blanks.txt", 31, 2, {"open " + doc, "text " + doc}, "windows could not open " + doc + " (2)"},
        {"notes with blanks.txt", 5, 42, {"open " + doc}, "windows could not open " + doc + " (5)"},
        {"logs", 31, 42, {"open " + logs}, "windows could not open " + logs + " (31)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text + " answered " + std::to_string(c.open_code));
        RecordingOpener opener;
        opener.open_code = c.open_code;
        opener.text_code = c.text_code;
        const auto result = core::open_data_path(opener, root, c.text);
        EXPECT_EQ(opener.calls, c.calls);
        EXPECT_EQ(result.ok() ? "" : result.error().text, c.error);
    }
}

// ------------------------------------------------------------ the system opener

// Handlers on PATH that journal their arguments, one "[...]" each.
class SystemOpener : public ::testing::Test {
protected:
    // The fake handlers' bin directory goes first on PATH so they are found before any installed
    // ones. QUARVEL_OPENER is cleared so the opener goes through xdg-open rather than the program
    // that variable names. Members are initialized before this body runs, dir first, so path_ can
    // already use its path.
    SystemOpener() : path_("PATH", (dir.path() / "bin").string() + ":" + std::getenv("PATH")) {
        fs::create_directories(dir.path() / "bin");
        ::unsetenv("QUARVEL_OPENER");
    }

    // A handler that journals its arguments and ends with the code in its code file.
    void handler(const std::string& name, const fs::path& at = {}) {
        // The script appends each argument in brackets, then a newline, to the journal, so "[a
        // b][c]\n" means one call with two arguments. Its exit status is read from the code file
        // at run time, so answer can change it between calls.
        const fs::path script = at.empty() ? dir.path() / "bin" / name : at;
        write_script(script, "for a in \"$@\"; do printf '[%s]' \"$a\"; done >> '" + journal.string() +
                                 "'\necho >> '" + journal.string() + "'\nexit $(cat '" + code.string() + "')\n");
    }
    // Sets the exit status of the next handler run.
    void answer(int status) { write_bytes(code, std::to_string(status)); }
    // Deleting the journal after reading means each check sees only the calls made since the
    // previous check.
    std::string journalled() {
        std::string text = read_bytes(journal);
        fs::remove(journal);
        return text;
    }

    TempDir dir{"quarvel-opener"};
    fs::path journal = dir.path() / "journal";
    fs::path code = dir.path() / "code";
    ScopedEnv path_;
};

// The xdg-open here records its pid and waits for the release file. open answers 42 while it still
// runs, and one background thread watches it. join_all returns an empty list within its 3 s
// deadline while the handler lives on, and the test's own waitpid afterwards succeeds, so the
// thread neither waited for the handler nor reaped it.
TEST_F(SystemOpener, AHandlerThatRunsOnIsCollectedOnTheProgramsThreadsAndTheirJoinDoesNotWaitForIt) {
    const fs::path started = dir.path() / "started", release = dir.path() / "release";
    write_script(dir.path() / "bin" / "xdg-open", "echo $$ > '" + started.string() + "'\nwhile [ ! -e '" +
                                                      release.string() + "' ]; do sleep 0.02; done\n");
    auto threads = platform::BackgroundThreads::create({});
    auto opener = platform::system_opener(threads);
    EXPECT_EQ(opener->open("https://a.example"), 42);  // handed over: it runs on
    EXPECT_EQ(threads->running(), 1u);
    const int pid = std::stoi(read_bytes(started));
    EXPECT_EQ(threads->join_all(std::chrono::steady_clock::now() + std::chrono::seconds(3)), std::vector<std::string>{});
    EXPECT_TRUE(fs::exists("/proc/" + std::to_string(pid))) << "the handler ended with the wait";
    write_bytes(release, "");
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);  // still ours to collect
}

TEST_F(SystemOpener, MapsXdgOpenStatusesToShellCodesAndPassesTheTargetAsOneArgument) {
    handler("xdg-open");
    const std::string target = "/data/my notes; $(touch x) 'q' \"d\" & more.txt";
    // The handler's status maps to open's code: 0 gives 42, 1, 2 and 5 pass unchanged, and 3 and 4
    // give 31. The target holds blanks, quotes, ";", "$(...)" and "&", yet each run journals it as
    // one bracketed argument.
    const std::map<int, int> mapping = {{0, 42}, {1, 1}, {2, 2}, {3, 31}, {4, 31}, {5, 5}};
    for (const auto& [status, expected] : mapping) {
        SCOPED_TRACE(status);
        answer(status);
        EXPECT_EQ(platform::system_opener().open(target), expected);
        EXPECT_EQ(journalled(), "[" + target + "]\n");
    }
    EXPECT_FALSE(fs::exists(dir.path() / "x"));
}

// The handler would end with 4, which maps to 31, but open answers 42 while it is still running,
// so open's answer does not wait for the handler's exit status.
TEST_F(SystemOpener, AHandlerStillRunningHasTakenTheTargetOver) {
    const fs::path release = dir.path() / "release";
    write_script(dir.path() / "bin" / "xdg-open",
                 "echo \"$$\" > '" + journal.string() + "'\nwhile [ ! -e '" + release.string() +
                     "' ]; do sleep 0.05; done\nexit 4\n");
    EXPECT_EQ(platform::system_opener().open("https://a.example"), 42);
    // Reads up to the first newline, since echo ended the pid with one.
    const std::string pid = read_bytes(journal).substr(0, read_bytes(journal).find('\n'));
    ASSERT_FALSE(pid.empty());
    write_bytes(release, "");
    // Collected once it ends: no zombie left behind.
    EXPECT_TRUE(wait_until([&] { return !fs::exists("/proc/" + pid); }));
}

// With QUARVEL_OPENER naming a program whose path holds a blank, that program gets the verb
// ("open" or "text") and then the target as separate arguments. Its status is mapped as xdg-open's
// is, so 3 gives 31.
TEST_F(SystemOpener, TheStandInGetsTheVerbAndTheTargetAndIsMappedAlike) {
    const fs::path stand_in = dir.path() / "stand in";
    handler("", stand_in);
    ScopedEnv opener("QUARVEL_OPENER", stand_in.string());
    answer(0);
    EXPECT_EQ(platform::system_opener().open("/root/config/config.json"), 42);
    EXPECT_EQ(journalled(), "[open][/root/config/config.json]\n");
    answer(3);
    EXPECT_EQ(platform::system_opener().open("/root/a b.log"), 31);
    EXPECT_EQ(journalled(), "[open][/root/a b.log]\n");
    answer(0);
    EXPECT_EQ(platform::system_opener().open_text("/root/a b.log"), 42);
    EXPECT_EQ(journalled(), "[text][/root/a b.log]\n");
}

// XDG_DATA_HOME makes the lookup see share/applications, and the fake xdg-mime answers
// fake-editor.desktop only to exactly "query default text/plain". The cases show the Exec
// handling: %f, %U and %F become the path as one argument, %% becomes %, and %i and %c add nothing
// here. The [Desktop Action new] Exec is ignored, and Terminal=true runs x-terminal-emulator with
// -e, the program and the path. With the desktop file gone, open_text answers 31.
TEST_F(SystemOpener, OpenTextRunsTheTextHandlerOfTheDesktopWithThePathAsOneArgument) {
    const fs::path apps = dir.path() / "share" / "applications";
    fs::create_directories(apps);
    ScopedEnv data_home("XDG_DATA_HOME", (dir.path() / "share").string());
    write_script(dir.path() / "bin" / "xdg-mime",
                 "[ \"$*\" = 'query default text/plain' ] && echo fake-editor.desktop\n");
    handler("", dir.path() / "editor");
    handler("", dir.path() / "my editor");
    handler("x-terminal-emulator");
    answer(0);
    const std::string editor = (dir.path() / "editor").string();
    const std::string spaced = (dir.path() / "my editor").string();
    const std::string file = "/root/notes with blanks 'x' $y.txt";
    struct Case {
        std::string exec;
        std::string journalled;
        bool terminal = false;
    };
    // In the fourth case the file holds "--say \\"hi\\"" inside quotes; both levels of escaping
    // are undone, leaving the single argument --say "hi". The quoted program path with a blank in
    // the second case stays one word.
    const std::vector<Case> cases = {
        {editor + " --new-window %f", "[--new-window][" + file + "]\n"},
        {"\"" + spaced + "\" %U", "[" + file + "]\n"},
        {editor + " --title=100%% %i %c", "[--title=100%][" + file + "]\n"},
        {"\"" + editor + "\" \"--say \\\\\"hi\\\\\"\" %F", "[--say \"hi\"][" + file + "]\n"},
        {"vi %f", "[-e][vi][" + file + "]\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.exec);
        write_bytes(apps / "fake-editor.desktop", "[Desktop Entry]\nType=Application\nName=Editor\nExec=" + c.exec +
                                                      "\nTerminal=" + (c.terminal ? "true" : "false") +
                                                      "\n\n[Desktop Action new]\nExec=nope\n");
        EXPECT_EQ(platform::system_opener().open_text(file), 42);
        EXPECT_EQ(journalled(), c.journalled);
    }

    fs::remove(apps / "fake-editor.desktop");
    EXPECT_EQ(platform::system_opener().open_text(file), 31);
}

// ------------------------------------------------------------ the viewer

TEST(ViewerHost, TheConfigurationChoosesTheServiceOrigin) {
    // kelpo_page gives the dev page when firebase.api_base names the dev host, and the prod page
    // when it names the prod host, whatever environment says. The host is compared after trimming
    // and case folding, ignoring scheme, user, port, path and query. Otherwise environment must
    // equal "development" exactly to get dev, and a missing, blank, invalid or non-object file
    // gives prod.
    const std::string prod = "https://app.quarvel.example/kelpo";
    const std::string dev = "https://dev.quarvel.example/kelpo";
    struct Case {
        const char* name;
        std::optional<std::string> config;
        std::string page;
    };
    const std::vector<Case> cases = {
        {"no configuration", std::nullopt, prod},
        {"blank", "  \r\n", prod},
        {"api_base on dev wins over environment",
         R"({"environment":"production","firebase":{"api_base":"https://dev.quarvel.example:8443/api/v1?x=1"}})", dev},
        {"host case folded", R"({"firebase":{"api_base":"  HTTPS://DEV.Quarvel.Example/api"}})", dev},
        {"scheme and user not looked at", R"({"firebase":{"api_base":"wss://me@dev.quarvel.example"}})", dev},
        {"api_base on prod", R"({"environment":"development","firebase":{"api_base":"https://app.quarvel.example"}})",
         prod},
        {"other host, development", R"({"environment":"development","firebase":{"api_base":"https://x.example"}})",
         dev},
        {"not a url, development", R"({"environment":"development","firebase":{"api_base":"dev.quarvel.example"}})",
         dev},
        {"capital D", R"({"environment":"Development"})", prod},
        {"firebase not an object", R"({"firebase":"https://dev.quarvel.example","environment":"staging"})", prod},
        {"not an object", R"(["development"])", prod},
        {"invalid", R"({"environment":"development")", prod},
    };
    core::JsonFileEnv env;
    // The reader's sleep is replaced by a no-op, so any pause it asks for returns at once.
    env.sleep = [](std::chrono::milliseconds) {};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh directory per case, left without config.json when the case has none.
        TempDir dir("quarvel-viewer-host");
        if (c.config) {
            fs::create_directories(dir.path() / "config");
            write_bytes(dir.path() / "config" / "config.json", *c.config);
        }
        EXPECT_EQ(kelpo_page(dir.path(), env), c.page);
    }
}

// The threads of this process with this name.
int threads_named(const std::string& name) {
    // Counts the entries of /proc/self/task whose comm, with its trailing newline removed, equals
    // name. Linux keeps at most 15 characters of a thread name, which is why callers pass a
    // 15-character name.
    int count = 0;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::string comm = read_bytes(task.path() / "comm");
        if (!comm.empty() && comm.back() == '\n') comm.pop_back();
        if (comm == name) ++count;
    }
    return count;
}

TEST(LaunchViewer, StartsTheViewerOnTheKelpoPageWithNullStreamsAndReapsIt) {
    TempDir dir("quarvel-viewer-launch");
    auto threads = platform::BackgroundThreads::create({});
    const fs::path exe = dir.path() / "quarvel-kelpo-viewer";
    const fs::path journal = dir.path() / "journal", release = dir.path() / "release";
    // The script records its pid, argument count, first argument and the files behind descriptors
    // 0 to 2, then waits for the release file. It writes a .tmp file and renames it, so the test
    // never reads the journal half written.
    write_script(exe,
                 "f0=$(readlink /proc/$$/fd/0); f1=$(readlink /proc/$$/fd/1); f2=$(readlink /proc/$$/fd/2)\n"
                 "printf 'pid=%s\\nargc=%s\\narg=%s\\nstreams=%s %s %s\\n' \"$$\" \"$#\" \"$1\" \"$f0\" \"$f1\" \"$f2\" > '" +
                     journal.string() + ".tmp'\nmv '" + journal.string() + ".tmp' '" + journal.string() +
                     "'\nwhile [ ! -e '" + release.string() + "' ]; do sleep 0.02; done\n");
    fs::create_directories(dir.path() / "root");

    ASSERT_TRUE(launch_viewer(*threads, dir.path() / "root", exe).ok());
    ASSERT_TRUE(wait_until([&] { return fs::exists(journal); }));
    const std::string text = read_bytes(journal);
    // The first line reads "pid=<n>", so the pid starts after 4 characters and ends at the
    // newline.
    const std::string pid = text.substr(4, text.find('\n') - 4);
    // One argument, the prod kelpo page since root has no configuration, and all three streams on
    // /dev/null.
    EXPECT_EQ(text.substr(text.find('\n') + 1),
              "argc=1\narg=https://app.quarvel.example/kelpo\nstreams=/dev/null /dev/null /dev/null\n");
    // While the viewer runs, exactly one thread of this process carries that name.
    EXPECT_EQ(threads_named("quarvel-kelpo-v"), 1);

    // Once released, the viewer must vanish from /proc, which happens only after it is reaped, and
    // then the thread watching it must end.
    write_bytes(release, "");
    EXPECT_TRUE(wait_until([&] { return !fs::exists("/proc/" + pid); })) << "the viewer was left a zombie";
    EXPECT_TRUE(wait_until([] { return threads_named("quarvel-kelpo-v") == 0; }));
}

TEST(LaunchViewer, TheWaitEndsAtExitWhileTheViewerRunsOn) {
    TempDir dir("quarvel-viewer-launch");
    auto threads = platform::BackgroundThreads::create({});
    const fs::path exe = dir.path() / "quarvel-kelpo-viewer";
    const fs::path started = dir.path() / "started", release = dir.path() / "release";
    write_script(exe, "echo $$ > '" + started.string() + ".tmp'; mv '" + started.string() + ".tmp' '" +
                          started.string() + "'\nwhile [ ! -e '" + release.string() + "' ]; do sleep 0.02; done\n");
    fs::create_directories(dir.path() / "root");
    ASSERT_TRUE(launch_viewer(*threads, dir.path() / "root", exe).ok());
    ASSERT_TRUE(wait_until([&] { return fs::exists(started); }));
    const std::string pid = read_bytes(started).substr(0, read_bytes(started).find('\n'));

    // join_all returns an empty list within its 3 s deadline while the viewer still runs. The
    // waitpid that then succeeds shows that nobody else had collected the viewer.
    EXPECT_EQ(threads->join_all(std::chrono::steady_clock::now() + std::chrono::seconds(3)), std::vector<std::string>{});
    EXPECT_TRUE(fs::exists("/proc/" + pid)) << "the viewer ended with the wait";
    write_bytes(release, "");
    int status = 0;
    EXPECT_EQ(waitpid(std::stoi(pid), &status, 0), std::stoi(pid));  // still ours to collect
}

TEST(LaunchViewer, FailsWithTheUsersTextWhenTheViewerIsMissingOrCannotStart) {
    TempDir dir("quarvel-viewer-launch");
    auto threads = platform::BackgroundThreads::create({});
    // No path and a directory without a viewer both give the same user text.
    EXPECT_EQ(launch_viewer(*threads, dir.path(), std::nullopt).error().text, "quarvel kelpo is not installed");
    EXPECT_EQ(launch_viewer(*threads, dir.path(), viewer_exe(dir.path())).error().text, "quarvel kelpo is not installed");

    const fs::path exe = dir.path() / "quarvel-kelpo-viewer";
    write_bytes(exe, "not a program");  // there, but not executable
    // viewer_exe returns a file that cannot run, so the failure shows up at launch as EACCES.
    ASSERT_TRUE(viewer_exe(dir.path()).has_value());
    EXPECT_EQ(launch_viewer(*threads, dir.path(), viewer_exe(dir.path())).error().text,
              "could not start quarvel kelpo: Permission denied (os error 13)");
}

// The menu id "open_kelpo" calls launch_viewer exactly once. Success logs nothing, and a failure
// logs one warning line of the form level|target|message, with the reason after "could not open
// quarvel kelpo: ". A fresh LogCapture and TrayApp per case keep the lines and counts of the cases
// apart.
TEST(TrayKelpo, TheMenuItemStartsTheViewerAndLogsOnlyAFailure) {
    struct Case {
        Result<void> outcome;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {Result<void>(), {}},
        {Error::reason("quarvel kelpo is not installed"),
         {"warning|quarvel_desktop_lib::tray|could not open quarvel kelpo: quarvel kelpo is not installed"}},
    };
    for (const auto& c : cases) {
        testing::LogCapture logs;
        int launched = 0;
        TrayApp app;
        app.launch_viewer = [&] {
            ++launched;
            return c.outcome;
        };
        handle_tray_menu(app, "open_kelpo");
        EXPECT_EQ(launched, 1);
        EXPECT_EQ(logs.lines(), c.lines);
    }
}

}  // namespace
}  // namespace quarvel::desktop
