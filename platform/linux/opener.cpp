#include "platform/opener.h"

#include "platform/background_threads.h"
#include "platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

extern char** environ;

namespace quarvel::platform {
namespace {

using Clock = std::chrono::steady_clock;

// How long a handler may take to say whether it could open the target; one
// still running then has handed the target over (a browser, an editor).
constexpr auto kHandOverPatience = std::chrono::milliseconds(2000);

constexpr int kHandedOver = 42;
constexpr int kNotFound = 2;
constexpr int kOutOfResources = 8;
constexpr int kNoAssociation = 31;

// xdg-open's exit status in the Windows style.
int code_of_status(int status) {
    if (!WIFEXITED(status)) return kNoAssociation;
    switch (const int code = WEXITSTATUS(status)) {
    case 0: return kHandedOver;
    case 3:  // a required tool is missing
    case 4: return kNoAssociation;  // the action failed
    default: return code;           // 1 bad syntax, 2 file not found, ...
    }
}

int code_of_spawn_error(int error) {
    return error == ENOMEM || error == EAGAIN ? kOutOfResources : kNoAssociation;
}

class Spawn {
public:
    Spawn() {
        posix_spawn_file_actions_init(&actions_);
        posix_spawnattr_init(&attr_);
        // The handler starts with default signal handling, whatever this process set.
        sigset_t all, none;
        sigfillset(&all);
        sigemptyset(&none);
        posix_spawnattr_setsigdefault(&attr_, &all);
        posix_spawnattr_setsigmask(&attr_, &none);
        posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
        posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    }
    ~Spawn() {
        posix_spawn_file_actions_destroy(&actions_);
        posix_spawnattr_destroy(&attr_);
    }
    Spawn(const Spawn&) = delete;
    Spawn& operator=(const Spawn&) = delete;

    void stdout_to(int fd) { posix_spawn_file_actions_adddup2(&actions_, fd, 1); }
    void stderr_to_null() { posix_spawn_file_actions_addopen(&actions_, 2, "/dev/null", O_WRONLY, 0); }

