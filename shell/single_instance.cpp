#include "shell/single_instance.h"

#include "platform/result.h"
#include "shell/paths.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace quarvel::shell {
namespace {

// How long a later start waits for the primary to listen at all.
constexpr auto kListenPatience = std::chrono::seconds(30);
// How often a later start looks whether the primary still holds the lock.
constexpr int kLockCheckMs = 200;
// A primary that closes a connection without taking its message refused it;
// trying again is safe (nothing was delivered), but not forever.
constexpr int kMaxRefusals = 5;
// How often a later start asks again while the primary ends.
constexpr auto kEndingPoll = std::chrono::milliseconds(100);
// The primary's answers: the message was taken, or the primary is ending.
constexpr std::string_view kAck = "ok";
constexpr std::string_view kEnding = "ending";
constexpr std::size_t kMaxReply = 6;

// "{what}: {message} (os error N)", with the system's code.
Error os_error(const std::string& what, int code) {
    Error error = Error::os(code);
    error.text = what + ": " + error.text;
    return error;
}

Result<sockaddr_un> address_of(const std::filesystem::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string text = path.string();
    if (text.size() >= sizeof(addr.sun_path)) return Error::reason("socket path too long: " + text);
    std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
    return addr;
}

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

enum class Delivery { Acknowledged, Ending, Refused, PrimaryGone };

// Sends the message on a connected socket and waits for the primary's
// answer for as long as it holds the lock (`lock_free` takes the lock when
// the primary has gone). Never sends the message a second time.
Delivery deliver_once(int fd, const std::string& message, const std::function<bool()>& lock_free) {
    std::string reply;
    auto drain = [&] {
        char buf[16];
        for (;;) {
            ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            reply.append(buf, static_cast<std::size_t>(n));
            if (reply.size() > kMaxReply) return;
        }
    };
    // What a whole answer says; `otherwise` for anything else.
    auto answered = [&](Delivery otherwise) {
        if (reply == kAck) return Delivery::Acknowledged;
        if (reply == kEnding) return Delivery::Ending;
        return otherwise;
    };
    // Waits for `events`; false when the primary is gone meanwhile.
    auto wait_for = [&](short events) {
        for (;;) {
            pollfd p{fd, events, 0};
            int rc = ::poll(&p, 1, kLockCheckMs);
            if (rc > 0) return true;
            if (rc < 0 && errno != EINTR) return true;  // the next call reports the error
            if (rc == 0 && lock_free()) return false;
        }
    };

    std::size_t sent = 0;
    while (sent < message.size()) {
        if (!wait_for(POLLOUT)) return Delivery::PrimaryGone;
        ssize_t n = ::send(fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return Delivery::Refused;  // closed before it took the message
        sent += static_cast<std::size_t>(n);
    }
    if (::shutdown(fd, SHUT_WR) != 0) return Delivery::Refused;

    for (;;) {
        if (!wait_for(POLLIN)) {
            // The primary may have answered just before it went.
            drain();
            return answered(Delivery::PrimaryGone);
        }
        char buf[16];
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return answered(Delivery::Refused);
        reply.append(buf, static_cast<std::size_t>(n));
        if (reply.size() > kMaxReply) return Delivery::Refused;
    }
}

}  // namespace

// ------------------------------------------------------------ the folder

Result<std::filesystem::path> private_folder(const std::filesystem::path& dir) {
    const std::string name = dir.string();
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    bool created = false;
    int fd = ::open(dir.c_str(), kFlags);
    if (fd < 0 && errno == ENOENT) {
        if (::mkdir(dir.c_str(), 0700) == 0) created = true;
        else if (errno != EEXIST) return os_error("cannot create the instance folder " + name, errno);
        fd = ::open(dir.c_str(), kFlags);
    }
    if (fd < 0) {
        const int err = errno;
        struct stat st {};
        if (::lstat(dir.c_str(), &st) == 0) {
            if (S_ISLNK(st.st_mode)) return Error::reason("refusing the instance folder " + name + ": it is a symbolic link");
            if (!S_ISDIR(st.st_mode)) return Error::reason("refusing the instance folder " + name + ": it is not a folder");
        }
        return os_error("cannot open the instance folder " + name, err);
    }
    Fd guard(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return os_error("cannot read the instance folder " + name, errno);
    if (st.st_uid != ::geteuid())
        return Error::reason("refusing the instance folder " + name + ": it belongs to user " +
                             std::to_string(st.st_uid) + ", not to this user (" + std::to_string(::geteuid()) + ")");
    // A folder made just now may have lost bits to the umask.
    if (created && (st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) == 0) st.st_mode = (st.st_mode & ~07777) | 0700;
    if ((st.st_mode & 07777) != 0700) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return Error::reason("refusing the instance folder " + name + ": its mode is " + mode + ", not 0700");
    }
    return dir;
}

std::vector<std::filesystem::path> instance_folder_candidates(std::string_view identifier) {
    std::vector<std::filesystem::path> list;
    if (const char* v = std::getenv("XDG_RUNTIME_DIR"); v && *v == '/')
        list.push_back(std::filesystem::path(v) / identifier);
    std::error_code ec;
    auto temp = std::filesystem::temp_directory_path(ec);
    if (ec) temp = "/tmp";
    list.push_back(temp / (std::string(identifier) + "-" + std::to_string(::geteuid())));
    list.push_back(app_local_data_dir(identifier) / "instance");
    return list;
}

Result<std::filesystem::path> instance_folder(const std::vector<std::filesystem::path>& candidates,
                                      const std::function<void(const std::string&)>& refused) {
    for (const auto& dir : candidates) {
        std::error_code ec;
        if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
        auto checked = private_folder(dir);
        if (checked) return checked;
        if (refused) refused(checked.error().text);
    }
    return Error::reason("no private folder for the instance lock");
}

// ------------------------------------------------------------ the claim

SingleInstance::~SingleInstance() {
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
        std::error_code ec;
        std::filesystem::remove(socket_path_, ec);
    }
    if (lock_fd_ >= 0) ::close(lock_fd_);
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::claim(const std::filesystem::path& dir,
                                                      const Handover& mine,
                                                      std::chrono::milliseconds ending_patience) {
    const auto lock_path = dir / "instance.lock";
    const auto socket_path = dir / "instance.sock";

    std::unique_ptr<SingleInstance> self(new SingleInstance());
    self->lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (self->lock_fd_ < 0) return os_error(lock_path.string(), errno);
    const int lock_fd = self->lock_fd_;
    // A failed flock ends the claim: it is kept here and reported as the lock
    // being free, so that whoever asked stops waiting.
    std::optional<Error> lock_error;
    auto take_lock = [lock_fd, &lock_error] {
        for (;;) {
            if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) return true;
            if (errno == EINTR) continue;
            if (errno == EWOULDBLOCK) return false;
            lock_error = os_error("flock", errno);
            return true;
        }
    };

