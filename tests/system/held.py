"""Threads of the daemon held while the others run on: each is seized with ptrace and
stopped until release() (or until this process ends). A thread is held only while it
waits in a given system call, never inside work that may hold a lock another thread
needs."""
import ctypes
import os

PTRACE_DETACH, PTRACE_SEIZE, PTRACE_INTERRUPT = 17, 0x4206, 0x4207
WALL = 0x40000000
# The calls by machine: pselect6 and select, under select(); poll and ppoll, under poll().
SELECT_CALLS = {"x86_64": ("270", "23"), "aarch64": ("72",)}
POLL_CALLS = {"x86_64": ("7", "271"), "aarch64": ("73",)}


def threads_named(daemon, name):
    """The ids of the daemon's threads whose name ends in ":" + name."""
    tasks = "/proc/%d/task" % daemon.proc.pid
    found = []
    for tid in os.listdir(tasks):
        try:
            with open(os.path.join(tasks, tid, "comm")) as f:
                if f.read().strip().endswith(":" + name):
                    found.append(int(tid))
        except OSError:
            pass  # a thread that just ended
    return found


def live_threads(daemon):
    """The ids of the daemon's threads that still have the process's memory: one that
    has given it up is in the kernel's last steps of its exit, where the daemon may have
    joined it already."""
    tasks = "/proc/%d/task" % daemon.proc.pid
    found = []
    for tid in os.listdir(tasks):
        try:
            with open(os.path.join(tasks, tid, "status")) as f:
                if "VmSize" in f.read():
                    found.append(tid)
        except OSError:
            pass  # a thread that just ended
    return found


class HeldThread:
    """One thread, by its name (which one thread must have) or its id, held once it waits
    in one of the calls (SELECT_CALLS or POLL_CALLS)."""

    def __init__(self, daemon, name=None, tid=None, calls=SELECT_CALLS):
        if tid is None:
            found = threads_named(daemon, name)
            assert len(found) == 1, (name, found)
            tid = found[0]
        self.tid = None
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]
        waiting = calls[os.uname().machine]
        status = "/proc/%d/task/%d/syscall" % (daemon.proc.pid, tid)

        def held_waiting():
            self.tid = tid
            self._call(PTRACE_SEIZE)
            self._call(PTRACE_INTERRUPT)
            os.waitpid(self.tid, WALL)
            with open(status) as f:
                if f.read().split()[0] in waiting:
                    return True
            self.release()
            return False
        daemon.wait_for(held_waiting, what="thread %s (%d) waiting in %s" % (name or "", tid, "/".join(waiting)))

    def _call(self, request):
        if self.libc.ptrace(request, self.tid, None, None) != 0:
            err = ctypes.get_errno()
            raise OSError(err, "ptrace %#x of thread %d: %s" % (request, self.tid, os.strerror(err)))

    def release(self):
        if self.tid:
            self._call(PTRACE_DETACH)
            self.tid = None
