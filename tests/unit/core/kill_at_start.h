// A stop's kill that lands while a creator is between the making of a task and its start:
// the creator is held as soon as its task is in the registry (task_testing::registered)
// while another thread runs Task::kill for the task's name with signal 0, as the stop
// does for every task. The creator goes on once that kill has returned, or once it waits
// for a TaskLaunch held elsewhere (the creator's). So a kill that does not wait for the
// creator always lands in between: it deletes the task while the creator still makes it,
// and the creator goes on with a freed one.
#pragma once

#include "core/task.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class KillAtStart {
public:
    // Holds the creators of tasks of that name while the object lives.
    explicit KillAtStart(const char *taskName) : name_(taskName) {
        current_ = this;
        task_testing::registered = &held;
    }
    ~KillAtStart() { join(); }
    KillAtStart(const KillAtStart &) = delete;
    KillAtStart &operator=(const KillAtStart &) = delete;

    // Holds no more creators and waits for the kills made.
    void join() {
        task_testing::registered = nullptr;
        std::lock_guard<std::mutex> guard(mutex_);
        for (std::thread &t : killers_)
            if (t.joinable()) t.join();
        current_ = nullptr;
    }

    // Kills made (all done once joined), and of those the ones that found a creator's
    // launch held.
    int kills() const { return kills_.load(); }
    int waited() const { return waited_.load(); }

private:
    static void held(Task *task) {
        KillAtStart *self = current_;
        if (self == nullptr || task->name == nullptr || self->name_ != task->name) return;
        auto state = std::make_shared<std::atomic<bool>>(false);
        {
            std::lock_guard<std::mutex> guard(self->mutex_);
            self->killers_.emplace_back([self, state] {
                if (task_testing::launchHeldElsewhere()) {
                    self->waited_++;
                    *state = true;
                }
                Task::kill(self->name_.c_str(), 0);
                self->kills_++;
                *state = true;
            });
        }
        while (!*state)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    static inline std::atomic<KillAtStart *> current_{nullptr};
    const std::string name_;
    std::mutex mutex_;
    std::vector<std::thread> killers_;
    std::atomic<int> kills_{0};
    std::atomic<int> waited_{0};
};
