/*
 * Connects the window rules to the shell's windows. ShellWindowLookup answers the rules' questions
 * by looking each label up again through the application, so any query can fail once a window is
 * gone. open_url asks plan_open which window should show a page, then builds, navigates or raises
 * main, or hands the page to open_session_window. open_session_window either reuses a session's
 * window or builds a new one at a cascade place and records it in the shared Cascade state. Pages'
 * new-window requests arrive on the main thread, are admitted through the application's PageOpens,
 * and session windows are queued to one draining thread that builds them one at a time.
 */
#include "viewer/src/windows.h"

#include "shell/application.h"
#include "shell/browser_links.h"
#include "core/log.h"
#include "shell/paths.h"
#include "shell/window.h"
#include "viewer/src/app.h"
#include "viewer/src/permissions_windows.h"
#include "shell/main_thread.h"

#include <QUrl>
#include <QtWebEngineCore/qtwebenginecoreglobal.h>

#include <system_error>
#include <thread>

namespace quarvel::viewer {

namespace {

auto logger() { return core::log::target(kWindowsLog); }

// The lambda holds `app` by reference, so the application must outlive every copy handed to
// PageOpens.
std::function<bool(const std::string&)> window_exists(shell::Application& app) {
    return [&app](const std::string& label) { return app.find_window(label) != nullptr; };
}

Error window_gone(const std::string& label) { return Error::reason("window not found: " + label); }

// A null or empty version string both give nullopt, which user_agent takes as "cannot be read".
std::optional<std::string> chromium_version() {
    const char* version = qWebEngineChromiumVersion();
    if (!version || !*version) return std::nullopt;
    return std::string(version);
}


}  // namespace

// ------------------------------------------------------------- look-ups

Result<std::shared_ptr<shell::Window>> ShellWindowLookup::find(const std::string& label) {
    // A null pointer from find_window becomes the "window not found" error that every look-up
    // below passes on unchanged.
    if (auto window = app_.find_window(label)) return window;
    return window_gone(label);
}

bool ShellWindowLookup::exists(const std::string& label) { return app_.find_window(label) != nullptr; }

Result<std::string> ShellWindowLookup::current_url(const std::string& label) {
    auto window = find(label);
    if (!window) return window.error();
    return (*window)->shown_url();
}

Result<bool> ShellWindowLookup::page_came(const std::string& label) {
    auto window = find(label);
    if (!window) return window.error();
    return (*window)->shows_asked_page();
}

Result<bool> ShellWindowLookup::is_minimized(const std::string& label) {
    auto window = find(label);
    if (!window) return window.error();
    return (*window)->minimized();
}

Result<double> ShellWindowLookup::scale_factor(const std::string& label) {
    auto window = find(label);
    if (!window) return window.error();
    return (*window)->scale_factor();
}

Result<PhysicalPoint> ShellWindowLookup::outer_position(const std::string& label) {
    auto window = find(label);
    if (!window) return window.error();
    // The shell's point is copied field by field into a PhysicalPoint, and its error is returned
    // as it is.
    auto at = (*window)->outer_position();
    if (!at) return at.error();
    return PhysicalPoint{at->x(), at->y()};
}

// -------------------------------------------------------------- windows

Result<std::shared_ptr<shell::Window>> build_viewer_window(shell::Application& app, const std::string& label,
                                                           Url url, double width, double height,
                                                           std::optional<LogicalPoint> position) {
    shell::WindowConfig config;
    config.label = label;
    config.external_url = url.href();
    config.title = std::string(kWindowTitle);
    // The cast truncates: a width of 1120.6 would become 1120.
    config.width = static_cast<int>(width);
    config.height = static_cast<int>(height);
    config.min_width = static_cast<int>(kMinWidth);
    config.min_height = static_cast<int>(kMinHeight);
    // A window gets either an explicit position or centring, never both: nullopt means centred.
    if (position) config.position = std::make_pair(position->x, position->y);
    config.center = !position;
    config.decorations = false;
    config.user_agent = user_agent(chromium_version());
    config.destroy_on_close = true;
    config.file_drop = false;

    shell::WindowHooks hooks;
    // The filter receives the fully encoded text of the target, the same form that the new-window
    // path parses.
    hooks.navigation_filter = [](const QUrl& target) {
        return may_navigate(target.toString(QUrl::FullyEncoded).toStdString());
    };
    // Every page request for a new window reaches the (app, QUrl, bool) overload below; the hook
    // opens nothing itself.
    hooks.new_window = [&app](const QUrl& target, bool by_person) { on_new_window(app, target, by_person); };

    auto built = app.create_window(std::move(config), std::move(hooks));
    if (!built) return built.error();
    // The permission handler is installed only when the shell accepted the window; a refused
    // window returns before this step.
    install_permission_handler(**built);
    return built;
}

Result<void> raise_window(shell::Window& window) {
    // The order is unminimise, show, focus; the first failure is returned and the later steps are
    // skipped.
    if (auto done = window.unminimize(); !done) return done;
    if (auto done = window.show(); !done) return done;
    return window.set_focus();
}

Result<void> open_home(shell::Application& app, Url picker) {
    logger()->info("opening {} (home)", loggable_url(picker));
    // An existing main window is raised with its page kept; the picker URL is used only when main
    // has to be built.
    if (auto main = app.find_window(kMainLabel)) return raise_window(*main);
    auto built = build_viewer_window(app, std::string(kMainLabel), std::move(picker), kMainWidth, kMainHeight,
                                     std::nullopt);
    if (!built) return built.error();
    return {};
}

Result<void> open_url(shell::Application& app, Url url) {
    logger()->info("opening {}", loggable_url(url));
    ShellWindowLookup lookup(app);
    // plan_open reads the main window's URL; if that fails, nothing has been changed yet.
    auto plan = plan_open(url, lookup);
    if (!plan) return plan.error();
    switch (plan->kind) {
    case OpenPlan::Kind::create_main: {
        auto built =
            build_viewer_window(app, std::string(kMainLabel), std::move(url), kMainWidth, kMainHeight, std::nullopt);
        if (!built) return built.error();
        return {};
    }
    case OpenPlan::Kind::navigate_main:
    case OpenPlan::Kind::raise_main: {
        // Main is looked up again because it may have closed since plan_open saw it; then the
        // result is "window not found".
        auto main = app.find_window(kMainLabel);
        if (!main) return window_gone(std::string(kMainLabel));
        if (plan->kind == OpenPlan::Kind::navigate_main) {
            logger()->info("navigating main to {}", loggable_url(url));
            // Only navigate_main loads the page; if the load fails, the window is not raised.
            if (auto loaded = main->load_url(url.href()); !loaded) return loaded;
        }
        return raise_window(*main);
    }
    case OpenPlan::Kind::open_session:
        return open_session_window(app, plan->session.label, plan->session.path, std::move(url));
    }
    // Reached only if plan->kind holds none of the four enumerators.
    return {};
}

Result<void> open_session_window(shell::Application& app, const std::string& label, const std::string& path,
                                 Url url) {
    ShellWindowLookup lookup(app);
    if (auto window = app.find_window(label)) {
        auto needs_load = session_needs_load(lookup, Session{label, path});
        // If its state cannot be read, the existing window is neither loaded nor raised.
        if (!needs_load) return needs_load.error();
        if (*needs_load)
            if (auto loaded = window->load_url(url.href()); !loaded) return loaded;
        return raise_window(*window);
    }
    auto cascade = app.states().get<Cascade>();
    // A missing Cascade registration fails before any window is built.
    if (!cascade) return Error::reason("the cascade is not registered");
    // The place is chosen before building, but the entry is appended only after a successful
    // build, so a refused window leaves the cascade unchanged.
    const CascadePlace place = place_session_window(*cascade, lookup);
    auto built = build_viewer_window(app, label, std::move(url), kSessionWidth, kSessionHeight, place.position);
    if (!built) return built.error();
    // This only drops the local reference to the built window.
    built->reset();
    logger()->info("new kelpo window {}", loggable_text(label));
    cascade->append(CascadeEntry{label, place.step});
    return {};
}

// ------------------------------------------------------- new windows

void on_new_window(shell::Application& app, const QUrl& requested, bool by_person) {
    QUARVEL_ASSERT_MAIN_THREAD();
    // A URL that does not parse is refused with a warning that carries none of its text.
    auto url = parse_url(requested.toString(QUrl::FullyEncoded).toStdString());
    if (!url) {
        logger()->warn("refusing to open a non-web link");
        return;
    }
    NewWindowAction action = viewer::on_new_window(*url, check_browser_link);
    if (const auto* refused = std::get_if<NewWindowRefused>(&action)) {
        logger()->warn("{}", refused->warning);
        return;
    }
    const auto& pages = app.page_opens();
    auto* session = std::get_if<NewWindowSession>(&action);
    const auto now = PageWindows::Clock::now();
    // A session window is admitted by its label, and a browser link without one; both take the
    // same clock reading, existence probe and `by_person`.
    const auto verdict = session ? pages->admit(session->session.label, now, window_exists(app), by_person)
                                 : pages->admit_link(now, window_exists(app), by_person);
    // Only an `open` verdict marks the queued window as counted, so only that window pauses before
    // building and is settled afterwards.
    const bool counted = verdict == PageWindows::Verdict::open;
    // The gate is updated for every counted verdict, refusals included.
    if (verdict != PageWindows::Verdict::uncounted) shell::gate_page_opens(app);
    if (verdict == PageWindows::Verdict::too_many_recently || verdict == PageWindows::Verdict::too_many_open) {
        // Once per burst: the rest of it is refused by the engine, or dropped here without a word.
        const std::string what = session ? loggable_url(session->url) : loggable_url(*url);
        // first_refusal decides the log level: the first drop of a burst is a warning, the rest
        // are debug lines.
        if (!pages->first_refusal())
            logger()->debug("{} is dropped", what);
        else if (verdict == PageWindows::Verdict::too_many_recently)
            logger()->warn("pages opened {} windows or links by themselves in the last minute; {} is dropped",
                           kMaxPageWindows, what);
        else
            logger()->warn("{} windows that pages opened by themselves are open; {} is dropped", kMaxPageWindows,
                           what);
        return;
    }
    if (session) {
        auto queue = app.states().get<SessionQueue>();
        // With no SessionQueue registered, the request is dropped without a word.
        if (!queue) return;
        // `by_person` puts the user's windows ahead of page-opened ones. push returns true only
        // when no drain is running, so at most one draining thread runs at a time.
        if (queue->push(QueuedSession{std::move(*session), counted}, by_person))
            spawn_thread(app, "quarvel-session", [&app] { open_queued_sessions(app); });
        return;
    }
    auto handed = shell::hand_to_browser(app, std::get<NewWindowBrowser>(action).link, by_person, [](int code) {
        // The log text treats any code of 32 or below as a failure to open the link.
        if (code <= 32) logger()->warn("windows could not open a link ({})", code);
    });
    if (!handed) logger()->warn("{}", handed.error().text);
}


void open_queued_sessions(shell::Application& app) {
    auto queue = app.states().get<SessionQueue>();
    const auto pages = app.page_opens();
    if (!queue) return;
    // The loop ends when pop finds both queues empty; pop also clears the draining flag, so the
    // next push starts a new thread.
    while (auto next = queue->pop()) {
        // The engine waits for the main thread at every request of a page, and a window is
        // built there: a pause before each window a page opened by itself lets a page's burst be
        // decided first, and the page be answered between two windows.
        if (next->counted) std::this_thread::sleep_for(kPageWindowPause);
        // The label is copied first because the request's label is moved into open_session_thread.
        const std::string label = next->request.session.label;
        open_session_thread(app, std::move(next->request.url), std::move(next->request.session.label),
                            std::move(next->request.session.path));
        if (!next->counted) continue;
        // A window that could not be built leaves room for another.
        pages->settled(label);
        // The gate is refreshed on the main thread, where the new-window handler runs.
        app.run_on_main_now_or_queued([&app] { shell::gate_page_opens(app); });
    }
}

void open_session_thread(shell::Application& app, Url url, std::string label, std::string path) {
    logger()->info("opening {} (new window)", loggable_url(url));
    // The error text may include a page-controlled label, so it is cut with loggable_text.
    if (auto opened = open_session_window(app, label, path, std::move(url)); !opened)
        logger()->error("could not open a kelpo window: {}", loggable_text(opened.error().text));
}

// ------------------------------------------------------------ launch

Result<std::filesystem::path> ShellLaunchWindows::app_folder() {
    // The folder is derived from the application's identity identifier.
    return shell::app_config_dir(app_.context().identity.identifier);
}

Result<void> ShellLaunchWindows::open_url(Url page) { return viewer::open_url(app_, std::move(page)); }

Result<void> ShellLaunchWindows::open_home(Url picker) { return viewer::open_home(app_, std::move(picker)); }

}  // namespace quarvel::viewer