    // The pid, or the error number. A program without a slash is looked up on PATH.
    std::pair<pid_t, int> run(std::vector<std::string> args) {
        // Descriptors this process opened without close-on-exec stay here.
        posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        const int rc = posix_spawnp(&pid, argv[0], &actions_, &attr_, argv.data(), environ);
        return {rc == 0 ? pid : -1, rc};
    }

private:
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attr_;
};

// Collects a handler that runs on past the call, on the program's threads. Once
// they refuse (the program is ending) it is left to be collected when this
// process ends.
void reap_later(pid_t pid, BackgroundThreads& threads) {
    (void)threads.start("quarvel-reaper", BackgroundThreads::Body([pid](std::stop_token stop) { reap_child(pid, stop); }));
}

// The child's wait status once it ends within the patience; nothing while it
// still runs (then it is reaped later).
std::optional<int> wait_briefly(pid_t pid, Clock::time_point deadline, BackgroundThreads& threads) {
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
        while (true) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            pollfd p{pidfd, POLLIN, 0};
            const int ready = poll(&p, 1, static_cast<int>(std::max<long long>(left, 0)));
            if (ready < 0 && errno == EINTR) continue;
            break;
        }
        close(pidfd);
    }
    int status = 0;
    pid_t done;
    while ((done = waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (done == pid) return status;
    if (done < 0) return std::nullopt;  // collected elsewhere: nothing more to know
    reap_later(pid, threads);
    return std::nullopt;
}

// Runs a handler and answers its code: its status when it ends in time,
// handed over when it runs on.
int run_handler(std::vector<std::string> args, BackgroundThreads& threads) {
    Spawn spawn;
    auto [pid, error] = spawn.run(std::move(args));
    if (pid < 0) return code_of_spawn_error(error);
    const auto status = wait_briefly(pid, Clock::now() + kHandOverPatience, threads);
    return status ? code_of_status(*status) : kHandedOver;
}

// What a program prints on standard output within the patience.
std::optional<std::string> output_of(std::vector<std::string> args, BackgroundThreads& threads) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    Spawn spawn;
    spawn.stdout_to(fds[1]);
    spawn.stderr_to_null();
    auto [pid, error] = spawn.run(std::move(args));
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return std::nullopt;
    }
    const auto deadline = Clock::now() + kHandOverPatience;
    std::string out;
    char buffer[4096];
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        pollfd p{fds[0], POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        const ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    const auto status = wait_briefly(pid, deadline, threads);
    if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return std::nullopt;
    return out;
}

std::string env_or(const char* name, std::string fallback) {
    const char* value = std::getenv(name);
    return value && *value ? std::string(value) : fallback;
}

std::string_view trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

// The values of a desktop entry's main group that a launch needs.
struct DesktopEntry {
    std::string exec;
    bool terminal = false;
};

std::optional<DesktopEntry> read_desktop_entry(const std::string& file) {
    std::ifstream in(file);
    if (!in) return std::nullopt;
    DesktopEntry entry;
    bool in_main = false, has_exec = false;
    for (std::string line; std::getline(in, line);) {
        const std::string_view l = trim(line);
        if (l.empty() || l.front() == '#') continue;
        if (l.front() == '[') {
            in_main = l == "[Desktop Entry]";
            continue;
        }
        if (!in_main) continue;
        const auto eq = l.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view key = trim(l.substr(0, eq));
        const std::string_view value = trim(l.substr(eq + 1));
        if (key == "Exec") {
            entry.exec = std::string(value);
            has_exec = true;
        } else if (key == "Terminal") {
            entry.terminal = value == "true";
        }
    }
    if (!has_exec) return std::nullopt;
    return entry;
}

// The desktop entry with this id in the XDG data folders.
std::optional<DesktopEntry> find_desktop_entry(const std::string& id) {
    if (id.empty() || id.find('/') != std::string::npos) return std::nullopt;
    std::vector<std::string> dirs{env_or("XDG_DATA_HOME", env_or("HOME", "") + "/.local/share")};
    std::stringstream list(env_or("XDG_DATA_DIRS", "/usr/local/share:/usr/share"));
    for (std::string dir; std::getline(list, dir, ':');)
        if (!dir.empty()) dirs.push_back(dir);
    for (const auto& dir : dirs)
        if (auto entry = read_desktop_entry(dir + "/applications/" + id)) return entry;
    return std::nullopt;
}

// The argument list of a desktop entry's Exec value for one file: the value's
// escapes undone, quoted arguments taken whole, the file in place of its field
// code (or last, when there is none), the other field codes left out.
std::vector<std::string> exec_arguments(std::string_view exec, const std::string& file) {
    std::string value;
    for (std::size_t i = 0; i < exec.size(); ++i) {
        if (exec[i] != '\\' || i + 1 == exec.size()) {
            value += exec[i];
            continue;
        }
        switch (const char next = exec[++i]) {
        case 's': value += ' '; break;
        case 'n': value += '\n'; break;
        case 't': value += '\t'; break;
        case 'r': value += '\r'; break;
        case '\\': value += '\\'; break;
        default: value += '\\', value += next;
        }
    }
    std::vector<std::string> args;
    bool file_placed = false;
    std::size_t i = 0;
    while (i < value.size()) {
        if (value[i] == ' ' || value[i] == '\t') {
            ++i;
            continue;
        }
        std::string word;
        bool quoted = false, only_codes = true;
        for (; i < value.size() && (quoted || (value[i] != ' ' && value[i] != '\t')); ++i) {
            const char c = value[i];
            if (c == '"') {
                quoted = !quoted;
                only_codes = false;
            } else if (quoted && c == '\\' && i + 1 < value.size()) {
                word += value[++i];
            } else if (c == '%' && i + 1 < value.size()) {
                const char code = value[++i];
                if (code == '%') {
                    word += '%';
                    only_codes = false;
                } else if (code == 'f' || code == 'F' || code == 'u' || code == 'U') {
                    word += file;
                    file_placed = true;
                    only_codes = false;
                }
                // %i, %c, %k and the deprecated codes are left out.
            } else {
                word += c;
                only_codes = false;
            }
        }
        if (!only_codes) args.push_back(std::move(word));
    }
    if (!args.empty() && !file_placed) args.push_back(file);
    return args;
}

class XdgOpener final : public Opener {
public:
    explicit XdgOpener(std::shared_ptr<BackgroundThreads> threads) : threads_(std::move(threads)) {}

    int open(const std::string& target) override {
        if (target.empty()) return kNotFound;
        if (auto stand_in = stand_in_program()) return run_handler({*stand_in, "open", target}, *threads_);
        return run_handler({"xdg-open", target}, *threads_);
    }

    int open_text(const std::string& path) override {
        if (path.empty()) return kNotFound;
        if (auto stand_in = stand_in_program()) return run_handler({*stand_in, "text", path}, *threads_);
        const auto id = output_of({"xdg-mime", "query", "default", "text/plain"}, *threads_);
        if (!id) return kNoAssociation;
        const auto entry = find_desktop_entry(std::string(trim(*id)));
        if (!entry) return kNoAssociation;
        auto args = exec_arguments(entry->exec, path);
        if (args.empty()) return kNoAssociation;
        if (entry->terminal) args.insert(args.begin(), {"x-terminal-emulator", "-e"});
        return run_handler(std::move(args), *threads_);
    }

private:
    std::shared_ptr<BackgroundThreads> threads_;

    static std::optional<std::string> stand_in_program() {
        const char* value = std::getenv("QUARVEL_OPENER");
        if (!value || !*value) return std::nullopt;
        return std::string(value);
    }
};

}  // namespace

Opener& system_opener() {
    // Outside a running program: threads of its own, left to the process's end.
    static XdgOpener opener(BackgroundThreads::create({}));
    return opener;
}

std::unique_ptr<Opener> system_opener(std::shared_ptr<BackgroundThreads> threads) {
    return std::make_unique<XdgOpener>(std::move(threads));
}

}  // namespace quarvel::platform
