/*
 * Finds the kelpo viewer executable beside the running program, picks the service host its page
 * should use, and starts the viewer detached on that page. launch_viewer builds the address with
 * kelpo_page, which reads config/config.json and chooses a host through service_host. It then
 * checks the link, parses it strictly and refuses any host other than the two from service_hosts,
 * and only then looks at the executable. The child is started by spawn_detached, and a background
 * thread reaps it through wait_viewer.
 */
#include "desktop/src/viewer_launch.h"

#include "core/files.h"
#include "core/openers.h"
#include "quarvel/build_settings.h"
#include "platform/background_threads.h"
#include "platform/child_process.h"
#include "core/log.h"

#include <QCoreApplication>
#include <QString>
#include <QUrl>

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>
#include <vector>

// The process environment handed to posix_spawn, so the viewer inherits this program's variables.
extern char** environ;


namespace quarvel::desktop {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

auto logger() { return core::log::target("quarvel_desktop_lib::viewer_launch"); }

// The host of an absolute URL, as the parser writes it.
std::optional<std::string> url_host(const std::string& text) {
    // Tolerant parsing of the trimmed text lets surrounding white space in the configuration
    // through; a relative URL or one without a host gives none, and service_host then falls back
    // to the environment key.
    const QUrl url(QString::fromStdString(text).trimmed(), QUrl::TolerantMode);
    if (!url.isValid() || url.isRelative() || url.host().isEmpty()) return std::nullopt;
    return url.host().toStdString();
}

// Starts the program with one argument, its standard streams on the null
// device, in this process's folder and environment. The pid, or the error number.
std::pair<pid_t, int> spawn_detached(const fs::path& program, const std::string& argument) {
    // Both objects must be initialised before use; when the second init fails the first is
    // destroyed before returning.
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (int rc = posix_spawn_file_actions_init(&actions)) return {-1, rc};
    if (int rc = posix_spawnattr_init(&attr)) {
        posix_spawn_file_actions_destroy(&actions);
        return {-1, rc};
    }
    // add keeps only the first non-zero error number, so the later setup calls may still run while
    // one check before spawning covers them all.
    int rc = 0;
    const auto add = [&rc](int result) {
        if (rc == 0) rc = result;
    };
    add(posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0));
    add(posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0));
    add(posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0));
    // Closes descriptors 3 and up in the child, so it keeps only the three null-device streams and
    // none of this program's other open files.
    add(posix_spawn_file_actions_addclosefrom_np(&actions, 3));
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    // Every signal goes back to its default action and none stays blocked, so signals this process
    // ignores or masks do not carry over into the viewer.
    add(posix_spawnattr_setsigdefault(&attr, &all));
    add(posix_spawnattr_setsigmask(&attr, &none));
    add(posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
    pid_t pid = -1;
    if (rc == 0) {
        // Copies, because argv needs non-const char pointers; they live until posix_spawn has
        // returned.
        std::string path = program.string();
        std::string arg = argument;
        char* argv[] = {path.data(), arg.data(), nullptr};
        rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv, environ);
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return {rc == 0 ? pid : -1, rc};
}

}  // namespace

// An empty folder gives none instead of a lookup relative to the working directory; the error_code
// overload makes an unreadable path count as not installed rather than throw.
std::optional<fs::path> viewer_exe(const fs::path& folder) {
    if (folder.empty()) return std::nullopt;
    const fs::path exe = folder / "quarvel-kelpo-viewer";
    std::error_code error;
    if (!fs::is_regular_file(exe, error)) return std::nullopt;  // follows a link to its file
    return exe;
}

std::optional<fs::path> viewer_exe() {
    // applicationDirPath needs a Qt application object; without one there is no folder to look in.
    if (!QCoreApplication::instance()) return std::nullopt;
    return viewer_exe(fs::path(QCoreApplication::applicationDirPath().toStdString()));
}

bool viewer_installed() { return viewer_exe().has_value(); }

const ServiceHosts& service_hosts() {
    // Built once on first use from the build settings; every later call returns the same object.
    static const ServiceHosts hosts{std::string(build::kProductionHost), std::string(build::kDevelopmentHost)};
    return hosts;
}

// Example: an api_base on the development host gives development even when environment is
// "production", while an api_base on any third host is ignored and environment decides.
std::string service_host(const ordered_json& config, const ServiceHosts& hosts) {
    if (!config.is_object()) return hosts.production;
    if (auto firebase = config.find("firebase"); firebase != config.end() && firebase->is_object()) {
        if (auto api = firebase->find("api_base"); api != firebase->end() && api->is_string()) {
            const auto host = url_host(api->get<std::string>());
            if (host && (*host == hosts.production || *host == hosts.development)) return *host;
        }
    }
    if (auto environment = config.find("environment");
        environment != config.end() && environment->is_string() && environment->get<std::string>() == "development")
        return hosts.development;
    return hosts.production;
}

std::string kelpo_page(const fs::path& root, const core::JsonFileEnv& env) {
    auto config = core::read_json_file(root / "config" / "config.json", env);
    const std::string host = config ? service_host(*config) : service_hosts().production;
    return fmt::format("https://{}/kelpo", host);
}

Result<void> launch_viewer(platform::BackgroundThreads& threads, const fs::path& root,
                           const std::optional<fs::path>& exe, const core::JsonFileEnv& env) {
    // The address is checked before the executable, so a bad configuration is reported even when
    // the viewer is absent.
    const std::string address = kelpo_page(root, env);
    auto link = core::check_web_link(address);
    if (!link) return link.error();
    const QUrl url(QString::fromStdString(*link), QUrl::StrictMode);
    if (!url.isValid())
        return Error::reason(fmt::format("refusing to open {}: {}", address, url.errorString().toStdString()));
    const std::string host = url.host().toStdString();
    // Only an exact match with one of the two hosts passes.
    if (host != service_hosts().production && host != service_hosts().development)
        return Error::reason(fmt::format("refusing to open a link off quarvel: {}", address));
    if (!exe) return Error::reason("quarvel kelpo is not installed");

    const auto [pid, error] = spawn_detached(*exe, *link);
    if (pid < 0) return Error::reason("could not start quarvel kelpo: " + Error::os(error).text);
    // If the reaping thread cannot start, the viewer keeps running and the launch still counts as
    // a success; only a debug line records it.
    auto waiting = threads.start("quarvel-kelpo-viewer-wait",
                                 platform::BackgroundThreads::Body([pid = pid](std::stop_token stop) { wait_viewer(pid, stop); }));
    if (!waiting) logger()->debug("quarvel kelpo started, but its exit will not be reaped: {}", waiting.error().text);
    return {};
}

Result<void> launch_viewer(platform::BackgroundThreads& threads) {
    return launch_viewer(threads, core::data_root(), viewer_exe());
}

void wait_viewer(pid_t pid, std::stop_token stop) {
    // The viewer usually outlives the program: a stop ends the wait.
    platform::reap_child(pid, std::move(stop));
}

}  // namespace quarvel::desktop
