// Task framework.
//
// Ending a thread: Task::exit calls pthread_exit. With GCC and glibc, pthread_exit
// unwinds the thread's stack as a forced unwind, so the destructors of every object
// on the task's stack run on the way out (sockets, buffers and locks held through
// RAII are released). Two rules follow for code that runs on a task thread: no
// function between run and a call that may end the thread (any wait, pollMessage,
// epollWait, readMessage) may be noexcept, and a catch (...) on that path must
// rethrow. After the stack is unwound, the task-context key's destructor deletes the
// task itself through its virtual destructor.
//
// A task leaves the registry before its destructor runs, so an empty registry does not
// mean that no task code runs any more: the thread still destroys its task and the
// crypto library's state of the thread. runningTaskThreads counts a thread until both
// are done; the stop frees what threads may use (the crypto library, the parameters,
// the process's static objects) only once that count is zero.

#include "core/task.h"

#include "core/ticks.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

const TaskMsg exitMsg{0, MsgExit, 0, 0};
const TaskMsg configChangedMsg{0, MsgConfigChanged, 0, 0};
const TaskMsg portsOnMsg{0, MsgPortsOn, 0, 0};
const TaskMsg notifyEventMsg{0, MsgNotifyEvent, 0, 0};

std::atomic<int> shutdownCounter{0};
void (*shutdownDisplayHook)() = nullptr;

namespace {

pthread_mutex_t registryLock = PTHREAD_MUTEX_INITIALIZER;
Task *registry[TaskRegistrySize];
std::atomic<int> alive{0};
std::atomic<int> overRun{0};
// Task threads from their creation to the end of deleteTask.
std::atomic<int> threadsRunning{0};
int taskNumberCounter = 0; // under the registry lock
// Tasks made while every registry slot was taken. They are not counted or shown, but a
// post to all, the stop's exit request and its signals reach them as they reach the
// registered ones: otherwise such a task outlives the stop's grace time. Under the
// registry lock.
std::vector<Task *> unaccounted;
// The stop has posted its exit request to every task: a task started from then on gets
// it as it starts. Under the registry lock.
bool exitPostedToAll = false;

// Held across Task::kill and by every TaskLaunch (the making and start of a task), so
// that a kill never deletes a task its creator is about to start. Recursive: a creator
// may make a task under a launch of its own (startNewTask, startShutDown).
pthread_mutex_t stopLaunchLock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

pthread_key_t contextKey;
pthread_once_t contextOnce = PTHREAD_ONCE_INIT;

// The task leaves the registry before its destructors run: a post to all under the
// registry lock must not reach an object whose subclass part is already gone.
void unregisterTask(Task *task) {
    if (pthread_mutex_lock(&registryLock) != 0) return;
    for (auto &slot : registry)
        if (slot == task) slot = nullptr;
    std::erase(unaccounted, task);
    pthread_mutex_unlock(&registryLock);
}

void deleteTask(void *value) {
    auto *task = static_cast<Task *>(value);
    unregisterTask(task);
    delete task;
    // The library would free the thread's error queue and random generators from its
    // own thread-exit hook, possibly after the count below has let the stop run the
    // library's process-wide clean-up: that state is freed here instead.
    OPENSSL_thread_stop();
    // The thread's last touch of the daemon's state.
    --threadsRunning;
}

void createContextKey() {
    int rc = pthread_key_create(&contextKey, deleteTask);
    if (rc != 0) {
        std::printf("could not create task context key !! %s\n", std::strerror(rc));
        std::fflush(stdout);
        std::exit(-1);
    }
}

int pipeCallback(EpollRecord *record, uint32_t) {
    if (record == nullptr || record->owner == nullptr) return 0;
    return static_cast<int>(static_cast<Task *>(record->owner)->readMessage());
}

int64_t monotonicMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

} // namespace

