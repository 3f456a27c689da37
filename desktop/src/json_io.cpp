/*
 * Reads and writes the program's JSON documents under a cross-process named mutex, retrying failed
 * attempts. A read takes the lock, reads the bytes and checks their UTF-8. It treats a missing
 * file, or one still blank on its last attempt, as {}, and parses with a nesting limit. A write
 * encodes with a four-space indent and CRLF line ends, opens the parent folder and replaces the
 * file atomically through a uniquely named temporary. confine checks a page-supplied path text
 * against the data root, first lexically and again after resolving symbolic links, and the
 * ConfinedPath overloads then open the root and reach the file beneath it.
 */
#include "json_io.h"

#include "platform/atomic_file.h"
#include "shell/log.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <stdexcept>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace quarvel::desktop {
namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

constexpr std::string_view kLogTarget = "quarvel_desktop_lib::json_io";
// parse_document throws when an object or array starts at callback depth 128 or more.
constexpr std::size_t kMaxNesting = 128;
// More symbolic links than this within one resolve_links call count as a loop.
constexpr int kMaxLinks = 40;

std::shared_ptr<spdlog::logger> logger() { return shell::log::target(kLogTarget); }


// ---- UTF-8 ----

struct Decoded {
    char32_t code_point;
    std::size_t length;  // bytes consumed; for an ill-formed sequence its maximal subpart
    // False for any ill-formed or truncated sequence; code_point is then U+FFFD.
    bool ok;
};

// Decodes the scalar value starting at byte i, which must lie inside s; only lead bytes C2–F4 are
// accepted, and the first continuation range is narrowed to exclude overlong forms, surrogates and
// values above U+10FFFF.
Decoded decode_utf8(std::string_view s, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b0 = byte(i);
    if (b0 < 0x80) return {b0, 1, true};

    std::size_t need = 0;
    char32_t cp = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the first continuation byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1, cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2, cp = b0 & 0x0F;
        // E0 needs A0–BF next, ruling out overlong three-byte forms.
        if (b0 == 0xE0) lo = 0xA0;
        // ED stops at 9F, so the surrogates D800–DFFF are rejected.
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3, cp = b0 & 0x07;
        // F0 needs 90 or more, ruling out overlong four-byte forms.
        if (b0 == 0xF0) lo = 0x90;
        // F4 stops at 8F, keeping values at or below U+10FFFF.
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        // Stray continuation bytes 80–BF, C0, C1 and F5–FF each count as one bad byte.
        return {0xFFFD, 1, false};
    }
    for (std::size_t k = 1; k <= need; ++k) {
        // A sequence cut off by the end reports the k bytes seen so far; e.g. E2 82 at the end
        // gives length 2.
        if (i + k >= s.size()) return {0xFFFD, k, false};
        const unsigned char b = byte(i + k);
        const unsigned char min = k == 1 ? lo : 0x80;
        const unsigned char max = k == 1 ? hi : 0xBF;
        // The wrong byte is not consumed: length k covers the lead and the continuations that fit,
        // so the next decode starts at the offending byte.
        if (b < min || b > max) return {0xFFFD, k, false};
        // Each continuation adds its low six bits; e.g. E2 82 AC gives 0x2, then 0x82, then
        // 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, need + 1, true};
}

bool is_unicode_whitespace(char32_t c) {
    // U+200B and U+FEFF are not included.
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// ---- paths ----

std::vector<std::string_view> split_any(std::string_view text, std::string_view separators) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    // Every separator ends a part, so empty parts are kept: "/a//b/" gives "", "a", "", "b", "",
    // and an empty text gives one empty part.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || separators.find(text[i]) != std::string_view::npos) {
            parts.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    return parts;
}

// Only '/' is stripped; "/" becomes the empty text.
std::string_view strip_trailing_slashes(std::string_view s) {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
}

// Whether candidate is root or lies under it; both are native texts compared byte
// for byte, trailing separators ignored.
bool is_within(std::string_view root, std::string_view candidate) {
    // With trailing slashes dropped, "/a/" equals "/a"; a root of "/" becomes empty, and every
    // candidate beginning with '/' then counts as within.
    root = strip_trailing_slashes(root);
    candidate = strip_trailing_slashes(candidate);
    if (candidate == root) return true;
    // Requiring '/' after the prefix keeps "/data2" out of "/data".
    return candidate.size() > root.size() && candidate.substr(0, root.size()) == root &&
           candidate[root.size()] == '/';
}

