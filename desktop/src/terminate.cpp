/*
 * Terminates a process by pid only after showing that it runs the program the caller expects and
 * is neither this program nor one of its descendants. terminate_process opens a handle first, so
 * the later checks and the kill reach that same process. It then walks the parent chain with
 * is_own_process and compares the image path with exe_matches. Next it asks the process's visible
 * top-level windows to close, waits a capped grace period, and kills the process as a last resort.
 * Refusals carry a TerminateRefusal code in its own error category, which refusal_name turns into
 * a stable key, while the outcome's method records how the process ended.
 */
#include "desktop/src/terminate.h"

#include "core/text.h"
#include "core/log.h"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>

namespace quarvel::desktop {

namespace {

auto logger() { return core::log::target("quarvel_desktop_lib::terminate"); }

// A system failure as "{message} (0x{code})".
std::string system_error_text(const Error& error) {
    // Errors without a code keep their own text. A code is printed as eight hex digits of its
    // unsigned value, so 5 becomes (0x00000005).
    if (!error.code) return error.text;
    return fmt::format("{} (0x{:08X})", error.code.message(), static_cast<std::uint32_t>(error.code.value()));
}

std::string lower_case(std::string_view text) {
    icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), text.size()));
    // The root locale keeps lowering the same whatever the user's locale is.
    unicode.toLower(icu::Locale::getRoot());
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

constexpr std::string_view kBundleSuffix = ".app";
// Lower case, for the case-insensitive compare; exe_matches uses the mixed-case form when names
// are compared exactly.
constexpr std::string_view kBundleInside = "\\contents\\macos\\";

}  // namespace

nlohmann::ordered_json to_json(const TerminateOutcome& outcome) {
    nlohmann::ordered_json json;
    json["method"] = outcome.method;
    json["waitedMs"] = outcome.waited_ms;
    json["windowsClosed"] = outcome.windows_closed;
    // A missing image path is written as JSON null, so the key is always present.
    json["imagePath"] = outcome.image_path ? nlohmann::ordered_json(*outcome.image_path) : nullptr;
    return json;
}

const std::error_category& terminate_refusal_category() {
    // A function-local static gives a single category object, so comparing categories by identity
    // in refusal_name works.
    static const struct : std::error_category {
        const char* name() const noexcept override { return "terminate refusal"; }
        std::string message(int value) const override {
            switch (static_cast<TerminateRefusal>(value)) {
                case TerminateRefusal::OwnProcess: return "this program's own process";
                case TerminateRefusal::OtherProgram: return "another program";
                case TerminateRefusal::Unidentified: return "the process cannot be identified";
            }
            // Values outside the enum fall through to a generic text.
            return "terminate refusal";
        }
    } category;
    return category;
}

std::error_code make_error_code(TerminateRefusal refusal) {
    return {static_cast<int>(refusal), terminate_refusal_category()};
}

std::string_view refusal_name(const std::error_code& code) {
    // Codes from any other category give an empty name, as do values outside the enum.
    if (code.category() != terminate_refusal_category()) return {};
    switch (static_cast<TerminateRefusal>(code.value())) {
        case TerminateRefusal::OwnProcess: return "own_process";
        case TerminateRefusal::OtherProgram: return "other_program";
        case TerminateRefusal::Unidentified: return "unidentified";
    }
    return {};
}

std::string normalize_exe_path(std::string_view path, bool case_sensitive) {
    // Outer blanks are trimmed, then every leading and trailing quote is dropped, and forward
    // slashes become backslashes so both separators compare equal. For example, "/Apps/Q" in
    // quotes becomes \apps\q when names are case-insensitive.
    std::string_view text = core::trim_unicode_whitespace(path);
    while (!text.empty() && text.front() == '"') text.remove_prefix(1);
    while (!text.empty() && text.back() == '"') text.remove_suffix(1);
    std::string slashed(text);
    std::replace(slashed.begin(), slashed.end(), '/', '\\');
    return case_sensitive ? slashed : lower_case(slashed);
}