std::atomic<task_testing::ThreadCreate> task_testing::threadCreate{pthread_create};
std::atomic<void (*)(Task *)> task_testing::registered{nullptr};

bool task_testing::launchHeldElsewhere() {
    if (pthread_mutex_trylock(&stopLaunchLock) != 0) return true;
    pthread_mutex_unlock(&stopLaunchLock);
    return false;
}

TaskLaunch::TaskLaunch() {
    pthread_mutex_lock(&stopLaunchLock);
}

TaskLaunch::~TaskLaunch() {
    pthread_mutex_unlock(&stopLaunchLock);
}

int TLOCK() {
    if (pthread_mutex_lock(&registryLock) != 0) {
        std::printf("TLOCK[%d] failed!\n", Task::currentNumber());
        return 0;
    }
    return 1;
}

void TUNLOCK() {
    pthread_mutex_unlock(&registryLock);
}

void destroyTaskRegistryLock() {
    pthread_mutex_destroy(&registryLock);
}

Task *registrySlot(int i) {
    return (i >= 0 && i < TaskRegistrySize) ? registry[i] : nullptr;
}

Task::Task(const char *taskName) : Task(taskName, true) {}

Task::Task(const char *taskName, bool withDescriptors) : name(taskName) {
    startTick = sysTicks();
    pthread_once(&contextOnce, createContextKey);
    pthread_mutex_init(&pipeMutex, nullptr);

    // A pipe or epoll set that cannot be made (the process is out of descriptors under a
    // flood of connections) leaves the task without them: its start then fails and its
    // creator frees it. Ending the process here would run the exit handlers while every
    // other thread goes on using what they free.
    int fds[2];
    if (!withDescriptors) {
        // Its creator knows already that it will not start.
    } else if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) < 0) {
        std::printf("%s(%s) alive:%d could not create message pipe:%m\n", "task.cpp", name ? name : "",
                    alive.load());
        std::fflush(stdout);
    } else {
        pipeRead = fds[0];
        pipeWrite = fds[1];
        // Neither end blocks. The read end: a wait nested in a callback may take the
        // message whose readiness the epoll batch still reports (see readMessage). The
        // write end: a poster never waits for the task (see post).
        epollFd = epoll_create1(EPOLL_CLOEXEC);
        if (epollFd < 0) {
            std::printf("%s alive:%d epoll error:%m\n", "Task", alive.load());
            std::fflush(stdout);
        }
    }
    if (epollFd >= 0) {
        pipeRecord.owner = this;
        pipeRecord.callback = pipeCallback;
        pipeRecord.descriptor = pipeRead;
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLHUP;
        ev.data.ptr = &pipeRecord;
        epoll_ctl(epollFd, EPOLL_CTL_ADD, pipeRead, &ev);
    }

    int aliveNow = ++alive;
    bool placed = false;
    if (pthread_mutex_lock(&registryLock) == 0) {
        for (auto &slot : registry) {
            if (slot == nullptr) {
                slot = this;
                placed = true;
                break;
            }
        }
        if (!placed) unaccounted.push_back(this);
        pthread_mutex_unlock(&registryLock);
    }
    if (!placed) {
        int over = ++overRun;
        std::printf("*** WARNING: Task \"%s\"not accounted (%d), to many %d tasks  !! ***\n",
                    (name && *name) ? name : "NoName", over, aliveNow);
    }
    if (auto hook = task_testing::registered.load()) hook(this);
}

Task::~Task() {
    if (pipeRecord.descriptor >= 0 && epollFd >= 0)
        epoll_ctl(epollFd, EPOLL_CTL_DEL, pipeRecord.descriptor, nullptr);
    pipeRecord = EpollRecord{};

    if (pthread_mutex_lock(&registryLock) == 0) {
        for (auto &slot : registry)
            if (slot == this) slot = nullptr;
        std::erase(unaccounted, this);
        pthread_mutex_unlock(&registryLock);
    }
    if (epollFd >= 0) ::close(epollFd);
    if (pipeRead >= 0) ::close(pipeRead);
    if (pipeWrite >= 0) ::close(pipeWrite);
    epollFd = pipeRead = pipeWrite = -1;
    --alive;
    pthread_mutex_destroy(&pipeMutex);
}

