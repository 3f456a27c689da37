// The command surface: the dispatcher the shell hands every page call to, the
// decoding of arguments, and the table of the program's own commands.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/result.h"
#include "shell/application.h"

namespace quarvel::desktop {

// A body's outcome: the JSON result, or an Error whose text the page receives.
using Outcome = Result<nlohmann::ordered_json>;

// A body's failure with a fixed text for the page.
struct Failure : Error {
    Failure(std::string message) : Error{std::move(message), {}, {}} {}
};

struct ArgumentError {
    std::string message;
};

// Decodes one call's arguments by key; a missing key or a value of the wrong
// kind throws ArgumentError naming the key and the command.
class Args {
public:
    explicit Args(const shell::Invocation& call);

    std::string text(const char* key) const;
    // A text that names a file: refused when it holds a NUL.
    std::string path(const char* key) const;
    bool boolean(const char* key) const;
    std::optional<bool> optional_boolean(const char* key) const;
    double number(const char* key) const;
    std::uint32_t u32(const char* key) const;
    std::uint64_t u64(const char* key) const;
    std::optional<std::uint64_t> optional_u64(const char* key) const;
    std::optional<std::string> optional_text(const char* key) const;
    std::vector<std::string> texts(const char* key) const;
    std::vector<std::string> paths(const char* key) const;
    const nlohmann::ordered_json& value(const char* key) const;
    std::optional<nlohmann::ordered_json> optional_value(const char* key) const;

    // A state registered with the shell; throws when it is not registered.
    template <class T>
    std::shared_ptr<T> state(const char* name) const;

private:
    const nlohmann::ordered_json* find(const char* key) const;  // nullptr when absent or null
    [[noreturn]] void refuse(const char* key, const char* expected) const;
    [[noreturn]] void refuse_value(const char* key, const std::string& why) const;

    const shell::Invocation& call_;
};


using Body = Outcome (*)(shell::Invocation& call);

struct Command {
    std::string_view name;
    Body body;
    // The body may wait for seconds: it runs beside the quick bodies.
    bool waits = false;
};

template <class T>
std::shared_ptr<T> Args::state(const char* name) const {
    if (call_.has_app())
        if (auto s = call_.app().states().get<T>()) return s;
    throw ArgumentError{"state `" + std::string(name) + "` is not registered for command " + call_.command()};
}

// Every registered command.
const std::vector<Command>& command_table();

// Starts the named command as a task on the worker pool; false when the name
// is not a command of this program.
bool invoke_handler(std::shared_ptr<shell::Invocation> call);

// Runs a body and answers the call with its outcome (used by the tasks).
void run_command(Body body, shell::Invocation& call);

}  // namespace quarvel::desktop