bool exe_matches(std::string_view image_path, std::string_view expected, platform::ProcessTable& system) {
    const bool exact = system.case_sensitive_names();
    const std::string want = normalize_exe_path(expected, exact);
    // An expected text made only of blanks or quotes matches nothing.
    if (want.empty()) return false;
    // The image as the system resolves it; a removed file keeps the path it had.
    auto resolved = system.canonical_path(image_path);
    // When the system cannot resolve the image, its raw text is compared instead.
    const std::string image = normalize_exe_path(resolved ? *resolved : std::string(image_path), exact);
    // The expected text without its quotes and blanks, as the system reads it.
    std::string_view bare = core::trim_unicode_whitespace(expected);
    while (!bare.empty() && bare.front() == '"') bare.remove_prefix(1);
    while (!bare.empty() && bare.back() == '"') bare.remove_suffix(1);

    const bool has_folder = want.find('\\') != std::string::npos;
    // When the expected text has a folder, whole paths are compared. A bare name is compared with
    // the image's last component, or with the path find_program resolves it to.
    if (has_folder) {
        // A file that is still there is compared as the file it names, links
        // resolved; one that is gone only by its text.
        if (auto named = system.canonical_path(bare)) {
            // Both sides are resolved by the system, so two different link paths to one file
            // match.
            if (normalize_exe_path(*named, exact) == image) return true;
        } else if (image == want) {
            return true;
        }
    } else {
        const auto cut = image.rfind('\\');
        // A bare name such as q matches any image ending in \q, whatever its folder.
        if ((cut == std::string::npos ? image : image.substr(cut + 1)) == want) return true;
        if (auto found = system.find_program(bare); found && normalize_exe_path(*found, exact) == image) return true;
    }
    std::string_view bundle = want;
    while (!bundle.empty() && bundle.back() == '\\') bundle.remove_suffix(1);
    const std::string suffix = exact ? std::string(kBundleSuffix) : lower_case(kBundleSuffix);
    // Failing the checks above, an expected .app bundle still matches any image inside its
    // Contents\MacOS folder.
    if (bundle.size() < suffix.size() || !bundle.ends_with(suffix)) return false;
    const std::string inside = std::string(bundle) + (exact ? "\\Contents\\MacOS\\" : std::string(kBundleInside));
    // A bundle given with a folder must be the image's prefix: \apps\foo.app matches
    // \apps\foo.app\contents\macos\foo. A bare foo.app matches that folder anywhere after a
    // separator.
    if (bundle.find('\\') != std::string_view::npos) return image.starts_with(inside);
    return image.find("\\" + inside) != std::string::npos;
}

Result<bool> is_own_process(platform::ProcessTable& system, std::uint32_t pid) {
    const std::uint32_t self = system.own_id();
    // Parents are followed up to the first process; a loop (ids reused while
    // walking) ends the walk.
    for (int depth = 0; pid != 0 && depth < 4096; ++depth) {
        // pid steps from the target up through its ancestors, so meeting this process's id means
        // the target is this process or one of its descendants. The walk gives up after 4096
        // steps.
        if (pid == self) return true;
        auto parent = system.parent_of(pid);
        if (!parent) return parent.error();
        // An empty parent means the top of the tree was reached without meeting this process.
        if (!*parent) return false;
        pid = **parent;
    }
    return false;
}

bool collect_process_windows(const platform::TopLevelWindow& window, std::uint32_t pid,
                             std::vector<platform::WindowId>& found) {
    // Only visible windows of the target are collected; returning true keeps the enumeration
    // going.
    if (window.pid == pid && window.visible) found.push_back(window.id);
    return true;
}

