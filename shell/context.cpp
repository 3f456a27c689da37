/*
 * Builds the program's AppContext from its manifest JSON and its page files, and answers whether a
 * grant allows a facility's command. build_app_context reads the identity fields, each window's
 * settings and two flags. It also reads an optional capability that lists granted window labels
 * and "facility|command" permissions. It refuses page files without /index.html. Missing required
 * fields, wrong JSON types or a malformed background colour throw, so no context is returned from
 * a faulty manifest.
 */
#include "shell/context.h"

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace quarvel::shell {

bool Grant::allows(std::string_view facility, std::string_view command) const {
    // Builds the same "facility|command" key that build_app_context stores. For example, facility
    // window and command close give "window|close".
    std::string key;
    key.reserve(facility.size() + command.size() + 1);
    key.append(facility).append("|").append(command);
    return allowed_.find(key) != allowed_.end();
}

namespace {

using nlohmann::ordered_json;

Rgba parse_rgba(const ordered_json& v) {
    // Only a four-element array is accepted, and each element must convert to int or the JSON
    // library throws.
    if (!v.is_array() || v.size() != 4) throw std::runtime_error("backgroundColor wants [r, g, b, a]");
    return Rgba{v[0].get<int>(), v[1].get<int>(), v[2].get<int>(), v[3].get<int>()};
}

WindowConfig parse_window(const ordered_json& w) {
    WindowConfig c;
    // label is required, and at throws when it is absent. Every other field keeps the WindowConfig
    // default when missing, but throws when present with the wrong type.
    c.label = w.at("label").get<std::string>();
    c.url = w.value("url", c.url);
    c.title = w.value("title", c.title);
    c.width = w.value("width", c.width);
    c.height = w.value("height", c.height);
    c.min_width = w.value("minWidth", c.min_width);
    c.min_height = w.value("minHeight", c.min_height);
    c.center = w.value("center", c.center);
    c.visible = w.value("visible", c.visible);
    c.decorations = w.value("decorations", c.decorations);
    c.shadow = w.value("shadow", c.shadow);
    c.resizable = w.value("resizable", c.resizable);
    c.file_drop = w.value("dragDropEnabled", c.file_drop);
    c.zoom_hot_keys = w.value("zoomHotkeysEnabled", c.zoom_hot_keys);
    if (w.contains("backgroundColor")) c.background = parse_rgba(w["backgroundColor"]);
    return c;
}

}  // namespace

AppContext build_app_context(std::string_view manifest_json, const AssetTable& assets) {
    const ordered_json m = ordered_json::parse(manifest_json);
    AppContext ctx;
    ctx.identity.product_name = m.at("productName").get<std::string>();
    ctx.identity.version = m.at("version").get<std::string>();
    ctx.identity.identifier = m.at("identifier").get<std::string>();
    // packageName falls back to productName.
    ctx.identity.package_name = m.value("packageName", ctx.identity.product_name);
    ctx.identity.description = m.value("description", std::string());
    for (const auto& w : m.value("windows", ordered_json::array())) ctx.windows.push_back(parse_window(w));
    // A program without a capability grants its pages nothing here: its own
    // access check decides.
    if (m.contains("capability")) {
        const auto& capability = m.at("capability");
        // When capability is present, both its windows and its permissions are required.
        for (const auto& label : capability.at("windows")) ctx.granted_windows.push_back(label.get<std::string>());
        for (const auto& [facility, commands] : capability.at("permissions").items())
            for (const auto& command : commands) ctx.grant.allow(facility + "|" + command.get<std::string>());
    }
    ctx.report_windows_platform = m.value("reportWindowsPlatform", false);
    ctx.global_script_interface = m.value("withGlobalScriptInterface", false);
    // This check comes after the manifest is parsed. assets is kept by pointer, so the table must
    // outlive the returned context.
    if (assets.find("/index.html") == nullptr) throw std::runtime_error("the page files hold no /index.html");
    ctx.assets = &assets;
    return ctx;
}

}  // namespace quarvel::shell