std::optional<std::string> read_link(const std::string& path, std::size_t size_hint) {
    // Starts one byte beyond the lstat size, and at least 64, so that a result filling the buffer
    // can be told apart from a truncated one.
    std::string buffer(size_hint + 1 > 64 ? size_hint + 1 : 64, '\0');
    for (;;) {
        const ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
        if (n < 0) return std::nullopt;
        // readlink writes no terminator and returns at most the buffer size; a shorter result is
        // complete, otherwise the buffer doubles and the call repeats.
        if (static_cast<std::size_t>(n) < buffer.size()) {
            buffer.resize(static_cast<std::size_t>(n));
            return buffer;
        }
        buffer.resize(buffer.size() * 2);
    }
}

// The absolute path with every symbolic link along its existing part resolved
// (dangling links too); the part that cannot be looked at is appended as
// written. nullopt when the links loop or cannot be read.
std::optional<std::string> resolve_links(const std::string& input) {
    std::string full = input;
    // A relative input is placed under the current directory; failing to get that directory gives
    // nullopt.
    if (full.empty() || full.front() != '/') {
        std::error_code ec;
        const fs::path cwd = fs::current_path(ec);
        if (ec) return std::nullopt;
        full = cwd.native() + "/" + full;
    }

    std::deque<std::string> pending;
    // Components wait in a queue so that a link's target can be spliced in at the front and
    // resolved in turn.
    for (auto part : split_any(full, "/")) pending.emplace_back(part);

    std::string resolved;  // "" stands for "/"
    bool looking = true;   // false once a component cannot be looked at
    int links = 0;
    while (!pending.empty()) {
        std::string part = std::move(pending.front());
        pending.pop_front();
        // Skips empty components from doubled or trailing slashes, and ".".
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // ".." drops the last resolved component as text; at the root it stays at the root.
            const auto slash = resolved.rfind('/');
            resolved.resize(slash == std::string::npos ? 0 : slash);
            continue;
        }
        std::string next = resolved + "/" + part;
        struct stat st {};
        // After the first lstat failure, e.g. a missing file, no later component is examined: the
        // rest are appended as written.
        if (!looking || ::lstat(next.c_str(), &st) != 0) {
            // What this process cannot look at, it cannot open through either.
            looking = false;
            resolved = std::move(next);
            continue;
        }
        if (S_ISLNK(st.st_mode)) {
            // Every link followed counts, chains included; the 41st gives nullopt.
            if (++links > kMaxLinks) return std::nullopt;
            auto target = read_link(next, static_cast<std::size_t>(st.st_size));
            if (!target) return std::nullopt;
            // An absolute target restarts from the root; a relative one continues from the link's
            // folder, since next was never added to resolved.
            if (!target->empty() && target->front() == '/') resolved.clear();
            auto parts = split_any(*target, "/");
            // Pushed in reverse so the target's components reach the queue's front in their own
            // order, ahead of whatever followed the link.
            for (auto it = parts.rbegin(); it != parts.rend(); ++it) pending.emplace_front(*it);
            continue;
        }
        resolved = std::move(next);
    }
    // The empty text stands for the root.
    return resolved.empty() ? std::string("/") : resolved;
}

// ---- JSON ----

struct NestingTooDeep {};

