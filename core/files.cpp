/*
 * Turns page-supplied path texts into paths confined to the data root, and provides the root's
 * location, I/O error texts and writes beneath the root. confine first works lexically: it joins
 * the text to the root's components, refuses any '..' and any drive-letter form, and checks that
 * the result lies under the rebuilt root. It then follows every symbolic link of both texts with
 * lstat and readlink and repeats the check on the resolved texts. write_beneath_root opens or
 * creates the root and writes through folders opened beneath it.
 */
#include "core/files.h"

#include "core/text.h"
#include "platform/atomic_file.h"
#include "platform/result.h"

#include <fmt/format.h>

#include <cstdlib>
#include <deque>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace quarvel::core {
namespace fs = std::filesystem;

namespace {

// Caps the links followed in one resolve_links call, counted over the whole path, so a loop of
// links ends in nullopt.
constexpr int kMaxLinks = 40;

// ---- paths ----

std::vector<std::string_view> split_any(std::string_view text, std::string_view separators) {
    // There is always one more part than separators found: "/a//b" gives "", "a", "" and "b", and
    // an empty text gives one empty part.
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || separators.find(text[i]) != std::string_view::npos) {
            parts.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    return parts;
}

std::string_view strip_trailing_slashes(std::string_view s) {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
}

// Whether candidate is root or lies under it; both are native texts compared byte
// for byte, trailing separators ignored.
bool is_within(std::string_view root, std::string_view candidate) {
    root = strip_trailing_slashes(root);
    candidate = strip_trailing_slashes(candidate);
    // Example: root "/a/b" holds "/a/b/c" but not "/a/bc", because the byte after the prefix must
    // be a separator; for root "/" the stripped root is empty, and every absolute candidate
    // qualifies.
    if (candidate == root) return true;
    return candidate.size() > root.size() && candidate.substr(0, root.size()) == root &&
           candidate[root.size()] == '/';
}

std::optional<std::string> read_link(const std::string& path, std::size_t size_hint) {
    // At least 64 bytes, or one more than the size lstat reported. readlink writes no terminator,
    // and a result that fills the buffer may be cut short, so the buffer doubles and the call
    // repeats.
    std::string buffer(size_hint + 1 > 64 ? size_hint + 1 : 64, '\0');
    for (;;) {
        const ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
        if (n < 0) return std::nullopt;
        if (static_cast<std::size_t>(n) < buffer.size()) {
            buffer.resize(static_cast<std::size_t>(n));
            return buffer;
        }
        buffer.resize(buffer.size() * 2);
    }
}

// The absolute path with every symbolic link along its existing part resolved
// (dangling links too); the part that cannot be looked at is appended as
// written. nullopt when the links loop or cannot be read.
std::optional<std::string> resolve_links(const std::string& input) {
    std::string full = input;
    // A relative input is taken from the current folder, so every text returned is absolute.
    if (full.empty() || full.front() != '/') {
        std::error_code ec;
        const fs::path cwd = fs::current_path(ec);
        if (ec) return std::nullopt;
        full = cwd.native() + "/" + full;
    }

    std::deque<std::string> pending;
    for (auto part : split_any(full, "/")) pending.emplace_back(part);

    std::string resolved;  // "" stands for "/"
    bool looking = true;   // false once a component cannot be looked at
    int links = 0;
    while (!pending.empty()) {
        std::string part = std::move(pending.front());
        pending.pop_front();
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // '..' drops the last resolved component; at the top, rfind finds the leading slash at
            // 0 and the text becomes empty, which stands for "/".
            const auto slash = resolved.rfind('/');
            resolved.resize(slash == std::string::npos ? 0 : slash);
            continue;
        }
        std::string next = resolved + "/" + part;
        struct stat st {};
        // Once one component is missing or cannot be looked at, later ones are appended without
        // lstat, though '..' still removes components.
        if (!looking || ::lstat(next.c_str(), &st) != 0) {
            // What this process cannot look at, it cannot open through either.
            looking = false;
            resolved = std::move(next);
            continue;
        }
        if (S_ISLNK(st.st_mode)) {
            if (++links > kMaxLinks) return std::nullopt;
            auto target = read_link(next, static_cast<std::size_t>(st.st_size));
            if (!target) return std::nullopt;
            // An absolute target restarts from "/"; a relative one is resolved from the link's
            // folder, because `resolved` does not yet include the link's own name.
            if (!target->empty() && target->front() == '/') resolved.clear();
            auto parts = split_any(*target, "/");
            // Pushed in reverse so that the target's components come off the front in their own
            // order, before the rest of the path.
            for (auto it = parts.rbegin(); it != parts.rend(); ++it) pending.emplace_front(*it);
            continue;
        }
        resolved = std::move(next);
    }
    return resolved.empty() ? std::string("/") : resolved;
}

}  // namespace

std::string path_text(const fs::path& path) { return lossy_utf8(path.native()); }

std::string io_error_text(const std::error_code& error) {
    // System and generic errors take the " (os error N)" form built by Error::os; other categories
    // give their own message.
    if (error.category() == std::system_category() || error.category() == std::generic_category()) {
        return Error::os(error.value()).text;
    }
    return error.message();
}

Result<platform::Folder> open_or_create_root(const std::filesystem::path& root, const std::filesystem::path& target) {
    auto folder = platform::open_folder(root);
    // Only a missing root is created; a success, or any other open failure, is returned as it is.
    if (folder || folder.error().code != std::errc::no_such_file_or_directory) return folder;
    std::error_code error;
    std::filesystem::create_directories(root, error);
    if (error) return Error{io_error_text(error), error, target};
    return platform::open_folder(root);
}

