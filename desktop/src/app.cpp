#include "desktop/src/app.h"

#include "desktop/src/agent_cli.h"
#include "desktop/src/awake.h"
#include "desktop/src/commands.h"
#include "desktop/src/feedback.h"
#include "desktop/src/leftovers.h"
#include "core/files.h"
#include "core/text.h"
#include "desktop/src/pid_file.h"
#include "desktop/src/startup_link.h"
#include "desktop/src/tray.h"
#include "desktop/src/watchers.h"
#include "desktop/src/window_state.h"
#include "platform/child_process.h"
#include "platform/power.h"
#include "platform/process.h"
#include "platform/thread.h"
#include "quarvel/build_settings.h"
#include "core/log.h"
#include "shell/bridge.h"
#include "shell/paths.h"
#include "shell/window.h"
#include "shell/main_thread.h"

#include <QApplication>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>

namespace quarvel::desktop {

// The embedded files, generated at build time.
const shell::AssetTable& embedded_assets();
const shell::AssetTable& embedded_manifest();
const shell::AssetTable& tray_images();

namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;
// Exit ends within 3 s of its request and the tray's exit action spends 2 s of
// that; every wait of the exit shares what is left, less the process's own end.
// A thread still stuck in a peer after it is left to the process's end.
constexpr auto kExitBudget = std::chrono::milliseconds(400);
// How often the attachments of an earlier run's report are looked at again.
constexpr auto kSentPoll = std::chrono::seconds(2);

auto logger() { return core::log::target("quarvel_desktop_lib"); }

[[noreturn]] void fatal(const std::string& message) {
    std::fprintf(stderr, "quarvel-desktop: %s\n", message.c_str());
    std::fflush(stderr);
    std::_Exit(1);
}

// Looks again at the attachments held by the reports of earlier runs until
// each is sent or removed.
void clear_when_sent(shell::Application& app, const core::ConfinedPath& folder, std::vector<std::string> ids) {
    logger()->info("keeping {} staged issue attachments while a report of an earlier run may still be sending them",
                   ids.size());
    auto started = app.threads()->start("quarvel-attach", [folder, ids = std::move(ids)](std::stop_token stop) mutable {
        std::mutex mutex;
        std::condition_variable_any woken;
        while (!ids.empty()) {
            {
                std::unique_lock lock(mutex);
                if (woken.wait_for(lock, stop, kSentPoll, [] { return false; }) || stop.stop_requested()) return;
            }
            auto cleared = clear_kept_attachments(folder, ids);
            if (!cleared) {
                logger()->warn("could not clear the staged issue attachments: {}", cleared.error().text);
                return;
            }
            if (cleared->removed > 0)
                logger()->info("removed {} staged issue attachments left from an earlier run", cleared->removed);
            ids = std::move(cleared->kept);
        }
    });
    if (!started) logger()->warn("could not wait for the reports of an earlier run: {}", started.error().text);
}

}  // namespace

bool asks_for_tray(const std::vector<std::string>& argv) {
    return std::find(argv.begin(), argv.end(), "--tray") != argv.end();
}

shell::AppContext context_thread_main() {
    auto manifest = embedded_manifest().read("/manifest.json");
    if (!manifest) throw std::runtime_error("the manifest is not embedded");
    shell::AppContext context = shell::build_app_context(*manifest, embedded_assets());
    // The eye the tray shows while the agent is online is the program's icon.
    if (auto icon = tray_images().read("/tray-online.png")) context.window_icon.push_back(std::move(*icon));
    return context;
}

