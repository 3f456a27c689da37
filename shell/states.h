// The registry of application states: one shared object per type, reachable
// from commands and handlers for the life of the program.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <typeindex>

namespace quarvel::shell {

class StateRegistry {
public:
    template <class T>
    void manage(std::shared_ptr<T> state) {
        std::lock_guard guard(lock_);
        states_[typeid(T)] = std::move(state);
    }

    // Nothing when no state of that type is registered.
    template <class T>
    std::shared_ptr<T> get() const {
        std::lock_guard guard(lock_);
        auto it = states_.find(typeid(T));
        return it == states_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
    }

private:
    mutable std::mutex lock_;
    std::map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace quarvel::shell
