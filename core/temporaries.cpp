#include "core/temporaries.h"

#include <fmt/format.h>

#include <charconv>
#include <utility>

namespace quarvel::core {

namespace {

// A decimal number at the front of text as a writer prints one: no sign, no
// leading zero, at most max; the digits it took, 0 when there is none.
std::size_t take_number(std::string_view text, std::uint64_t max, std::uint64_t& value) {
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    if (digits == 0 || (digits > 1 && text[0] == '0')) return 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + digits, value);
    if (error != std::errc() || end != text.data() + digits || value > max) return 0;
    return digits;
}

// Takes a name of the family's pattern from the front of text; false when
// text does not start with one.
bool take_name(std::string_view& text, std::string_view pattern) {
    const auto hash = pattern.find('#');
    if (hash == std::string_view::npos) {
        if (!text.starts_with(pattern)) return false;
        text.remove_prefix(pattern.size());
        return true;
    }
    const std::string_view before = pattern.substr(0, hash);
    if (!text.starts_with(before)) return false;
    text.remove_prefix(before.size());
    std::uint64_t number = 0;
    const std::size_t digits = take_number(text, UINT64_MAX, number);
    if (digits == 0) return false;
    text.remove_prefix(digits);
    return take_name(text, pattern.substr(hash + 1));
}

bool take(std::string_view& text, std::string_view part) {
    if (!text.starts_with(part)) return false;
    text.remove_prefix(part.size());
    return true;
}

}  // namespace

std::string temporary_name(std::string_view name, std::uint32_t pid) { return fmt::format("{}.{}.tmp", name, pid); }

std::string temporary_name(std::string_view name, std::uint32_t pid, std::uint64_t n) {
    return fmt::format("{}.{}.{}.tmp", name, pid, n);
}

std::optional<std::uint32_t> temporary_writer(std::string_view file, const TemporaryFamily& family) {
    std::string_view rest = file;
    if (!take_name(rest, family.name) || !take(rest, ".")) return std::nullopt;
    std::uint64_t pid = 0;
    const std::size_t digits = take_number(rest, platform::kMaxProcessId, pid);
    if (digits == 0 || pid == 0) return std::nullopt;
    rest.remove_prefix(digits);
    if (family.form == TemporaryFamily::Form::PerWrite) {
        std::uint64_t n = 0;
        if (!take(rest, ".")) return std::nullopt;
        const std::size_t counted = take_number(rest, UINT64_MAX, n);
        if (counted == 0) return std::nullopt;
        rest.remove_prefix(counted);
    }
    if (rest != ".tmp") return std::nullopt;
    return static_cast<std::uint32_t>(pid);
}

std::vector<std::string> remove_stale_temporaries(const platform::Folder& folder,
                                                  std::span<const TemporaryFamily> families,
                                                  platform::ProcessTable& processes) {
    // Only names of ours are kept from the listing, however many others the folder holds.
    std::vector<std::pair<std::string, std::uint32_t>> candidates;
    (void)platform::visit_folder(folder, [&](const std::string& name) {
        for (const auto& family : families) {
            if (auto writer = temporary_writer(name, family)) {
                candidates.emplace_back(name, *writer);
                return;
            }
        }
    });

    std::vector<std::string> removed;
    for (const auto& [name, pid] : candidates) {
        if (!platform::is_regular_file_at(folder, name)) continue;
        // Kept while the writer runs, or cannot be asked about.
        auto writer = processes.open(pid);
        if (!writer || (*writer && !(*writer)->has_ended())) continue;
        if (platform::remove_file(folder, name)) removed.push_back(name);
    }
    return removed;
}

}  // namespace quarvel::core
