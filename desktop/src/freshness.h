// How fresh the agent's status file is: it counts as stale once its last
// modification lies more than 120 s before the current wall-clock time.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

namespace quarvel::desktop {

using WallClock = std::function<std::chrono::system_clock::time_point()>;

// A file modified exactly this long ago is still fresh; a nanosecond more is stale.
inline constexpr std::chrono::seconds kStatusFreshFor{120};

struct Freshness {
    bool exists = false;                      // the file's metadata could be read
    std::optional<std::chrono::nanoseconds> age;  // none when it could not
    bool stale = true;                        // a file without metadata is stale

    // The age in whole seconds, fractions dropped; none when the file has no metadata.
    std::optional<std::uint64_t> age_secs() const;
};

// Time since modified at now; zero when modified lies in the future.
std::chrono::nanoseconds age_at(std::filesystem::file_time_type modified,
                                std::chrono::system_clock::time_point now);

// Whether a file of this age is stale.
constexpr bool is_stale(std::chrono::nanoseconds age) { return age > kStatusFreshFor; }

// The freshness of the file at path at the time the clock gives (read after
// the file's metadata). Links are followed; any metadata failure counts as no file.
Freshness file_freshness(const std::filesystem::path& path,
                         const WallClock& now = std::chrono::system_clock::now);

}  // namespace quarvel::desktop
