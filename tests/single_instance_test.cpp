/*
 * Tests for the single-instance machinery. The folder holding the instance lock is accepted only
 * when it is this user's own real folder with mode 0700. The reader takes one bounded JSON message
 * from a socket and answers "ok" or "ending". A later start hands its argv and cwd to a running
 * primary, or becomes the primary once that primary is gone. TempDir gives each test a fresh
 * folder. serve_waiting plays the primary's event loop by accepting and reading each waiting
 * connection. EndingPrimary runs that loop on a thread that declines every message, to model a
 * primary that is shutting down.
 */
#include "shell/single_instance.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using quarvel::shell::Handover;
using quarvel::shell::HandoverReader;
using quarvel::shell::SingleInstance;

namespace {

// Claims the instance in dir; null (and a failure) when that fails.
std::unique_ptr<SingleInstance> claim(const fs::path& dir, const Handover& mine) {
    // EXPECT rather than ASSERT because gtest's ASSERT macros can only be used in functions
    // returning void; the failure is recorded and the caller gets null.
    auto claimed = SingleInstance::claim(dir, mine);
    EXPECT_TRUE(claimed.ok()) << claimed.error().text;
    return claimed ? std::move(*claimed) : nullptr;
}

// mkdtemp replaces the trailing XXXXXX with unique characters and creates the folder; the
// destructor removes it with everything placed inside.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "quarvel-instance-XXXXXX").string();
        // mkdtemp rewrites the buffer in place, so the writable data() of the local string is what
        // path_ ends up holding.
        path_ = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code overload keeps the destructor from throwing when removal fails.
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// lstat reports a link's own mode rather than its target's; masking with 07777 drops the file-type
// bits but keeps setuid, setgid and sticky, so a 01777 folder compares as 01777.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
}

}  // namespace

// ------------------------------------------------------------ the folder

TEST(PrivateFolder, AcceptsOnlyThisUsersOwnFolderWithMode0700) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;  // prepares the folder at the path
        // The refusal is a substring looked for in the error text, next to the common "refusing
        // the instance folder <path>" prefix.
        const char* refusal;                        // nullptr: accepted
        bool needs_root = false;
    };
    const std::vector<Case> cases = {
        {"missing: created", [](const fs::path&) {}, nullptr},
        {"own, 0700", [](const fs::path& p) { fs::create_directory(p); ::chmod(p.c_str(), 0700); }, nullptr},
        {"own, 0755", [](const fs::path& p) { fs::create_directory(p); ::chmod(p.c_str(), 0755); },
         "its mode is 0755, not 0700"},
        {"own, 0777 sticky", [](const fs::path& p) { fs::create_directory(p); ::chmod(p.c_str(), 01777); },
         "its mode is 1777, not 0700"},
        {"foreign owner, 0700",
         [](const fs::path& p) {
             fs::create_directory(p);
             ::chmod(p.c_str(), 0700);
             // 4242 is any uid other than ours; handing a folder to another user needs root, hence
             // needs_root.
             ASSERT_EQ(::chown(p.c_str(), 4242, 4242), 0);
         },
         "it belongs to user 4242", true},
        {"link to an own 0700 folder",
         [](const fs::path& p) {
             // The link's target is itself an acceptable folder, so the refusal can only come from
             // the link.
             fs::create_directory(p.string() + ".real");
             ::chmod((p.string() + ".real").c_str(), 0700);
             fs::create_directory_symlink(p.string() + ".real", p);
         },
         "it is a symbolic link"},
        {"dangling link", [](const fs::path& p) { fs::create_symlink(p.string() + ".nowhere", p); },
         "it is a symbolic link"},
        {"a plain file", [](const fs::path& p) { std::FILE* f = std::fopen(p.c_str(), "w"); std::fclose(f); },
         "it is not a folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && ::geteuid() != 0) continue;  // only root can hand a folder to another user
        TempDir tmp;
        // Each case gets its own TempDir, so make always starts from a path that does not exist
        // yet.
        const fs::path dir = tmp.path() / "app.quarvel.desktop-1000";
        c.make(dir);
        auto result = quarvel::shell::private_folder(dir);
        if (!c.refusal) {
            ASSERT_TRUE(result.ok()) << result.error().text;
            EXPECT_EQ(*result, dir);
            // Accepted folders, including the one created for the missing case, must end at
            // exactly 0700 and be real folders, not links.
            EXPECT_EQ(mode_of(dir), 0700u);
            EXPECT_TRUE(fs::is_directory(fs::symlink_status(dir)));
        } else {
            ASSERT_FALSE(result.ok());
            const auto& why = result.error().text;
            EXPECT_NE(why.find("refusing the instance folder " + dir.string()), std::string::npos) << why;
            EXPECT_NE(why.find(c.refusal), std::string::npos) << why;
        }
    }
}

