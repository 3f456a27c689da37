/*
 * Runs a function on a new thread with a chosen stack size and name, and blocks the caller until
 * it finishes. The function and the name reach the thread in a heap Start block. The thread's
 * entry takes ownership of that block, and the caller deletes it only when creation fails.
 */
#include "platform/thread.h"

#include <pthread.h>

#include <cstring>
#include <memory>

namespace quarvel::platform {

void set_current_thread_name(std::string_view name) {
    // Linux thread names hold at most 15 characters plus the terminating NUL, so longer names are
    // cut rather than letting the call fail.
    std::string cut(name.substr(0, 15));
    pthread_setname_np(pthread_self(), cut.c_str());
}

namespace {
struct Start {
    std::function<void()> fn;
    std::string name;
};

void* thread_entry(void* arg) {
    std::unique_ptr<Start> start(static_cast<Start*>(arg));
    set_current_thread_name(start->name);
    start->fn();
    return nullptr;
}
}  // namespace

Result<void> run_on_sized_thread(std::size_t stack_bytes, std::string_view name, std::function<void()> fn) {
    pthread_attr_t attr;
    if (int rc = pthread_attr_init(&attr); rc != 0) return Error::os(rc);
    int rc = pthread_attr_setstacksize(&attr, stack_bytes);
    pthread_t thread{};
    auto* start = new Start{std::move(fn), std::string(name)};
    if (rc == 0) rc = pthread_create(&thread, &attr, thread_entry, start);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete start;
        return Error::os(rc);
    }
    pthread_join(thread, nullptr);
    return {};
}

}  // namespace quarvel::platform
