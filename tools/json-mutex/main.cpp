// quarvel-json-mutex: holds the JSON-file mutex that the desktop program and the
// monitoring agent share, for the simulated agent and the tests.
#include "platform/atomic_file.h"
#include "platform/named_mutex.h"
#include "platform/result.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using quarvel::platform::NamedMutex;
using quarvel::platform::WaitResult;
using namespace std::chrono_literals;

constexpr std::string_view kDefaultName = "Global\\QuarvelJsonFileMutex";
// hold, die-holding and exec give up after 10 s; write waits only 2 s and then writes without the
// lock.
constexpr auto kHoldWait = 10'000ms;
constexpr auto kWriteWait = 2'000ms;
constexpr int kExitUsage = 2;
// Kept apart from 126 and 127, which the child uses when execvp fails.
constexpr int kExitOwnFailure = 125;  // exec: our own failure, not the command's

constexpr const char* kUsage =
    "usage: quarvel-json-mutex [--name NAME] COMMAND\n"
    "  hold MS               acquire (wait up to 10 s), print \"held\", hold for MS ms, release\n"
    "  die-holding [MS]      acquire, print \"held\", wait MS ms (default 0), die by SIGKILL\n"
    "  write PATH            write standard input to PATH atomically under the mutex\n"
    "                        (wait up to 2000 ms, then proceed unlocked); print the lock outcome\n"
    "  exec -- CMD [ARG...]  run CMD while holding the mutex; exit with its code\n"
    "options:\n"
    "  --name NAME           mutex name (default Global\\QuarvelJsonFileMutex)\n";

// Turns an errno value into the platform error's text.
std::string os_error(int err) { return quarvel::Error::os(err).text; }

int usage_error(std::string_view why) {
    std::cerr << "quarvel-json-mutex: " << why << "\n" << kUsage;
    return kExitUsage;
}

// Only a whole unsigned 32-bit decimal passes. "", "12ms", "-1" and anything above 4294967295 all
// fail, because from_chars stops early or reports result_out_of_range.
std::optional<std::chrono::milliseconds> parse_ms(std::string_view text) {
    std::uint32_t value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
    return std::chrono::milliseconds(value);
}

// Prints the reason and returns null when the platform can't open the mutex; callers treat null as
// failure.
std::unique_ptr<NamedMutex> open_mutex(const std::string& name) {
    auto mutex = quarvel::platform::open_named_mutex(name);
    if (!mutex) {
        std::cerr << "quarvel-json-mutex: could not obtain the mutex " << name << " (" << mutex.error().text
                  << ")\n";
        return nullptr;
    }
    return std::move(*mutex);
}

// Waits for the mutex; true when this process now owns it.
bool acquire(NamedMutex& mutex, std::chrono::milliseconds timeout, const std::string& name) {
    switch (mutex.wait(timeout)) {
    case WaitResult::Acquired:
        return true;
    // An abandoned mutex still passes ownership to this process, so only a warning is printed.
    case WaitResult::Abandoned:
        std::cerr << "quarvel-json-mutex: " << name << " was abandoned by its previous owner\n";
        return true;
    case WaitResult::Timeout:
        break;
    }
    std::cerr << "quarvel-json-mutex: could not acquire " << name << " within "
              << timeout.count() << " ms\n";
    return false;
}

void announce_held() {
    // std::endl flushes, so a reader of the pipe sees "held" while the lock is owned, before the
    // sleep.
    std::cout << "held" << std::endl;
}

int hold(const std::string& name, std::chrono::milliseconds duration) {
    auto mutex = open_mutex(name);
    if (!mutex || !acquire(*mutex, kHoldWait, name)) return 1;
    announce_held();
    std::this_thread::sleep_for(duration);
    mutex->release();
    return 0;
}