int Task::slotIndex() const {
    int locked = TLOCK();
    int slot = slotIndexLocked();
    if (locked) TUNLOCK();
    return slot;
}

int Task::slotIndexLocked() const {
    for (int i = 0; i < TaskRegistrySize; i++)
        if (registry[i] == this) return i;
    return TaskRegistrySize;
}

bool Task::usable() const {
    return pipeRead >= 0 && pipeWrite >= 0 && epollFd >= 0;
}

int Task::start(uint32_t minStackSize, bool joinable) {
    return startThread(minStackSize, joinable, nullptr);
}

int Task::startThread(uint32_t minStackSize, bool joinable, pthread_t *handle) {
    if (!usable()) {
        taskNumber = -1;
        return -1;
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    size_t defaultSize = 0;
    pthread_attr_getstacksize(&attr, &defaultSize);
    size_t size = std::max<size_t>(defaultSize, minStackSize);
    pthread_attr_setstacksize(&attr, size);
    pthread_attr_setdetachstate(&attr, joinable ? PTHREAD_CREATE_JOINABLE : PTHREAD_CREATE_DETACHED);

    int locked = pthread_mutex_lock(&registryLock) == 0;
    if (taskNumberCounter + 1 < 0) taskNumberCounter = 0;
    taskNumber = ++taskNumberCounter;
    // A task started after the stop posted its exit request to all (a listener that
    // accepted in the same batch as its own exit request, say) would never get it and
    // hold the stop up until its grace time ends: it finds the request in its pipe.
    if (exitPostedToAll) post(exitMsg);
    // Counted before the thread exists, so that no moment shows it running uncounted.
    ++threadsRunning;
    int rc = task_testing::threadCreate.load()(&thread, &attr, threadMain, this);
    if (rc != 0) {
        --threadsRunning;
        taskNumber = -1;
        thread = pthread_t{};
    } else {
        threadCreated_ = true;
        stackSize = static_cast<uint32_t>(size);
        if (handle != nullptr) *handle = thread;
    }
    int number = taskNumber;
    if (locked) pthread_mutex_unlock(&registryLock);
    pthread_attr_destroy(&attr);
    return rc != 0 ? -1 : number;
}

int JoinedTasks::start(Task &task, uint32_t minStackSize) {
    // Under the lock: no count is taken between the start and the note of the thread.
    std::lock_guard<std::mutex> lock(mutex_);
    pthread_t thread{};
    int number = task.startThread(minStackSize, true, &thread);
    if (number >= 0) threads_.push_back(thread);
    return number;
}

int JoinedTasks::reap() {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(
        std::erase_if(threads_, [](pthread_t t) { return pthread_tryjoin_np(t, nullptr) == 0; }));
}

int JoinedTasks::joinAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (pthread_t t : threads_)
        pthread_join(t, nullptr);
    const int joined = static_cast<int>(threads_.size());
    threads_.clear();
    return joined;
}

int JoinedTasks::running() {
    reap();
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(threads_.size());
}

void *Task::threadMain(void *arg) {
    Task *task = static_cast<Task *>(arg);
    pthread_setspecific(contextKey, task);
    task->pid = getpid();
    task->ppid = getppid();
    task->tid = static_cast<pid_t>(syscall(SYS_gettid));

    // Waits until start has written the task's fields.
    if (pthread_mutex_lock(&registryLock) != 0) {
        std::printf("**** thread start synchronisation failed %p *****\n", static_cast<void *>(task));
        return nullptr;
    }
    int slot = task->slotIndexLocked();
    pthread_mutex_unlock(&registryLock);

    // "slot:name"; the kernel keeps the first 15 characters.
    char threadName[18];
    std::snprintf(threadName, sizeof threadName, "%d:%s", slot, task->name ? task->name : "");
    prctl(PR_SET_NAME, threadName, 0, 0, 0);

    task->run();
    return nullptr;
}