std::string strip_exception_prefix(std::string_view what) {
    // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
    if (what.substr(0, 16) == "[json.exception.") {
        if (auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    return std::string(what);
}

// The message is the OS text with its number, e.g. "No such file or directory (os error 2)".
JsonFileError io_error(const fs::path& path, std::error_code code) {
    return {JsonFileError::Kind::Io, path, io_error_text(code), code};
}

JsonFileError io_error(const fs::path& path, std::string reason, std::errc kind) {
    return {JsonFileError::Kind::Io, path, std::move(reason), std::make_error_code(kind)};
}

JsonFileError invalid_json(const fs::path& path, std::string message) {
    return {JsonFileError::Kind::InvalidJson, path, std::move(message), {}};
}

// Gives the parsed document, or an InvalidJson error naming path.
std::variant<ordered_json, JsonFileError> parse_document(const fs::path& path, const std::string& text) {
    // The parser would skip a byte-order mark; the files must not have one.
    if (text.starts_with("\xEF\xBB\xBF")) {
        return invalid_json(path, "parse error at line 1, column 1: unexpected byte-order mark");
    }
    // Limits nesting so that no file can exhaust the stack of a later dump.
    const ordered_json::parser_callback_t limit_depth = [](int depth, nlohmann::json::parse_event_t event,
                                                           ordered_json&) {
        if ((event == nlohmann::json::parse_event_t::object_start ||
             event == nlohmann::json::parse_event_t::array_start) &&
            static_cast<std::size_t>(depth) >= kMaxNesting) {
            // A private type rather than a library exception, so the second catch reports it with
            // its own message; throwing ends the parse.
            throw NestingTooDeep{};
        }
        // Returning true keeps every value; the callback only guards depth.
        return true;
    };
    try {
        return ordered_json::parse(text, limit_depth);
    } catch (const nlohmann::json::exception& e) {
        return invalid_json(path, strip_exception_prefix(e.what()));
    } catch (const NestingTooDeep&) {
        return invalid_json(path, fmt::format("nesting deeper than {} levels", kMaxNesting));
    }
}

// The pause after attempt 1 is 100 ms, after any later attempt 200 ms.
std::chrono::milliseconds retry_delay(std::uint32_t failed_attempt) {
    return std::chrono::milliseconds(failed_attempt == 1 ? 100 : 200);
}

// The lock step: holds the cross-process mutex (when it can) until destroyed.
class JsonLock {
public:
    JsonLock(JsonFileMutex* source, std::string_view operation, const fs::path& path) {
        const auto start = std::chrono::steady_clock::now();
        // A null source and an opener that failed both leave the mutex null, which means unlocked.
        platform::NamedMutex* mutex = source ? source->get() : nullptr;
        if (!mutex) {
            outcome_ = LockOutcome::Unavailable;
        } else {
            switch (mutex->wait(kJsonLockWait)) {
                case platform::WaitResult::Acquired: outcome_ = LockOutcome::Acquired; break;
                case platform::WaitResult::Abandoned: outcome_ = LockOutcome::Abandoned; break;
                case platform::WaitResult::Timeout: outcome_ = LockOutcome::Timeout; break;
            }
            // Abandoned counts as held, like Acquired, so the destructor releases it too.
            if (outcome_ == LockOutcome::Acquired || outcome_ == LockOutcome::Abandoned) held_ = mutex;
        }
        // Measured on the steady clock, also when there is no mutex, so the report shows the real
        // wait.
        waited_ms_ = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                .count());
        // Timeout and Unavailable both let the operation go ahead unlocked, with a warning.
        if (!held_) {
            logger()->warn("quarvel json {} on {} proceeding without the cross-process lock ({} after {} ms)",
                           operation, path_text(path), lock_outcome_log_name(outcome_), waited_ms_);
        }
    }
    ~JsonLock() {
        // Only a held mutex is released, once.
        if (held_) held_->release();
    }
    JsonLock(const JsonLock&) = delete;
    JsonLock& operator=(const JsonLock&) = delete;

    LockOutcome outcome() const { return outcome_; }
    std::uint64_t waited_ms() const { return waited_ms_; }

private:
    platform::NamedMutex* held_ = nullptr;
    LockOutcome outcome_ = LockOutcome::Unavailable;
    std::uint64_t waited_ms_ = 0;
};

}  // namespace

// ---- text and error helpers ----

bool is_valid_utf8(std::string_view bytes) {
    // Stops at the first ill-formed sequence; an empty text is valid.
    for (std::size_t i = 0; i < bytes.size();) {
        const auto d = decode_utf8(bytes, i);
        if (!d.ok) return false;
        i += d.length;
    }
    return true;
}

std::string lossy_utf8(std::string_view bytes) {
    // Valid input is returned as is, without rebuilding.
    if (is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 8);
    for (std::size_t i = 0; i < bytes.size();) {
        const auto d = decode_utf8(bytes, i);
        if (d.ok) {
            out.append(bytes.substr(i, d.length));
        } else {
            // Each maximal ill-formed subpart becomes one U+FFFD; e.g. E2 82 41 gives U+FFFD, then
            // 'A'.
            out.append("\xEF\xBF\xBD");
        }
        i += d.length;
    }
    return out;
}

