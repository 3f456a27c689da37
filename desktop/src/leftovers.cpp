#include "desktop/src/leftovers.h"

#include "desktop/src/feedback.h"
#include "desktop/src/startup_link.h"
#include "platform/folder.h"

namespace quarvel::desktop {

namespace fs = std::filesystem;
using Family = core::TemporaryFamily;
using Form = core::TemporaryFamily::Form;

std::vector<SweptFolder> swept_folders(const fs::path& root, const fs::path& app_config,
                                       const std::optional<fs::path>& startup) {
    std::vector<SweptFolder> folders = {
        // The page's guarded write of the configuration.
        {root, "config", {{"config.json", Form::PerWrite}}},
        {root,
         "tmp",
         {
             // The page's guarded writes and the tray's flags.
             {"app_states.json", Form::PerWrite},
             {"restart.flag", Form::PerWrite},
             {"kelpo_kill.flag", Form::PerWrite},
             // The pid files and the issue reports handed to the agent's helper.
             {"tray.pid", Form::PerProcess},
             {"gui.pid", Form::PerProcess},
             {"quarvel-feedback-report-issue-#.json", Form::PerProcess},
         }},
        // The keep-awake file and the records of the reports being sent.
        {root, "ipc", {{"keep_awake.json", Form::PerProcess}, {std::string(kSendingRecordFamily), Form::PerProcess}}},
        // layout.json, written through layout.{pid}.tmp.
        {app_config.parent_path(), app_config.filename(), {{"layout", Form::PerProcess}}},
    };
    if (startup)
        folders.push_back({startup->parent_path(), startup->filename(), {{std::string(kStartupEntryName), Form::PerWrite}}});
    return folders;
}

std::vector<fs::path> remove_leftover_temporaries(std::span<const SweptFolder> folders,
                                                  platform::ProcessTable& processes) {
    std::vector<fs::path> removed;
    for (const auto& swept : folders) {
        if (swept.name.empty()) continue;
        auto base = platform::open_folder(swept.base);
        if (!base) continue;
        auto folder = platform::open_folder_beneath(platform::beneath(), *base, swept.name);
        if (!folder) continue;
        for (auto& name : core::remove_stale_temporaries(*folder, swept.families, processes))
            removed.push_back(folder->path / name);
    }
    return removed;
}

}  // namespace quarvel::desktop
