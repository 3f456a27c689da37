/*
 * Holds the viewer's window decisions as functions over plain values and the WindowLookup and
 * ClosingWindow interfaces. It converts positions between logical and physical units, maps a URL
 * to its session window and plans how to open it, and cascades new session windows off the last
 * one placed. It also judges navigation and new-window requests and builds the user agent. Closing
 * is a two-step protocol: the first close request is held while the page runs the close script,
 * and a watchdog closes the window after a delay; Ending keeps the labels between those steps.
 */
#include "viewer/src/window_rules.h"

#include "core/text.h"
#include "quarvel/build_settings.h"
#include "core/log.h"
#include "viewer/src/launch.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace quarvel::viewer {

namespace {

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool all_of_set(std::string_view text, std::string_view extra) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [extra](char c) {
        return is_ascii_alnum(c) || extra.find(c) != std::string_view::npos;
    });
}

std::optional<Session> session_of_text(std::string_view url) {
    const auto parsed = parse_url(url);
    if (!parsed) return std::nullopt;
    return session_label(*parsed);
}

}  // namespace

// ---- positions ----

PhysicalPoint to_physical(LogicalPoint logical, double scale) {
    // Positions are rounded half away from zero; at scale 1.5, (10.3, 20) gives (15, 30).
    // to_logical does no rounding, so a round trip may not restore the original logical values.
    return {static_cast<int>(std::lround(logical.x * scale)), static_cast<int>(std::lround(logical.y * scale))};
}

LogicalPoint to_logical(PhysicalPoint physical, double scale) { return {physical.x / scale, physical.y / scale}; }

// ---- routing ----

std::optional<Session> session_label(const Url& url) {
    std::string candidate;
    if (url.path == "/app-link") {
        // For /app-link, the target path is the first "next" pair of the query, already decoded;
        // other paths are checked as they stand.
        const auto pairs = parse_form_urlencoded(url.query.value_or(""));
        const auto next = std::find_if(pairs.begin(), pairs.end(), [](const auto& pair) { return pair.first == "next"; });
        if (next == pairs.end()) return std::nullopt;
        candidate = next->second;
    } else {
        candidate = url.path;
    }
    constexpr std::string_view prefix = "/kelpo/";
    if (!candidate.starts_with(prefix)) return std::nullopt;
    const std::string_view rest = std::string_view(candidate).substr(prefix.size());
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view a = rest.substr(0, slash);
    const std::string_view b = rest.substr(slash + 1);
    // The first part allows ASCII letters, digits, "-" and "_". The second also allows ".";
    // neither may be empty, and anything after a second "/" puts a "/" into the second part, which
    // fails the check.
    if (!all_of_set(a, "-_") || !all_of_set(b, ".-_")) return std::nullopt;
    std::string label = "kelpo-" + std::string(a) + "/" + std::string(b);
    // Index 7 + a.size() is just past "kelpo-", the first part and "/", so only dots in the second
    // part become ":". For example, "/kelpo/team_1/v1.2" gives label "kelpo-team_1/v1:2".
    std::replace(label.begin() + static_cast<std::ptrdiff_t>(7 + a.size()), label.end(), '.', ':');
    return Session{std::move(label), std::move(candidate)};
}

Result<OpenPlan> plan_open(const Url& url, WindowLookup& windows) {
    const std::string main(kMainLabel);
    const bool main_exists = windows.exists(main);
    std::string main_url;
    if (main_exists) {
        auto current = windows.current_url(main);
        // The main window's URL is read before anything is decided, and a failure to read it fails
        // the whole plan.
        if (!current) return current.error();
        main_url = std::move(*current);
    }
    const auto session = session_label(url);
    using Kind = OpenPlan::Kind;
    if (!session) return OpenPlan{main_exists ? Kind::navigate_main : Kind::create_main, {}};
    // A session that already has its own window is always opened there, even when the main window
    // shows the same session.
    if (windows.exists(session->label)) return OpenPlan{Kind::open_session, *session};
    if (!main_exists) return OpenPlan{Kind::create_main, {}};
    const auto shown = session_of_text(main_url);
    // A main window that shows no session can be reused for the requested one.
    if (!shown) return OpenPlan{Kind::navigate_main, {}};
    if (shown->label == session->label) {
        // A main window whose load of the session failed or never came loads it again.
        auto came = windows.page_came(main);
        if (!came) return came.error();
        return OpenPlan{*came ? Kind::raise_main : Kind::navigate_main, {}};
    }
    // The main window is busy with a different session, so this one gets its own window.
    return OpenPlan{Kind::open_session, *session};
}

