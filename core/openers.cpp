/*
 * Checks web links and data-root paths and hands them to a platform opener, turning its integer
 * result into success or an error. Results above 32 count as success. Before a non-folder is
 * opened, anything that could run as a program is refused. A file that fails with the
 * kNoAssociation code gets one more try in the text editor.
 */
#include "core/openers.h"

#include "core/files.h"
#include "core/text.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <iterator>
#include <system_error>

namespace quarvel::core {

namespace fs = std::filesystem;

namespace {

constexpr int kNoAssociation = 31;

// The prefix must be lowercase ASCII; only A to Z in the text are folded, so every other byte must
// match exactly.
bool starts_with_ascii_nocase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

// Extensions of files the system runs rather than shows.
bool runs_as_program(const fs::path& name) {
    static constexpr std::string_view kPrograms[] = {
        "exe", "bat", "cmd", "com", "msi", "ps1", "py", "pyw", "vbs", "js", "jar", "lnk", "sh", "desktop", "appimage"};
    // extension() keeps the dot, so ".Sh" becomes "sh"; an empty extension, or a lone "." from a
    // name ending in a dot, fails the size check.
    std::string ext = name.extension().string();
    if (ext.size() < 2) return false;
    ext.erase(0, 1);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return std::find(std::begin(kPrograms), std::end(kPrograms), ext) != std::end(kPrograms);
}

Error could_not_open(std::string_view what, int code) {
    return Error::reason(fmt::format("windows could not open {} ({})", what, code));
}

}  // namespace

Result<std::string> check_web_link(std::string_view text) {
    const std::string_view trimmed = trim_unicode_whitespace(text);
    if (!starts_with_ascii_nocase(trimmed, "https://") && !starts_with_ascii_nocase(trimmed, "http://"))
        return Error::reason(fmt::format("refusing to open a non-web link: {}", trimmed));
    if (has_character(trimmed, is_control_character))
        return Error::reason("refusing to open a link containing control characters");
    return std::string(trimmed);
}

Result<void> open_web_link(platform::Opener& opener, std::string_view text) {
    auto link = check_web_link(text);
    if (!link) return link.error();
    const int code = opener.open(*link);
    // A result of 32 or less is a failure and is reported with its code.
    if (code <= 32) return could_not_open(*link, code);
    return {};
}

Result<void> open_data_path(platform::Opener& opener, const fs::path& root, std::string_view text) {
    auto path = confine_path(root, text);
    if (!path) return path.error();
    const std::string shown = path_text(*path);

    struct stat info {};
    // stat follows links, so a link is judged by what it leads to, and a dangling link is reported
    // as missing.
    if (::stat(path->c_str(), &info) != 0) return Error::reason(fmt::format("{} does not exist", shown));
    const bool folder = S_ISDIR(info.st_mode);
    if (!folder) {
        // A document only: no execute bit, no name the system runs, neither
        // for the name asked for nor for the file a link leads to.
        std::error_code error;
        const fs::path target = fs::canonical(*path, error);
        // A failure to resolve the path also counts as a program. For example, "notes.txt" linking
        // to "run.sh" is refused on the target's extension.
        const bool program = !S_ISREG(info.st_mode) || (info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0 ||
                             runs_as_program(path->filename()) || error || runs_as_program(target.filename());
        if (program) return Error::reason(fmt::format("refusing to open a program: {}", shown));
    }

    const int code = opener.open(path->string());
    if (code > 32) return {};
    // The text-editor fallback applies only to files; a folder that fails with this code is
    // reported as it is.
    if (code == kNoAssociation && !folder) {
        const int text_code = opener.open_text(path->string());
        if (text_code > 32) return {};
        return could_not_open(shown, text_code);
    }
    return could_not_open(shown, code);
}

}  // namespace quarvel::core
