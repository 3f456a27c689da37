/*
 * Turns a file's last write time and an injectable wall clock into an age and a stale flag;
 * file_freshness reads the metadata first, then the clock, and hands both to age_at.
 */
#include "desktop/src/freshness.h"

#include <system_error>

namespace quarvel::desktop {
namespace fs = std::filesystem;
using namespace std::chrono;

std::optional<std::uint64_t> Freshness::age_secs() const {
    if (!age) return std::nullopt;
    return static_cast<std::uint64_t>(duration_cast<seconds>(*age).count());
}

nanoseconds age_at(fs::file_time_type modified, system_clock::time_point now) {
    // Both sides in nanoseconds, so that the comparison with 120 s is exact.
    const auto modified_sys = time_point_cast<nanoseconds>(file_clock::to_sys(modified));
    const auto now_ns = time_point_cast<nanoseconds>(now);
    // A write time at or after now gives age zero, which counts as fresh.
    if (modified_sys >= now_ns) return nanoseconds::zero();
    return now_ns - modified_sys;
}

Freshness file_freshness(const fs::path& path, const WallClock& now) {
    std::error_code error;
    const auto modified = fs::last_write_time(path, error);
    // On any metadata error the default applies: exists false, no age, stale.
    if (error) return {};
    const nanoseconds age = age_at(modified, now());
    return {true, age, is_stale(age)};
}

}  // namespace quarvel::desktop