int die_holding(const std::string& name, std::chrono::milliseconds delay) {
    auto mutex = open_mutex(name);
    if (!mutex || !acquire(*mutex, kHoldWait, name)) return 1;
    announce_held();
    std::this_thread::sleep_for(delay);
    // SIGKILL ends the process without release or destructors, leaving the mutex owned by a dead
    // process for the next waiter.
    kill(getpid(), SIGKILL);
    return 1;  // not reached
}

// Writes `bytes` to a new file beside `target`, flushes it to disk and renames
// it over `target`. Returns an error text, empty on success.
std::string write_atomically(const std::filesystem::path& target, std::string_view bytes) {
    // Shared by every call in the process; with the pid it makes each temporary name distinct, for
    // example layout.json.4242.0.tmp and then layout.json.4242.1.tmp.
    static std::atomic<std::uint64_t> counter{0};
    const std::string base =
        target.has_filename() ? target.filename().string() : std::string("quarvel");
    quarvel::platform::AtomicWrite how;
    // Up to 100 names are tried. Any error other than file_exists returns at once with its path;
    // after 100 collisions, the last name is reported with EEXIST's text.
    for (int tries = 0; tries < 100; ++tries) {
        how.temp_name = base + "." + std::to_string(getpid()) + "." + std::to_string(counter.fetch_add(1)) + ".tmp";
        auto written = quarvel::platform::write_file_atomically(target, bytes, how);
        if (written) return {};
        // Another file at this temporary name: take the next one.
        if (written.error().code != std::errc::file_exists) {
            return written.error().path.string() + ": " + written.error().text;
        }
    }
    return (target.parent_path() / how.temp_name).string() + ": " + os_error(EEXIST);
}

int write_file(const std::string& name, const std::filesystem::path& target) {
    // All of standard input is read before the mutex is opened, so the lock is never held while
    // waiting on input.
    const std::string bytes{std::istreambuf_iterator<char>(std::cin),
                            std::istreambuf_iterator<char>()};
    if (std::cin.bad()) {
        std::cerr << "quarvel-json-mutex: could not read standard input\n";
        return 1;
    }

    // The wait reported in the warning covers both opening the mutex and waiting for it.
    const auto started = std::chrono::steady_clock::now();
    auto mutex = open_mutex(name);
    // Stays "unavailable" when the mutex can't be opened. It goes to stdout on success and into
    // the warning when the lock isn't held.
    const char* outcome = "unavailable";
    bool held = false;
    if (mutex) {
        switch (mutex->wait(kWriteWait)) {
        case WaitResult::Acquired:
            outcome = "acquired";
            held = true;
            break;
        case WaitResult::Abandoned:
            outcome = "abandoned";
            held = true;
            break;
        case WaitResult::Timeout:
            outcome = "timeout";
            break;
        }
    }
    if (!held) {
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - started);
        std::cerr << "quarvel-json-mutex: write on " << target.string()
                  << " proceeding without the cross-process lock (" << outcome << " after "
                  << waited.count() << " ms)\n";
    }

    // The write happens with or without the lock. Release comes after it, so the rename finishes
    // while the lock is still held.
    const std::string failure = write_atomically(target, bytes);
    if (held) mutex->release();
    if (!failure.empty()) {
        std::cerr << "quarvel-json-mutex: " << failure << "\n";
        return 1;
    }
    // Printed only after a successful write, so stdout carries exactly one word.
    std::cout << outcome << std::endl;
    return 0;
}