// A umask of 0277 would turn a plain mkdir(0700) into 0400, so the 0700 expected here needs the
// mode to be set past the umask; it is restored before any ASSERT can return early.
TEST(PrivateFolder, CreatesWithMode0700WhateverTheUmask) {
    TempDir tmp;
    const mode_t old = ::umask(0277);
    auto result = quarvel::shell::private_folder(tmp.path() / "fresh");
    ::umask(old);
    ASSERT_TRUE(result.ok()) << result.error().text;
    EXPECT_EQ(mode_of(tmp.path() / "fresh"), 0700u);
}

// The world-writable first candidate is refused and reported through the callback; the second is
// created with its missing parent. With only the refused candidate there is no choice left, and a
// null callback is accepted.
TEST(InstanceFolder, FallsBackPastARefusedFolderAndSaysWhy) {
    TempDir tmp;
    const fs::path planted = tmp.path() / "planted";
    fs::create_directory(planted);
    ::chmod(planted.c_str(), 0777);
    const fs::path own = tmp.path() / "home" / "instance";  // parent made as needed

    std::vector<std::string> refusals;
    const auto chosen = quarvel::shell::instance_folder(
        {planted, own}, [&](const std::string& why) { refusals.push_back(why); });
    ASSERT_TRUE(chosen.ok()) << chosen.error().text;
    EXPECT_EQ(*chosen, own);
    EXPECT_EQ(mode_of(own), 0700u);
    ASSERT_EQ(refusals.size(), 1u);
    EXPECT_NE(refusals[0].find(planted.string()), std::string::npos);
    EXPECT_EQ(mode_of(planted), 0777u) << "a refused folder is left as it is";

    const auto none = quarvel::shell::instance_folder({planted}, nullptr);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().text, "no private folder for the instance lock");
}

// The environment variable is saved as a std::string, because setenv may invalidate the pointer
// getenv returned; it is restored before the assertions can return early.
TEST(InstanceFolder, CandidatesFollowTheRuntimeFolderThenTheTemporaryOne) {
    const char* saved = std::getenv("XDG_RUNTIME_DIR");
    const std::string keep = saved ? saved : "";
    ::setenv("XDG_RUNTIME_DIR", "/run/user/77", 1);
    auto with = quarvel::shell::instance_folder_candidates("app.quarvel.desktop");
    ::unsetenv("XDG_RUNTIME_DIR");
    auto without = quarvel::shell::instance_folder_candidates("app.quarvel.desktop");
    if (saved) ::setenv("XDG_RUNTIME_DIR", keep.c_str(), 1);

    // Three candidates with a runtime folder, the first inside it; without one, two remain, the
    // first named "<id>-<euid>" and the last "instance".
    ASSERT_EQ(with.size(), 3u);
    EXPECT_EQ(with[0], fs::path("/run/user/77/app.quarvel.desktop"));
    ASSERT_EQ(without.size(), 2u);
    EXPECT_EQ(without[0].filename(), "app.quarvel.desktop-" + std::to_string(::geteuid()));
    EXPECT_EQ(without[1].filename(), "instance");
}

// ------------------------------------------------------------ the reader

