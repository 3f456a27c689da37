// What the bridge lets through from a page before any command runs: the
// page's origin, the argument text, the body, and for the shell's own
// commands the window's grant. No widgets: a call is admitted or refused on
// its texts alone.
#pragma once

#include "platform/result.h"
#include "shell/context.h"

#include <nlohmann/json.hpp>

#include <QString>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

class QUrl;

namespace quarvel::shell {

// Argument objects nest no deeper than this.
inline constexpr int kMaxArgsDepth = 128;

// One call as the page sent it.
struct PageCall {
    std::string command;
    std::string args_json;
    bool has_body = false;
    std::string body_base64;
};

// One call as the web channel hands it over, its texts still UTF-16.
struct ChannelCall {
    QString command;
    QString args_json;
    bool has_body = false;
    QString body_base64;

    // The UTF-16 units the call carries.
    std::size_t size() const {
        return static_cast<std::size_t>(command.size() + args_json.size() + body_base64.size());
    }
};

// Calls that carry more than this many UTF-16 units are decoded on a worker,
// so that the main thread only takes them in; smaller ones are decoded at
// once, in the order the page sent them.
inline constexpr std::size_t kDecodeAtOnceUnits = 64 * 1024;

// Where the call comes from: the page's address, the program's scheme and the
// window's label.
struct CallOrigin {
    const QUrl& url;
    std::string_view scheme;
    std::string_view window_label;
    bool dev_server = false;  // a development build: the page's development server counts as the app origin
};

// A call let through: its decoded argument object and body. For a shell
// command ("plugin:{facility}|{name}") the facility and name are set.
struct AdmittedCall {
    std::string command;
    nlohmann::ordered_json args;
    std::optional<std::string> body;
    std::optional<std::string> facility;
    std::string name;
};

// The program's own verdict on a call, in place of the app origin and the
// context's grant.
struct AccessVerdict {
    bool allowed = false;
};

// Whether the page may call `command` at all, before its arguments are
// read: the refusal of admit_call for the page's origin, the program's verdict
// or the window's grant of a shell command.
Result<void> admit_caller(std::string_view command, const CallOrigin& origin, const AppContext& context,
                          std::optional<AccessVerdict> verdict = std::nullopt);

// The call decoded, or the answer that refuses it: "this page may not call
// the host" for a page off the app origin; the argument object and the body
// must decode; a shell command must be granted to the window. With a verdict
// of the program's access check, that verdict alone admits the call, a
// refusal answering "Command {} not allowed by ACL".
Result<AdmittedCall> admit_call(const PageCall& call, const CallOrigin& origin, const AppContext& context,
                                std::optional<AccessVerdict> verdict = std::nullopt);

// admit_call on the channel's texts: a lone surrogate anywhere in the
// arguments refuses the call (UTF-8 cannot carry it); the texts are
// converted to UTF-8 once.
Result<AdmittedCall> admit_channel_call(const ChannelCall& call, const CallOrigin& origin, const AppContext& context,
                                        std::optional<AccessVerdict> verdict = std::nullopt);

// Whether JSON text nests arrays and objects deeper than limit; brackets
// inside strings do not count. One pass, no parse.
bool nests_deeper_than(std::string_view text, int limit);

// A path the page names, checked where it enters: refused with "a path must
// not contain a NUL character" when it holds one (the system would read
// another path, cut at the NUL).
Result<void> check_page_path(std::string_view path);

// The refusal of a call whose arguments hold a lone surrogate.
std::string lone_surrogate_text(std::string_view command);

// Whether UTF-16 text holds a surrogate without its partner (text that no
// UTF-8 form can carry).
bool has_lone_surrogate(std::u16string_view text);

// Error texts the page receives are cut to this many bytes, so that an
// answer never echoes a huge argument whole.
inline constexpr std::size_t kMaxMessageBytes = 1024;

// The message cut to kMaxMessageBytes on a UTF-8 character boundary, ending
// in "… (cut)" when it was longer.
std::string cut_message(std::string message);

// The development server a development build loads the console page from.
inline constexpr std::string_view kPageDevServer = "http://127.0.0.1:1420";

// True for the console page's own origin: the program's scheme on localhost,
// and in a development build (dev_server) the development server's origin.
bool is_app_origin(const QUrl& url, std::string_view scheme, bool dev_server = false);

// The address of the console page's file `path` (no leading slash): under the
// program's scheme, or in a development build on the development server.
QUrl app_page_url(std::string_view scheme, std::string_view path, bool dev_server = false);

}  // namespace quarvel::shell
