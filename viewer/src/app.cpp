#include "viewer/src/app.h"

#include "platform/background_threads.h"
#include "platform/thread.h"
#include "core/log.h"
#include "shell/browser_links.h"
#include "shell/paths.h"
#include "shell/single_instance.h"
#include "shell/window.h"
#include "viewer/src/access.h"
#include "viewer/src/launch.h"
#include "viewer/src/window_rules.h"
#include "viewer/src/windows.h"
#include "shell/main_thread.h"

#include <QApplication>
#include <QUrl>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace quarvel::viewer {

// The embedded files, generated at build time.
const shell::AssetTable& embedded_assets();
const shell::AssetTable& embedded_manifest();
const shell::AssetTable& window_icons();

namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;
constexpr std::string_view kLogBaseName = "quarvel-kelpo-viewer";

auto logger() { return core::log::target(kLibLog); }

// The first start's arguments, kept for setup.
struct FirstStart {
    std::vector<std::string> args;
};


// The close protocol's view of a shell window: a guarded pointer, so a
// watchdog that outlives the window only finds it gone.
class ShellClosingWindow final : public ClosingWindow {
public:
    explicit ShellClosingWindow(shell::Window& window) : window_(window.weak_from_this()), label_(window.label()) {}

    std::string label() const override { return label_; }

    std::optional<Result<void>> evaluate(std::string_view script) override {
        auto window = window_.lock();
        if (!window) return std::nullopt;
        return window->evaluate_script(std::string(script));
    }

    Result<void> close() override {
        auto window = window_.lock();
        if (!window) return Error::reason("the window is gone");
        return window->request_close();
    }

private:
    std::weak_ptr<shell::Window> window_;
    std::string label_;
};


}  // namespace

[[noreturn]] void fatal(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    core::log::flush();
    std::_Exit(1);
}

void spawn_thread(shell::Application& app, std::string name, std::function<void()> body) {
    if (!app.threads()->start(std::move(name), std::move(body))) fatal("failed to spawn thread");
}

shell::AppContext build_viewer_context() {
    auto manifest = embedded_manifest().read("/manifest.json");
    if (!manifest) throw std::runtime_error("the manifest is not embedded");
    shell::AppContext context = shell::build_app_context(*manifest, embedded_assets());
    for (const auto& file : window_icons().files())
        if (auto image = window_icons().read(file.path)) context.window_icon.push_back(std::move(*image));
    return context;
}

Result<void> setup_viewer(shell::Application& app, const std::vector<std::string>& args) {
    QUARVEL_ASSERT_MAIN_THREAD();
    ShellLaunchWindows windows(app);
    if (auto launched = launch(windows, args); !launched) {
        logger()->error("could not open a window: {}", loggable_text(launched.error().text));
        return launched.error();
    }
    return {};
}

void on_viewer_second_instance(shell::Application& app, const shell::Handover& handover) {
    QUARVEL_ASSERT_MAIN_THREAD();
    std::vector<std::string> args;
    if (!handover.argv.empty()) args.assign(handover.argv.begin() + 1, handover.argv.end());
    spawn_launch(app, std::move(args));
}

void spawn_launch(shell::Application& app, std::vector<std::string> args) {
    // The viewer stays while the start's window is on its way, also when its
    // last window closes meanwhile: the start was told it was taken.
    spawn_thread(app, "quarvel-launch", [&app, args = std::move(args), hold = app.keep_open()]() mutable {
        launch_thread(app, std::move(args));
        hold.reset();
    });
}

void launch_thread(shell::Application& app, std::vector<std::string> args) {
    ShellLaunchWindows windows(app);
    if (auto launched = launch(windows, args); !launched)
        logger()->error("could not open a window: {}", loggable_text(launched.error().text));
}

