"""Threads of the daemon held while the others run on: each is seized with ptrace and
stopped until release() (or until this process ends). A thread is held only while it
waits in a given system call, or right after a read of a socket returns, never inside
work that may hold a lock another thread needs."""
import contextlib
import ctypes
import errno
import os
import signal
import time

PTRACE_DETACH, PTRACE_SEIZE, PTRACE_INTERRUPT = 17, 0x4206, 0x4207
WALL = 0x40000000
# The calls by machine: pselect6 and select, under select(); poll and ppoll, under poll().
SELECT_CALLS = {"x86_64": ("270", "23"), "aarch64": ("72",)}
POLL_CALLS = {"x86_64": ("7", "271"), "aarch64": ("73",)}
# Any call a thread waits in with nothing half done: the poll and select calls, epoll
# waits, sleeps, futex waits (for a lock it does not hold or a condition), reads of
# sockets and pipes, accepts, and restart_syscall, in which a wait with a time-out that
# a hold interrupted goes on once the thread is released.
WAIT_CALLS = {"x86_64": ("7", "271", "23", "270", "232", "281", "441", "35", "230", "202", "0", "45", "47", "43",
                         "288", "219"),
              "aarch64": ("73", "72", "22", "441", "101", "115", "98", "63", "207", "212", "202", "242", "128")}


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


@contextlib.contextmanager
def others_held(daemon, keep):
    """Every thread of the daemon but those in keep, held in a wait (WAIT_CALLS) for the
    block: only the kept ones run meanwhile."""
    held = []
    try:
        for tid in map(int, live_threads(daemon)):
            if tid in keep:
                continue
            try:
                held.append(HeldThread(daemon, tid=tid, calls=WAIT_CALLS))
            except OSError as e:
                if e.errno not in (errno.ESRCH, errno.ENOENT):
                    raise  # else it ended meanwhile
        yield
    finally:
        for h in held:
            h.release()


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


PTRACE_SYSCALL, PTRACE_GET_SYSCALL_INFO = 24, 0x420E
PTRACE_O_TRACESYSGOOD, PTRACE_EVENT_STOP = 1, 128
SYSCALL_ENTRY, SYSCALL_EXIT = 1, 2
# The calls that read a socket, by machine: read, readv, recvfrom, recvmsg.
READ_CALLS = {"x86_64": (0, 19, 45, 47), "aarch64": (63, 65, 207, 212)}


class SyscallInfo(ctypes.Structure):
    """struct ptrace_syscall_info: at an entry data holds the call's number and arguments,
    at an exit its result."""
    _fields_ = [("op", ctypes.c_uint8), ("pad", ctypes.c_uint8 * 3), ("arch", ctypes.c_uint32),
                ("ip", ctypes.c_uint64), ("sp", ctypes.c_uint64), ("data", ctypes.c_uint64 * 7)]


def connection_socket(pid, client_port):
    """The daemon's socket of the TCP connection from that client port: (inode, bytes
    waiting in its receive queue), or None."""
    for table in ("tcp", "tcp6"):
        with open("/proc/%d/net/%s" % (pid, table)) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if int(fields[2].rsplit(":", 1)[1], 16) == client_port and fields[9] != "0":
                    return fields[9], int(fields[4].split(":")[1], 16)
    return None


def socket_descriptors(pid, inode):
    """The daemon's descriptors of that socket."""
    found = set()
    for name in os.listdir("/proc/%d/fd" % pid):
        try:
            if os.readlink("/proc/%d/fd/%s" % (pid, name)) == "socket:[%s]" % inode:
                found.add(int(name))
        except OSError:
            pass  # closed meanwhile
    return found


def polled_descriptors(pid, tid, calls):
    """The descriptors the thread waits on when it waits in one of the poll calls (its
    pollfd array read from the process's memory), else nothing."""
    try:
        with open("/proc/%d/task/%d/syscall" % (pid, tid)) as f:
            words = f.read().split()
        if words[0] not in calls[os.uname().machine]:
            return set()
        address, count = int(words[1], 16), int(words[2], 16)
        fd = os.open("/proc/%d/mem" % pid, os.O_RDONLY)
        try:
            entries = os.pread(fd, 8 * min(count, 64), address)
        finally:
            os.close(fd)
    except (OSError, ValueError, IndexError):
        return set()
    return {int.from_bytes(entries[i:i + 4], "little", signed=True) for i in range(0, len(entries), 8)}


