// One running instance per user session. A lock file decides the primary
// (race-free, released by the kernel when the holder dies); a local socket
// carries a later start's arguments and working directory to it.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quarvel::shell {

struct Handover {
    std::vector<std::string> argv;  // program path first
    std::string cwd;
};

class SingleInstance {
public:
    enum class Role { Primary, HandedOver };

    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // Claims the instance in dir. As primary the result listens for later
    // starts; otherwise this start's handover was delivered (role HandedOver).
    // Throws std::runtime_error when neither works.
    static std::unique_ptr<SingleInstance> claim(const std::filesystem::path& dir,
                                                 const Handover& mine);

    Role role() const { return role_; }
    // The listening socket, for the event loop to watch (primary only).
    int listen_fd() const { return listen_fd_; }
    // Reads one waiting handover; nothing when the peer sent nothing usable.
    std::optional<Handover> accept_handover();

private:
    SingleInstance() = default;
    Role role_ = Role::Primary;
    int lock_fd_ = -1;
    int listen_fd_ = -1;
    std::filesystem::path socket_path_;
};

}  // namespace quarvel::shell
