/*
 * Carries out the clipboard policy. on_permission_requested answers engine permission requests.
 * clipboard_grant is the pure grant test, and MainFrameClipboard feeds it from main-frame and
 * subframe navigation events. clipboard_guard_script builds the in-page guard that removes
 * clipboard reads from frames outside the service page. Every decision runs a URL through
 * as_quarvel_page, so origins are compared in their parsed, serialised form.
 */
#include "viewer/src/permission_rules.h"

#include "core/log.h"
#include "viewer/src/launch.h"
#include "viewer/src/url.h"

#include <fmt/format.h>

namespace quarvel::viewer {

PermissionAnswer on_permission_requested(PermissionKind kind, std::string_view uri) {
    // Only clipboard reads are decided here; any other kind goes back unchanged so that another
    // handler or the engine's default applies.
    if (kind != PermissionKind::clipboard_read) return PermissionAnswer::untouched;
    const auto log = core::log::target(kPermissionsLog);
    if (as_quarvel_page(uri)) {
        // The should_log check keeps origin_text, which parses the URI again, from running when
        // debug output is off.
        if (log->should_log(spdlog::level::debug)) log->debug("clipboard read on {} allowed", origin_text(uri));
        return PermissionAnswer::allow;
    }
    if (log->should_log(spdlog::level::debug)) log->debug("clipboard read on {} left to webview2", origin_text(uri));
    return PermissionAnswer::leave_to_engine;
}

bool clipboard_grant(const std::optional<std::string>& committed_url, bool navigation_pending,
                     std::string_view frame_origin) {
    if (!committed_url || navigation_pending) return false;
    const auto page = as_quarvel_page(*committed_url);
    return page && page->origin() == frame_origin;
}

void MainFrameClipboard::navigation_started() {
    // Clearing foreign_frame_ here means a foreign subframe blocks the grant only until the next
    // main-frame navigation begins.
    pending_ = true;
    foreign_frame_ = false;
}

void MainFrameClipboard::frame_navigation(std::string_view url) {
    // A frame of the page on its way is judged against the page shown before.
    const auto frame = as_quarvel_page(url);
    const auto page = committed_ ? as_quarvel_page(*committed_) : std::nullopt;
    // With no committed page, a frame that is itself a service page is not marked foreign. A frame
    // that is not a service page, such as about:blank or another site, always is.
    if (!frame || (page && frame->origin() != page->origin())) foreign_frame_ = true;
}

void MainFrameClipboard::load_finished(bool ok, std::string url) {
    pending_ = false;
    // A failed or stopped load drops the committed URL, so granted() stays false until some later
    // load succeeds.
    if (ok) committed_ = std::move(url);
    else committed_.reset();
}

bool MainFrameClipboard::granted() const {
    if (!committed_ || pending_ || foreign_frame_) return false;
    const auto page = as_quarvel_page(*committed_);
    // The page passes its own origin as the frame origin, so once the committed URL is a service
    // page, the origin test in clipboard_grant holds and only the pending flag matters.
    return page && clipboard_grant(committed_, pending_, page->origin());
}

std::string clipboard_guard_script() {
    // Everything the guard calls later is taken now, before the page can
    // replace it.
    return fmt::format(R"js((function () {{
  "use strict";
  var services = ["{}", "{}"];
  var ancestors = self.location.ancestorOrigins;
  var top = ancestors && ancestors.length ? ancestors[ancestors.length - 1] : self.origin;
  if (services.indexOf(top) >= 0 && self.origin === top) return;
  var apply = Reflect.apply, define = Object.defineProperty, lower = String.prototype.toLowerCase;
  var toText = String, Refused = DOMException, reject = Promise.reject.bind(Promise);
  var lock = function (target, name, value) {{
    try {{ define(target, name, {{ value: value, writable: false, configurable: false, enumerable: false }}); }} catch (e) {{}}
  }};
  var refuse = function () {{ return reject(new Refused("Read permission denied.", "NotAllowedError")); }};
  var exec = Document.prototype.execCommand;
  lock(Document.prototype, "execCommand", function execCommand(command, showUI, value) {{
    var name = toText(command);
    if (apply(lower, name, []) === "paste") return false;
    return apply(exec, this, [name, showUI, value]);
  }});
  if (typeof Clipboard === "function") {{
    lock(Clipboard.prototype, "read", function read() {{ return refuse(); }});
    lock(Clipboard.prototype, "readText", function readText() {{ return refuse(); }});
  }}
}})();
)js",
                       production_origin(), development_origin());
}

std::string origin_text(std::string_view uri) {
    // If the URI does not parse, a fixed phrase is logged in place of the raw text.
    const auto url = parse_url(uri);
    return url ? url->origin() : "an unreadable origin";
}

}  // namespace quarvel::viewer
