// Refusals for the unit tests of what a process loads at its first use and keeps: no
// free descriptor for a while, and OpenSSL's allocations refused for a while. A test
// makes the first use meet one, lifts it, and shows that the next use loads what the
// first could not.
#pragma once

#include <openssl/crypto.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

// While it lives, no descriptor can be opened: the soft limit of descriptors is lowered
// to the lowest free one, so that every open, socket or dlopen fails with EMFILE.
class NoFreeDescriptors {
public:
    NoFreeDescriptors() {
        if (getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
        const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (lowest < 0) return;
        ::close(lowest);
        rlimit lowered = saved_;
        lowered.rlim_cur = static_cast<rlim_t>(lowest);
        active_ = setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~NoFreeDescriptors() {
        if (active_) setrlimit(RLIMIT_NOFILE, &saved_);
    }
    NoFreeDescriptors(const NoFreeDescriptors &) = delete;
    NoFreeDescriptors &operator=(const NoFreeDescriptors &) = delete;
    // False when the limit could not be lowered: the test then proves nothing.
    bool active() const { return active_; }

private:
    rlimit saved_{};
    bool active_ = false;
};

// OpenSSL's allocations go through functions of the test, which refuse them while a
// RefusedOpenSslAllocations lives: every one, or those made in the library's source
// files whose name contains the text given (the library passes the file of each call).
namespace openssl_allocations {

inline std::atomic<const char *> refusedFrom{nullptr};
inline std::atomic<int> refusedCount{0};

inline bool refuse(const char *file) {
    const char *from = refusedFrom.load();
    if (from == nullptr) return false;
    if (*from != '\0' && (file == nullptr || std::strstr(file, from) == nullptr)) return false;
    refusedCount++;
    return true;
}

inline void *allocate(size_t n, const char *file, int) {
    return refuse(file) ? nullptr : std::malloc(n);
}

inline void *reallocate(void *p, size_t n, const char *file, int) {
    return refuse(file) ? nullptr : std::realloc(p, n);
}

inline void release(void *p, const char *, int) {
    std::free(p);
}

// Hands the library these functions. Only before its first allocation in the process
// (the start of a death test's child): false when it is too late.
inline bool install() {
    return CRYPTO_set_mem_functions(allocate, reallocate, release) == 1;
}

} // namespace openssl_allocations

class RefusedOpenSslAllocations {
public:
    // "" refuses every allocation; otherwise those of the files whose name contains it.
    explicit RefusedOpenSslAllocations(const char *file = "") {
        openssl_allocations::refusedCount = 0;
        openssl_allocations::refusedFrom = file;
    }
    ~RefusedOpenSslAllocations() { openssl_allocations::refusedFrom = nullptr; }
    RefusedOpenSslAllocations(const RefusedOpenSslAllocations &) = delete;
    RefusedOpenSslAllocations &operator=(const RefusedOpenSslAllocations &) = delete;
    // How many were refused so far: 0 means the refusal met nothing.
    int count() const { return openssl_allocations::refusedCount; }
};
