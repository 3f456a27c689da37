#include "shell/admission.h"

#include <QByteArray>
#include <QUrl>

#include <algorithm>

namespace quarvel::shell {

using nlohmann::ordered_json;

namespace {

// The page's argument object; discarded when it is not JSON or nests deeper
// than the host ever needs (deep values would exhaust the stack later on).
ordered_json parse_page_json(const std::string& text) {
    struct TooDeep {};
    try {
        return ordered_json::parse(text, [](int depth, ordered_json::parse_event_t, ordered_json&) {
            if (depth > kMaxArgsDepth) throw TooDeep{};
            return true;
        }, false);
    } catch (const TooDeep&) {
        return ordered_json(ordered_json::value_t::discarded);
    }
}

}  // namespace

bool is_app_origin(const QUrl& url, std::string_view scheme) {
    return url.scheme().toStdString() == scheme && url.host() == "localhost";
}

Result<AdmittedCall> admit_call(const PageCall& call, const CallOrigin& origin, const AppContext& context,
                                std::optional<AccessVerdict> verdict) {
    if (verdict && !verdict->allowed) return Error::reason("Command " + call.command + " not allowed by ACL");
    if (!verdict && !is_app_origin(origin.url, origin.scheme)) return Error::reason("this page may not call the host");

    AdmittedCall admitted;
    admitted.command = call.command;
    admitted.args = parse_page_json(call.args_json);
    if (admitted.args.is_discarded() || !admitted.args.is_object())
        return Error::reason("invalid args for command " + call.command + ": expected an object");
    if (call.has_body) {
        auto decoded = QByteArray::fromBase64Encoding(QByteArray::fromStdString(call.body_base64),
                                                      QByteArray::AbortOnBase64DecodingErrors);
        if (decoded.decodingStatus != QByteArray::Base64DecodingStatus::Ok)
            return Error::reason("invalid body for command " + call.command + ": not base64");
        admitted.body = decoded.decoded.toStdString();
    }

    constexpr std::string_view kPlugin = "plugin:";
    if (call.command.rfind(kPlugin, 0) != 0) return admitted;
    const std::string_view rest = std::string_view(call.command).substr(kPlugin.size());
    const auto bar = rest.find('|');
    const std::string_view facility = rest.substr(0, bar);
    const std::string_view name = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
    const bool window_granted = std::find(context.granted_windows.begin(), context.granted_windows.end(),
                                          origin.window_label) != context.granted_windows.end();
    if (!verdict && (!window_granted || !context.grant.allows(facility, name)))
        return Error::reason(std::string(facility) + "." + std::string(name) + " not allowed on window \"" +
                             std::string(origin.window_label) + "\"");
    admitted.facility = std::string(facility);
    admitted.name = std::string(name);
    return admitted;
}

}  // namespace quarvel::shell