// The native path bytes as UTF-8, bad sequences replaced, for messages and logs.
std::string path_text(const fs::path& path) { return lossy_utf8(path.native()); }

std::string_view trim_unicode_whitespace(std::string_view text) {
    // A begin past the end marks that nothing has been kept yet; end is one past the last kept
    // sequence.
    std::size_t begin = text.size();
    std::size_t end = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto d = decode_utf8(text, i);
        // Ill-formed bytes are never trimmed; they count as content.
        if (!(d.ok && is_unicode_whitespace(d.code_point))) {
            if (begin == text.size()) begin = i;
            end = i + d.length;
        }
        i += d.length;
    }
    // All-blank or empty input gives an empty view.
    return begin == text.size() ? std::string_view{} : text.substr(begin, end - begin);
}

std::string io_error_text(const std::error_code& error) {
    // OS and generic codes get their number appended; other categories give only their message.
    if (error.category() == std::system_category() || error.category() == std::generic_category()) {
        return fmt::format("{} (os error {})", error.message(), error.value());
    }
    return error.message();
}

std::variant<std::string, std::error_code> read_file_bytes(const fs::path& path) {
    auto content = platform::read_regular_file(path);
    // Only the error's code is returned.
    if (!content) return content.error().code;
    return std::move(content).value();
}

// ---- data root and path confinement ----

