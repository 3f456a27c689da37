// The named mutex across real processes, and the quarvel-json-mutex tool.
#include "platform/named_mutex.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using quarvel::platform::named_mutex_object_name;
using quarvel::platform::NamedMutex;
using quarvel::platform::open_named_mutex;
using quarvel::platform::unlink_named_mutex;
using quarvel::platform::WaitResult;
using namespace std::chrono_literals;

// Builds a mutex name that differs per process and per call. The pid separates test processes
// running at once, and the counter separates names taken in one process. The current test's name,
// or "test" outside any test, keeps it readable. Parameterized tests report names such as
// "NextWaiterGetsAbandonedAndTheOneAfterAcquired/BeforeWait", so each '/' becomes '_'. Example:
// the second call in process 4711 during OwnershipIsPerThreadAndRecursive gives
// "Global\QuarvelTest.4711.2.OwnershipIsPerThreadAndRecursive".
std::string unique_name() {
    static int counter = 0;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string test = info != nullptr ? info->name() : "test";
    for (char& c : test) {
        if (c == '/') c = '_';
    }
    return "Global\\QuarvelTest." + std::to_string(getpid()) + "." + std::to_string(++counter) +
           "." + test;
}

// The object name begins with '/', as the mapping cases below show. Dropping that character and
// joining the rest under /dev/shm, where Linux keeps POSIX shared memory objects, gives the file
// that stat and the leftover scan inspect.
fs::path shm_path(const std::string& name) {
    return fs::path("/dev/shm") / named_mutex_object_name(name).substr(1);
}

// Turns a failed open into a recorded non-fatal failure plus nullptr, so callers either ASSERT_NE
// on it or, in a forked child, return 3. The streamed error() is evaluated only when the
// expectation fails, so it is never read from a successful result.
std::unique_ptr<NamedMutex> must_open(const std::string& name) {
    auto mutex = open_named_mutex(name);
    EXPECT_TRUE(mutex.ok()) << mutex.error().text;
    return mutex ? std::move(*mutex) : nullptr;
}

// Runs `body` in a forked child; its return value is the exit code.
pid_t fork_child(const std::function<int()>& body) {
    // In the child, _exit ends the process right after body without running atexit handlers,
    // static destructors or gtest's shutdown. The exit code is therefore the only thing the parent
    // learns, and an EXPECT that fails inside body is not reported by the parent's test. If fork
    // fails, -1 is returned and wait_exit then gives -1.
    const pid_t pid = fork();
    if (pid == 0) _exit(body());
    return pid;
}

// Reaps pid, retrying waitpid when a signal interrupts it, and folds the status into one
// shell-style number. A normal exit gives its code, and a death by signal gives 128 plus the
// signal: SIGKILL (9) gives 137. A waitpid error gives -1.
int wait_exit(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// Both ends are created with O_CLOEXEC, so a child that execs keeps only the descriptors it dup2's
// onto 0, 1 and 2. The originals vanish at exec, so end of file reaches a reader once the real
// writers are gone. Closing sets an end to -1, so each end is closed at most once.
struct Pipe {
    int fds[2] = {-1, -1};
    Pipe() { EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0); }
    ~Pipe() {
        close_read();
        close_write();
    }
    int read_end() const { return fds[0]; }
    int write_end() const { return fds[1]; }
    void close_read() {
        if (fds[0] >= 0) close(fds[0]);
        fds[0] = -1;
    }
    void close_write() {
        if (fds[1] >= 0) close(fds[1]);
        fds[1] = -1;
    }
    // Writes one byte, which wakes an await blocked on the read end.
    void signal() const { EXPECT_EQ(write(fds[1], "x", 1), 1); }
    // Blocks for one byte. It returns false on a read error or at end of file, which comes only
    // after every copy of the write end, in every process, is closed.
    bool await() const {
        char c;
        return read(fds[0], &c, 1) == 1;
    }
};