TEST(HandoverReader, TakesOneBoundedWellFormedMessageAndAnswersIt) {
    struct Case {
        const char* name;
        std::string sent;
        bool finished;  // the sender shut its side down
        HandoverReader::Step step;
        // Passed to read_available; false models a program that is ending.
        bool taking = true;  // false: the program is ending
    };
    // The argument alone is kMaxMessage bytes, so the JSON around it pushes the message just past
    // the limit.
    const std::string big = R"({"argv":[")" + std::string(HandoverReader::kMaxMessage, 'a') + R"("],"cwd":"/"})";
    const std::vector<Case> cases = {
        {"whole message", R"({"argv":["/bin/q","--pair"],"cwd":"/home/u"})", true, HandoverReader::Step::Done},
        {"whole message while ending", R"({"argv":["/bin/q","--pair"],"cwd":"/home/u"})", true,
         HandoverReader::Step::Declined, false},
        {"malformed while ending", "hello", true, HandoverReader::Step::Failed, false},
        {"not finished yet", R"({"argv":["/bin/q"],)", false, HandoverReader::Step::More},
        {"silent sender", "", false, HandoverReader::Step::More},
        {"not JSON", "hello", true, HandoverReader::Step::Failed},
        {"argv missing", R"({"cwd":"/"})", true, HandoverReader::Step::Failed},
        {"empty", "", true, HandoverReader::Step::Failed},
        {"larger than 1 MiB", big, true, HandoverReader::Step::Failed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int pair[2];
        // pair[0] is the reader's end; pair[1] is the sender's, which also receives the reader's
        // answer.
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        // Large messages are written from a thread: the reader drains them.
        std::thread writer([&] {
            std::size_t done = 0;
            while (done < c.sent.size()) {
                // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of
                // SIGPIPE, and the n <= 0 check then ends the writer.
                ssize_t n = ::send(pair[1], c.sent.data() + done, c.sent.size() - done, MSG_NOSIGNAL);
                if (n <= 0) break;
                done += static_cast<std::size_t>(n);
            }
            // Shutting down only the write side lets the reader see end of message while pair[1]
            // stays open to read the answer.
            if (c.finished) ::shutdown(pair[1], SHUT_WR);
        });
        HandoverReader reader(pair[0]);
        HandoverReader::Step step;
        // Reads until a step other than More; a 200 ms silence leaves the step at More, which is
        // the expected outcome for unfinished senders.
        for (;;) {
            step = reader.read_available(c.taking);
            if (step != HandoverReader::Step::More) break;
            pollfd p{pair[0], POLLIN, 0};
            if (::poll(&p, 1, 200) == 0) break;  // nothing more arrives
        }
        writer.join();
        EXPECT_EQ(step, c.step);
        char answer[8] = {};
        // MSG_DONTWAIT keeps the cases that get no answer from blocking; n is then -1 and the
        // answer string stays empty.
        ssize_t n = ::recv(pair[1], answer, sizeof answer, MSG_DONTWAIT);
        if (c.step == HandoverReader::Step::Done) {
            EXPECT_EQ(std::string(answer, n > 0 ? n : 0), "ok");
            auto h = reader.take();
            ASSERT_TRUE(h);
            EXPECT_EQ(h->argv, (std::vector<std::string>{"/bin/q", "--pair"}));
            EXPECT_EQ(h->cwd, "/home/u");
        } else if (c.step == HandoverReader::Step::Declined) {
            EXPECT_EQ(std::string(answer, n > 0 ? n : 0), "ending");
            EXPECT_FALSE(reader.take()) << "nothing is taken while ending";
        } else {
            EXPECT_LE(n, 0) << "no answer for a message that was not taken";
        }
        ::close(pair[1]);
    }
}

// ------------------------------------------------------------ the claim

namespace {

// Accepts and reads every connection waiting on the primary's socket, as the
// event loop would, until none comes for `quiet`; returns the handovers taken.
// Not `taking`: the primary is ending, and each complete message counts in
// `declined`.
std::vector<Handover> serve_waiting(SingleInstance& primary, bool taking = true, int* declined = nullptr,
                                    int quiet_ms = 500) {
    std::vector<Handover> taken;
    for (;;) {
        pollfd p{primary.listen_fd(), POLLIN, 0};
        // A quiet period (or a poll error) ends serving and returns whatever was taken.
        if (::poll(&p, 1, quiet_ms) <= 0) return taken;
        int fd = primary.accept_connection();
        if (fd < 0) continue;
        HandoverReader reader(fd);
        for (;;) {
            auto step = reader.read_available(taking);
            if (step == HandoverReader::Step::Done) taken.push_back(*reader.take());
            if (step == HandoverReader::Step::Declined && declined) ++*declined;
            if (step != HandoverReader::Step::More) break;
            pollfd r{fd, POLLIN, 0};
            // A connection silent for 2 s is given up so one stuck client cannot hold the loop.
            if (::poll(&r, 1, 2000) <= 0) break;
        }
    }
}

}  // namespace

// A later start blocks while the primary is not serving, is never turned away, and reports
// HandedOver once its message is taken.
TEST(SingleInstanceClaim, ASlowPrimaryGetsALaterStartExactlyOnce) {
    TempDir tmp;
    auto primary = claim(tmp.path(), {{"/bin/q"}, "/"});
    ASSERT_EQ(primary->role(), SingleInstance::Role::Primary);

    auto later = std::async(std::launch::async, [&] {
        return claim(tmp.path(), {{"/bin/q", "--pair"}, "/work"})->role();
    });
    // The primary is busy starting: it takes nothing for longer than any
    // patience a later start might have had.
    EXPECT_EQ(later.wait_for(std::chrono::milliseconds(3000)), std::future_status::timeout);

    auto taken = serve_waiting(*primary);
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].argv, (std::vector<std::string>{"/bin/q", "--pair"}));
    EXPECT_EQ(taken[0].cwd, "/work");
    EXPECT_EQ(later.get(), SingleInstance::Role::HandedOver);
}