Result<TerminateOutcome> terminate_process(TerminateContext& context, std::uint32_t pid, std::string_view expected,
                                           std::uint64_t grace_ms) {
    // Both checks come before any system call, so an empty expected name can never lead to a kill.
    if (pid == 0) return Error::reason("pid 0 is not a terminable process");
    if (core::trim_unicode_whitespace(expected).empty())
        return Error::reason("an expected executable is required to terminate a process");

    const TerminateOutcome not_found{"not_found", 0, 0, std::nullopt};
    auto opened = context.processes.open(pid);
    if (!opened)
        return Error::reason(fmt::format("could not open process {}: {}", pid, system_error_text(opened.error())),
                             make_error_code(TerminateRefusal::Unidentified));
    // When no process has that id, there is nothing to do, and it is reported as not_found rather
    // than as an error.
    if (!*opened) return not_found;
    platform::ProcessHandle& process = **opened;

    // The handle holds the id, so the process asked about is the one opened.
    auto own = is_own_process(context.processes, pid);
    if (!own)
        return Error::reason(fmt::format("could not tell whether process {} belongs to this program: {}", pid,
                                         system_error_text(own.error())),
                             make_error_code(TerminateRefusal::Unidentified));
    // The message tells the process itself apart from a descendant, but both are refused as
    // OwnProcess.
    if (*own)
        return Error::reason(pid == context.processes.own_id()
                                 ? fmt::format("pid {} is this program itself — refusing to terminate it", pid)
                                 : fmt::format("pid {} was started by this program — refusing to terminate it", pid),
                             make_error_code(TerminateRefusal::OwnProcess));

    auto image = process.image_path();
    // Once the process has ended its id may name another program, whose
    // image the read may have seen; an ended process is gone either way.
    if (process.has_ended()) return not_found;
    if (!image)
        return Error::reason(
            fmt::format("could not read the image path of process {}: {}", pid, system_error_text(image.error())),
            make_error_code(TerminateRefusal::Unidentified));
    const std::string image_path = core::lossy_utf8(*image);
    // The match works on a lossy UTF-8 copy, so bytes that are not UTF-8 in the image path do not
    // stop the compare.
    if (!exe_matches(image_path, expected, context.processes))
        return Error::reason(
            fmt::format("pid {} is running {}, not {} — refusing to terminate it", pid, image_path, expected),
            make_error_code(TerminateRefusal::OtherProgram));

    const auto started = context.now();
    std::vector<platform::WindowId> windows;
    // Listing windows and asking them to close is best effort: failures are only logged, and the
    // termination carries on to the kill.
    if (auto listed = context.windows.enumerate(
            [&](const platform::TopLevelWindow& w) { return collect_process_windows(w, pid, windows); });
        !listed)
        logger()->debug("could not list the windows of process {}: {}", pid, listed.error().text);
    for (platform::WindowId window : windows)
        if (auto asked = context.windows.request_close(window); !asked)
            logger()->debug("could not ask window {} of process {} to close: {}", window, pid, asked.error().text);

    // The wait is measured from just before the windows are listed. A negative difference is
    // clamped to 0 rather than wrapping around as unsigned.
    const auto outcome = [&](const char* method) {
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(context.now() - started);
        return TerminateOutcome{method, static_cast<std::uint64_t>(std::max<std::int64_t>(waited.count(), 0)),
                                windows.size(), image_path};
    };
    // Ended before the kill reached it: the close request did it, else it ended by itself.
    const char* ended_anyway = windows.empty() ? "terminated" : "wm_close";

    // With no windows there is no grace wait. If the process ends before the kill, the method is
    // "wm_close" when close requests were sent and "terminated" otherwise. The grace is capped at
    // kLongestGraceMs.
    if (!windows.empty()) {
        const std::chrono::milliseconds grace(std::min(grace_ms, kLongestGraceMs));
        if (auto ended = process.wait_for_exit(grace); ended && *ended) return outcome("wm_close");
        logger()->debug("process {} still runs after its windows were asked to close", pid);
    }

    if (process.has_ended()) return outcome(ended_anyway);
    auto killed = process.kill();
    if (!killed) {
        // A failed kill still counts as a termination when the process has meanwhile ended.
        if (process.has_ended()) return outcome(ended_anyway);
        return Error::reason(fmt::format("could not terminate process {}: {}", pid, system_error_text(killed.error())));
    }
    if (*killed == platform::SignalOutcome::AlreadyEnded) return outcome(ended_anyway);
    // After the kill the wait is kKillWait. A process still present then gives a plain error with
    // no refusal code.
    if (auto ended = process.wait_for_exit(kKillWait); ended && *ended) return outcome("terminated");
    return Error::reason(fmt::format("process {} did not exit within {}s of being terminated", pid,
                                     std::chrono::duration_cast<std::chrono::seconds>(kKillWait).count()));
}

}  // namespace quarvel::desktop