// Each test gets a fresh name. TearDown unlinks it and ignores the result, since a test may never
// have created the object or may have unlinked it already.
class NamedMutexTest : public ::testing::Test {
protected:
    void TearDown() override { (void)unlink_named_mutex(name_); }
    std::string name_ = unique_name();
};

// The table shows the rule: both '\' and '/' become '.', a "Global" or "Local" prefix stays as
// plain text, and "/quarvel-" goes in front. Names that differ only in their separators therefore
// map to one object.
TEST(NamedMutexNames, MapWindowsNamesToOneSharedMemoryObject) {
    struct Case {
        std::string name;
        std::string object;
    };
    const Case cases[] = {
        {"Global\\QuarvelJsonFileMutex", "/quarvel-Global.QuarvelJsonFileMutex"},
        {"Local\\Plain", "/quarvel-Local.Plain"},
        {"a/b\\c", "/quarvel-a.b.c"},
        {"NoNamespace", "/quarvel-NoNamespace"},
    };
    for (const auto& c : cases) EXPECT_EQ(named_mutex_object_name(c.name), c.object) << c.name;
}

// With umask 077, group and other bits would normally be cleared at creation, so the expected 0666
// means the mode is not left to the umask. The umask is restored before the ASSERT, so a failure
// cannot leave the process with the stricter mask. A link count of 1 means no second name for the
// object remains.
TEST_F(NamedMutexTest, ObjectIsOpenToEveryUserWhateverTheUmask) {
    const mode_t old_mask = umask(077);
    auto mutex = must_open(name_);
    umask(old_mask);
    ASSERT_NE(mutex, nullptr);

    struct stat st {};
    ASSERT_EQ(stat(shm_path(name_).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0666u);
    EXPECT_EQ(st.st_nlink, 1u) << "the private creation name was left behind";
}

TEST_F(NamedMutexTest, OwnershipIsPerThreadAndRecursive) {
    auto mutex = must_open(name_);
    ASSERT_NE(mutex, nullptr);
    // Waits on the same object from a fresh thread, because ownership belongs to the thread that
    // acquired it. If that thread gets the mutex (Acquired or Abandoned), it releases it, so the
    // main thread's count is left as it was. .get() blocks until the thread is done.
    auto other_thread_waits = [&] {
        return std::async(std::launch::async, [&] {
                   const WaitResult result = mutex->wait(50ms);
                   if (result != WaitResult::Timeout) mutex->release();
                   return result;
               })
            .get();
    };

    // The count goes to 1, then to 2 at the next wait, which returns at once because this thread
    // already owns the mutex. The other thread stays out until two releases bring the count back
    // to 0.
    EXPECT_EQ(mutex->wait(0ms), WaitResult::Acquired);
    EXPECT_EQ(mutex->wait(100ms), WaitResult::Acquired);
    EXPECT_EQ(other_thread_waits(), WaitResult::Timeout);
    mutex->release();
    EXPECT_EQ(other_thread_waits(), WaitResult::Timeout) << "still held once";
    mutex->release();
    EXPECT_EQ(other_thread_waits(), WaitResult::Acquired);
    mutex->release();  // not owned: ignored
}

// The child takes the mutex, reports through held, and keeps it until the parent writes to let_go.
// Its exit code is 3 if it could not open or acquire within 5 s, and otherwise 0 after releasing.
TEST_F(NamedMutexTest, TimesOutWhileAnotherProcessHoldsIt) {
    Pipe held, let_go;
    const std::string name = name_;
    const pid_t holder = fork_child([&] {
        auto mutex = must_open(name);
        if (!mutex || mutex->wait(5s) != WaitResult::Acquired) return 3;
        held.signal();
        let_go.await();
        mutex->release();
        return 0;
    });
    ASSERT_TRUE(held.await());

    auto mutex = must_open(name_);
    ASSERT_NE(mutex, nullptr);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(mutex->wait(300ms), WaitResult::Timeout);
    // A timed-out wait must last about its full time: 300 ms asked, at least 295 ms measured,
    // allowing it to end up to 5 ms early.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 295ms);
    // A zero timeout is a poll: it times out at once while another process holds the mutex.
    EXPECT_EQ(mutex->wait(0ms), WaitResult::Timeout);

    let_go.signal();
    // After let_go the child releases and exits; the long timeout only bounds how long the parent
    // waits for that.
    EXPECT_EQ(mutex->wait(10s), WaitResult::Acquired);
    mutex->release();
    EXPECT_EQ(wait_exit(holder), 0);
}

// A holder that dies while a waiter is already blocked, or before anyone waits.
class AbandonedMutexTest : public NamedMutexTest, public ::testing::WithParamInterface<bool> {};

// The holder child takes the mutex and then pauses forever, so only the SIGKILL sent below ends
// it, while it still owns the mutex.
TEST_P(AbandonedMutexTest, NextWaiterGetsAbandonedAndTheOneAfterAcquired) {
    const bool waiter_blocked = GetParam();
    Pipe held;
    const std::string name = name_;
    const pid_t holder = fork_child([&] {
        auto mutex = must_open(name);
        if (!mutex || mutex->wait(5s) != WaitResult::Acquired) return 3;
        held.signal();
        for (;;) pause();
    });
    ASSERT_TRUE(held.await());
    auto mutex = must_open(name_);
    ASSERT_NE(mutex, nullptr);

    WaitResult first;
    // With true, a thread is already blocked in wait when the holder dies, and the 100 ms sleep is
    // there to let it get that far. With false, the holder is killed and reaped before anyone
    // waits. Either way the first waiter must see Abandoned, which still grants ownership, hence
    // the release after it.
    if (waiter_blocked) {
        auto waiter = std::async(std::launch::async, [&] {
            const WaitResult result = mutex->wait(20s);
            mutex->release();
            return result;
        });
        std::this_thread::sleep_for(100ms);
        kill(holder, SIGKILL);
        first = waiter.get();
    } else {
        kill(holder, SIGKILL);
        ASSERT_EQ(wait_exit(holder), 128 + SIGKILL);
        first = mutex->wait(1s);
        mutex->release();
    }
    EXPECT_EQ(first, WaitResult::Abandoned);
    // In the blocked case the holder is reaped only after the waiter has returned, so Abandoned
    // was reported before the dead process had been collected.
    if (waiter_blocked) {
        EXPECT_EQ(wait_exit(holder), 128 + SIGKILL);
    }

    // The next waiter, in another process, finds a sound mutex.
    const pid_t next = fork_child([&] {
        // The child's exit code is its WaitResult cast to int, so the parent compares it with
        // Acquired's value.
        auto m = must_open(name);
        if (!m) return 3;
        const WaitResult result = m->wait(1s);
        m->release();
        return static_cast<int>(result);
    });
    // After one Abandoned, both another process and this one get a plain Acquired, so the mutex is
    // not left in the abandoned state.
    EXPECT_EQ(wait_exit(next), static_cast<int>(WaitResult::Acquired));
    EXPECT_EQ(mutex->wait(1s), WaitResult::Acquired);
    mutex->release();
}

// Names the two instances by their parameter, so the test names end in /BeforeWait and
// /WhileWaiterBlocked.
INSTANTIATE_TEST_SUITE_P(HolderKilled, AbandonedMutexTest, ::testing::Values(false, true),
                         [](const auto& info) {
                             return info.param ? "WhileWaiterBlocked" : "BeforeWait";
                         });

// Many processes create the same new name at once; all must share one mutex.
TEST(NamedMutexRace, ConcurrentCreatorsShareOneMutex) {
    // Twelve processes each add 1 two hundred times to a number kept in a file, so any increment
    // lost for want of exclusion leaves the total below 12 × 200 = 2400. Each of the three rounds
    // uses a fresh name, so every round begins with the processes racing to create the object.
    constexpr int kProcesses = 12;
    constexpr int kIncrements = 200;
    const fs::path dir = fs::path(testing::TempDir()) /
                         ("named_mutex_race." + std::to_string(getpid()));
    fs::create_directories(dir);

    for (int round = 0; round < 3; ++round) {
        const std::string name = unique_name();
        const fs::path counter_file = dir / ("counter" + std::to_string(round));
        std::ofstream(counter_file) << 0;

        Pipe start;
        std::vector<pid_t> children;
        for (int i = 0; i < kProcesses; ++i) {
            children.push_back(fork_child([&] {
                // Dropping the child's inherited write end matters: await reaches end of file only
                // when no process holds one, so the parent's close after the loop is the last one.
                start.close_write();
                start.await();  // returns at end of file, when the parent lets all go
                auto mutex = must_open(name);
                if (!mutex) return 3;
                const int fd = open(counter_file.c_str(), O_RDWR);
                if (fd < 0) return 4;
                for (int n = 0; n < kIncrements; ++n) {
                    // Exit codes 3 to 6 name the step that failed: mutex open, file open, acquire,
                    // then read or write.
                    if (mutex->wait(20s) != WaitResult::Acquired) return 5;
                    char text[32] = {};
                    // The buffer is zeroed and read one byte short, so atoi always sees a
                    // terminated string. pwrite at offset 0 never truncates, which works because
                    // the number only grows: "99" becomes "100" and covers every old digit.
                    if (pread(fd, text, sizeof text - 1, 0) < 0) return 6;
                    const std::string next = std::to_string(std::atoi(text) + 1);
                    // Yielding between the read and the write widens the window in which a rival
                    // without the lock would read the same value.
                    sched_yield();
                    if (pwrite(fd, next.data(), next.size(), 0) !=
                        static_cast<ssize_t>(next.size())) {
                        return 6;
                    }
                    mutex->release();
                }
                close(fd);
                return 0;
            }));
        }
        start.close_write();
        for (const pid_t child : children) EXPECT_EQ(wait_exit(child), 0) << "round " << round;

        std::ifstream in(counter_file);
        int total = -1;
        in >> total;
        EXPECT_EQ(total, kProcesses * kIncrements) << "round " << round;

        // After the race the object has a single link, and /dev/shm holds no entry whose name
        // starts with ".quarvel-new." followed by a child's pid.
        struct stat st {};
        EXPECT_EQ(stat(shm_path(name).c_str(), &st), 0);
        EXPECT_EQ(st.st_nlink, 1u);
        for (const auto& entry : fs::directory_iterator("/dev/shm")) {
            const std::string file = entry.path().filename().string();
            for (const pid_t child : children) {
                EXPECT_FALSE(file.starts_with(".quarvel-new." + std::to_string(child) + "."))
                    << "leftover " << file;
            }
        }
        (void)unlink_named_mutex(name);
    }
    fs::remove_all(dir);
}

// Plants an ordinary shared memory object under the mutex's name, first empty and then 4096 bytes
// long. O_EXCL ensures none existed before; this also holds for the second size, because each pass
// unlinks at its end. Opening must fail, and the error text before and after "; open: " must each
// say the object is not a quarvel named mutex.
TEST_F(NamedMutexTest, RefusesAnObjectThatIsNotAMutex) {
    for (const off_t size : {off_t{0}, off_t{4096}}) {
        const std::string object = named_mutex_object_name(name_);
        const int fd = shm_open(object.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, size), 0);
        close(fd);

        const auto opened = open_named_mutex(name_);
        ASSERT_FALSE(opened.ok()) << "size " << size;
        const std::string& text = opened.error().text;
        const auto open_part = text.find("; open: ");
        ASSERT_NE(open_part, std::string::npos) << text;
        EXPECT_NE(text.substr(0, open_part).find("is not a quarvel named mutex"), std::string::npos) << text;
        EXPECT_NE(text.find("is not a quarvel named mutex", open_part), std::string::npos) << text;
        (void)unlink_named_mutex(name_);
    }
}