    const nlohmann::json json = {{"argv", mine.argv}, {"cwd", mine.cwd}};
    const std::string message = json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    const auto address = address_of(socket_path);
    if (!address) return address.error();
    const sockaddr_un addr = *address;
    auto listen_deadline = std::chrono::steady_clock::now() + kListenPatience;
    int refusals = 0;
    // Set by the first answer that the primary is ending.
    std::optional<std::chrono::steady_clock::time_point> ending_deadline;

    for (;;) {
        const bool locked = take_lock();
        if (lock_error) return *lock_error;
        if (locked) {
            // Primary: nobody else can be listening, so a socket file left by a
            // dead primary is stale.
            std::error_code ec;
            std::filesystem::remove(socket_path, ec);
            int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (fd < 0) return os_error("socket", errno);
            if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
                int err = errno;
                ::close(fd);
                return os_error(socket_path.string(), err);
            }
            self->listen_fd_ = fd;
            self->socket_path_ = socket_path;
            self->role_ = Role::Primary;
            return self;
        }

        // Another process holds the lock; it may still be starting to listen.
        Fd conn(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (conn.fd < 0) return os_error("socket", errno);
        if (::connect(conn.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
            // Not connected: nothing was sent, so trying again is safe. A full
            // backlog (EAGAIN) means the primary lives but is busy.
            if (errno != EAGAIN && std::chrono::steady_clock::now() > listen_deadline)
                return Error::reason("the running instance does not answer on " + socket_path.string());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        const Delivery delivery = deliver_once(conn.fd, message, take_lock);
        if (lock_error) return *lock_error;
        switch (delivery) {
        case Delivery::Acknowledged:
            self->role_ = Role::HandedOver;
            return self;
        case Delivery::PrimaryGone:
            continue;  // the lock is ours now
        case Delivery::Ending:
            // Nothing was taken: ask again (the lock first) until the primary
            // has gone, or another start has become the primary meanwhile.
            if (!ending_deadline) ending_deadline = std::chrono::steady_clock::now() + ending_patience;
            if (std::chrono::steady_clock::now() > *ending_deadline)
                return Error::reason("the running instance is ending and has not ended within " +
                                     std::to_string(ending_patience.count() / 1000) +
                                     " s; start the program again once it has");
            // The next primary gets the whole patience to listen.
            listen_deadline = std::chrono::steady_clock::now() + kListenPatience;
            std::this_thread::sleep_for(kEndingPoll);
            continue;
        case Delivery::Refused:
            if (++refusals >= kMaxRefusals)
                return Error::reason("the running instance refused the hand-over on " + socket_path.string());
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
    }
}

int SingleInstance::accept_connection() {
    if (listen_fd_ < 0) return -1;
    for (;;) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0 && errno == EINTR) continue;
        return fd;
    }
}

// ------------------------------------------------------------ the reader

HandoverReader::~HandoverReader() {
    if (fd_ >= 0) ::close(fd_);
}

HandoverReader::Step HandoverReader::read_available(bool taking) {
    char buf[16384];
    for (;;) {
        ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Step::More;
        if (n < 0) return Step::Failed;
        if (n > 0) {
            data_.append(buf, static_cast<std::size_t>(n));
            if (data_.size() > kMaxMessage) return Step::Failed;
            continue;
        }
        // The sender has finished its message.
        auto message = nlohmann::json::parse(data_, nullptr, false);
        if (!message.is_object() || !message["argv"].is_array() || !message["cwd"].is_string())
            return Step::Failed;
        Handover h;
        for (const auto& a : message["argv"])
            if (a.is_string()) h.argv.push_back(a.get<std::string>());
        h.cwd = message["cwd"].get<std::string>();
        // Taken only once the sender knows it arrived: a sender that hears
        // nothing may try again without a double delivery.
        const std::string_view answer = taking ? kAck : kEnding;
        ssize_t sent;
        do sent = ::send(fd_, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        while (sent < 0 && errno == EINTR);
        if (sent != static_cast<ssize_t>(answer.size())) return Step::Failed;
        if (!taking) return Step::Declined;
        handover_ = std::move(h);
        return Step::Done;
    }
}

// ------------------------------------------------------------ the listener

struct HandoverListener::Pending {
    explicit Pending(int fd) : reader(fd) {}
    HandoverReader reader;
    QSocketNotifier* notifier = nullptr;
    QTimer* timer = nullptr;
};

HandoverListener::HandoverListener(SingleInstance& instance, std::function<void(const Handover&)> deliver,
                                   std::function<bool()> taking, QObject* parent,
                                   std::chrono::milliseconds patience, std::size_t max_pending)
    : QObject(parent), instance_(instance), deliver_(std::move(deliver)), taking_(std::move(taking)),
      patience_(patience), max_pending_(max_pending) {
    if (instance_.listen_fd() < 0) return;
    auto* notifier = new QSocketNotifier(instance_.listen_fd(), QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, [this] { accept_waiting(); });
}

HandoverListener::~HandoverListener() {
    for (auto& [fd, pending] : pending_) pending->notifier->setEnabled(false);
}

void HandoverListener::accept_waiting() {
    for (;;) {
        const int fd = instance_.accept_connection();
        if (fd < 0) return;
        if (pending_.size() >= max_pending_) {
            ::close(fd);  // the sender hears no answer and tries again
            continue;
        }
        auto pending = std::make_unique<Pending>(fd);
        pending->notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
        connect(pending->notifier, &QSocketNotifier::activated, this, [this, fd] { on_readable(fd); });
        pending->timer = new QTimer(this);
        pending->timer->setSingleShot(true);
        connect(pending->timer, &QTimer::timeout, this, [this, fd] { drop(fd); });
        pending->timer->start(patience_);
        pending_.emplace(fd, std::move(pending));
    }
}

void HandoverListener::on_readable(int fd) {
    auto it = pending_.find(fd);
    if (it == pending_.end()) return;
    // Decided, answered and delivered in this one step: a program that begins
    // to end after it has acted on the hand-over in full.
    switch (it->second->reader.read_available(!taking_ || taking_())) {
    case HandoverReader::Step::More:
        return;
    case HandoverReader::Step::Declined:
    case HandoverReader::Step::Failed:
        drop(fd);
        return;
    case HandoverReader::Step::Done: {
        auto handover = it->second->reader.take();
        drop(fd);
        if (handover && deliver_) deliver_(*handover);
        return;
    }
    }
}

void HandoverListener::drop(int fd) {
    auto it = pending_.find(fd);
    if (it == pending_.end()) return;
    // Disabled before the descriptor closes, so a reused number is not confused.
    it->second->notifier->setEnabled(false);
    it->second->notifier->deleteLater();
    it->second->timer->stop();
    it->second->timer->deleteLater();
    pending_.erase(it);
}

}  // namespace quarvel::shell
