#include "viewer/src/launch.h"

#include "quarvel/build_settings.h"

namespace quarvel::viewer {
bool is_quarvel_host(std::string_view host) { return host == build::kProductionHost || host == build::kDevelopmentHost; }
std::string production_origin() { return "https://" + std::string(build::kProductionHost); }
std::string development_origin() { return "https://" + std::string(build::kDevelopmentHost); }
std::optional<Url> as_quarvel_page(std::string_view) { return std::nullopt; }
std::optional<Url> deep_link_page(std::string_view) { return std::nullopt; }
Result<Remembered> read_remembered(std::string_view) { return Error::reason("not built"); }
std::string encode_remembered(const Remembered&) { return {}; }
Result<void> write_remembered(const std::filesystem::path&, const Remembered&) { return Error::reason("not built"); }
Url picker_url(const std::filesystem::path&, const desktop::EnvReader&) { return {}; }
Result<void> launch(LaunchWindows& windows, const std::vector<std::string>&, const desktop::EnvReader&) {
    return windows.open_home(Url{});
}
}  // namespace quarvel::viewer
