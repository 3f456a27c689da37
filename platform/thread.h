// Threads with a chosen stack size and name.
#pragma once

#include "platform/result.h"

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace quarvel::platform {

// Names the calling thread (the system keeps the first 15 bytes).
void set_current_thread_name(std::string_view name);

// Runs fn on a new thread with the given stack size and name and waits for it.
// Fails when the thread cannot be created; fn's own outcome is carried by what
// it captures.
Result<void> run_on_sized_thread(std::size_t stack_bytes, std::string_view name, std::function<void()> fn);

}  // namespace quarvel::platform
