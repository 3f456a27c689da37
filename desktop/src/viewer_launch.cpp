#include "desktop/src/viewer_launch.h"

#include <QCoreApplication>

#include <system_error>

namespace quarvel::desktop {

namespace fs = std::filesystem;

std::optional<fs::path> viewer_exe(const fs::path& folder) {
    if (folder.empty()) return std::nullopt;
    const fs::path exe = folder / "quarvel-kelpo-viewer";
    std::error_code error;
    if (!fs::is_regular_file(exe, error)) return std::nullopt;  // follows a link to its file
    return exe;
}

std::optional<fs::path> viewer_exe() {
    if (!QCoreApplication::instance()) return std::nullopt;
    return viewer_exe(fs::path(QCoreApplication::applicationDirPath().toStdString()));
}

bool viewer_installed() { return viewer_exe().has_value(); }

}  // namespace quarvel::desktop