void Task::exit() {
    pthread_exit(nullptr);
}

uint32_t Task::onMessage(const TaskMsg &msg) {
    return msg.flags;
}

// Posting never waits for the receiver: posts to all, by name and by number run under
// the registry lock, and one task that reads no messages (the certificate generator while
// it makes a key) would otherwise stop every poster behind it, the supervision loop and
// the stop. A message that finds the pipe full (4096 unread) is kept for the task instead
// and written into the pipe as soon as it has room, ahead of any later post; the task
// reads it after what the pipe held. What is kept is bounded:
// - Messages without arguments carry only flags, and every flag is a request whose
//   repetition asks nothing more (exit, a configuration or address change, a new
//   discovery, ports on, work waiting, traps waiting): their flags are merged into one
//   word and arrive as one message. The receivers test each flag on its own.
// - Messages with arguments (the notification events to the notification task) are kept
//   one by one, an identical one only once, up to MaxKeptMessages distinct ones. The
//   event itself is in the notification ring; the message tells the task to look. One
//   beyond the bound is lost (-1), and the events it announced go out with the next one.
// - An exit request is never lost: it is merged like any flag, and the task ends at the
//   first message it takes after it, without reading the backlog first, so the stop
//   completes however full the pipe was.
int Task::post(TaskMsg msg) {
    msg.task = taskNumber;
    // Counted before the write, so the count never falls below what the pipe holds.
    messagesQueued.fetch_add(1);
    pthread_mutex_lock(&pipeMutex);
    if (kept_.load()) flushKeptLocked();
    int result = 0;
    if (pipeWrite < 0) {
        messagesQueued.fetch_sub(1);
        result = -1;
    } else if (kept_.load()) {
        result = keepLocked(msg);
    } else {
        ssize_t n;
        do {
            n = ::write(pipeWrite, &msg, sizeof msg);
        } while (n < 0 && errno == EINTR);
        if (n == static_cast<ssize_t>(sizeof msg)) {
            // Written whole: a pipe takes a write of up to PIPE_BUF bytes whole or not at all.
        } else if (n < 0 && errno == EAGAIN) {
            result = keepLocked(msg);
        } else {
            messagesQueued.fetch_sub(1);
            result = -1;
        }
    }
    // The reader may have emptied the pipe between the failed write and the keeping, and
    // looked for kept messages before there were any. Tried once more: either the pipe
    // takes them now, or it is full after the keeping, and the reader's next read (see
    // takeMessage) finds them.
    if (kept_.load()) flushKeptLocked();
    pthread_mutex_unlock(&pipeMutex);
    return result;
}

namespace {
constexpr size_t MaxKeptMessages = 64;
}

int Task::keepLocked(const TaskMsg &msg) {
    if (msg.arg1 == 0 && msg.arg2 == 0) {
        // Merged into the word: a message of its own only for the first flags.
        if (keptFlags_ != 0 || msg.flags == 0) messagesQueued.fetch_sub(1);
        keptFlags_ |= msg.flags;
        if (msg.flags & MsgExit) exitKept_ = true;
    } else if (std::any_of(keptMessages_.begin(), keptMessages_.end(), [&](const TaskMsg &k) {
                   return k.flags == msg.flags && k.arg1 == msg.arg1 && k.arg2 == msg.arg2;
               })) {
        messagesQueued.fetch_sub(1);
    } else if (keptMessages_.size() < MaxKeptMessages) {
        keptMessages_.push_back(msg);
    } else {
        messagesQueued.fetch_sub(1);
        return -1;
    }
    kept_ = keptFlags_ != 0 || !keptMessages_.empty();
    return 0;
}