void on_viewer_window_event(shell::Window& window, shell::WindowEvent& event) {
    QUARVEL_ASSERT_MAIN_THREAD();
    auto ending = window.app().states().get<Ending>();
    if (!ending) return;
    switch (event.kind) {
    case shell::WindowEvent::Kind::CloseRequested: {
        // Only a loaded service page has a session to end; any other window
        // (a sign-in page, the engine's error page, a page still on its way)
        // closes at once.
        const auto page = window.loaded_page();
        if (!ending->contains(window.label()) && !(page && as_quarvel_page(*page))) {
            logger()->info("closing {} at once: it shows no service page", loggable_text(window.label()));
            break;
        }
        const auto verdict = on_close_requested(
            *ending, std::make_shared<ShellClosingWindow>(window),
            [&app = window.app()](std::function<void()> body) { spawn_thread(app, "quarvel-close", std::move(body)); },
            [](std::chrono::milliseconds delay) { std::this_thread::sleep_for(delay); });
        if (verdict == CloseVerdict::prevent && event.prevent_close) *event.prevent_close = true;
        break;
    }
    case shell::WindowEvent::Kind::Destroyed:
        on_window_destroyed(*ending, window.label());
        shell::gate_page_opens(window.app());
        break;
    default:
        break;
    }
}

[[noreturn]] void viewer_main(int argc, char** argv) { run_viewer(argc, argv); }

[[noreturn]] void run_viewer(int argc, char** argv) {
    std::vector<std::string> argv_list;
    for (int i = 0; i < argc; ++i) argv_list.emplace_back(argv[i]);

    // The application context, built on its own thread with a large stack.
    std::optional<shell::AppContext> context;
    std::string build_error;
    auto thread = platform::run_on_sized_thread(kContextStack, "quarvel-context", [&] {
        try {
            context = build_viewer_context();
        } catch (const std::exception& e) {
            build_error = e.what();
        }
    });
    if (!thread) fatal("unable to create thread with 8MiB stack");
    if (!context) fatal("error while running quarvel kelpo: " + build_error);
    const std::string identifier = context->identity.identifier;

    // One instance per user session: a later start hands its arguments over
    // and ends before it opens the log.
    std::error_code cwd_error;
    const shell::Handover mine{argv_list, std::filesystem::current_path(cwd_error).string()};
    const auto folder =
        shell::instance_folder(shell::instance_folder_candidates(identifier), [](const std::string&) {});
    auto claimed = folder ? shell::SingleInstance::claim(*folder, mine) : folder.error();
    if (!claimed) fatal("error while running quarvel kelpo: " + claimed.error().text);
    std::unique_ptr<shell::SingleInstance> instance = std::move(*claimed);
    if (instance->role() == shell::SingleInstance::Role::HandedOver) std::_Exit(0);

    // The log: info and above, 4 MiB a file, three rotated files kept.
    try {
        core::log::configure_file({.folder = shell::app_log_dir(identifier),
                                    .base_name = std::string(kLogBaseName),
                                    .max_bytes = 4'194'304,
                                    .rotated_kept = 3,
                                    .level = spdlog::level::info});
    } catch (const std::exception& e) {
        fatal(std::string("error while running quarvel kelpo: ") + e.what());
    }

    shell::Options options;
    options.access_check = [](std::string_view command, const QUrl& page, std::string_view label) {
        return check(command, page.toString(QUrl::FullyEncoded).toStdString(), label);
    };
    options.exit_when_last_window_closed = true;
    shell::register_app_scheme(options);
    QApplication qt(argc, argv);
    QCoreApplication::setApplicationName(QString::fromStdString(context->identity.product_name));
    QCoreApplication::setApplicationVersion(QString::fromStdString(context->identity.version));

    auto first = std::make_shared<FirstStart>();
    first->args.assign(argv_list.begin() + (argv_list.empty() ? 0 : 1), argv_list.end());
    shell::Handlers handlers{
        .setup = [first](shell::Application& app) { return setup_viewer(app, first->args); },
        .on_window_event = on_viewer_window_event,
        .on_run_event = nullptr,
        .invoke_handler = nullptr,
        .on_second_instance = on_viewer_second_instance,
    };
    // The launch and close threads hold the application: the exit joins them
    // within its budget, and since one may still be stuck in a peer past it, the
    // application is never destroyed and the process ends without clean-up.
    auto* app = new shell::Application(std::move(*context), std::move(handlers), options, std::move(instance));
    app->states().manage(std::make_shared<Ending>());
    app->states().manage(std::make_shared<Cascade>());
    app->states().manage(std::make_shared<SessionQueue>());
    int code = 0;
    try {
        auto ran = app->run();
        if (!ran) fatal("error while running quarvel kelpo: " + ran.error().text);
        code = *ran;
    } catch (const std::exception& e) {
        fatal(std::string("error while running quarvel kelpo: ") + e.what());
    }
    core::log::flush();
    std::fflush(stdout);
    std::_Exit(code);
}

}  // namespace quarvel::viewer
