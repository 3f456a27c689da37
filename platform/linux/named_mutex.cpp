// Named mutex on Linux: a robust, process-shared, recursive pthread mutex in a
// POSIX shared-memory object. A new object is built under a private name and
// linked into place in one step, so nobody ever maps a half-initialised mutex.
#include "platform/named_mutex.h"
#include "platform/result.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace quarvel::platform {
namespace {

constexpr std::uint32_t kMagic = 0x51564d58;  // "QVMX"
constexpr std::uint32_t kLayout = 1;
// Where shm_open keeps its objects; link() needs the real paths.
constexpr const char* kShmDir = "/dev/shm";
constexpr int kCreateRounds = 8;

struct SharedState {
    std::uint32_t magic;
    std::uint32_t layout;
    pthread_mutex_t mutex;
};

std::string os_error(int err) { return Error::os(err).text; }

struct Mapping {
    SharedState* state = nullptr;
    int err = 0;          // errno of the failed step; 0 with `state` set
    std::string message;  // text of the failure
};

Mapping fail(int err) { return Mapping{nullptr, err, os_error(err)}; }

Mapping open_existing(const std::string& object) {
    const int fd = shm_open(object.c_str(), O_RDWR, 0);
    if (fd < 0) return fail(errno);
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        const int err = errno;
        close(fd);
        return fail(err);
    }
    // A foreign or truncated object would fault on first touch: refuse it.
    if (!S_ISREG(st.st_mode) || st.st_size < static_cast<off_t>(sizeof(SharedState))) {
        close(fd);
        return Mapping{nullptr, EINVAL,
                       object + " is not a quarvel named mutex (size " +
                           std::to_string(st.st_size) + ")"};
    }
    void* address = mmap(nullptr, sizeof(SharedState), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    const int map_err = errno;
    close(fd);
    if (address == MAP_FAILED) return fail(map_err);
    auto* state = static_cast<SharedState*>(address);
    if (__atomic_load_n(&state->magic, __ATOMIC_ACQUIRE) != kMagic || state->layout != kLayout) {
        munmap(address, sizeof(SharedState));
        return Mapping{nullptr, EINVAL, object + " is not a quarvel named mutex"};
    }
    return Mapping{state};
}

int init_mutex(pthread_mutex_t* mutex) {
    pthread_mutexattr_t attr;
    int rc = pthread_mutexattr_init(&attr);
    if (rc != 0) return rc;
    rc = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    if (rc == 0) rc = pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    if (rc == 0) rc = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    if (rc == 0) rc = pthread_mutex_init(mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    return rc;
}

// Builds a ready mutex under a private name and links it to `object`. EEXIST
// in `err` means another process got there first.
Mapping create_new(const std::string& object) {
    static std::atomic<std::uint64_t> counter{0};
    std::string temp;
    int fd = -1;
    for (int tries = 0; fd < 0 && tries < 100; ++tries) {
        // Outside the "/quarvel-" namespace, so no mutex name can clash.
        temp = "/.quarvel-new." + std::to_string(getpid()) + "." +
               std::to_string(counter.fetch_add(1, std::memory_order_relaxed));
        fd = shm_open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
        if (fd < 0 && errno != EEXIST) return fail(errno);
    }
    if (fd < 0) return fail(EEXIST);

    auto discard = [&](int err, void* address) {
        if (address != nullptr) munmap(address, sizeof(SharedState));
        close(fd);
        shm_unlink(temp.c_str());
        return fail(err);
    };
    // Every user's program and the service share it, whatever the umask.
    if (fchmod(fd, 0666) != 0) return discard(errno, nullptr);
    if (ftruncate(fd, sizeof(SharedState)) != 0) return discard(errno, nullptr);
    void* address = mmap(nullptr, sizeof(SharedState), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (address == MAP_FAILED) return discard(errno, nullptr);
    auto* state = static_cast<SharedState*>(address);
    state->layout = kLayout;
    if (const int rc = init_mutex(&state->mutex); rc != 0) return discard(rc, address);
    __atomic_store_n(&state->magic, kMagic, __ATOMIC_RELEASE);

    const std::string from = kShmDir + temp;
    const std::string to = kShmDir + object;
    if (link(from.c_str(), to.c_str()) != 0) return discard(errno, address);
    close(fd);
    shm_unlink(temp.c_str());
    return Mapping{state};
}

// Like CreateMutexW: opens the mutex that exists, else makes it.
Mapping create_or_open(const std::string& object) {
    Mapping last;
    for (int round = 0; round < kCreateRounds; ++round) {
        last = open_existing(object);
        if (last.state != nullptr || last.err != ENOENT) return last;
        last = create_new(object);
        if (last.state != nullptr || last.err != EEXIST) return last;
        // Lost the race to another creator: open theirs. It may have been
        // unlinked meanwhile, so go round again.
    }
    return last;
}

class LinuxNamedMutex final : public NamedMutex {
public:
    explicit LinuxNamedMutex(SharedState* state) : state_(state) {}

    ~LinuxNamedMutex() override {
        // The kernel's robust list points into the mapping while we own it.
        while (pthread_mutex_unlock(&state_->mutex) == 0) {
        }
        munmap(state_, sizeof(SharedState));
    }

    WaitResult wait(std::chrono::milliseconds timeout) override {
        pthread_mutex_t* mutex = &state_->mutex;
        int rc;
        if (timeout.count() <= 0) {
            rc = pthread_mutex_trylock(mutex);
        } else {
            timespec deadline{};
            clock_gettime(CLOCK_MONOTONIC, &deadline);
            deadline.tv_sec += static_cast<time_t>(timeout.count() / 1000);
            deadline.tv_nsec += static_cast<long>(timeout.count() % 1000) * 1'000'000L;
            if (deadline.tv_nsec >= 1'000'000'000L) {
                deadline.tv_sec += 1;
                deadline.tv_nsec -= 1'000'000'000L;
            }
            rc = pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, &deadline);
        }
        switch (rc) {
        case 0:
            return WaitResult::Acquired;
        case EOWNERDEAD:
            // The holder died: we own it now and vouch for the state.
            pthread_mutex_consistent(mutex);
            return WaitResult::Abandoned;
        default:
            // ETIMEDOUT, EBUSY, and ENOTRECOVERABLE (a foreign owner released
            // it after a death without marking it consistent: nobody can lock
            // it again until the object is removed).
            return WaitResult::Timeout;
        }
    }

    void release() override { pthread_mutex_unlock(&state_->mutex); }

private:
    SharedState* state_;
};

}  // namespace

std::string named_mutex_object_name(std::string_view name) {
    std::string object = "/quarvel-";
    object.reserve(object.size() + name.size());
    for (const char c : name) object.push_back(c == '\\' || c == '/' || c == '\0' ? '.' : c);
    return object;
}

Result<std::unique_ptr<NamedMutex>> open_named_mutex(std::string_view name) {
    const std::string object = named_mutex_object_name(name);
    const Mapping created = create_or_open(object);
    if (created.state != nullptr) return std::unique_ptr<NamedMutex>(new LinuxNamedMutex(created.state));
    const Mapping opened = open_existing(object);
    if (opened.state != nullptr) return std::unique_ptr<NamedMutex>(new LinuxNamedMutex(opened.state));
    return Error::reason("create: " + created.message + "; open: " + opened.message,
                         std::error_code(opened.err, std::system_category()));
}

Result<void> unlink_named_mutex(std::string_view name) {
    if (shm_unlink(named_mutex_object_name(name).c_str()) == 0) return {};
    return Error::os(errno);
}

}  // namespace quarvel::platform