int exec_command(const std::string& name, const std::vector<std::string>& command) {
    auto mutex = open_mutex(name);
    if (!mutex || !acquire(*mutex, kHoldWait, name)) return kExitOwnFailure;

    // The child reports a failed execvp through a pipe that closes on success.
    int report[2];
    // O_CLOEXEC makes a successful execvp close the write end, so the parent's read returns 0. A
    // failed exec writes errno, so the read returns sizeof(int).
    if (pipe2(report, O_CLOEXEC) != 0) {
        std::cerr << "quarvel-json-mutex: " << os_error(errno) << "\n";
        mutex->release();
        return kExitOwnFailure;
    }
    std::vector<char*> argv;
    // execvp takes char* const*, hence the const_cast; the strings in command outlive the exec.
    for (const auto& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    // Flushing before fork keeps buffered output from being written twice, once by each process.
    std::cout.flush();
    const pid_t child = fork();
    if (child < 0) {
        std::cerr << "quarvel-json-mutex: " << os_error(errno) << "\n";
        mutex->release();
        return kExitOwnFailure;
    }
    if (child == 0) {
        close(report[0]);
        execvp(argv[0], argv.data());
        const int err = errno;
        (void)!::write(report[1], &err, sizeof err);
        // 127 for a command not found, 126 for any other exec failure. _exit skips the exit
        // handlers and stdio flushing of the copied process.
        _exit(err == ENOENT ? 127 : 126);
    }
    // The parent must drop its own write end, or the read would never see end-of-file.
    close(report[1]);
    int exec_err = 0;
    ssize_t got;
    do {
        // Retries a read interrupted by a signal.
        got = read(report[0], &exec_err, sizeof exec_err);
    } while (got < 0 && errno == EINTR);
    close(report[0]);

    int status = 0;
    // The mutex stays held until the child has exited; waitpid is restarted on EINTR.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    mutex->release();
    // A full errno read means exec failed. The child's 126 or 127 is still what gets returned.
    if (got == static_cast<ssize_t>(sizeof exec_err)) {
        std::cerr << "quarvel-json-mutex: " << command[0] << ": " << os_error(exec_err) << "\n";
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A child killed by a signal maps to 128 plus the signal number, for example SIGKILL (9) gives
    // 137.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return kExitOwnFailure;
}

}  // namespace

int main(int argc, char** argv) {
    std::string name{kDefaultName};
    std::vector<std::string> words;
    std::vector<std::string> command;
    bool saw_separator = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Everything after the first -- is the command, even words that look like options.
        if (arg == "--") {
            saw_separator = true;
            command.assign(argv + i + 1, argv + argc);
            break;
        }
        if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            return 0;
        }
        if (arg == "--name") {
            if (i + 1 >= argc) return usage_error("--name needs a value");
            name = argv[++i];
        } else if (arg.starts_with("--name=")) {
            // substr(7) drops the seven characters of "--name=".
            name = std::string(arg.substr(7));
        } else if (arg.size() > 1 && arg.front() == '-') {
            return usage_error("unknown option " + std::string(arg));
        } else {
            // Words are the verb and its operands in order; options may appear between them.
            words.emplace_back(arg);
        }
    }
    if (name.empty()) return usage_error("the mutex name is empty");
    if (words.empty()) return usage_error("no command given");

    const std::string& verb = words.front();
    const std::size_t operands = words.size() - 1;
    if (verb != "exec" && saw_separator) return usage_error("-- is only for exec");

    if (verb == "hold" || verb == "die-holding") {
        const bool needs_ms = verb == "hold";
        // hold needs exactly one MS; die-holding takes zero or one, defaulting to 0.
        if (operands > 1 || (needs_ms && operands == 0)) {
            return usage_error(verb + " takes " + (needs_ms ? "MS" : "[MS]"));
        }
        std::chrono::milliseconds ms{0};
        if (operands == 1) {
            const auto parsed = parse_ms(words[1]);
            if (!parsed) return usage_error("not a number of milliseconds: " + words[1]);
            ms = *parsed;
        }
        return needs_ms ? hold(name, ms) : die_holding(name, ms);
    }
    if (verb == "write") {
        // write needs exactly one non-empty path.
        if (operands != 1 || words[1].empty()) return usage_error("write takes PATH");
        return write_file(name, words[1]);
    }
    if (verb == "exec") {
        // exec takes no operands before --, and needs at least one word after it.
        if (operands != 0 || !saw_separator || command.empty()) {
            return usage_error("exec takes -- CMD [ARG...]");
        }
        return exec_command(name, command);
    }
    return usage_error("unknown command " + verb);
}
