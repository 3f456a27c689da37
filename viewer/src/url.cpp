#include "viewer/src/url.h"

namespace quarvel::viewer {
std::string Url::href() const { return {}; }
std::string Url::origin() const { return "null"; }
std::optional<Url> parse_url(std::string_view) { return std::nullopt; }
std::optional<std::uint16_t> default_port(std::string_view) { return std::nullopt; }
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view) { return {}; }
bool has_control_character(std::string_view) { return true; }
}  // namespace quarvel::viewer