// A 300-character name fails with EINVAL in both the create and the open attempt. Each part of the
// text reads "<message> (os error <errno>)", and the code is that errno in the system category.
// Unlinking a name never created gives the ENOENT text alone.
TEST(NamedMutexErrors, ReportTheSystemMessageAndCode) {
    const auto opened = open_named_mutex(std::string(300, 'x'));
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().text, "create: Invalid argument (os error 22); open: Invalid argument (os error 22)");
    EXPECT_EQ(opened.error().code, std::error_code(EINVAL, std::system_category()));

    const auto unlinked = unlink_named_mutex(unique_name());
    ASSERT_FALSE(unlinked.ok());
    EXPECT_EQ(unlinked.error().text, "No such file or directory (os error 2)");
}

// ---- quarvel-json-mutex ----

struct CliResult {
    // Stays -1 when the child could not be reaped.
    int exit_code = -1;
    std::string out;
    std::string err;
};

// Reads until read returns 0 at end of file or -1 on error. It therefore returns only after every
// write end of that pipe is closed, the child's included.
std::string read_all(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    return text;
}

// A running quarvel-json-mutex with pipes on its standard streams.
class Cli {
public:
    // argv points into the strings of all, which stay alive until execv replaces the child. The
    // child puts the pipe ends on its standard streams, and 99 is its exit code when execv fails.
    // The parent then closes the ends the child uses, since its own copies of the out_ and err_
    // write ends would keep read_all from ever reaching end of file.
    explicit Cli(const std::vector<std::string>& args) {
        std::vector<std::string> all{QUARVEL_JSON_MUTEX_CLI};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in_.read_end(), 0);
            dup2(out_.write_end(), 1);
            dup2(err_.write_end(), 2);
            execv(argv[0], argv.data());
            _exit(99);
        }
        in_.close_read();
        out_.close_write();
        err_.close_write();
    }
    // A Cli that was never finished is killed and reaped here, so a failing assertion cannot leave
    // behind a child holding the mutex or a zombie. finish sets pid_ to -1 to skip this.
    ~Cli() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            wait_exit(pid_);
        }
    }
    // Empty text writes nothing; the child then meets end of file when finish closes the input.
    void send(const std::string& text) {
        if (text.empty()) return;
        EXPECT_EQ(write(in_.write_end(), text.data(), text.size()),
                  static_cast<ssize_t>(text.size()));
    }
    void close_input() { in_.close_write(); }
    // Reads one byte at a time so nothing past the newline is taken from the pipe, leaving later
    // output for finish. The newline is dropped, and at end of file the partial line is returned.
    std::string read_line() {
        std::string line;
        char c;
        while (read(out_.read_end(), &c, 1) == 1 && c != '\n') line.push_back(c);
        return line;
    }
    // Input is closed first so a command that reads stdin to its end, such as write, can finish.
    // Both streams are then drained to end of file before the child is reaped and pid_ is cleared.
    CliResult finish() {
        close_input();
        CliResult result;
        result.out = read_all(out_.read_end());
        result.err = read_all(err_.read_end());
        result.exit_code = wait_exit(pid_);
        pid_ = -1;
        return result;
    }