Result<void> write_beneath_root(const fs::path& root, const fs::path& relative, std::string_view bytes,
                                const platform::AtomicWrite& how) {
    const fs::path target = root / relative;
    auto root_folder = open_or_create_root(root, target);
    if (!root_folder) return root_folder.error();
    // Folders under the root are created through the opened root folder rather than by walking a
    // path text.
    auto folder = platform::create_folders_beneath(platform::beneath(), *root_folder, relative.parent_path());
    if (!folder) return folder.error();
    return platform::write_file_atomically(*folder, relative.filename().string(), bytes, how);
}

Result<std::string> read_file_bytes(const fs::path& path, std::uint64_t max_bytes) {
    return platform::read_regular_file(path, max_bytes);
}

// ---- data root and path confinement ----

std::optional<std::string> process_env(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

fs::path data_root(const EnvReader& env) {
    // An empty QUARVEL_DATA_ROOT counts as unset, so QUARVEL_DATA_ROOT="" with PROGRAMDATA=/pd
    // gives /pd/Quarvel.
    if (auto root = env("QUARVEL_DATA_ROOT"); root && !root->empty()) return fs::path(*root);
    if (auto program_data = env("PROGRAMDATA"); program_data && !program_data->empty()) {
        return fs::path(*program_data) / "Quarvel";
    }
    return fs::path("/var/lib/quarvel");
}

std::string path_key(const fs::path& path) {
    return lossy_utf8(strip_trailing_slashes(path.native()));
}

Result<ConfinedPath> confine(const fs::path& root, std::string_view text) {
    const auto refuse = [](std::string message) { return Error::reason(std::move(message)); };
    const std::string_view trimmed = trim_unicode_whitespace(text);
    if (trimmed.empty()) return refuse("path is empty");
    const auto dotdot = [&] { return refuse(fmt::format("path must not contain '..': {}", trimmed)); };
    const auto escapes = [&](const std::string& rebuilt) {
        return refuse(fmt::format("path escapes the quarvel data directory: {}", lossy_utf8(rebuilt)));
    };

    // A drive letter (C:\x, or D:x relative to that drive) names another
    // file system: never beneath the root.
    if (trimmed.size() >= 2 && trimmed[1] == ':' &&
        ((trimmed[0] >= 'A' && trimmed[0] <= 'Z') || (trimmed[0] >= 'a' && trimmed[0] <= 'z'))) {
        // The text is rebuilt only for the message: "C:\x\y" gives "C:/x/y" and "D:x" stays "D:x";
        // a '..' anywhere gets the '..' message instead.
        const std::string_view rest = trimmed.substr(2);
        std::string rebuilt(trimmed.substr(0, 2));
        if (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rebuilt += '/';
        bool first = true;
        for (auto part : split_any(rest, "/\\")) {
            if (part.empty() || part == ".") continue;
            if (part == "..") return dotdot();
            if (!first) rebuilt += '/';
            rebuilt.append(part);
            first = false;
        }
        return escapes(rebuilt);
    }

    // The root as written, without "." and empty components.
    const std::string& root_text = root.native();
    const bool root_absolute = !root_text.empty() && root_text.front() == '/';
    std::vector<std::string_view> root_parts;
    for (auto part : split_any(root_text, "/")) {
        if (!part.empty() && part != ".") root_parts.push_back(part);
    }

    // The page may write either separator; a leading one makes the text absolute.
    const bool text_absolute = trimmed.front() == '/' || trimmed.front() == '\\';
    // A relative text continues the root's components: for root "/var/lib/quarvel" and
    // "cfg/a.json", the parts are var, lib, quarvel, cfg and a.json.
    std::vector<std::string_view> parts = text_absolute ? std::vector<std::string_view>{} : root_parts;
    for (auto part : split_any(trimmed, "/\\")) {
        if (!part.empty() && part != ".") parts.push_back(part);
    }

    const bool absolute = text_absolute || root_absolute;
    std::string rebuilt = absolute ? "/" : "";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // Any '..', whether from the text or from the root, is refused before containment is
        // checked.
        if (parts[i] == "..") return dotdot();
        if (i > 0) rebuilt += '/';
        rebuilt.append(parts[i]);
    }
    std::string root_rebuilt = root_absolute ? "/" : "";
    for (std::size_t i = 0; i < root_parts.size(); ++i) {
        if (i > 0) root_rebuilt += '/';
        root_rebuilt.append(root_parts[i]);
    }
    if (rebuilt.empty()) rebuilt = ".";
    if (root_rebuilt.empty()) root_rebuilt = ".";

    // A root with ".." of its own contains nothing.
    for (auto part : root_parts) {
        if (part == "..") return escapes(rebuilt);
    }
    if (!is_within(root_rebuilt, rebuilt)) return escapes(rebuilt);

    // Symbolic links inside the root must not lead outside it.
    const auto resolved_root = resolve_links(root_rebuilt);
    const auto resolved = resolve_links(rebuilt);
    if (!resolved_root || !resolved || !is_within(*resolved_root, *resolved)) return escapes(rebuilt);

    fs::path relative;
    // The relative part is whatever follows the root's components. Skipping them is valid because
    // the lexical check has already shown that parts begins with them, so
    // "/var/lib/quarvel/cfg/a.json" gives "cfg/a.json".
    for (std::size_t i = root_parts.size(); i < parts.size(); ++i) relative /= std::string(parts[i]);
    return ConfinedPath{fs::path(root_rebuilt), std::move(relative), fs::path(std::move(rebuilt))};
}

Result<fs::path> confine_path(const fs::path& root, std::string_view text) {
    auto confined = confine(root, text);
    if (!confined) return confined.error();
    return std::move(confined->full);
}

}  // namespace quarvel::core