Result<bool> session_needs_load(WindowLookup& windows, const Session& session) {
    auto current = windows.current_url(session.label);
    if (!current) return current.error();
    const auto parsed = parse_url(*current);
    // A window whose URL does not parse, or whose path differs from the session's, needs loading
    // again; the query and fragment are not compared.
    if (!parsed || parsed->path != session.path) return true;
    auto came = windows.page_came(session.label);
    if (!came) return came.error();
    return !*came;
}

// ---- cascade ----

std::optional<CascadeEntry> Cascade::prune(const std::function<bool(const std::string&)>& exists) {
    std::lock_guard lock(mutex_);
    // Windows that have since closed are dropped, so the reference returned is the most recently
    // appended window that still exists.
    std::erase_if(entries_, [&exists](const CascadeEntry& entry) { return !exists(entry.label); });
    if (entries_.empty()) return std::nullopt;
    return entries_.back();
}

void Cascade::append(CascadeEntry entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
}

std::vector<CascadeEntry> Cascade::entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
}

CascadePlace place_session_window(Cascade& cascade, WindowLookup& windows) {
    const auto reference = cascade.prune([&windows](const std::string& label) { return windows.exists(label); });
    if (!reference) return {};
    // After kCascadeSteps - 1 offsets, the step wraps to 0 and the window goes back to the default
    // place, which starts a new run.
    const unsigned step = (reference->step + 1) % kCascadeSteps;
    // The reference is checked again because it may have closed since prune ran.
    if (step == 0 || !windows.exists(reference->label)) return {};
    const auto minimized = windows.is_minimized(reference->label);
    // A minimised reference, or one whose state cannot be read, gives the default place.
    if (!minimized || *minimized) return {};
    const auto scale = windows.scale_factor(reference->label);
    // isnormal refuses zero, NaN, infinities and subnormals, so the division in to_logical always
    // has a usable scale.
    if (!scale || !std::isnormal(*scale) || *scale < 0) return {};
    const auto position = windows.outer_position(reference->label);
    if (!position) return {};
    const LogicalPoint logical = to_logical(*position, *scale);
    // The offset is added in logical units, so the visible step is the same on displays with
    // different scale factors.
    return {LogicalPoint{logical.x + kCascadeOffset, logical.y + kCascadeOffset}, step};
}

// ---- window settings ----

std::string loggable_text(std::string_view text) {
    if (text.size() <= kLoggedUrlBytes) return std::string(text);
    // Short text is kept whole. Longer text is cut by core::cut_utf8 and ends in "…", so the
    // logged result can exceed kLoggedUrlBytes by the ellipsis.
    return std::string(core::cut_utf8(text, kLoggedUrlBytes)) + "…";
}

// Only origin and path are logged, so user info, query and fragment never reach the log.
std::string loggable_url(const Url& url) { return loggable_text(url.origin() + url.path); }

bool may_navigate(std::string_view url) {
    if (as_quarvel_page(url)) return true;
    const auto parsed = parse_url(url);
    // Outside the service, only https with no explicit port is accepted. An explicit ":443" passes
    // because parsing drops the default port.
    if (!parsed || parsed->scheme != "https" || parsed->port || !parsed->host || parsed->host->empty()) return false;
    const std::string& host = *parsed->host;
    // A sign-in host must equal kSignInHost exactly, or end in "." plus kHostedSignInDomain; the
    // bare domain itself does not match.
    return host == build::kSignInHost || host.ends_with("." + std::string(build::kHostedSignInDomain));
}