private:
    Pipe in_, out_, err_;
    pid_t pid_ = -1;
};

// Runs the tool once with the given arguments and standard input, and returns its exit code and
// both outputs.
CliResult run_cli(const std::vector<std::string>& args, const std::string& input = {}) {
    Cli cli(args);
    cli.send(input);
    return cli.finish();
}

// Each test gets its own empty directory named after the pid and the test, cleared first in case
// an earlier run left it. TearDown removes it before the base class unlinks the mutex.
class JsonMutexCliTest : public NamedMutexTest {
protected:
    void SetUp() override {
        dir_ = fs::path(testing::TempDir()) /
               ("json_mutex_cli." + std::to_string(getpid()) + "." +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        fs::remove_all(dir_);
        NamedMutexTest::TearDown();
    }
    // Reads in binary mode so the bytes, carriage returns included, compare exactly with what was
    // sent.
    static std::string slurp(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // directory_iterator gives no order, which is fine here because each check expects a single
    // entry.
    std::vector<std::string> dir_entries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
        return names;
    }
    fs::path dir_;
};

// The holder prints "held" only once it owns the mutex, so after read_line this process must time
// out. The 10 s wait then succeeds when the hold ends on its own, and the tool exits 0.
TEST_F(JsonMutexCliTest, HoldKeepsOthersOutUntilItEnds) {
    Cli holder({"--name", name_, "hold", "600"});
    ASSERT_EQ(holder.read_line(), "held");
    auto mutex = must_open(name_);
    ASSERT_NE(mutex, nullptr);
    EXPECT_EQ(mutex->wait(100ms), WaitResult::Timeout);
    EXPECT_EQ(mutex->wait(10s), WaitResult::Acquired);
    mutex->release();
    const CliResult result = holder.finish();
    EXPECT_EQ(result.exit_code, 0) << result.err;
}

// die-holding prints "held" and ends by SIGKILL while owning the mutex, giving 137. The next write
// reports "abandoned" yet still writes and exits 0, and the write after it reports "acquired". The
// cases also put the options after the command and use the joined "--name=" form.
TEST_F(JsonMutexCliTest, DieHoldingLeavesItAbandonedForTheNextWriter) {
    const CliResult died = run_cli({"die-holding", "--name", name_});
    EXPECT_EQ(died.exit_code, 128 + SIGKILL);
    EXPECT_EQ(died.out, "held\n");

    const fs::path target = dir_ / "config.json";
    const CliResult wrote = run_cli({"--name", name_, "write", target.string()}, "{}");
    EXPECT_EQ(wrote.exit_code, 0) << wrote.err;
    EXPECT_EQ(wrote.out, "abandoned\n");

    const CliResult again = run_cli({"--name=" + name_, "write", target.string()}, "[]");
    EXPECT_EQ(again.out, "acquired\n");
    EXPECT_EQ(slurp(target), "[]");
}

// The document carries CRLF line ends and must come back byte for byte. Afterwards the directory
// must hold only the target, so nothing else made by the write is left beside it.
TEST_F(JsonMutexCliTest, WriteReplacesTheFileAndLeavesNoTemporaryFile) {
    const fs::path target = dir_ / "app_states.json";
    std::ofstream(target) << "old document";
    const std::string document = "{\r\n    \"a\": 1,\r\n    \"b\": []\r\n}";

    const CliResult result = run_cli({"--name", name_, "write", target.string()}, document);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "acquired\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(slurp(target), document);
    EXPECT_EQ(dir_entries(), std::vector<std::string>{"app_states.json"});
}

// This process holds the mutex for the whole run, so the tool's wait must time out. The tool then
// prints "timeout", warns on stderr, writes anyway and exits 0. Releasing only after run_cli has
// returned keeps the tool from ever acquiring the mutex.
TEST_F(JsonMutexCliTest, WriteProceedsUnlockedAfterTimingOut) {
    auto mutex = must_open(name_);
    ASSERT_NE(mutex, nullptr);
    ASSERT_EQ(mutex->wait(0ms), WaitResult::Acquired);

    const fs::path target = dir_ / "restart.flag";
    const CliResult result = run_cli({"--name", name_, "write", target.string()}, "{}");
    mutex->release();
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "timeout\n");
    EXPECT_NE(result.err.find("proceeding without the cross-process lock (timeout after"),
              std::string::npos)
        << result.err;
    EXPECT_EQ(slurp(target), "{}");
}

