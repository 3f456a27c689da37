/*
 * Builds journal entries and appends each as one JSON line, reopening the file for every entry.
 */
#include "platform/linux/call_journal.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace quarvel::platform {

nlohmann::ordered_json call_journal_entry(std::string_view call) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    // Seconds as a double with a fraction, so 1.5 s after the epoch gives 1.5.
    entry["time"] = std::chrono::duration<double>(now).count();
    entry["pid"] = ::getpid();
    entry["call"] = call;
    return entry;
}

void append_call_journal(const std::filesystem::path& journal, const nlohmann::ordered_json& entry) {
    const std::string line = entry.dump() + "\n";
    int fd;
    do {
        // O_APPEND places each line at the current end even with several processes writing, and
        // O_NOFOLLOW refuses a link at the path.
        fd = ::open(journal.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return;
    ssize_t n;
    do {
        // Only EINTR is retried; a short or failed write is left as it is.
        n = ::write(fd, line.data(), line.size());
    } while (n < 0 && errno == EINTR);
    ::close(fd);
}

}  // namespace quarvel::platform