std::optional<std::string> process_env(const char* name) {
    // An unset variable gives nullopt; a set but empty one gives the empty text.
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

fs::path data_root(const EnvReader& env) {
    // Empty values count as unset, so an empty QUARVEL_DATA_ROOT falls back to
    // PROGRAMDATA/Quarvel, then to /var/lib/quarvel.
    if (auto root = env("QUARVEL_DATA_ROOT"); root && !root->empty()) return fs::path(*root);
    if (auto program_data = env("PROGRAMDATA"); program_data && !program_data->empty()) {
        return fs::path(*program_data) / "Quarvel";
    }
    return fs::path("/var/lib/quarvel");
}

std::string path_key(const fs::path& path) {
    // Trailing slashes are dropped so that "/a/" and "/a" give the same key.
    return lossy_utf8(strip_trailing_slashes(path.native()));
}

// Turns page-supplied text into a path under root, refusing empty text, drive letters, any ".."
// and anything that leaves root as text or after link resolution; the result keeps root, the part
// below it and the full path.
Result<ConfinedPath> confine(const fs::path& root, std::string_view text) {
    const auto refuse = [](std::string message) { return Error::reason(std::move(message)); };
    // Whitespace around the text is ignored; e.g. "  a/b  " becomes "a/b".
    const std::string_view trimmed = trim_unicode_whitespace(text);
    if (trimmed.empty()) return refuse("path is empty");
    const auto dotdot = [&] { return refuse(fmt::format("path must not contain '..': {}", trimmed)); };
    const auto escapes = [&](const std::string& rebuilt) {
        return refuse(fmt::format("path escapes the quarvel data directory: {}", lossy_utf8(rebuilt)));
    };

    // A drive letter (C:\x, or D:x relative to that drive) names another
    // file system: never beneath the root.
    if (trimmed.size() >= 2 && trimmed[1] == ':' &&
        ((trimmed[0] >= 'A' && trimmed[0] <= 'Z') || (trimmed[0] >= 'a' && trimmed[0] <= 'z'))) {
        const std::string_view rest = trimmed.substr(2);
        std::string rebuilt(trimmed.substr(0, 2));
        if (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rebuilt += '/';
        bool first = true;
        for (auto part : split_any(rest, "/\\")) {
            if (part.empty() || part == ".") continue;
            // A ".." in a drive path gets the '..' message instead; any other drive path is
            // rebuilt only for the message and always refused.
            if (part == "..") return dotdot();
            if (!first) rebuilt += '/';
            rebuilt.append(part);
            first = false;
        }
        return escapes(rebuilt);
    }

    // The root as written, without "." and empty components.
    const std::string& root_text = root.native();
    const bool root_absolute = !root_text.empty() && root_text.front() == '/';
    std::vector<std::string_view> root_parts;
    // Empty and "." components are dropped, but ".." stays and is refused below.
    for (auto part : split_any(root_text, "/")) {
        if (!part.empty() && part != ".") root_parts.push_back(part);
    }

    // The page may write either separator; a leading one makes the text absolute.
    const bool text_absolute = trimmed.front() == '/' || trimmed.front() == '\\';
    // Relative text starts from root's components; absolute text starts from none and must repeat
    // root itself to pass.
    std::vector<std::string_view> parts = text_absolute ? std::vector<std::string_view>{} : root_parts;
    for (auto part : split_any(trimmed, "/\\")) {
        if (!part.empty() && part != ".") parts.push_back(part);
    }

    // The rebuilt path is absolute if either side is; e.g. root "/data" and "x\y.json" give
    // "/data/x/y.json".
    const bool absolute = text_absolute || root_absolute;
    std::string rebuilt = absolute ? "/" : "";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // ".." is refused wherever it occurs, even where it would stay under root, as in "a/../b".
        if (parts[i] == "..") return dotdot();
        if (i > 0) rebuilt += '/';
        rebuilt.append(parts[i]);
    }
    std::string root_rebuilt = root_absolute ? "/" : "";
    for (std::size_t i = 0; i < root_parts.size(); ++i) {
        if (i > 0) root_rebuilt += '/';
        root_rebuilt.append(root_parts[i]);
    }
    // An empty rebuild, e.g. relative root "." with text ".", becomes ".".
    if (rebuilt.empty()) rebuilt = ".";
    if (root_rebuilt.empty()) root_rebuilt = ".";

    // A root with ".." of its own contains nothing.
    for (auto part : root_parts) {
        if (part == "..") return escapes(rebuilt);
    }
    // The text-only check comes first; e.g. "/etc/passwd" under root "/data" fails here without
    // touching the disk.
    if (!is_within(root_rebuilt, rebuilt)) return escapes(rebuilt);

    // Symbolic links inside the root must not lead outside it.
    const auto resolved_root = resolve_links(root_rebuilt);
    const auto resolved = resolve_links(rebuilt);
    // Both sides are resolved the same way, so a root that is itself a link still contains its own
    // files; failing to resolve either side refuses.
    if (!resolved_root || !resolved || !is_within(*resolved_root, *resolved)) return escapes(rebuilt);

    fs::path relative;
    // The components after root's own ones; since the checks above passed, the parts start with
    // root's components.
    for (std::size_t i = root_parts.size(); i < parts.size(); ++i) relative /= std::string(parts[i]);
    return ConfinedPath{fs::path(root_rebuilt), std::move(relative), fs::path(std::move(rebuilt))};
}

ConfineResult confine_path(const fs::path& root, std::string_view text) {
    auto confined = confine(root, text);
    // This form gives the caller only the message text or the full path.
    if (!confined) return confined.error().text;
    return std::move(confined->full);
}

// ---- guarded JSON files ----

std::string_view lock_outcome_name(LockOutcome outcome) {
    // The lower-case names go into WriteReport JSON; lock_outcome_log_name gives the capitalised
    // ones for log lines.
    switch (outcome) {
        case LockOutcome::Acquired: return "acquired";
        case LockOutcome::Abandoned: return "abandoned";
        case LockOutcome::Timeout: return "timeout";
        case LockOutcome::Unavailable: return "unavailable";
    }
    // Reached only for a value outside the enumerators.
    return "unavailable";
}

std::string_view lock_outcome_log_name(LockOutcome outcome) {
    switch (outcome) {
        case LockOutcome::Acquired: return "Acquired";
        case LockOutcome::Abandoned: return "Abandoned";
        case LockOutcome::Timeout: return "Timeout";
        case LockOutcome::Unavailable: return "Unavailable";
    }
    return "Unavailable";
}

void to_json(ordered_json& json, const WriteReport& report) {
    // Replaces json with an object holding exactly these four fields, in this order, since
    // ordered_json keeps insertion order.
    json = ordered_json::object();
    json["lock"] = lock_outcome_name(report.lock);
    json["waitedMs"] = report.waited_ms;
    json["attempts"] = report.attempts;
    json["bytes"] = report.bytes;
}

std::string JsonFileError::text() const {
    switch (kind) {
        // Io and InvalidJson name the path; Encode has no path.
        case Kind::Io: return fmt::format("{}: {}", path_text(path), message);
        case Kind::InvalidJson: return fmt::format("{} contains invalid JSON: {}", path_text(path), message);
        case Kind::Encode: return fmt::format("could not encode JSON: {}", message);
    }
    return message;
}

JsonFileMutex::JsonFileMutex(Opener opener) : opener_(std::move(opener)) {}

JsonFileMutex& JsonFileMutex::process() {
    // Never destroyed: the handle is kept for the life of the process.
    static auto* instance = new JsonFileMutex([](platform::NamedMutexError* error) {
        // The mutex is opened on the first get, not here.
        return platform::open_named_mutex(kJsonFileMutexName, error);
    });
    return *instance;
}

platform::NamedMutex* JsonFileMutex::get() {
    // call_once opens the mutex once per JsonFileMutex, even across threads; a failure is logged
    // once and never retried, so later calls return null.
    std::call_once(once_, [this] {
        platform::NamedMutexError error;
        if (opener_) mutex_ = opener_(&error);
        if (!mutex_) {
            logger()->error(
                "could not obtain the quarvel json mutex (create: {}; open: {}) — json access will proceed "
                "unlocked",
                error.create, error.open);
        }
    });
    return mutex_.get();
}

void sleep_for(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

std::atomic<std::uint64_t>& process_temp_counter() {
    // One counter for the process, starting at zero and created on first use.
    static std::atomic<std::uint64_t> counter{0};
    return counter;
}

std::string encode_json_document(const ordered_json& value) {
    // Four-space indent; strict error handling throws on strings that are not valid UTF-8, and
    // encode turns that into an Encode error.
    const std::string pretty = value.dump(4, ' ', false, ordered_json::error_handler_t::strict);
    std::string text;
    // Room for about one CR per eight bytes, an estimate; the string grows if needed.
    text.reserve(pretty.size() + pretty.size() / 8);
    for (char c : pretty) {
        // Every LF gets a CR in front; dump escapes any CR inside strings, so no raw CR is
        // doubled.
        if (c == '\n') text += '\r';
        text += c;
    }
    return text;
}

namespace {

// The attempts of a read, with the lock held; read_bytes makes one attempt's read.
template <class ReadBytes>
JsonReadResult read_attempts(const fs::path& path, const JsonFileEnv& env, ReadBytes read_bytes) {
    // The lock spans every attempt and the pauses between them.
    const JsonLock lock(env.mutex, "read", path);
    for (std::uint32_t attempt = 1;; ++attempt) {
        std::optional<JsonFileError> failure;
        Result<std::string> bytes = read_bytes();
        if (!bytes) {
            // A missing file reads as an empty object at once, without retry.
            if (bytes.error().code == std::errc::no_such_file_or_directory) return ordered_json::object();
            failure = io_error(path, bytes.error().code);
        } else {
            const std::string& text = *bytes;
            if (!is_valid_utf8(text)) {
                // Invalid UTF-8 becomes an Io error with illegal_byte_sequence and is retried like
                // any other failure.
                failure = io_error(path, "stream did not contain valid UTF-8", std::errc::illegal_byte_sequence);
            } else if (trim_unicode_whitespace(text).empty()) {
                // Maybe a write in progress: only blank after every attempt counts as {}.
                if (attempt == kJsonAttempts) return ordered_json::object();
            } else {
                auto parsed = parse_document(path, text);
                if (auto* value = std::get_if<ordered_json>(&parsed)) return std::move(*value);
                failure = std::get<JsonFileError>(std::move(parsed));
            }
        }
        // failure is set here, because a blank read on the last attempt has already returned.
        if (attempt == kJsonAttempts) return std::move(*failure);
        env.sleep(retry_delay(attempt));
    }
}

// The attempts of a write into an open folder, with the lock held.
JsonWriteResult write_attempts(const platform::Folder& folder, const fs::path& path, const std::string& text,
                               const JsonFileEnv& env) {
    const JsonLock lock(env.mutex, "write", path);
    // name is the raw native entry to replace; file_name is its lossy UTF-8 form for the
    // temporary.
    const std::string name = path.filename().native();
    // Without a file name, "quarvel" is the temporary's base.
    const std::string file_name = path.has_filename() ? path_text(path.filename()) : std::string("quarvel");
    const auto pid = static_cast<std::uint32_t>(::getpid());
    for (std::uint32_t attempt = 1;; ++attempt) {
        // Relaxed order is enough, since only a distinct n matters; each attempt takes a new one.
        const std::uint64_t n = env.temp_counter->fetch_add(1, std::memory_order_relaxed);
        platform::AtomicWrite how;
        // e.g. "state.json.4242.7.tmp" for pid 4242 and counter value 7.
        how.temp_name = fmt::format("{}.{}.{}.tmp", file_name, pid, n);
        auto written = platform::write_file_atomically(folder, name, text, how);
        // Reports the lock outcome, the wait, the attempts used and the bytes written.
        if (written) return WriteReport{lock.outcome(), lock.waited_ms(), attempt, text.size()};
        // Only the last failure is reported, under the path the platform names.
        if (attempt == kJsonAttempts) return io_error(written.error().path, written.error().code);
        env.sleep(retry_delay(attempt));
    }
}

// The encoded document, or the encoding error.
std::variant<std::string, JsonFileError> encode(const ordered_json& value) {
    try {
        return encode_json_document(value);
    } catch (const nlohmann::json::exception& e) {
        return JsonFileError{JsonFileError::Kind::Encode, {}, strip_exception_prefix(e.what()), {}};
    }
}

// Used when opening a folder fails with either no_such_file_or_directory or not_a_directory.
JsonFileError missing_folder(const fs::path& folder) {
    return io_error(folder, "directory does not exist", std::errc::no_such_file_or_directory);
}

}  // namespace

JsonReadResult read_json_file(const fs::path& path, const JsonFileEnv& env) {
    // Each attempt reads the plain path directly.
    return read_attempts(path, env, [&] { return platform::read_regular_file(path); });
}

JsonReadResult read_json_file(const ConfinedPath& path, const JsonFileEnv& env) {
    return read_attempts(path.full, env, [&]() -> Result<std::string> {
        // The root is reopened on every attempt, and the file is then reached beneath it through
        // env.beneath.
        auto root = platform::open_folder(path.root);
        if (!root) return root.error();
        return platform::read_regular_file(*env.beneath, *root, path.relative);
    });
}

JsonWriteResult write_json_file(const fs::path& path, const ordered_json& value, const JsonFileEnv& env) {
    // Encoding comes before any file access and outside the lock, so a value that cannot be
    // encoded leaves the disk untouched.
    auto text = encode(value);
    if (auto* error = std::get_if<JsonFileError>(&text)) return std::move(*error);

    const fs::path parent = path.parent_path();
    // Refuses e.g. "/" or a bare "x.json", since the folder to open must be named.
    if (!path.has_relative_path() || parent.empty()) {
        return io_error(path, "path has no parent directory", std::errc::invalid_argument);
    }
    auto folder = platform::open_folder(parent);
    if (!folder) {
        const auto code = folder.error().code;
        // A missing or non-directory parent gives the 'directory does not exist' message.
        if (code == std::errc::no_such_file_or_directory || code == std::errc::not_a_directory) {
            return missing_folder(parent);
        }
        return io_error(parent, code);
    }
    return write_attempts(*folder, path, std::get<std::string>(text), env);
}

JsonWriteResult write_json_file(const ConfinedPath& path, const ordered_json& value, const JsonFileEnv& env) {
    auto text = encode(value);
    if (auto* error = std::get_if<JsonFileError>(&text)) return std::move(*error);

    // The root itself is a folder, not a document.
    if (path.relative.empty()) return io_error(path.full, std::make_error_code(std::errc::is_a_directory));
    // parent only serves the messages; the folders themselves are opened from root down.
    const fs::path parent = path.full.parent_path();
    auto root = platform::open_folder(path.root);
    if (!root) {
        const auto code = root.error().code;
        if (code == std::errc::no_such_file_or_directory || code == std::errc::not_a_directory) {
            return missing_folder(parent);
        }
        return io_error(path.root, code);
    }
    // The file's folder is opened beneath the root folder through env.beneath, not by its full
    // path.
    auto folder = platform::open_folder_beneath(*env.beneath, *root, path.relative.parent_path());
    if (!folder) {
        const auto code = folder.error().code;
        if (code == std::errc::no_such_file_or_directory || code == std::errc::not_a_directory) {
            return missing_folder(parent);
        }
        return io_error(parent, code);
    }
    // path.full supplies the entry's name and the paths in messages; the file is written into
    // folder.
    return write_attempts(*folder, path.full, std::get<std::string>(text), env);
}

}  // namespace quarvel::desktop
