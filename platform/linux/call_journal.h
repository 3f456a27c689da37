// The journal the simulated backends keep: one JSON line per call and answer.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string_view>

namespace quarvel::platform {

// {"time": seconds since the epoch, "pid": this process, "call": call}.
nlohmann::ordered_json call_journal_entry(std::string_view call);

// Appends the entry as one line; a journal that cannot be written is skipped.
void append_call_journal(const std::filesystem::path& journal, const nlohmann::ordered_json& entry);

}  // namespace quarvel::platform