TEST(SingleInstanceClaim, ALaterStartTakesOverWhenThePrimaryEndsWithoutAnswering) {
    TempDir tmp;
    auto primary = claim(tmp.path(), {{"/bin/q"}, "/"});
    auto later = std::async(std::launch::async, [&] {
        return claim(tmp.path(), {{"/bin/q"}, "/"});
    });
    // Once the later start has connected, the primary goes away unanswered.
    pollfd p{primary->listen_fd(), POLLIN, 0};
    // Readable listen socket means the later start has connected; up to 10 s is allowed for that.
    ASSERT_EQ(::poll(&p, 1, 10'000), 1);
    // Destroying the primary without accepting lets the waiting start take the lock itself.
    primary.reset();

    auto successor = later.get();
    EXPECT_EQ(successor->role(), SingleInstance::Role::Primary);
    EXPECT_GE(successor->listen_fd(), 0);
}

// The primary is ending: it answers every later start so, for as long as
// `ending` is set, and takes nothing.
class EndingPrimary {
public:
    // serving_ is declared after the atomics, so they are initialised before the thread starts
    // reading them. The 50 ms quiet time lets the loop notice ending_ turning false soon after
    // stop().
    explicit EndingPrimary(SingleInstance& primary)
        : serving_([this, &primary] {
              while (ending_) {
                  int declined = 0;
                  taken_ += serve_waiting(primary, false, &declined, 50).size();
                  declined_ += declined;
              }
          }) {}
    ~EndingPrimary() { stop(); }
    // The joinable check lets stop() run twice, once explicitly and once from the destructor.
    void stop() {
        ending_ = false;
        if (serving_.joinable()) serving_.join();
    }
    int declined() const { return declined_; }
    std::size_t taken() const { return taken_; }

private:
    std::atomic<bool> ending_{true};
    std::atomic<int> declined_{0};
    std::atomic<std::size_t> taken_{0};
    std::thread serving_;
};

// Declined by an ending primary, a later start keeps waiting rather than handing over or failing;
// once the primary is gone it becomes the primary and serves the next start.
TEST(SingleInstanceClaim, ALaterStartWaitsForAnEndingPrimaryAndRunsInItsPlace) {
    TempDir tmp;
    auto primary = claim(tmp.path(), {{"/bin/q"}, "/"});
    EndingPrimary ending(*primary);
    auto later = std::async(std::launch::async, [&] { return claim(tmp.path(), {{"/bin/q", "--pair"}, "/work"}); });
    // Told the primary ends, the later start neither reports a hand-over nor
    // gives up while the primary is still there.
    EXPECT_EQ(later.wait_for(std::chrono::milliseconds(1500)), std::future_status::timeout);
    ending.stop();
    EXPECT_GE(ending.declined(), 1);
    EXPECT_EQ(ending.taken(), 0u);
    // Only after the old primary is destroyed can the waiting start claim the lock.
    primary.reset();

    auto successor = later.get();
    ASSERT_TRUE(successor);
    EXPECT_EQ(successor->role(), SingleInstance::Role::Primary);
    EXPECT_GE(successor->listen_fd(), 0);

    // And it serves the start after it.
    auto next = std::async(std::launch::async, [&] { return claim(tmp.path(), {{"/bin/q", "--next"}, "/"})->role(); });
    auto taken = serve_waiting(*successor);
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].argv, (std::vector<std::string>{"/bin/q", "--next"}));
    EXPECT_EQ(next.get(), SingleInstance::Role::HandedOver);
}

