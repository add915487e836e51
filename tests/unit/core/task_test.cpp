#include "core/task.h"

#include "kill_at_start.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Waits (bounded) until the predicate holds.
bool eventually(const std::function<bool()> &pred, int ms = 5000) {
    for (int i = 0; i < ms / 5; i++) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

// A task whose body is given by the test. It reports its end through a flag that
// outlives the task (the task object is freed by its own thread).
class FnTask : public Task {
public:
    FnTask(const char *name, std::function<void(FnTask &)> body, std::atomic<int> *ended = nullptr)
        : Task(name), body_(std::move(body)), ended_(ended) {}
    ~FnTask() override {
        if (ended_) ++*ended_;
    }
    void run() override { body_(*this); }
    uint32_t onMessage(const TaskMsg &msg) override {
        received.push_back(msg);
        return msg.flags;
    }
    std::vector<TaskMsg> received;

private:
    std::function<void(FnTask &)> body_;
    std::atomic<int> *ended_;
};

// Sets an atomic when destroyed: shows that objects on a task's stack are unwound.
struct StackGuard {
    std::atomic<int> &flag;
    ~StackGuard() { ++flag; }
};

class TaskTest : public ::testing::Test {
protected:
    void SetUp() override {
        base = countTasks();
        threadsBase = runningTaskThreads();
    }
    void TearDown() override {
        EXPECT_TRUE(eventually([&] { return countTasks() == base; }));
        // A task leaves the registry before its thread is done with the framework's state
        // (and one made while the registry was full is never in it): the process must not
        // end under such a thread, after the last test.
        EXPECT_TRUE(eventually([&] { return runningTaskThreads() == threadsBase; }));
        // A test's stop leaves the process as a stop does: later tests start afresh.
        task_testing::rearmStopWork();
    }
    int base = 0;
    int threadsBase = 0;
};

TEST_F(TaskTest, MessagesArriveWholeFromManyPosters) {
    constexpr int posters = 8, perPoster = 500;
    std::atomic<int> ended{0};
    std::promise<std::vector<TaskMsg>> got;
    auto *t = new FnTask(
        "Sink",
        [&](FnTask &self) {
            // These messages are not of interest to wait: it returns by time-out.
            while (self.received.size() < posters * perPoster)
                if (self.wait(1) == 0) break;
            got.set_value(self.received);
        },
        &ended);
    int number = t->start(0x8000);
    ASSERT_GT(number, 0);

    std::vector<std::thread> threads;
    for (int p = 0; p < posters; p++)
        threads.emplace_back([&, p] {
            for (int i = 0; i < perPoster; i++) {
                TaskMsg m{-7, 0x100, static_cast<uint32_t>(p), static_cast<uint32_t>(i)};
                int rc = (i % 2) ? Task::postTo(number, m) : Task::postByName("Sink", m);
                ASSERT_EQ(rc, (i % 2) ? 0 : 1);
            }
        });
    for (auto &th : threads)
        th.join();

    auto msgs = got.get_future().get();
    ASSERT_EQ(msgs.size(), size_t(posters * perPoster));
    std::vector<int> next(posters, 0);
    for (const auto &m : msgs) {
        EXPECT_EQ(m.task, number); // stamped by the post, whatever the sender wrote
        EXPECT_EQ(m.flags, 0x100u);
        ASSERT_LT(m.arg1, uint32_t(posters));
        EXPECT_EQ(m.arg2, uint32_t(next[m.arg1]++)); // each poster's order is kept
    }
    EXPECT_TRUE(eventually([&] { return ended == 1; }));
}

TEST_F(TaskTest, WaitResults) {
    std::promise<std::vector<int>> results;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::atomic<int> phase{0};
    auto *t = new FnTask("Waiter", [&](FnTask &self) {
        std::vector<int> r;
        r.push_back(self.wait(0)); // nothing pending: time-out at once
        r.push_back(self.wait(5)); // 50 ms time-out
        phase = 1;
        r.push_back(self.wait(-1));         // 0x100 is not of interest; 0x4000 is
        r.push_back(self.wait(-1, fds[0])); // extra descriptor
        r.push_back(self.wait(0, fds[0]));  // polls once: the descriptor is still readable
        results.set_value(r);
    });
    ASSERT_GT(t->start(0x8000), 0);
    ASSERT_TRUE(eventually([&] { return phase == 1; }));
    int number = t->taskNumber;
    ASSERT_EQ(Task::postTo(number, TaskMsg{0, 0x100, 0, 0}), 0);
    ASSERT_EQ(Task::postTo(number, configChangedMsg), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    auto r = results.get_future().get();
    EXPECT_EQ(r, (std::vector<int>{1, 1, 2, 3, 3}));
    close(fds[0]);
    close(fds[1]);
}

TEST_F(TaskTest, WaitContinuesAfterUninterestingMessageForTheRemainingTime) {
    std::promise<std::pair<int, long>> result;
    std::atomic<bool> waiting{false};
    auto *t = new FnTask("Patient", [&](FnTask &self) {
        waiting = true;
        auto begin = std::chrono::steady_clock::now();
        int r = self.wait(30); // 300 ms
        long ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin)
                .count();
        result.set_value({r, ms});
    });
    ASSERT_GT(t->start(0x8000), 0);
    ASSERT_TRUE(eventually([&] { return waiting.load(); }));
    Task::postTo(t->taskNumber, TaskMsg{0, 0x1, 0, 0});
    auto [r, ms] = result.get_future().get();
    EXPECT_EQ(r, 1);
    EXPECT_GE(ms, 290);
}

TEST_F(TaskTest, ExitMessageEndsTheThreadFromEveryWaitAndUnwindsItsStack) {
    enum Where { InWait, InPoll, InEpoll };
    for (Where where : {InWait, InPoll, InEpoll}) {
        std::atomic<int> ended{0}, unwound{0};
        std::atomic<bool> ready{false};
        auto *t = new FnTask(
            "Leaver",
            [&, where](FnTask &self) {
                StackGuard guard{unwound};
                ready = true;
                for (;;) {
                    if (where == InWait)
                        self.wait(-1);
                    else if (where == InPoll)
                        self.pollMessage();
                    else
                        self.epollWait(-1);
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            },
            &ended);
        ASSERT_GT(t->start(0x8000), 0);
        ASSERT_TRUE(eventually([&] { return ready.load(); }));
        ASSERT_EQ(Task::postByName("Leaver", exitMsg), 1);
        EXPECT_TRUE(eventually([&] { return ended == 1; })) << where;
        EXPECT_EQ(unwound, 1) << where;
        EXPECT_EQ(Task::postByName("Leaver", exitMsg), 0);
    }
}

// A task whose destructor holds until the test opens the gate: the moment after the
// task has left the registry and before its thread is done.
class GatedTeardown : public Task {
public:
    GatedTeardown(std::atomic<bool> &gate, std::atomic<int> &entered)
        : Task("Gated"), gate_(gate), entered_(entered) {}
    ~GatedTeardown() override {
        ++entered_;
        while (!gate_)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    void run() override {}

private:
    std::atomic<bool> &gate_;
    std::atomic<int> &entered_;
};

// The stop frees what task threads use once the registry is empty and no task thread
// runs: a thread still destroying its task must count as running.
TEST_F(TaskTest, AThreadRunsUntilItsTaskIsDestroyedAfterLeavingTheRegistry) {
    ASSERT_TRUE(eventually([] { return runningTaskThreads() == 0; }));
    std::atomic<bool> gate{false};
    std::atomic<int> entered{0};
    ASSERT_GT((new GatedTeardown(gate, entered))->start(0x8000), 0);
    ASSERT_TRUE(eventually([&] { return entered == 1; }));
    EXPECT_EQ(countTasks(), base);
    EXPECT_EQ(runningTaskThreads(), 1);
    gate = true;
    EXPECT_TRUE(eventually([] { return runningTaskThreads() == 0; }));
}

TEST_F(TaskTest, ATaskWithoutAThreadDoesNotCountAsRunning) {
    ASSERT_TRUE(eventually([] { return runningTaskThreads() == 0; }));
    task_testing::threadCreate = [](pthread_t *, const pthread_attr_t *, void *(*)(void *), void *) {
        return EAGAIN;
    };
    std::atomic<int> ended{0};
    auto *t = new FnTask(
        "NoThread", [](FnTask &) {}, &ended);
    int number = t->start(0x8000);
    task_testing::threadCreate = pthread_create;
    EXPECT_EQ(number, -1);
    EXPECT_EQ(runningTaskThreads(), 0);
    delete t;
}

// A thread's last steps after its task is destroyed: a thread-specific value whose key
// was made after the task framework's runs its destructor after the task's.
std::atomic<bool> *lateGate = nullptr;
void lateTeardown(void *) {
    while (!*lateGate)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST_F(TaskTest, AJoinedTaskCountsUntilItsThreadHasEnded) {
    ASSERT_TRUE(eventually([] { return runningTaskThreads() == 0; }));
    // The framework's key is made first (thread-specific destructors run in the order of
    // their keys).
    Task::current();
    static pthread_key_t late;
    ASSERT_EQ(pthread_key_create(&late, lateTeardown), 0);
    std::atomic<bool> gate{false};
    lateGate = &gate;
    JoinedTasks joined;
    std::atomic<int> ended{0};
    ASSERT_GT(joined.start(*new FnTask(
                               "Joined", [](FnTask &) { pthread_setspecific(late, &late); }, &ended),
                           0x8000),
              0);
    // The task is destroyed and counted out of the running threads; its thread is not
    // done yet and still counts here.
    ASSERT_TRUE(eventually([&] { return ended == 1 && runningTaskThreads() == 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(joined.running(), 1);
    gate = true;
    EXPECT_TRUE(eventually([&] { return joined.running() == 0; }));
    pthread_key_delete(late);

    // A task whose thread cannot be made is not counted, and is its creator's to delete.
    task_testing::threadCreate = [](pthread_t *, const pthread_attr_t *, void *(*)(void *), void *) {
        return EAGAIN;
    };
    auto *t = new FnTask("NoThread", [](FnTask &) {});
    EXPECT_EQ(joined.start(*t, 0x8000), -1);
    task_testing::threadCreate = pthread_create;
    EXPECT_EQ(joined.running(), 0);
    delete t;
}

TEST_F(TaskTest, PostingToUnknownTasks) {
    EXPECT_EQ(Task::postTo(-1, configChangedMsg), -1);
    EXPECT_EQ(Task::postTo(0x7ffffff0, configChangedMsg), -1);
    EXPECT_EQ(Task::postByName("NoSuchTask", configChangedMsg), 0);
    EXPECT_EQ(Task::postByName(nullptr, configChangedMsg), 0);
}

TEST_F(TaskTest, The65thTaskIsNotAccountedAndAFreedSlotIsReused) {
    std::vector<Task *> tasks;
    int before = Task::overRunCount();
    while (countTasks() < TaskRegistrySize)
        tasks.push_back(new FnTask("Filler", [](FnTask &) {}));
    EXPECT_EQ(countTasks(), TaskRegistrySize);

    testing::internal::CaptureStdout();
    auto *extra = new FnTask("", [](FnTask &) {});
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("*** WARNING: Task \"NoName\"not accounted"), std::string::npos) << out;
    EXPECT_EQ(Task::overRunCount(), before + 1);
    EXPECT_EQ(countTasks(), TaskRegistrySize);
    EXPECT_EQ(extra->slotIndex(), TaskRegistrySize);

    delete tasks.back();
    tasks.pop_back();
    auto *next = new FnTask("Next", [](FnTask &) {});
    EXPECT_LT(next->slotIndex(), TaskRegistrySize);
    EXPECT_EQ(Task::postByName("Next", configChangedMsg), 1);
    delete next;
    delete extra;

    // Tasks that never got a thread are deleted by kill.
    Task::kill("Filler", SIGTERM);
    EXPECT_EQ(countTasks(), base);
}

TEST_F(TaskTest, ThreadIsNamedWithSlotAndName) {
    // The task may be gone once its body returned: it tells its slot itself.
    std::promise<std::pair<std::string, int>> seen;
    auto *t = new FnTask("AVeryLongTaskNameIndeed", [&](FnTask &self) {
        char buf[32] = {};
        prctl(PR_GET_NAME, buf, 0, 0, 0);
        seen.set_value({buf, self.slotIndex()});
    });
    ASSERT_GT(t->start(0x8000), 0);
    auto [name, slot] = seen.get_future().get();
    std::string expected = std::to_string(slot) + ":AVeryLongTaskNameIndeed";
    EXPECT_EQ(name, expected.substr(0, 15));
}

TEST_F(TaskTest, CurrentIsTheCallingThreadsTask) {
    EXPECT_EQ(Task::current(), nullptr);
    EXPECT_EQ(Task::currentNumber(), -1);
    EXPECT_STREQ(Task::currentName(), "NoTask");
    EXPECT_EQ(waitCurrentTask(0), 0);
    std::promise<std::tuple<Task *, int, std::string>> seen;
    auto *t = new FnTask("Me", [&](FnTask &self) {
        seen.set_value(
            {Task::current() == &self ? &self : nullptr, Task::currentNumber(), Task::currentName()});
    });
    int number = t->start(0x8000);
    auto [self, n, nm] = seen.get_future().get();
    EXPECT_NE(self, nullptr);
    EXPECT_EQ(n, number);
    EXPECT_EQ(nm, "Me");
}

TEST_F(TaskTest, TaskNumbersIncrease) {
    int a = (new FnTask("N", [](FnTask &) {}))->start(0x8000);
    int b = (new FnTask("N", [](FnTask &) {}))->start(0x8000);
    EXPECT_GT(a, 0);
    EXPECT_EQ(b, a + 1);
}

// Two descriptors of one owner in one batch: when the first callback fails, the second
// finds its owner cleared and does nothing, and the failing descriptor leaves the set.
TEST_F(TaskTest, EpollWaitClearsOwnerOfLaterEventsAfterAFailure) {
    static std::atomic<int> calls, ignored;
    calls = ignored = 0;
    struct Client {
        EpollRecord rec;
    };
    std::promise<std::vector<int>> out;
    auto *t = new FnTask("Epoll", [&](FnTask &self) {
        int a[2], b[2];
        socketpair(AF_UNIX, SOCK_STREAM, 0, a);
        socketpair(AF_UNIX, SOCK_STREAM, 0, b);
        static int owner;
        auto cb = [](EpollRecord *r, uint32_t) -> int {
            if (r->owner == nullptr) {
                ++ignored;
                return 0;
            }
            ++calls;
            return -1;
        };
        Client c1{{&owner, cb, a[0]}}, c2{{&owner, cb, b[0]}};
        self.epollAdd(&c1.rec, EPOLLIN);
        self.epollAdd(&c2.rec, EPOLLIN);
        int changes = self.epollChanges;
        (void)!write(a[1], "x", 1);
        (void)!write(b[1], "x", 1);
        std::vector<int> r;
        r.push_back(self.epollWait(1000));
        r.push_back(self.epollChanges - changes); // one removal: the failing descriptor
        for (int fd : {a[0], a[1], b[0], b[1]})
            close(fd);
        out.set_value(r);
    });
    ASSERT_GT(t->start(0x8000), 0);
    auto r = out.get_future().get();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(ignored, 1);
    EXPECT_EQ(r[0], 0); // the last callback's result
    EXPECT_EQ(r[1], 1);
}

// A callback that already took its descriptor out of the set and fails: the removal
// fails too, and the wait answers -1, never the errno value (ENOENT would read as -2,
// which the USB clients take for "go on").
TEST_F(TaskTest, EpollWaitAnswersMinusOneWhenTheRemovalFails) {
    std::promise<int> out;
    auto *t = new FnTask("EpollGone", [&](FnTask &self) {
        int a[2];
        socketpair(AF_UNIX, SOCK_STREAM, 0, a);
        static FnTask *owner;
        owner = &self;
        auto cb = [](EpollRecord *r, uint32_t) -> int {
            owner->epollDel(r->descriptor);
            return -5;
        };
        EpollRecord rec{&self, cb, a[0]};
        self.epollAdd(&rec, EPOLLIN);
        (void)!write(a[1], "x", 1);
        int r = self.epollWait(1000);
        close(a[0]);
        close(a[1]);
        out.set_value(r);
    });
    ASSERT_GT(t->start(0x8000), 0);
    EXPECT_EQ(out.get_future().get(), -1);
}

TEST_F(TaskTest, ThePipeArrivesThroughTheEpollSet) {
    std::promise<int> result;
    std::atomic<bool> ready{false};
    auto *t = new FnTask("EpollPipe", [&](FnTask &self) {
        ready = true;
        result.set_value(self.epollWait(5000));
    });
    ASSERT_GT(t->start(0x8000), 0);
    ASSERT_TRUE(eventually([&] { return ready.load(); }));
    Task::postTo(t->taskNumber, TaskMsg{0, 0x4321, 0, 0});
    EXPECT_EQ(result.get_future().get(), 0x4321);
}

// One epoll batch reports a socket and the pipe; the socket's callback waits (as an open
// that waits for a device's holder does) and that wait takes the pipe's message. The
// pipe's event of the same batch then finds the pipe empty: the task goes on instead of
// blocking in its read until someone posts again.
TEST_F(TaskTest, AWaitInsideACallbackMayTakeThePipesMessageOfTheSameBatch) {
    std::promise<int> done;
    std::atomic<bool> armed{false};
    std::atomic<int> seen{0};
    int sp[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sp), 0);
    auto *t = new FnTask("Nested", [&](FnTask &self) {
        static FnTask *me;
        me = &self;
        auto cb = [](EpollRecord *r, uint32_t) -> int {
            char c;
            (void)!read(r->descriptor, &c, 1);
            me->wait(1); // takes the message the batch also reports
            return 0;
        };
        EpollRecord rec{&self, cb, sp[0]};
        self.epollAdd(&rec, EPOLLIN);
        armed = true;
        // Both ready before the wait, the socket first: one batch, socket then pipe.
        while (seen.load() == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        self.epollWait(1000);
        self.epollDel(sp[0]);
        done.set_value(static_cast<int>(self.received.size()));
    });
    ASSERT_GT(t->start(0x8000), 0);
    ASSERT_TRUE(eventually([&] { return armed.load(); }));
    ASSERT_EQ(write(sp[1], "x", 1), 1);
    ASSERT_EQ(Task::postTo(t->taskNumber, TaskMsg{0, 0x100, 0, 0}), 0);
    seen = 1;
    auto f = done.get_future();
    const bool ended = f.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    if (!ended) Task::postTo(t->taskNumber, TaskMsg{0, 0x100, 0, 0}); // frees a blocked task
    ASSERT_TRUE(ended) << "the task blocked reading its empty pipe";
    EXPECT_EQ(f.get(), 1); // the one message, handled once
    close(sp[0]);
    close(sp[1]);
}

// Out of descriptors, a task gets no pipe: it does not start, its creator frees it, and
// the process goes on (no exit while other threads run).
TEST_F(TaskTest, ATaskMadeWithoutDescriptorsDoesNotStartAndTheProcessGoesOn) {
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    // The first task of the process sets up what every task shares; out of descriptors
    // only this task's pipe is to fail.
    delete new FnTask("Warm", [](FnTask &) {});
    std::vector<int> filler;
    const int null = open("/dev/null", O_RDONLY);
    ASSERT_GE(null, 0);
    rlimit low = old;
    low.rlim_cur = 256;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    for (int fd; (fd = dup(null)) >= 0;)
        filler.push_back(fd);
    std::atomic<int> ran{0};
    auto *t = new FnTask("NoFds", [&](FnTask &) { ++ran; });
    // The sanitizers' checks of calls need a pipe of their own: descriptors back first.
    for (int fd : filler)
        close(fd);
    close(null);
    setrlimit(RLIMIT_NOFILE, &old);
    const bool usable = t->usable();
    const int number = t->start(0x8000);
    delete t;
    EXPECT_FALSE(usable);
    EXPECT_EQ(number, -1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(ran, 0);
    // Descriptors back, tasks work again.
    std::promise<void> ok;
    ASSERT_GT((new FnTask("Fds", [&](FnTask &) { ok.set_value(); }))->start(0x8000), 0);
    EXPECT_EQ(ok.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

TEST_F(TaskTest, PostAllReachesEveryTaskAndShiftMovesStartTimes) {
    std::atomic<int> got{0};
    std::atomic<int> ended{0};
    for (int i = 0; i < 5; i++) {
        auto *t = new FnTask(
            "Many",
            [&](FnTask &self) {
                if (self.wait(500) == 2) ++got;
            },
            &ended);
        t->start(0x8000);
    }
    auto *idle = new FnTask("Idle", [](FnTask &) {});
    int64_t before = idle->startTick;
    Task::shiftStartTimes(1000);
    EXPECT_EQ(idle->startTick, before + 1000);
    delete idle;
    EXPECT_EQ(Task::postAll(configChangedMsg), 0);
    EXPECT_TRUE(eventually([&] { return ended == 5; }));
    EXPECT_EQ(got, 5);
}

// Catches SIGTERM for a test's lifetime (the stop work aims it at every task thread).
class SigtermCatcher {
public:
    SigtermCatcher() {
        struct sigaction sa {};
        sa.sa_handler = [](int) {};
        sigemptyset(&sa.sa_mask);
        sigaction(SIGTERM, &sa, &old_);
    }
    ~SigtermCatcher() { sigaction(SIGTERM, &old_, nullptr); }

private:
    struct sigaction old_ {};
};

// Tasks that wait for messages for ever, as the daemon's do. Whatever the test saw, each
// one gets the exit message at the end, so that none is left running for the next test.
class Workers {
public:
    explicit Workers(int count) {
        for (int i = 0; i < count; i++)
            numbers_.push_back((new FnTask(
                                    "Worker",
                                    [](FnTask &self) {
                                        for (;;)
                                            self.wait(-1);
                                    },
                                    &ended))
                                   ->start(0x8000));
    }
    ~Workers() {
        for (int number : numbers_)
            Task::postTo(number, exitMsg);
        EXPECT_TRUE(eventually([&] { return ended == static_cast<int>(numbers_.size()); }));
    }
    std::atomic<int> ended{0};

private:
    std::vector<int> numbers_;
};

// A stop: every task gets the exit message, the other threads a signal, and the
// counter rises once per ShutDown task; only the first one does the stop work.
TEST_F(TaskTest, ShutDownStopsEveryTaskOnceAndCountsEachRequest) {
    SigtermCatcher catcher;
    // The stop work is done once per process: a stop before this one (an earlier test,
    // or this one repeated) must not have used it up.
    task_testing::rearmStopWork();
    Workers workers(3);
    const int counter = shutdownCounter;
    (new ShutDown(0))->start(0x8000);
    EXPECT_TRUE(eventually([&] { return workers.ended == 3; }));
    EXPECT_TRUE(eventually([&] { return shutdownCounter == counter + 1; }));
    (new ShutDown(0))->start(0x8000);
    EXPECT_TRUE(eventually([&] { return shutdownCounter == counter + 2; }));
}

bool shutDownRegistered() {
    int locked = TLOCK();
    bool found = false;
    for (int i = 0; i < TaskRegistrySize; i++) {
        Task *t = registrySlot(i);
        if (t && t->name && std::strcmp(t->name, "ShutDown") == 0) found = true;
    }
    if (locked) TUNLOCK();
    return found;
}

// A stop in progress deletes the registered tasks that have no thread yet; a stop task
// being started meanwhile must be neither deleted before its start nor while it runs.
TEST_F(TaskTest, ShutDownStartedWhileAStopKillsIsNeverDeletedUnderIt) {
    SigtermCatcher catcher;
    std::atomic<bool> done{false};
    std::thread killer([&] {
        while (!done)
            Task::kill("ShutDown", 0);
    });
    const int counter = shutdownCounter;
    int started = 0;
    for (int i = 0; i < 1000; i++) {
        if (startShutDown(0) > 0) started++;
        // Each one ends quickly; keep the registry from filling up.
        if (i % 32 == 31) eventually([&] { return shutdownCounter == counter + started; });
    }
    done = true;
    killer.join();
    EXPECT_EQ(started, 1000);
    EXPECT_TRUE(eventually([&] { return shutdownCounter == counter + started; }));
    EXPECT_TRUE(eventually([] { return !shutDownRegistered(); }));
}

// A stop's kill that lands between the making of a task and its start waits for the
// start: the task runs and ends once, and the kill only signals it.
TEST_F(TaskTest, AKillBetweenTheMakingAndTheStartOfATaskWaitsForTheStart) {
    std::atomic<int> ran{0}, ended{0};
    {
        KillAtStart kill("Launched");
        auto body = [&](FnTask &) { ran++; };
        ASSERT_GT(startNewTask<FnTask>(0x8000, "Launched", body, &ended), 0);
        kill.join();
        EXPECT_EQ(kill.kills(), 1);
        EXPECT_EQ(kill.waited(), 1);
    }
    EXPECT_TRUE(eventually([&] { return ended == 1; }));
    EXPECT_EQ(ran, 1);
}

bool hasFlags(const std::vector<TaskMsg> &msgs, uint32_t flags) {
    return std::any_of(msgs.begin(), msgs.end(),
                       [&](const TaskMsg &m) { return (m.flags & flags) == flags; });
}

int countOf(const std::vector<TaskMsg> &msgs, const TaskMsg &want) {
    return static_cast<int>(std::count_if(msgs.begin(), msgs.end(), [&](const TaskMsg &m) {
        return m.flags == want.flags && m.arg1 == want.arg1 && m.arg2 == want.arg2;
    }));
}

// A task that reads no messages: 5,000 posts to it (by number, by name, to all) all return
// although its pipe holds 4,096, what was posted after the pipe filled arrives once it
// reads again, and with its pipe full the stop completes. Each wait is bounded; when a post or the
// stop is stuck, the task is let read so that they get through and the test ends.
TEST_F(TaskTest, ATaskThatReadsNoMessagesHoldsUpNoPosterAndNotTheStop) {
    SigtermCatcher catcher;
    constexpr int Posts = 5000;
    const TaskMsg work{0, 0x100, 0, 0};
    const TaskMsg events[] = {{0, MsgNotifyEvent, 0x1000, 5}, {0, MsgNotifyEvent, 0x1000, 6}};
    std::atomic<int> reading{0}; // 1: read until the first round's last message; 2: read on
    std::atomic<int> ended{0};
    std::promise<std::vector<TaskMsg>> firstRound;
    auto *t = new FnTask(
        "Deaf",
        [&](FnTask &self) {
            while (reading < 1)
                usleep(1000);
            while (!hasFlags(self.received, MsgPortsOn))
                self.wait(1);
            firstRound.set_value(self.received);
            while (reading < 2)
                usleep(1000);
            for (;;)
                self.wait(-1);
        },
        &ended);
    const int number = t->start(0x8000);
    ASSERT_GT(number, 0);
    // The messages the pipe holds (4,096 with the usual 64 KiB).
    const int places = ::fcntl(t->pipeWrite, F_GETPIPE_SZ) / static_cast<int>(sizeof(TaskMsg));
    ASSERT_GT(places, 0);
    ASSERT_LT(places, Posts);

    // Posts of a message without arguments, by number, by name and to all in turn; the
    // number of those that did not return 0.
    auto postWork = [&](int count) {
        int failed = 0;
        for (int i = 0; i < count; i++) {
            int rc = i % 3 == 0   ? Task::postTo(number, work)
                     : i % 3 == 1 ? (Task::postByName("Deaf", work) == 1 ? 0 : -1)
                                  : Task::postAll(work);
            failed += rc != 0;
        }
        return failed;
    };

    auto round1 = std::async(std::launch::async, [&] {
        int failed = postWork(Posts);
        // Posted once the pipe is full: each must arrive.
        for (const TaskMsg &e : events)
            failed += Task::postTo(number, e) != 0;
        failed += Task::postTo(number, events[0]) != 0;
        failed += Task::postAll(configChangedMsg) != 0;
        failed += Task::postByName("Deaf", portsOnMsg) != 1;
        return failed;
    });
    // When the posts do not return, the task reads from then on and lets them through.
    const bool returned = round1.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    EXPECT_TRUE(returned) << "a post waited for the task";
    reading = 1;
    EXPECT_EQ(round1.get(), 0);
    auto got = firstRound.get_future();
    ASSERT_EQ(got.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    std::vector<TaskMsg> msgs = got.get();
    EXPECT_GE(msgs.size(), static_cast<size_t>(places));
    for (const TaskMsg &m : msgs)
        EXPECT_EQ(m.task, number);
    EXPECT_TRUE(hasFlags(msgs, MsgConfigChanged));
    for (const TaskMsg &e : events)
        EXPECT_GE(countOf(msgs, e), 1) << e.arg2;

    // The pipe filled again to its last place, which a waiting write would still take: the
    // stop's exit request is the first message that does not fit, and still reaches the
    // task, which reads no messages meanwhile.
    EXPECT_EQ(postWork(places), 0);
    task_testing::rearmStopWork();
    const int counter = shutdownCounter;
    ASSERT_GT(startShutDown(0), 0);
    EXPECT_TRUE(eventually([&] { return shutdownCounter == counter + 1; }, 20000))
        << "the stop waited for the task";
    reading = 2;
    EXPECT_TRUE(eventually([&] { return ended == 1; }, 20000));
    // A stop that was stuck ends now: its signals must still find the catcher.
    EXPECT_TRUE(eventually([&] { return shutdownCounter == counter + 1; }, 20000));
}

// Without a thread for the stop task the caller does the stop work itself: the tasks
// get the exit message, the counter rises and no stop task stays registered.
TEST_F(TaskTest, ShutDownWithoutAThreadStopsInlineAndLeavesNoTaskBehind) {
    SigtermCatcher catcher;
    Workers worker(1);
    task_testing::rearmStopWork();
    task_testing::threadCreate = [](pthread_t *, const pthread_attr_t *, void *(*)(void *), void *) {
        return EAGAIN;
    };
    const int counter = shutdownCounter;
    EXPECT_EQ(startShutDown(0), -1);
    task_testing::threadCreate = pthread_create;
    EXPECT_EQ(shutdownCounter, counter + 1);
    EXPECT_FALSE(shutDownRegistered());
    EXPECT_TRUE(eventually([&] { return worker.ended == 1; })) << "the worker got the exit message";
}

// A task started once the stop has posted its exit request to all (a listener accepting
// in the same batch as its own exit request) gets the request as it starts: it ends at
// its first wait instead of holding the stop up until its grace time is over.
TEST_F(TaskTest, ATaskStartedAfterTheStopsExitRequestGetsItToo) {
    SigtermCatcher catcher;
    task_testing::rearmStopWork();
    const int counter = shutdownCounter;
    ASSERT_GT(startShutDown(0), 0);
    ASSERT_TRUE(eventually([&] { return shutdownCounter == counter + 1; }, 20000));

    auto deaf = [](FnTask &self) {
        for (;;)
            self.wait(-1);
    };
    std::atomic<int> ended{0};
    const int number = (new FnTask("Late", deaf, &ended))->start(0x8000);
    ASSERT_GT(number, 0);
    const bool gone = eventually([&] { return ended == 1; }, 5000);
    EXPECT_TRUE(gone) << "the task started after the stop never got its exit request";
    if (!gone) Task::postTo(number, exitMsg);
    EXPECT_TRUE(eventually([&] { return ended == 1; }, 20000));

    // The next stop of a test starts afresh: tasks started before it are not told early.
    task_testing::rearmStopWork();
    std::atomic<int> stillRunning{0};
    const int earlyNumber = (new FnTask("Early", deaf, &stillRunning))->start(0x8000);
    ASSERT_GT(earlyNumber, 0);
    usleep(100000);
    EXPECT_EQ(stillRunning, 0);
    Task::postTo(earlyNumber, exitMsg);
    EXPECT_TRUE(eventually([&] { return stillRunning == 1; }, 20000));
}

// Tasks made while every registry slot is taken are not counted, but the stop's exit
// request and its signals reach them as they reach the others.
TEST_F(TaskTest, TheStopReachesTasksMadeWhileTheRegistryWasFull) {
    SigtermCatcher catcher;
    std::atomic<int> ended{0};
    auto deaf = [](FnTask &self) {
        for (;;)
            self.wait(-1);
    };
    const int fill = TaskRegistrySize - countTasks();
    for (int i = 0; i < fill + 2; i++)
        ASSERT_GT((new FnTask("Full", deaf, &ended))->start(0x8000), 0);
    EXPECT_EQ(countTasks(), TaskRegistrySize);

    task_testing::rearmStopWork();
    const int counter = shutdownCounter;
    ASSERT_GT(startShutDown(0), 0);
    EXPECT_TRUE(eventually([&] { return ended == fill + 2; }, 20000)) << ended << " of " << fill + 2;
    EXPECT_TRUE(eventually([&] { return shutdownCounter == counter + 1; }, 20000));
}

} // namespace
