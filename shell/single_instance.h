// One running instance per user session. A lock file decides the primary
// (race-free, released by the kernel when the holder dies); a local socket
// carries a later start's arguments and working directory to it. A primary
// that has begun to end takes no more: it answers so, and the later start
// waits for it to go and becomes the primary itself.
#pragma once

#include <QObject>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/result.h"

class QSocketNotifier;
class QTimer;

namespace quarvel::shell {

struct Handover {
    std::vector<std::string> argv;  // program path first
    std::string cwd;
};

// The folder dir when it is this user's own folder with mode 0700 and no
// link; created with that mode when missing (its parent must exist). Else the
// reason it is refused.
Result<std::filesystem::path> private_folder(const std::filesystem::path& dir);

// Where the instance lock and socket live, best first: $XDG_RUNTIME_DIR's
// subfolder, the per-user folder in the temporary directory, a folder in the
// local application data.
std::vector<std::filesystem::path> instance_folder_candidates(std::string_view identifier);

// The first candidate that private_folder accepts; each refused one is told
// to `refused` with its reason. An error when none is usable.
Result<std::filesystem::path> instance_folder(const std::vector<std::filesystem::path>& candidates,
                                      const std::function<void(const std::string&)>& refused);

class SingleInstance {
public:
    enum class Role { Primary, HandedOver };

    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // How long a later start waits for a primary that is ending to go.
    static constexpr std::chrono::milliseconds kEndingPatience{30'000};

    // Claims the instance in dir (a folder private_folder accepted). As
    // primary the result listens for later starts; otherwise this start's
    // handover was delivered exactly once (role HandedOver): a message the
    // primary took is never sent again, and its answer is awaited as long as
    // the primary holds the lock. A primary that answers it is ending is
    // waited for, up to ending_patience, and this start becomes the primary
    // once it has gone. An error when none of this works.
    static Result<std::unique_ptr<SingleInstance>> claim(const std::filesystem::path& dir,
                                                 const Handover& mine,
                                                 std::chrono::milliseconds ending_patience = kEndingPatience);

    Role role() const { return role_; }
    // The listening socket, for the event loop to watch (primary only).
    int listen_fd() const { return listen_fd_; }
    // Takes one waiting connection without blocking; -1 when none waits.
    int accept_connection();

private:
    SingleInstance() = default;
    Role role_ = Role::Primary;
    int lock_fd_ = -1;
    int listen_fd_ = -1;
    std::filesystem::path socket_path_;
};

// One handover arriving on a connection, read without blocking and bounded in
// size. Owns the connection.
class HandoverReader {
public:
    static constexpr std::size_t kMaxMessage = 1 << 20;

    explicit HandoverReader(int fd) : fd_(fd) {}
    ~HandoverReader();
    HandoverReader(const HandoverReader&) = delete;
    HandoverReader& operator=(const HandoverReader&) = delete;

    enum class Step { More, Done, Declined, Failed };
    // Reads what has arrived. Once the sender finished a valid message: with
    // `taking`, Done after the sender was told it arrived (take() then yields
    // it); without, Declined after the sender was told this instance is
    // ending (nothing is taken). Failed when the message is too large,
    // malformed, or the answer could not be sent.
    Step read_available(bool taking = true);
    std::optional<Handover> take() { return std::move(handover_); }
    int fd() const { return fd_; }

private:
    int fd_;
    std::string data_;
    std::optional<Handover> handover_;
};

// Serves later starts on the primary's socket from the event loop: nothing
// here blocks, a silent or slow sender is dropped after `patience`, and at
// most `max_pending` senders are read at once. `taking` is asked, when a
// message is complete, whether the program still takes hand-overs; the
// answer and the delivery happen in that same step of the event loop.
class HandoverListener : public QObject {
    Q_OBJECT
public:
    HandoverListener(SingleInstance& instance, std::function<void(const Handover&)> deliver,
                     std::function<bool()> taking, QObject* parent,
                     std::chrono::milliseconds patience = std::chrono::seconds(5), std::size_t max_pending = 16);
    ~HandoverListener() override;

private:
    struct Pending;
    void accept_waiting();
    void on_readable(int fd);
    void drop(int fd);

    SingleInstance& instance_;
    std::function<void(const Handover&)> deliver_;
    std::function<bool()> taking_;
    std::chrono::milliseconds patience_;
    std::size_t max_pending_;
    std::map<int, std::unique_ptr<Pending>> pending_;
};

}  // namespace quarvel::shell