// A missing parent folder and a target that is a folder each make the tool exit 1. There is
// nothing on stdout, not even the wait result, and exactly one line on stderr holding the system
// text. The folder must survive, and no other entry, such as "missing", may appear.
TEST_F(JsonMutexCliTest, FailedWriteReportsOneLineAndKeepsTheOldFile) {
    fs::create_directory(dir_ / "a-folder");
    struct Case {
        fs::path target;
        std::string error;
    };
    const Case cases[] = {
        {dir_ / "missing" / "x.json", "No such file or directory (os error 2)"},
        {dir_ / "a-folder", "Is a directory (os error 21)"},
    };
    for (const auto& c : cases) {
        const CliResult result = run_cli({"--name", name_, "write", c.target.string()}, "{}");
        EXPECT_EQ(result.exit_code, 1) << c.target;
        EXPECT_EQ(result.out, "");
        EXPECT_NE(result.err.find(c.error), std::string::npos) << result.err;
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    }
    EXPECT_TRUE(fs::is_directory(dir_ / "a-folder"));
    EXPECT_EQ(dir_entries(), std::vector<std::string>{"a-folder"});

    // The mutex was released after the failure.
    auto mutex = must_open(name_);
    ASSERT_NE(mutex, nullptr);
    EXPECT_EQ(mutex->wait(0ms), WaitResult::Acquired);
    mutex->release();
}

