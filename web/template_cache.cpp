// The files that templates include, kept in memory between requests.

#include "web/template_cache.h"

#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <ctime>
#include <unistd.h>
#include <unordered_map>

namespace {

constexpr off_t MaxFile = 1 << 20;
// The template tree holds a few dozen includes; the bounds only keep stray names from
// growing the cache.
constexpr size_t MaxEntries = 256;
constexpr size_t MaxBytes = 4 << 20;

struct Entry {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    std::shared_ptr<const std::string> text;
};

bool sameFile(const Entry &e, const struct stat &st) {
    return e.dev == st.st_dev && e.ino == st.st_ino && e.size == st.st_size &&
           e.mtime.tv_sec == st.st_mtim.tv_sec && e.mtime.tv_nsec == st.st_mtim.tv_nsec;
}

std::mutex lock;
std::unordered_map<std::string, Entry> entries;
size_t cachedBytes = 0;

std::shared_ptr<const std::string> readFile(const std::string &path, struct stat &st) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    auto text = std::make_shared<std::string>();
    // The identity kept is that of the file read, not of the name's earlier stat.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= MaxFile) {
        text->resize(static_cast<size_t>(st.st_size));
        ssize_t n = ::read(fd, text->data(), text->size());
        text->resize(n > 0 ? static_cast<size_t>(n) : 0);
    } else {
        st.st_mode = 0; // not to be kept
    }
    ::close(fd);
    return text;
}

} // namespace

std::shared_ptr<const std::string> templateIncludeText(const std::string &path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return nullptr;
    if (!S_ISREG(st.st_mode) || st.st_size > MaxFile) return std::make_shared<const std::string>();
    {
        std::lock_guard<std::mutex> guard(lock);
        auto it = entries.find(path);
        if (it != entries.end() && sameFile(it->second, st)) return it->second.text;
    }
    std::shared_ptr<const std::string> text = readFile(path, st);
    if (text == nullptr || !S_ISREG(st.st_mode)) return text;
    // A text shorter than its size was read while the file changed: not kept. Nor is a
    // file changed in the last two seconds: file times move in steps of a clock tick,
    // so a rewrite of the same size right after could keep the time it had.
    if (static_cast<off_t>(text->size()) != st.st_size) return text;
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    if (now.tv_sec - st.st_mtim.tv_sec < 2) return text;
    std::lock_guard<std::mutex> guard(lock);
    auto it = entries.find(path);
    if (it != entries.end()) {
        cachedBytes -= it->second.text->size();
        entries.erase(it);
    }
    if (entries.size() >= MaxEntries || cachedBytes + text->size() > MaxBytes) {
        entries.clear();
        cachedBytes = 0;
    }
    entries[path] = Entry{st.st_dev, st.st_ino, st.st_size, st.st_mtim, text};
    cachedBytes += text->size();
    return text;
}
