// The one way a function that can fail says so: a value, or an Error with the
// text shown to people and the system's code where there is one.
#pragma once

#include <cassert>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

namespace quarvel {

struct Error {
    std::string text;            // the cause, as shown to people
    std::error_code code;        // the system's code, when there is one
    std::filesystem::path path;  // the file the failure concerns, when there is one

    // An operating-system error: "{message} (os error {code})".
    static Error os(int errno_value, std::filesystem::path path = {});
    // A failure with a fixed reason, and the code that classifies it.
    static Error reason(std::string text, std::error_code code = {}, std::filesystem::path path = {});
};

inline Error Error::os(int errno_value, std::filesystem::path path) {
    const std::error_code code(errno_value, std::system_category());
    return {code.message() + " (os error " + std::to_string(errno_value) + ")", code, std::move(path)};
}

inline Error Error::reason(std::string text, std::error_code code, std::filesystem::path path) {
    return {std::move(text), code, std::move(path)};
}

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & {
        assert(ok());
        return std::get<0>(state_);
    }
    const T& value() const& {
        assert(ok());
        return std::get<0>(state_);
    }
    T&& value() && {
        assert(ok());
        return std::get<0>(std::move(state_));
    }
    const Error& error() const {
        assert(!ok());
        return std::get<1>(state_);
    }

    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

private:
    std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : error_(std::move(error)) {}

    bool ok() const { return !error_; }
    explicit operator bool() const { return ok(); }
    const Error& error() const {
        assert(!ok());
        return *error_;
    }

private:
    std::optional<Error> error_;
};

}  // namespace quarvel
