#include "viewer/src/window_rules.h"

namespace quarvel::viewer {
PhysicalPoint to_physical(LogicalPoint, double) { return {}; }
LogicalPoint to_logical(PhysicalPoint, double) { return {}; }
std::optional<Session> session_label(const Url&) { return std::nullopt; }
Result<OpenPlan> plan_open(const Url&, WindowLookup&) { return OpenPlan{}; }
Result<bool> session_needs_load(WindowLookup&, const Session&) { return true; }
std::optional<CascadeEntry> Cascade::prune(const std::function<bool(const std::string&)>&) { return std::nullopt; }
void Cascade::append(CascadeEntry) {}
std::vector<CascadeEntry> Cascade::entries() const { return {}; }
CascadePlace place_session_window(Cascade&, WindowLookup&) { return {}; }
std::string loggable_url(const Url&) { return {}; }
bool may_navigate(std::string_view) { return false; }
std::string user_agent(const std::optional<std::string>&) { return {}; }
NewWindowAction on_new_window(const Url&, const LinkCheck&) { return NewWindowRefused{}; }
bool Ending::insert(const std::string&) { return true; }
void Ending::erase(const std::string&) {}
bool Ending::contains(const std::string&) const { return false; }
CloseVerdict on_close_requested(Ending&, const std::shared_ptr<ClosingWindow>&, const Spawn&, const Sleep&) {
    return CloseVerdict::let_through;
}
void on_window_destroyed(Ending&, const std::string&) {}
void close_watchdog(const std::shared_ptr<ClosingWindow>&, const Sleep&) {}
}  // namespace quarvel::viewer
