/*
 * Decides whether a page's call reaches the host, and turns its texts into a parsed argument
 * object and a decoded body. admit_channel_call scans the UTF-16 arguments for lone surrogates,
 * then hands UTF-8 copies to admit_call. admit_call checks the program's verdict or the page's
 * origin, parses the arguments and decodes the body. For a "plugin:" command it then applies
 * admit_caller's window grant. The remaining functions are the pieces these checks use: the
 * nesting count, the origin test, the page address and the cut of error texts.
 */
#include "shell/admission.h"

#include "core/text.h"

#include <QByteArray>
#include <QUrl>

#include <algorithm>
#include <optional>
#include <utility>

namespace quarvel::shell {

using nlohmann::ordered_json;

namespace {

// The page's argument object; discarded when it is not JSON or nests deeper
// than the host ever needs (deep values would exhaust the stack later on).
// The nesting is counted in one pass over the text first, so that the
// parser runs without a callback, at its own speed.
struct LoneSurrogate {};

// Returns a discarded value both for text nested past kMaxArgsDepth and for any parse error. Only
// a parse error whose message mentions a surrogate escapes, as LoneSurrogate, so that admit_call
// can give the surrogate refusal instead of the generic one.
ordered_json parse_page_json(const std::string& text) {
    if (nests_deeper_than(text, kMaxArgsDepth)) return ordered_json(ordered_json::value_t::discarded);
    try {
        return ordered_json::parse(text);
    } catch (const ordered_json::parse_error& e) {
        // An escaped surrogate without its partner: text no UTF-8 string holds.
        if (std::string_view(e.what()).find("surrogate") != std::string_view::npos) throw LoneSurrogate{};
    }
    return ordered_json(ordered_json::value_t::discarded);
}

}  // namespace

Result<AdmittedCall> admit_channel_call(const ChannelCall& call, const CallOrigin& origin, const AppContext& context,
                                        std::optional<AccessVerdict> verdict) {
    // Scanned while still UTF-16, before toStdString converts the text, since UTF-8 has no form
    // for an unpaired surrogate.
    if (has_lone_surrogate(std::u16string_view(reinterpret_cast<const char16_t*>(call.args_json.utf16()),
                                               static_cast<std::size_t>(call.args_json.size()))))
        return Error::reason(lone_surrogate_text(call.command.toStdString()));
    return admit_call(PageCall{call.command.toStdString(), call.args_json.toStdString(), call.has_body,
                               call.body_base64.toLatin1().toStdString()},
                      origin, context, verdict);
}

// Example with limit 1: "[[1]]" reaches depth 2 at the second bracket and returns true at once,
// while "["[["]" stays at depth 1 because those brackets sit inside a string. A backslash skips
// the escaped character, so \" does not end a string. Unbalanced closers only lower the count.
bool nests_deeper_than(std::string_view text, int limit) {
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

std::string lone_surrogate_text(std::string_view command) {
    return "invalid args for command " + std::string(command) +
           ": a text holds a lone surrogate (not valid Unicode)";
}

Result<void> check_page_path(std::string_view path) {
    if (path.find('\0') != std::string_view::npos) return Error::reason("a path must not contain a NUL character");
    return {};
}

// Example: 0xD83D followed by 0xDE00 is a pair, and both units are skipped. 0xD83D as the last
// unit returns true, and so does 0xDC00 with no high unit before it.
bool has_lone_surrogate(std::u16string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
                ++i;
                continue;
            }
            return true;
        }
        if (c >= 0xDC00 && c <= 0xDFFF) return true;
    }
    return false;
}

// Messages up to kMaxMessageBytes come back unchanged. A 2000-byte message is cut to the prefix
// that core::cut_utf8 returns within 1024 bytes, then the nine-byte suffix is added, so the result
// can pass the limit by those nine bytes.
std::string cut_message(std::string message) {
    if (message.size() <= kMaxMessageBytes) return message;
    message.resize(core::cut_utf8(message, kMaxMessageBytes).size());
    message += "\u2026 (cut)";
    return message;
}

namespace {

QUrl dev_server_url() {
    return QUrl(QString::fromUtf8(kPageDevServer.data(), static_cast<qsizetype>(kPageDevServer.size())));
}

}  // namespace