Result<void> setup_app(shell::Application& app) {
    QUARVEL_ASSERT_MAIN_THREAD();
    const std::string& identifier = app.context().identity.identifier;
    // 1. The log facility; its failure fails start-up.
    core::log::configure_file({.folder = shell::app_log_dir(identifier), .base_name = "quarvel-desktop"});

    // 2. The data root.
    const auto root = core::data_root();

    // 3. The agent helper runs, none yet.
    auto agent_host = std::make_shared<AgentHost>(
        [&app](const std::string& event, const nlohmann::ordered_json& payload) {
            return app.emit_event(event, payload);
        },
        platform::system_process_launcher(), [] { return core::data_root(); }, app.threads());
    // Events reach the pages on the main thread, in the order queued; one
    // counts as delivered once every page has handled it.
    agent_host->after_delivery = [&app](std::function<void()> delivered) {
        app.run_on_main_now_or_queued([&app, delivered = std::move(delivered)]() mutable {
            std::vector<shell::Bridge*> bridges;
            for (shell::Window* window : app.windows())
                if (shell::Bridge* bridge = window->bridge()) bridges.push_back(bridge);
            shell::when_all_taken(bridges, std::move(delivered));
        });
    };
    app.states().manage(std::make_shared<AgentRuns>(std::move(agent_host)));

    // Attachments staged for a report that never went, unless the helper of an
    // earlier run still sends them: then they go once it has ended.
    if (auto folder = core::confine(root, kAttachmentsFolder)) {
        if (auto left = clear_attachments(*folder); !left) {
            logger()->warn("could not clear the staged issue attachments: {}", left.error().text);
        } else {
            if (left->removed > 0)
                logger()->info("removed {} staged issue attachments left from an earlier run", left->removed);
            if (!left->kept.empty()) clear_when_sent(app, *folder, std::move(left->kept));
        }
    }

    // 4. The keep-awake holder; without it the program runs on.
    if (auto holder = start_keep_awake(root, platform::power_from_environment(), *app.threads()))
        app.states().manage(std::shared_ptr<awake::KeepAwake>(std::move(holder)));

    // What writes killed half-way left in the folders the program writes.
    {
        auto startup = startup_folder();
        const auto folders = swept_folders(root, shell::app_config_dir(identifier),
                                           startup ? std::optional(*startup) : std::nullopt);
        for (const auto& path : remove_leftover_temporaries(folders, platform::system_process_table()))
            logger()->info("removed {}, left by a write that did not end", core::path_text(path));
    }

    // 5. tmp/tray.pid
    auto written = write_pid_file(root, "tmp/tray.pid");
    if (written)
        logger()->info("wrote {}", core::path_text(*written));
    else
        logger()->warn("could not write the tray pid file: {}", written.error().text);

    // 6-7. The window layout and appearance, before the window is shown.
    app.states().manage(restore_layout(app));

    // 8. Show the window unless started for the tray.
    auto launch = app.states().get<LaunchArgs>();
    if (launch && asks_for_tray(launch->argv))
        logger()->info("started with {} — staying in the notification area", "--tray");
    else
        show_main_window(app);

    // 9. The tray; start-up fails without it.
    if (auto tray = build_tray(tray_app(app, shell::make_qt_tray("quarvel", app.threads()))); !tray) {
        // Start-up fails and the process ends without its exit: the pid files go now.
        remove_pid_files();
        return Error::reason("could not build the tray: " + tray.error().text);
    }

    // 10. The file watchers; without them the program runs on without file-change events.
    auto watchers = std::make_shared<WatcherState>();
    auto started = start_watchers(
        root,
        [&app](const std::string& event, const nlohmann::ordered_json& payload) {
            return app.emit_event(event, payload);
        },
        *app.threads());
    if (started)
        watchers->handle.emplace(std::move(started).value());
    else
        logger()->error("could not watch {}: {}", core::path_text(root), started.error().text);
    app.states().manage(watchers);
    return {};
}

void on_window_event(shell::Window& window, shell::WindowEvent& event) {
    QUARVEL_ASSERT_MAIN_THREAD();
    if (window.label() != "main") return;
    auto layout = window.app().states().get<LayoutState>();
    switch (event.kind) {
    case shell::WindowEvent::Kind::Resized:
        if (layout)
            track_resize(window, *layout, static_cast<std::uint32_t>(std::max(0, event.width)),
                         static_cast<std::uint32_t>(std::max(0, event.height)));
        break;
    case shell::WindowEvent::Kind::CloseRequested:
        if (event.prevent_close) *event.prevent_close = true;
        if (layout) save_window_layout(*layout);
        hide_main_window(window.app());
        break;
    case shell::WindowEvent::Kind::ThemeChanged:
        if (shell::Window* main = window.app().window("main"))
            apply_resolved_appearance(*main, event.theme == shell::Theme::Dark);
        break;
    default:
        break;
    }
}

