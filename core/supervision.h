// The runtime of the main thread: the signal handlers of the process and the supervision
// loop that runs while any task is registered. What the loop does besides watching the
// tasks (board, link and load work) is the daemon's, passed in by the caller.
#pragma once

#include <functional>

// Installs the handlers of the fatal signals (a fault ends the process with 128 + the
// signal number) and the restarting SIGTERM handler of the early start-up.
void installFatalHandlers();

// Installs the plain handler for sig (no SA_RESTART: a signal interrupts the waits of the
// task threads, which is how a stop reaches them). False when that failed.
bool installStopHandler(int sig);

// SIGINT and SIGTERM received so far.
int stopSignalsReceived();

// The daemon's work inside the supervision loop.
struct SupervisionWork {
    std::function<void()> block; // about once a second
    std::function<void()> pass;  // on every pass of the loop
};

// Runs the supervision loop until no task is registered and no task thread runs, or
// until the grace time after the last stop signal has passed. Starts one ShutDown task
// once a shutdown was asked for.
void superviseTasks(const SupervisionWork &work);
