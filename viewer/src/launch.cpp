/*
 * Chooses the first page a viewer window opens and remembers the service origin the user last
 * launched. A single launch argument is taken as an https service page or a quarvel-kelpo deep
 * link; a valid one has its origin written to the app folder and is opened directly. Otherwise the
 * picker at /kelpo opens on the remembered origin, or on the origin from the agent's config.json,
 * or on the production origin. Every accepted page must use https on one of the two build hosts,
 * with no user info and no port.
 */
#include "viewer/src/launch.h"

#include "core/json_io.h"
#include "core/json_text.h"
#include "platform/atomic_file.h"
#include "quarvel/build_settings.h"
#include "core/log.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <system_error>

namespace quarvel::viewer {

namespace {

std::optional<Url> origin_url(const std::string& origin) { return parse_url(origin); }

// The base URL with the picker's path and nothing after it.
Url picker_on(Url base) {
    base.path = "/kelpo";
    base.query.reset();
    base.fragment.reset();
    return base;
}

// Any failure to read or parse, or a remembered origin that is no longer a valid service page,
// yields nullopt so the caller falls back to the configured origin.
std::optional<Url> remembered_origin(const std::filesystem::path& app_folder) {
    auto bytes = core::read_file_bytes(app_folder / std::string(kRememberedFile), core::kOwnFileLimit);
    if (!bytes) return std::nullopt;
    auto remembered = read_remembered(*bytes);
    if (!remembered) return std::nullopt;
    return as_quarvel_page(remembered->origin);
}

// Precedence: a firebase.api_base that is a valid service page wins and is reduced to its origin.
// Failing that, environment "development" selects the development host. Anything else, including a
// missing or malformed file, gives production.
Url configured_origin(const core::EnvReader& env) {
    const auto fallback = [] { return *origin_url(production_origin()); };
    auto bytes = core::read_file_bytes(core::data_root(env) / "config" / "config.json", core::kAgentJsonLimit);
    if (!bytes) return fallback();
    auto document = core::parse_json_text(*bytes);
    if (!document || !document->is_object()) return fallback();
    const auto firebase = document->find("firebase");
    if (firebase != document->end() && firebase->is_object()) {
        const auto api_base = firebase->find("api_base");
        if (api_base != firebase->end() && api_base->is_string()) {
            // An api_base that is not a service page is skipped rather than refused, so the
            // environment key still gets its say.
            if (const auto page = as_quarvel_page(api_base->get_ref<const std::string&>()))
                return *origin_url(page->origin());
        }
    }
    const auto environment = document->find("environment");
    if (environment != document->end() && environment->is_string() && *environment == "development")
        return *origin_url(development_origin());
    return fallback();
}

// A failed write only logs a warning; the launch still opens the page.
void remember(const std::filesystem::path& app_folder, const Url& page) {
    const std::string origin = page.origin();
    if (auto written = write_remembered(app_folder, Remembered{origin}); !written)
        core::log::target(kLaunchLog)->warn("could not remember {}: {}", origin, written.error().text);
}

}  // namespace

// Exact string comparison with the two build-time host names, so any other host, including a
// subdomain of them, fails.
bool is_quarvel_host(std::string_view host) { return host == build::kProductionHost || host == build::kDevelopmentHost; }

std::string production_origin() { return "https://" + std::string(build::kProductionHost); }

std::string development_origin() { return "https://" + std::string(build::kDevelopmentHost); }

std::optional<Url> as_quarvel_page(std::string_view text) {
    // Control characters are refused before parsing, so they never reach parse_url.
    if (has_control_character(text)) return std::nullopt;
    auto url = parse_url(text);
    // A present password fails even when it is empty, as does any username or explicit port; path,
    // query and fragment may be anything.
    if (!url || !url->username.empty() || url->password || !url->host || url->scheme != "https" ||
        !is_quarvel_host(*url->host) || url->port)
        return std::nullopt;
    return url;
}

std::optional<Url> deep_link_page(std::string_view text) {
    if (has_control_character(text)) return std::nullopt;
    const auto link = parse_url(text);
    if (!link || link->scheme != "quarvel-kelpo" || !link->username.empty() || link->password || !link->host ||
        link->host->empty() || link->port)
        return std::nullopt;
    std::string page = "https://" + *link->host + link->path;
    if (link->query) page += "?" + *link->query;
    if (link->fragment) page += "#" + *link->fragment;
    return as_quarvel_page(page);
}

Result<Remembered> read_remembered(std::string_view bytes) {
    auto document = core::parse_json_text(bytes);
    if (!document) return document.error();
    if (!document->is_object()) return Error::reason("viewer.json does not hold an object");
    // The reader keeps the last of two equal names; a second origin is an error.
    int origins = 0;
    // Depth 1 key events are the top-level object's names, so a nested "origin" is not counted.
    const nlohmann::json::parser_callback_t count = [&origins](int depth, nlohmann::json::parse_event_t event,
                                                               nlohmann::json& parsed) {
        if (event == nlohmann::json::parse_event_t::key && depth == 1 && parsed == "origin") ++origins;
        return true;
    };
    // This second parse only drives the counting callback and is told not to throw; its result is
    // unused because the first parse already validated the text.
    [[maybe_unused]] const auto scanned = nlohmann::json::parse(bytes, count, false);
    if (origins > 1) return Error::reason("viewer.json holds origin twice");
    const auto origin = document->find("origin");
    if (origin == document->end()) return Error::reason("viewer.json lacks origin");
    if (!origin->is_string()) return Error::reason("viewer.json's origin is not a string");
    // Only the string's type is checked here; whether it names a service page is decided by the
    // caller.
    return Remembered{origin->get<std::string>()};
}

std::string encode_remembered(const Remembered& remembered) {
    return nlohmann::ordered_json{{"origin", remembered.origin}}.dump();
}

Result<void> write_remembered(const std::filesystem::path& app_folder, const Remembered& remembered) {
    std::error_code error;
    std::filesystem::create_directories(app_folder, error);
    if (error) return Error::reason(core::io_error_text(error), error, app_folder);
    platform::AtomicWrite how;
    // The process id plus a process-wide counter give each write its own temp name, so concurrent
    // launch threads or viewer processes do not write the same temp file.
    how.temp_name = fmt::format("{}.{}.{}.tmp", kRememberedFile, ::getpid(),
                                core::process_temp_counter().fetch_add(1));
    return platform::write_file_atomically(app_folder / std::string(kRememberedFile), encode_remembered(remembered),
                                           how);
}

Url picker_url(const std::filesystem::path& app_folder, const core::EnvReader& env) {
    if (auto remembered = remembered_origin(app_folder)) return picker_on(std::move(*remembered));
    return picker_on(configured_origin(env));
}

// An unusable app folder is returned as the error before any argument is looked at.
Result<void> launch(LaunchWindows& windows, const std::vector<std::string>& args, const core::EnvReader& env) {
    auto app_folder = windows.app_folder();
    if (!app_folder) return app_folder.error();
    std::string refusal;
    if (args.size() > 1) {
        refusal = fmt::format("expected at most one launch argument, got {}", args.size());
    } else if (args.size() == 1) {
        // A direct https page is tried first and a deep link second. The origin is remembered
        // before the window opens, so it is kept even if open_url then fails.
        auto page = as_quarvel_page(args[0]);
        if (!page) page = deep_link_page(args[0]);
        if (page) {
            remember(*app_folder, *page);
            return windows.open_url(std::move(*page));
        }
        refusal = "the launch argument is not an quarvel page";
    }
    // With no argument at all, refusal stays empty and the picker opens without a warning.
    if (!refusal.empty()) core::log::target(kLaunchLog)->warn("{}; opening the picker", refusal);
    return windows.open_home(picker_url(*app_folder, env));
}

}  // namespace quarvel::viewer
