#include "platform/opener.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>

extern char** environ;

namespace quarvel::platform {
namespace {

class XdgOpener final : public Opener {
public:
    int open(const std::string& target) override {
        if (target.empty()) return 2;  // file not found
        std::string program = "xdg-open";
        char* argv[] = {program.data(), const_cast<char*>(target.c_str()), nullptr};
        pid_t pid = 0;
        int rc = posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ);
        if (rc != 0) return rc == ENOENT ? 2 : 31;  // no association
        // xdg-open hands over and ends; reap it without holding up the caller.
        std::thread([pid] {
            int status = 0;
            waitpid(pid, &status, 0);
        }).detach();
        return 42;
    }
};

}  // namespace

Opener& system_opener() {
    static XdgOpener opener;
    return opener;
}

}  // namespace quarvel::platform