void Task::flushKeptLocked() {
    auto write = [&](const TaskMsg &m) {
        ssize_t n;
        do {
            n = ::write(pipeWrite, &m, sizeof m);
        } while (n < 0 && errno == EINTR);
        return n == static_cast<ssize_t>(sizeof m);
    };
    size_t written = 0;
    while (written < keptMessages_.size() && write(keptMessages_[written]))
        written++;
    keptMessages_.erase(keptMessages_.begin(), keptMessages_.begin() + static_cast<std::ptrdiff_t>(written));
    if (keptMessages_.empty() && keptFlags_ != 0 && write(TaskMsg{taskNumber, keptFlags_, 0, 0}))
        keptFlags_ = 0;
    kept_ = keptFlags_ != 0 || !keptMessages_.empty();
}

int Task::takeMessage(TaskMsg &msg) {
    msg = TaskMsg{};
    ssize_t n;
    do {
        n = ::read(pipeRead, &msg, sizeof msg);
    } while (n < 0 && errno == EINTR);
    // Nothing to read: a wait inside a callback of the same epoll batch took the message
    // that made the pipe ready. A message is written whole (16 bytes, one write to a
    // pipe), so anything else but a whole one means the pipe is broken.
    if (n < 0 && errno == EAGAIN) return 0;
    if (n != static_cast<ssize_t>(sizeof msg)) return -1;
    messagesQueued.fetch_sub(1);
    // The pipe has room again: kept messages go in behind what it holds.
    if (kept_.load()) {
        pthread_mutex_lock(&pipeMutex);
        flushKeptLocked();
        pthread_mutex_unlock(&pipeMutex);
    }
    if (exitKept_.load()) msg.flags |= MsgExit;
    return 1;
}

uint32_t Task::readMessage() {
    TaskMsg msg;
    int taken = takeMessage(msg);
    if (taken == 0) return 0;
    if (taken < 0) exit();
    if (msg.flags & MsgExit) exit();
    return onMessage(msg);
}

int Task::pollMessage() {
    // Steps of a long answer look here after each one: nothing posted costs no system call.
    if (messagesQueued.load() <= 0) return 0;
    int pending = 0;
    if (::ioctl(pipeRead, FIONREAD, &pending) == 0 && pending > 0) {
        readMessage();
        return 1;
    }
    return 0;
}

int Task::postTo(int number, TaskMsg msg) {
    if (number < 0 || !TLOCK()) return -1;
    int result = -1;
    for (Task *t : registry) {
        if (t && t->taskNumber == number) {
            result = t->post(msg);
            break;
        }
    }
    TUNLOCK();
    return result;
}

int Task::postByName(const char *taskName, TaskMsg msg) {
    if (taskName == nullptr || !TLOCK()) return 0;
    int count = 0;
    for (Task *t : registry) {
        if (t && t->name && std::strcmp(t->name, taskName) == 0) {
            t->post(msg);
            count++;
        }
    }
    TUNLOCK();
    return count;
}

int Task::postAll(TaskMsg msg) {
    if (!TLOCK()) return 0;
    int result = 0;
    for (Task *t : registry)
        if (t) result |= t->post(msg);
    for (Task *t : unaccounted)
        result |= t->post(msg);
    TUNLOCK();
    return result;
}

