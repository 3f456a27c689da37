#include "shell/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace quarvel::shell {
namespace {

constexpr std::size_t kMaxMessage = 1 << 20;
constexpr auto kClaimPatience = std::chrono::seconds(10);
constexpr int kIoTimeoutMs = 2000;

std::string os_error(const char* what, int code) {
    return std::string(what) + ": " + std::strerror(code) + " (os error " + std::to_string(code) + ")";
}

sockaddr_un address_of(const std::filesystem::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string text = path.string();
    if (text.size() >= sizeof(addr.sun_path)) throw std::runtime_error("socket path too long: " + text);
    std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
    return addr;
}

bool wait_fd(int fd, short events) {
    pollfd p{fd, events, 0};
    int rc;
    do rc = poll(&p, 1, kIoTimeoutMs);
    while (rc < 0 && errno == EINTR);
    return rc > 0;
}

bool write_all(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        if (!wait_fd(fd, POLLOUT)) return false;
        ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads until the peer shuts its side down.
std::optional<std::string> read_all(int fd) {
    std::string data;
    char buf[4096];
    for (;;) {
        if (!wait_fd(fd, POLLIN)) return std::nullopt;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return data;
        data.append(buf, static_cast<std::size_t>(n));
        if (data.size() > kMaxMessage) return std::nullopt;
    }
}

// Tries to hand mine to a listening primary. True once the primary confirmed.
bool try_hand_over(const std::filesystem::path& socket_path, const Handover& mine) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr = address_of(socket_path);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (ok) {
        nlohmann::json message = {{"argv", mine.argv}, {"cwd", mine.cwd}};
        ok = write_all(fd, message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)) &&
             ::shutdown(fd, SHUT_WR) == 0;
        auto ack = ok ? read_all(fd) : std::nullopt;
        ok = ack && *ack == "ok";
    }
    ::close(fd);
    return ok;
}

}  // namespace

SingleInstance::~SingleInstance() {
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
        std::error_code ec;
        std::filesystem::remove(socket_path_, ec);
    }
    if (lock_fd_ >= 0) ::close(lock_fd_);
}

std::unique_ptr<SingleInstance> SingleInstance::claim(const std::filesystem::path& dir,
                                                      const Handover& mine) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    ::chmod(dir.c_str(), 0700);
    const auto lock_path = dir / "instance.lock";
    const auto socket_path = dir / "instance.sock";

    std::unique_ptr<SingleInstance> self(new SingleInstance());
    self->lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (self->lock_fd_ < 0) throw std::runtime_error(os_error(lock_path.c_str(), errno));

    const auto deadline = std::chrono::steady_clock::now() + kClaimPatience;
    for (;;) {
        if (::flock(self->lock_fd_, LOCK_EX | LOCK_NB) == 0) {
            // Primary: nobody else can be listening, so a socket file left by a
            // dead primary is stale.
            std::filesystem::remove(socket_path, ec);
            int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (fd < 0) throw std::runtime_error(os_error("socket", errno));
            sockaddr_un addr = address_of(socket_path);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
                int err = errno;
                ::close(fd);
                throw std::runtime_error(os_error(socket_path.c_str(), err));
            }
            self->listen_fd_ = fd;
            self->socket_path_ = socket_path;
            self->role_ = Role::Primary;
            return self;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) throw std::runtime_error(os_error("flock", errno));
        // Another process holds the lock; it may still be starting to listen.
        if (try_hand_over(socket_path, mine)) {
            self->role_ = Role::HandedOver;
            return self;
        }
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("the running instance does not answer on " + socket_path.string());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::optional<Handover> SingleInstance::accept_handover() {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::optional<Handover> result;
    if (auto text = read_all(fd)) {
        auto message = nlohmann::json::parse(*text, nullptr, false);
        if (message.is_object() && message["argv"].is_array() && message["cwd"].is_string()) {
            Handover h;
            for (const auto& a : message["argv"])
                if (a.is_string()) h.argv.push_back(a.get<std::string>());
            h.cwd = message["cwd"].get<std::string>();
            result = std::move(h);
            write_all(fd, "ok");
        }
    }
    ::close(fd);
    return result;
}

}  // namespace quarvel::shell
