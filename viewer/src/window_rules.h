// The viewer's window rules that need no window: which window shows a page,
// where a new session window goes, what a window may load, what its page's
// new-window requests do, its user agent, and the close protocol.
#pragma once

#include "core/page_opens.h"
#include "platform/result.h"
#include "viewer/src/url.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quarvel::viewer {

inline constexpr std::string_view kLibLog = "quarvel_kelpo_viewer_lib";
inline constexpr std::string_view kWindowsLog = "quarvel_kelpo_viewer_lib::windows";

inline constexpr std::string_view kMainLabel = "main";
inline constexpr std::string_view kWindowTitle = "quarvel kelpo";
inline constexpr std::string_view kProgramName = "quarvel-kelpo-viewer";
inline constexpr std::string_view kProgramVersion = "4.1.24";
inline constexpr double kMainWidth = 1120, kMainHeight = 678;
inline constexpr double kSessionWidth = 1280, kSessionHeight = 768;
inline constexpr double kMinWidth = 780, kMinHeight = 540;
inline constexpr double kCascadeOffset = 32;
inline constexpr unsigned kCascadeSteps = 8;  // steps 0 to 7

// ---- positions ----

// Whole device pixels, as the window system places windows.
struct PhysicalPoint {
    int x = 0;
    int y = 0;
    bool operator==(const PhysicalPoint&) const = default;
};
// Device-independent pixels (Qt's widget coordinates).
struct LogicalPoint {
    double x = 0;
    double y = 0;
    bool operator==(const LogicalPoint&) const = default;
};

// Qt reports and takes positions in logical pixels; these convert with the
// window's scale factor (its device pixel ratio).
PhysicalPoint to_physical(LogicalPoint logical, double scale);
LogicalPoint to_logical(PhysicalPoint physical, double scale);

// ---- the windows as the rules see them ----

// Look-ups of the viewer's windows by label, from any thread. Each may fail
// with the shell's error (a window gone since it was found, for instance).
class WindowLookup {
public:
    virtual ~WindowLookup() = default;
    virtual bool exists(const std::string& label) = 0;
    // The full text of the URL the window's web view shows: the document's
    // (where a redirect sent its load, a move within the page included), or
    // the page's the window asked for while it is on its way. Routing decides
    // from this address.
    virtual Result<std::string> current_url(const std::string& label) = 0;
    // Whether the page last asked for in the window has come (its load
    // neither failed nor is still on its way): only whether to load again.
    virtual Result<bool> page_came(const std::string& label) = 0;
    virtual Result<bool> is_minimized(const std::string& label) = 0;
    // Physical pixels per logical pixel.
    virtual Result<double> scale_factor(const std::string& label) = 0;
    // The top-left corner of the window's frame, in physical pixels.
    virtual Result<PhysicalPoint> outer_position(const std::string& label) = 0;
};

// ---- routing ----

struct Session {
    std::string label;  // kelpo-A/B, every "." of B written ":"
    std::string path;   // /kelpo/A/B (for /app-link, the decoded value of next)
    bool operator==(const Session&) const = default;
};

// The kelpo session a URL names: its path /kelpo/A/B, or /app-link with the
// first query pair named next holding such a path. Scheme and host are not
// looked at.
std::optional<Session> session_label(const Url& url);

struct OpenPlan {
    enum class Kind { create_main, navigate_main, raise_main, open_session };
    Kind kind = Kind::create_main;
    Session session;  // for open_session only
    bool operator==(const OpenPlan&) const = default;
};

// Which window shows an accepted page, from the windows as they are now. Fails
// with the shell's error when the main window's URL cannot be read.
Result<OpenPlan> plan_open(const Url& url, WindowLookup& windows);

// Whether an open session window has to load the URL: its current path
// differs from the session path, or its page never came. Fails when its
// state cannot be read.
Result<bool> session_needs_load(WindowLookup& windows, const Session& session);

// ---- cascade ----

struct CascadeEntry {
    std::string label;
    unsigned step = 0;  // 0 to 7; 0: the window was centred
    bool operator==(const CascadeEntry&) const = default;
};

// The session windows opened in the cascade, oldest first. Safe to share
// between threads.
class Cascade {
public:
    // Drops the entries whose window is gone, then gives the newest left.
    std::optional<CascadeEntry> prune(const std::function<bool(const std::string&)>& exists);
    void append(CascadeEntry entry);
    std::vector<CascadeEntry> entries() const;

private:
    mutable std::mutex mutex_;
    std::vector<CascadeEntry> entries_;
};

struct CascadePlace {
    std::optional<LogicalPoint> position;  // nullopt: centred
    unsigned step = 0;                     // to record once the window is built
    bool operator==(const CascadePlace&) const = default;
};

// Where the next new session window goes: 32 logical pixels right of and
// below the newest open session window, for up to seven steps; centred
// (step 0) when there is none, after step 7, or when the newest is minimised
// or cannot be read.
CascadePlace place_session_window(Cascade& cascade, WindowLookup& windows);

// ---- window settings ----

// At most this many bytes of a URL reach the log.
inline constexpr std::size_t kLoggedUrlBytes = 256;