int Task::wait(int64_t ticks, int extraFd) {
    // Only a task's own thread reads its pipe: wait on the caller's task. Outside any
    // task there is no pipe; the wait then watches only the time and extraFd.
    Task *self = current();
    const int64_t deadline = ticks > 0 ? monotonicMs() + ticks * 10 : 0;
    for (;;) {
        int timeoutMs;
        if (ticks < 0)
            timeoutMs = -1;
        else if (ticks == 0)
            timeoutMs = 0;
        else
            timeoutMs = static_cast<int>(std::clamp<int64_t>(deadline - monotonicMs(), 0, INT32_MAX));

        pollfd fds[2];
        nfds_t n = 0;
        int pipeIndex = -1, extraIndex = -1;
        if (self) {
            pipeIndex = static_cast<int>(n);
            fds[n++] = {self->pipeRead, POLLIN, 0};
        }
        if (extraFd > 0) {
            extraIndex = static_cast<int>(n);
            fds[n++] = {extraFd, POLLIN, 0};
        }
        int rc = ::poll(fds, n, timeoutMs);
        if (rc < 0) return 0;
        // One poll waits at most about 24.8 days: a longer wait (an infinite DHCP lease
        // is near that) goes on until its own deadline.
        if (rc == 0 && !(ticks > 0 && monotonicMs() < deadline)) return 1;
        if (rc == 0) continue;
        if (pipeIndex >= 0 && (fds[pipeIndex].revents & (POLLIN | POLLHUP))) {
            uint32_t flags = self->readMessage();
            if (flags & (MsgNotifyEvent | MsgConfigChanged | MsgNewDiscovery)) return 2;
        }
        if (extraIndex >= 0 && (fds[extraIndex].revents & (POLLIN | POLLHUP | POLLERR))) return 3;
        if (ticks == 0) return 1;
        if (ticks > 0 && monotonicMs() >= deadline) return 1;
    }
}

int waitCurrentTask(int64_t ticks, int extraFd) {
    Task *self = Task::current();
    return self ? self->wait(ticks, extraFd) : 0;
}

int currentTaskNumber() {
    return Task::currentNumber();
}

int Task::epollAdd(EpollRecord *record, uint32_t events) {
    epollChanges++;
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = record;
    return epoll_ctl(epollFd, EPOLL_CTL_ADD, record->descriptor, &ev);
}

int Task::epollDel(int descriptor) {
    epollChanges++;
    return epoll_ctl(epollFd, EPOLL_CTL_DEL, descriptor, nullptr);
}

int Task::epollMod(EpollRecord *record, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = record;
    return epoll_ctl(epollFd, EPOLL_CTL_MOD, record->descriptor, &ev);
}

int Task::epollWait(int timeoutMs) {
    epoll_event events[4];
    int n = epoll_wait(epollFd, events, 4, timeoutMs < 0 ? -1 : timeoutMs);
    if (n <= 0) return n;
    int result = 0;
    for (int i = 0; i < n; i++) {
        auto *record = static_cast<EpollRecord *>(events[i].data.ptr);
        if (record == nullptr || record->callback == nullptr) continue;
        // The callback may free its record: take what is needed afterwards first.
        void *owner = record->owner;
        int descriptor = record->descriptor;
        result = record->callback(record, events[i].events);
        if (result < 0) {
            // Later events of the same owner in this batch are stale: their records
            // lose the owner so their callbacks ignore them.
            for (int j = i + 1; j < n; j++) {
                auto *later = static_cast<EpollRecord *>(events[j].data.ptr);
                if (later && owner && later->owner == owner) later->owner = nullptr;
            }
            // A failed removal gives epoll_ctl's -1, never an errno value: -2 is a
            // callback's own "go on" code for some owners, and ENOENT would read as it.
            if (descriptor >= 0 && epollDel(descriptor) < 0) result = -1;
        }
    }
    return result;
}

Task *Task::current() {
    pthread_once(&contextOnce, createContextKey);
    return static_cast<Task *>(pthread_getspecific(contextKey));
}

int Task::currentNumber() {
    Task *t = current();
    return t ? t->taskNumber : -1;
}

const char *Task::currentName() {
    Task *t = current();
    return t ? t->name : "NoTask";
}