class HeldAfterRead:
    """The thread that waits for a request on the daemon's end of a client connection,
    held right after a read of that socket returns bytes and leaves none in it: the task
    has taken the request, and nothing after the call has run yet. Made while the client
    has sent nothing (the thread is found waiting in poll on the socket and seized);
    hold() once the client sent; release() lets it go on."""

    def __init__(self, daemon, client_port):
        self.pid = daemon.proc.pid
        self.port = client_port
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]
        self.tid = None
        found = {}

        def waiting_quietly():
            # Polling the socket with nothing in it, twice a little apart: a TLS handshake
            # that has just ended has read its last bytes and gone on to wait for the
            # request.
            known = connection_socket(self.pid, client_port)
            if known is None or known[1] != 0:
                return False
            fds = socket_descriptors(self.pid, known[0])
            pollers = [tid for tid in map(int, os.listdir("/proc/%d/task" % self.pid))
                       if polled_descriptors(self.pid, tid, POLL_CALLS) & fds]
            quiet = len(pollers) == 1 and found.get("poller") == pollers[0]
            found.update(poller=pollers[0] if len(pollers) == 1 else None, fds=fds, inode=known[0])
            return quiet
        daemon.wait_for(lambda: waiting_quietly() or time.sleep(0.2), what="the task waiting for the request")
        self.fds, self.inode = found["fds"], found["inode"]
        self.tid = found["poller"]
        if self.libc.ptrace(PTRACE_SEIZE, self.tid, None, PTRACE_O_TRACESYSGOOD) != 0:
            err = ctypes.get_errno()
            self.tid = None
            raise OSError(err, "ptrace seize: " + os.strerror(err))
        self._request(PTRACE_INTERRUPT)
        os.waitpid(self.tid, WALL)

    def _request(self, request, data=0):
        if self.libc.ptrace(request, self.tid, None, data) != 0:
            err = ctypes.get_errno()
            raise OSError(err, "ptrace %#x of thread %d: %s" % (request, self.tid, os.strerror(err)))

    def hold(self, timeout=20):
        """Lets the thread run, call by call, until the read; raises when none came in time."""
        reads = READ_CALLS[os.uname().machine]
        info = SyscallInfo()
        entered = None
        end = time.monotonic() + timeout
        self._request(PTRACE_SYSCALL)
        while time.monotonic() < end:
            tid, status = os.waitpid(self.tid, WALL | os.WNOHANG)
            if tid == 0:
                time.sleep(0.001)
                continue
            if not os.WIFSTOPPED(status):
                self.tid = None
                raise AssertionError("the task's thread ended while it was followed")
            signal_number = os.WSTOPSIG(status)
            if signal_number == signal.SIGTRAP | 0x80:
                self.libc.ptrace(PTRACE_GET_SYSCALL_INFO, self.tid, ctypes.c_void_p(ctypes.sizeof(info)),
                                 ctypes.addressof(info))
                if info.op == SYSCALL_ENTRY:
                    entered = (info.data[0], info.data[1])
                elif info.op == SYSCALL_EXIT and entered and entered[0] in reads and entered[1] in self.fds:
                    result = ctypes.c_int64(info.data[0]).value
                    known = connection_socket(self.pid, self.port)
                    if result > 0 and known is not None and known[1] == 0:
                        return result
                signal_number = 0
            elif status >> 16 == PTRACE_EVENT_STOP:
                signal_number = 0
            self._request(PTRACE_SYSCALL, signal_number)
        self._request(PTRACE_INTERRUPT)
        os.waitpid(self.tid, WALL)
        raise AssertionError("the task read no request within %ss" % timeout)

    def release(self):
        if self.tid:
            tid, self.tid = self.tid, None
            self.libc.ptrace(PTRACE_DETACH, tid, None, None)