void on_second_instance(shell::Application& app, const shell::Handover& handover) {
    QUARVEL_ASSERT_MAIN_THREAD();
    if (asks_for_tray(handover.argv)) {
        logger()->debug("second instance asked for the tray only; staying hidden");
        if (auto tray = app.states().get<TrayState>()) tray->refresh_now->store(true);
    } else
        show_main_window(app);
    nlohmann::ordered_json argv = nlohmann::ordered_json::array();
    for (const auto& a : handover.argv) argv.push_back(core::lossy_utf8(a));
    nlohmann::ordered_json payload = {{"argv", argv}, {"cwd", core::lossy_utf8(handover.cwd)}};
    if (auto sent = app.emit_event("quarvel://second-instance", payload); !sent)
        logger()->warn("could not forward the second instance argv: {}", sent.error().text);
}

void on_run_event(shell::Application& app, shell::RunEvent& event) {
    QUARVEL_ASSERT_MAIN_THREAD();
    switch (event.kind) {
    case shell::RunEvent::Kind::ExitRequested:
        // Without an exit code the program stays in the notification area.
        if (!event.code && event.prevent_exit) *event.prevent_exit = true;
        break;
    case shell::RunEvent::Kind::Exit:
        if (auto layout = app.states().get<LayoutState>()) save_window_layout(*layout);
        if (auto tray = app.states().get<TrayState>()) (void)stop_tray_monitor(*tray, app.exit_time_left());
        // Lets go of the hold and puts a screensaver it turned off back on.
        if (auto holder = app.states().get<awake::KeepAwake>()) (void)holder->stop(app.exit_time_left());
        if (auto runs = app.states().get<AgentRuns>()) kill_agent_runs(*runs);
        // The file watchers: the thread sends what is pending, then ends (within what is left of the exit).
        if (auto watchers = app.states().get<WatcherState>(); watchers && !stop_watchers(*watchers, app.exit_time_left()))
            logger()->warn("the file watch did not end within the exit's time; it is left to the process's end");
        remove_pid_files();
        break;
    default:
        break;
    }
}

int run(int argc, char** argv) {
    auto launch = std::make_shared<LaunchArgs>();
    for (int i = 0; i < argc; ++i) launch->argv.emplace_back(argv[i]);

    // The application context, built on its own thread with a large stack.
    std::optional<shell::AppContext> context;
    std::string build_error;
    auto thread = platform::run_on_sized_thread(kContextStack, "quarvel-context", [&] {
        try {
            context = context_thread_main();
        } catch (const std::exception& e) {
            build_error = e.what();
        }
    });
    if (!thread) fatal("unable to create thread with 8MiB stack: " + thread.error().text);
    if (!context) {
        std::fprintf(stderr, "the generated application context failed during its creation: %s\n", build_error.c_str());
        return 101;
    }

    // One instance per user session: a later start hands over and ends.
    std::error_code cwd_error;
    const shell::Handover mine{launch->argv, std::filesystem::current_path(cwd_error).string()};
    const auto folder = shell::instance_folder(
        shell::instance_folder_candidates(context->identity.identifier),
        [](const std::string& why) { std::fprintf(stderr, "quarvel-desktop: %s\n", why.c_str()); });
    auto claimed = folder ? shell::SingleInstance::claim(*folder, mine) : folder.error();
    if (!claimed) fatal("error while building the application: " + claimed.error().text);
    std::unique_ptr<shell::SingleInstance> instance = std::move(*claimed);
    if (instance->role() == shell::SingleInstance::Role::HandedOver) return 0;

    shell::Options options;
    options.exit_budget = kExitBudget;
    options.page_from_dev_server = build::kPageFromDevServer;
    shell::register_app_scheme(options);
    QApplication qt(argc, argv);
    shell::Handlers handlers{
        .setup = setup_app,
        .on_window_event = on_window_event,
        .on_run_event = on_run_event,
        .invoke_handler = invoke_handler,
        .on_second_instance = on_second_instance,
    };
    shell::Application app(std::move(*context), std::move(handlers), options, std::move(instance));
    app.states().manage(launch);
    int code = 0;
    try {
        auto ran = app.run();
        if (!ran) fatal("error while running the application: " + ran.error().text);
        code = *ran;
    } catch (const std::exception& e) {
        fatal(std::string("error while running the application: ") + e.what());
    }
    // Every thread, the keep-awake holder and the tray monitor among them, has
    // ended in run: what was still stuck ended the process there.
    return code;
}

}  // namespace quarvel::desktop