// The third argument bounds how long a start waits on an ending primary; past 1000 ms it fails
// with a message naming "1 s", and never before that time.
TEST(SingleInstanceClaim, ALaterStartGivesUpWithAReasonOnAPrimaryThatNeverEnds) {
    TempDir tmp;
    auto primary = claim(tmp.path(), {{"/bin/q"}, "/"});
    EndingPrimary ending(*primary);
    const auto began = std::chrono::steady_clock::now();
    auto later = SingleInstance::claim(tmp.path(), {{"/bin/q"}, "/"}, std::chrono::milliseconds(1000));
    const auto took = std::chrono::steady_clock::now() - began;
    ending.stop();
    ASSERT_FALSE(later.ok());
    EXPECT_EQ(later.error().text,
              "the running instance is ending and has not ended within 1 s; start the program again once it has");
    EXPECT_GE(took, std::chrono::milliseconds(1000));
    EXPECT_EQ(ending.taken(), 0u);
}

TEST(SingleInstanceClaim, OfTwoStartsWaitingForAnEndingPrimaryOneRunsAndTheOtherHandsOverToIt) {
    TempDir tmp;
    auto primary = claim(tmp.path(), {{"/bin/q"}, "/"});
    EndingPrimary ending(*primary);
    auto first = std::async(std::launch::async, [&] { return claim(tmp.path(), {{"/bin/q", "--a"}, "/"}); });
    auto second = std::async(std::launch::async, [&] { return claim(tmp.path(), {{"/bin/q", "--b"}, "/"}); });
    // 500 ms lets both starts connect and be declined at least once before the primary goes.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ending.stop();
    EXPECT_EQ(ending.taken(), 0u);
    primary.reset();

    // Whichever takes the lock serves the other, which waited on and was not turned away.
    std::future<std::unique_ptr<SingleInstance>>* runs = nullptr;
    std::future<std::unique_ptr<SingleInstance>>* hands = nullptr;
    // Up to 200 rounds of two 25 ms waits, about 10 s, for one of the starts to finish as primary.
    for (int i = 0; i < 200 && !runs; ++i) {
        if (first.wait_for(std::chrono::milliseconds(25)) == std::future_status::ready) runs = &first, hands = &second;
        else if (second.wait_for(std::chrono::milliseconds(25)) == std::future_status::ready) runs = &second, hands = &first;
    }
    ASSERT_TRUE(runs) << "neither start became the primary";
    auto successor = runs->get();
    ASSERT_TRUE(successor);
    ASSERT_EQ(successor->role(), SingleInstance::Role::Primary);
    auto taken = serve_waiting(*successor);
    auto other = hands->get();
    ASSERT_TRUE(other);
    EXPECT_EQ(other->role(), SingleInstance::Role::HandedOver);
    ASSERT_EQ(taken.size(), 1u);
    // The primary took exactly the other start's argv.
    EXPECT_EQ(taken[0].argv[1], runs == &first ? "--b" : "--a");
}