void Task::kill(const char *taskName, int signal) {
    pthread_mutex_lock(&stopLaunchLock);
    if (!TLOCK()) {
        pthread_mutex_unlock(&stopLaunchLock);
        return;
    }
    Task *self = current();
    std::vector<Task *> unstarted;
    for (Task *&slot : registry) {
        Task *t = slot;
        if (t == nullptr || t == self) continue;
        if (taskName && (t->name == nullptr || std::strcmp(t->name, taskName) != 0)) continue;
        if (t->threadCreated_) {
            pthread_kill(t->thread, signal);
        } else {
            // Out of the registry before it is destroyed (see unregisterTask).
            slot = nullptr;
            unstarted.push_back(t);
        }
    }
    for (Task *t : unaccounted) {
        if (t == self || !t->threadCreated_) continue;
        if (taskName && (t->name == nullptr || std::strcmp(t->name, taskName) != 0)) continue;
        pthread_kill(t->thread, signal);
    }
    TUNLOCK();
    for (Task *t : unstarted)
        delete t;
    pthread_mutex_unlock(&stopLaunchLock);
}

void Task::shiftStartTimes(int64_t delta) {
    if (!TLOCK()) return;
    for (Task *t : registry)
        if (t) t->startTick += delta;
    TUNLOCK();
}

int Task::aliveCount() {
    return alive.load();
}
int Task::overRunCount() {
    return overRun.load();
}

int runningTaskThreads() {
    return threadsRunning.load();
}

int countTasks() {
    int locked = TLOCK();
    int count = 0;
    for (Task *t : registry)
        if (t) count++;
    if (locked) TUNLOCK();
    return count;
}

int startOrDelete(Task *task, uint32_t minStackSize, bool joinable) {
    if (task == nullptr) return -1;
    // Read before the start: a started task may end and free itself at once.
    const char *name = task->name;
    int number;
    {
        TaskLaunch launch;
        number = task->start(minStackSize, joinable);
        // Without a thread the task would stay registered until the stop, and a service
        // that looks for its task by name or number would take it for running.
        if (number < 0) delete task;
    }
    if (number < 0) {
        std::printf("Task \"%s\" could not be started, alive:%d\n", (name && *name) ? name : "NoName",
                    alive.load());
        std::fflush(stdout);
    }
    return number;
}

namespace {

std::atomic<bool> firstStop{true};

// The stop work, once per process: the display shows the restart code, the delay
// passes (waitOnTask: on the calling task's own pipe, else asleep), every task gets
// the exit message, and a second later every other task thread a SIGTERM.
void stopWork(int delay, bool waitOnTask) {
    if (!firstStop.exchange(false)) return;
    if (shutdownDisplayHook) shutdownDisplayHook();
    if (delay > 0) {
        if (waitOnTask)
            waitCurrentTask(static_cast<int64_t>(delay) * 100);
        else
            sleep(static_cast<unsigned>(delay));
    }
    if (TLOCK()) {
        exitPostedToAll = true;
        TUNLOCK();
    }
    Task::postAll(exitMsg);
    sleep(1);
    Task::kill(nullptr, SIGTERM);
}

} // namespace

void ShutDown::run() {
    stopWork(delay, true);
    ++shutdownCounter;
    exit();
}

int startShutDown(int delaySeconds) {
    int number;
    {
        TaskLaunch launch;
        auto *stop = new ShutDown(delaySeconds);
        number = stop->start(0x8000);
        // Without a thread the task would stay registered for good: remove it again.
        if (number < 0) delete stop;
    }
    if (number >= 0) return number;

    std::printf("ShutDown: no thread for the stop task, stopping on %s\n", Task::currentName());
    std::fflush(stdout);
    // The caller's own pipe is not waited on here: an exit message in it would end the
    // caller's thread halfway through the stop work.
    stopWork(delaySeconds, false);
    ++shutdownCounter;
    return -1;
}

bool stopBegun() {
    return !firstStop.load();
}

void task_testing::rearmStopWork() {
    firstStop = true;
    if (TLOCK()) {
        exitPostedToAll = false;
        TUNLOCK();
    }
}