std::string user_agent(const std::optional<std::string>& chromium_version) {
    std::string base;
    if (chromium_version && !chromium_version->empty()) {
        const std::string major = chromium_version->substr(0, chromium_version->find('.'));
        base = fmt::format(
            "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/{}.0.0.0 "
            "Safari/537.36 Edg/{}.0.0.0",
            major, major);
    } else {
        // Without a version, the Chrome and Edge tokens are left out entirely.
        base = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Safari/537.36";
    }
    // The program's own name and version are always appended to either base.
    return fmt::format("{} {}/{}", base, kProgramName, kProgramVersion);
}

// ---- new-window requests ----

Result<std::string> check_browser_link(std::string_view link) {
    // Only Unicode white space at the ends is trimmed; the text that is returned is the trimmed
    // link, with its case kept.
    const std::string_view trimmed = core::trim_unicode_whitespace(link);
    const auto starts_with = [trimmed](std::string_view prefix) {
        return trimmed.size() >= prefix.size() &&
               std::equal(prefix.begin(), prefix.end(), trimmed.begin(), [](char p, char c) {
                   return p == ((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
               });
    };
    if (!starts_with("https://") && !starts_with("http://"))
        return Error::reason("refusing to open a non-web link");
    if (has_control_character(trimmed)) return Error::reason("refusing to open a link containing control characters");
    return std::string(trimmed);
}

NewWindowAction on_new_window(const Url& url, const LinkCheck& check) {
    const std::string text = url.href();
    // A session URL opens a session window only when it is also a service page; a session path on
    // another host goes through the browser-link check.
    if (auto session = session_label(url); session && as_quarvel_page(text))
        return NewWindowSession{std::move(*session), url};
    auto link = check(text);
    // A refused link carries the check's message, which is the reason the caller reports.
    if (!link) return NewWindowRefused{link.error().text};
    return NewWindowBrowser{std::move(*link)};
}

// ---- close protocol ----

bool Ending::insert(const std::string& label) {
    std::lock_guard lock(mutex_);
    // The bool returned reports whether the label is newly added, which marks the first close
    // request.
    return labels_.insert(label).second;
}

void Ending::erase(const std::string& label) {
    std::lock_guard lock(mutex_);
    labels_.erase(label);
}

bool Ending::contains(const std::string& label) const {
    std::lock_guard lock(mutex_);
    return labels_.contains(label);
}

CloseVerdict on_close_requested(Ending& ending, const std::shared_ptr<ClosingWindow>& window, const Spawn& spawn,
                                const Sleep& sleep) {
    const std::string label = window->label();
    // A label that is already ending lets the request through; this is how the watchdog's own
    // close, or a repeated user close, actually closes the window.
    if (!ending.insert(label)) return CloseVerdict::let_through;
    const auto log = core::log::target(kLibLog);
    log->info("closing {}: its page ends the session first", loggable_text(label));
    // A failure to run the close script is only logged; the watchdog is spawned either way, so the
    // window still closes after the delay.
    if (const auto told = window->evaluate(kCloseScript); told && !told->ok())
        log->warn("could not tell {} it is closing: {}", loggable_text(label), loggable_text(told->error().text));
    // The window and sleep are captured by value, so the watchdog keeps the window object alive
    // after this handler returns.
    spawn([window, sleep] { close_watchdog(window, sleep); });
    return CloseVerdict::prevent;
}

// Removing the label when the window is destroyed lets a later window with the same label go
// through the full protocol again.
void on_window_destroyed(Ending& ending, const std::string& label) { ending.erase(label); }

void close_watchdog(const std::shared_ptr<ClosingWindow>& window, const Sleep& sleep) {
    sleep(kCloseDelay);
    // A failed close usually means the page closed the window itself during the delay, so it is
    // logged only at debug.
    if (const auto closed = window->close(); !closed)
        core::log::target(kLibLog)->debug("{} was already closed: {}", loggable_text(window->label()),
                                           loggable_text(closed.error().text));
}

}  // namespace quarvel::viewer