// The program's scheme matches on scheme and host alone, with any port. The development server
// must match scheme, host and port, and counts only when dev_server is set.
bool is_app_origin(const QUrl& url, std::string_view scheme, bool dev_server) {
    if (url.scheme().toStdString() == scheme && url.host() == "localhost") return true;
    if (!dev_server) return false;
    const QUrl server = dev_server_url();
    return url.isValid() && url.scheme() == server.scheme() && url.host() == server.host() && url.port() == server.port();
}

QUrl app_page_url(std::string_view scheme, std::string_view path, bool dev_server) {
    const std::string base = dev_server ? std::string(kPageDevServer) : std::string(scheme) + "://localhost";
    return QUrl(QString::fromStdString(base + "/" + std::string(path)));
}

namespace {

// A shell command's facility and name ("plugin:{facility}|{name}"), if it is one.
std::optional<std::pair<std::string_view, std::string_view>> shell_command(std::string_view command) {
    constexpr std::string_view kPlugin = "plugin:";
    // A prefix match. Example: "plugin:dialog|open" gives ("dialog", "open"). With no bar, the
    // whole rest is the facility and the name is empty. The views point into command, so command
    // must outlive the result.
    if (command.rfind(kPlugin, 0) != 0) return std::nullopt;
    const std::string_view rest = command.substr(kPlugin.size());
    const auto bar = rest.find('|');
    return std::pair{rest.substr(0, bar), bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1)};
}

}  // namespace

Result<void> admit_caller(std::string_view command, const CallOrigin& origin, const AppContext& context,
                          std::optional<AccessVerdict> verdict) {
    // A verdict decides alone: neither the origin nor the window grant is consulted when one is
    // given.
    if (verdict) {
        if (!verdict->allowed) return Error::reason("Command " + std::string(command) + " not allowed by ACL");
        return {};
    }
    if (!is_app_origin(origin.url, origin.scheme, origin.dev_server))
        return Error::reason("this page may not call the host");
    const auto shell = shell_command(command);
    if (!shell) return {};
    const auto& [facility, name] = *shell;
    // The window's label must be listed in granted_windows, and the grant must allow this facility
    // and name; either one missing refuses the call.
    const bool window_granted = std::find(context.granted_windows.begin(), context.granted_windows.end(),
                                          origin.window_label) != context.granted_windows.end();
    if (!window_granted || !context.grant.allows(facility, name))
        return Error::reason(std::string(facility) + "." + std::string(name) + " not allowed on window \"" +
                             std::string(origin.window_label) + "\"");
    return {};
}

Result<AdmittedCall> admit_call(const PageCall& call, const CallOrigin& origin, const AppContext& context,
                                std::optional<AccessVerdict> verdict) {
    if (verdict && !verdict->allowed) return Error::reason("Command " + call.command + " not allowed by ACL");
    if (!verdict && !is_app_origin(origin.url, origin.scheme, origin.dev_server))
        return Error::reason("this page may not call the host");

    AdmittedCall admitted;
    admitted.command = call.command;
    try {
        admitted.args = parse_page_json(call.args_json);
    } catch (const LoneSurrogate&) {
        return Error::reason(lone_surrogate_text(call.command));
    }
    // A discarded parse (bad JSON or too deep) and valid JSON that is not an object, such as [] or
    // 5, get the same answer.
    if (admitted.args.is_discarded() || !admitted.args.is_object())
        return Error::reason("invalid args for command " + call.command + ": expected an object");
    if (call.has_body) {
        // AbortOnBase64DecodingErrors makes any invalid character fail the decode instead of being
        // skipped.
        auto decoded = QByteArray::fromBase64Encoding(QByteArray::fromStdString(call.body_base64),
                                                      QByteArray::AbortOnBase64DecodingErrors);
        if (decoded.decodingStatus != QByteArray::Base64DecodingStatus::Ok)
            return Error::reason("invalid body for command " + call.command + ": not base64");
        admitted.body = decoded.decoded.toStdString();
    }

    const auto shell = shell_command(call.command);
    if (!shell) return admitted;
    // The window grant is checked only after the arguments and body decode, so a malformed call is
    // refused for its arguments even on a window without the grant. The verdict and origin checks
    // inside admit_caller already passed above.
    if (auto caller = admit_caller(call.command, origin, context, verdict); !caller) return caller.error();
    admitted.facility = std::string(shell->first);
    admitted.name = std::string(shell->second);
    return admitted;
}

}  // namespace quarvel::shell
