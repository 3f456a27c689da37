/*
 * Reports a call off the main thread on standard error and in the log, flushing both, then aborts.
 */
#include "shell/main_thread.h"

#include "core/log.h"

#include <cstdio>
#include <cstdlib>

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace quarvel::shell {

void main_thread_violated(const char* function) {
    // Linux thread names fit in 16 bytes with the terminator; gettid gives the kernel's id for the
    // thread.
    char name[16] = "?";
    (void)pthread_getname_np(pthread_self(), name, sizeof name);
    const long id = ::syscall(SYS_gettid);
    // Standard error first: the log may be the thing that fails.
    std::fprintf(stderr, "%s called off the main thread (thread \"%s\", %ld)\n", function, name, id);
    std::fflush(stderr);
    core::log::target("quarvel_shell")->critical("{} called off the main thread (thread \"{}\", {})", function, name, id);
    core::log::flush();
    std::abort();
}

}  // namespace quarvel::shell