// A text a page controls (a window label, for one) as the log shows it: cut to
// kLoggedUrlBytes, "…" marking the cut.
std::string loggable_text(std::string_view text);

// origin followed at once by path; query and fragment never reach the log.
// Cut to kLoggedUrlBytes, "…" marking the cut.
std::string loggable_url(const Url& url);

// Whether a web view may load the URL: a service page, or https without a
// port on the sign-in host or below the hosted sign-in domain.
bool may_navigate(std::string_view url);

// The user agent from the engine's Chromium version ("102.0.5005.177");
// nullopt or empty when it cannot be read.
std::string user_agent(const std::optional<std::string>& chromium_version);

// ---- new-window requests ----

// Checks a link for the default browser: the link text to open, or the
// failure text to log.
using LinkCheck = std::function<Result<std::string>(std::string_view link)>;

// The viewer's check of a link for the default browser: white space trimmed
// at both ends, http or https in any case, no control character. Its failure
// texts hold no part of the link.
Result<std::string> check_browser_link(std::string_view link);

struct NewWindowSession {
    Session session;
    Url url;
};
struct NewWindowBrowser {
    std::string link;  // as the check returned it
};
struct NewWindowRefused {
    std::string warning;  // logged at warn
};
using NewWindowAction = std::variant<NewWindowSession, NewWindowBrowser, NewWindowRefused>;

// The session windows that pages open by themselves count with the links they
// send to the browser, for the whole program and over time (core::PageOpens).
using PageWindows = core::PageOpens;
inline constexpr std::size_t kMaxPageWindows = core::kMaxPageOpens;
inline constexpr std::chrono::seconds kPageWindowPeriod = core::kPageOpenPeriod;
// The draining thread's pause before building a window that a page opened by itself.
inline constexpr std::chrono::milliseconds kPageWindowPause{250};

// Session windows waiting to be opened, one at a time on one thread, so that
// building windows never piles up on the main thread and the page that asked
// is answered between two windows. What the user asked for goes before what a
// page asked for by itself. Any thread.
template <class Item>
class OneAtATime {
public:
    // Queues the item (`first`: before every item not queued first); true
    // when the caller must start the thread that drains the queue (none runs).
    bool push(Item item, bool first = false) {
        std::lock_guard lock(mutex_);
        (first ? first_ : items_).push_back(std::move(item));
        return !std::exchange(draining_, true);
    }
    // The next item for the draining thread; nullopt ends it.
    std::optional<Item> pop() {
        std::lock_guard lock(mutex_);
        auto& from = first_.empty() ? items_ : first_;
        if (from.empty()) {
            draining_ = false;
            return std::nullopt;
        }
        Item item = std::move(from.front());
        from.pop_front();
        return item;
    }

private:
    std::mutex mutex_;
    std::deque<Item> first_;
    std::deque<Item> items_;
    bool draining_ = false;
};

// A page's request for a new window (the web view itself always opens none):
// a service session page opens its session window, any other link goes to
// the default browser once the check passes.
NewWindowAction on_new_window(const Url& url, const LinkCheck& check);

// A session window waiting for the draining thread; `counted`: a page asked
// for it by itself and PageWindows admitted it.
struct QueuedSession {
    NewWindowSession request;
    bool counted = false;
};
using SessionQueue = OneAtATime<QueuedSession>;

// ---- close protocol ----

inline constexpr std::string_view kCloseScript = "window.dispatchEvent(new Event('quarvel:close'))";
inline constexpr std::chrono::milliseconds kCloseDelay{300};

// One window as the close protocol sees it. close() and label() are callable
// from any thread; close() fails once the window is gone.
class ClosingWindow {
public:
    virtual ~ClosingWindow() = default;
    virtual std::string label() const = 0;
    // Hands a script to the window's page without waiting for it; nullopt
    // when the window has no web view.
    virtual std::optional<Result<void>> evaluate(std::string_view script) = 0;
    // Raises a close request for the window, as a user's close does.
    virtual Result<void> close() = 0;
};

// The labels of the windows whose page has been told they are closing.
class Ending {
public:
    // Adds the label; false when it was there already.
    bool insert(const std::string& label);
    void erase(const std::string& label);
    bool contains(const std::string& label) const;

private:
    mutable std::mutex mutex_;
    std::set<std::string> labels_;
};

using Sleep = std::function<void(std::chrono::milliseconds)>;
using Spawn = std::function<void(std::function<void()>)>;

enum class CloseVerdict { prevent, let_through };

// A close request on the main thread: the first one of a window is held back,
// its page is told, and a watchdog (started through spawn) closes it after
// the delay; a later one goes through.
CloseVerdict on_close_requested(Ending& ending, const std::shared_ptr<ClosingWindow>& window, const Spawn& spawn,
                                const Sleep& sleep);
// The window is gone: its label leaves the set.
void on_window_destroyed(Ending& ending, const std::string& label);
// Sleeps the close delay, then closes the window.
void close_watchdog(const std::shared_ptr<ClosingWindow>& window, const Sleep& sleep);

}  // namespace quarvel::viewer