// The shell prints "started" and then blocks on read, so while it runs this process must time out.
// Sending a line lets it exit 7, which the tool returns as its own code, and then the mutex is
// free. A command that cannot be found gives 127 and the ENOENT text.
TEST_F(JsonMutexCliTest, ExecHoldsTheMutexWhileTheCommandRuns) {
    Cli cli({"--name", name_, "exec", "--", "sh", "-c", "echo started; read line; exit 7"});
    ASSERT_EQ(cli.read_line(), "started");
    auto mutex = must_open(name_);
    ASSERT_NE(mutex, nullptr);
    EXPECT_EQ(mutex->wait(100ms), WaitResult::Timeout);
    cli.send("go\n");
    EXPECT_EQ(cli.finish().exit_code, 7);
    EXPECT_EQ(mutex->wait(0ms), WaitResult::Acquired);
    mutex->release();

    const CliResult missing = run_cli({"--name", name_, "exec", "--", "/nonexistent/command"});
    EXPECT_EQ(missing.exit_code, 127);
    EXPECT_NE(missing.err.find("No such file or directory (os error 2)"), std::string::npos);
}

// Every case must exit 2 with the usage text on stderr and nothing on stdout. The cases include no
// arguments, an unknown command, a missing, non-numeric, negative or too large count, extra
// arguments, exec without "--" or without a command after it, and an empty or missing --name
// value. shown quotes each argument so empty ones stay visible, e.g. '--name' '' 'hold' '1'.
TEST(JsonMutexCliUsage, BadArgumentsPrintUsageAndExit2) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frobnicate"},
        {"hold"},
        {"hold", "abc"},
        {"hold", "-5"},
        {"hold", "10", "20"},
        {"hold", "99999999999"},
        {"die-holding", "1", "2"},
        {"write"},
        {"write", "a", "b"},
        {"exec"},
        {"exec", "--"},
        {"exec", "true"},
        {"hold", "10", "--", "x"},
        {"--name"},
        {"--name", "", "hold", "1"},
        {"--bogus", "hold", "1"},
    };
    for (const auto& args : cases) {
        const CliResult result = run_cli(args);
        std::string shown;
        for (const auto& a : args) shown += "'" + a + "' ";
        EXPECT_EQ(result.exit_code, 2) << shown;
        EXPECT_NE(result.err.find("usage: quarvel-json-mutex"), std::string::npos) << shown;
        EXPECT_EQ(result.out, "") << shown;
    }
}

}  // namespace
