"""Clients that contend for one device or for the server's places: two opens of one free
device at the same moment, and floods of connections that hold places without using them."""
import os
import queue
import socket
import struct
import threading
import time

import usb_env
from usb_env import usbsrv

LOOPBACK = (0x1D6B, 0x0104)


def open_request(entry, port, tag):
    return usbsrv.request(usbsrv.OPEN, bytes([entry, port]) + b"racer".ljust(32, b"\0"), tag=tag)


def removed_messages(clients, entry, port, wait):
    """The clients that were sent the device-removed message of the device within wait
    seconds; the wait ends at the first one."""
    end = time.monotonic() + wait
    while time.monotonic() < end:
        told = []
        for c in clients:
            try:
                m = c.messages.get_nowait()
            except queue.Empty:
                continue
            assert (m.code, m.payload) == (usbsrv.MSG_REMOVED, bytes([entry, port])), m
            told.append(c)
        if told:
            return told
        time.sleep(0.01)
    return []


def test_two_clients_opening_one_free_device_at_once_leave_one_holder(daemon):
    usb_env.start(daemon)
    usb_env.plug(daemon, "port:1", "loopback")
    pid = daemon.proc.pid
    with usb_env.connect(daemon) as probe:
        entry, port = usb_env.listed(probe, *LOOPBACK)

    def one_round(n):
        a, b = usb_env.connect(daemon), usb_env.connect(daemon)
        try:
            assert a.hello().status == 3 and b.hello().status == 3
            # Both requests leave together, so that both tasks read them at one moment.
            go = threading.Barrier(2)
            tags = {}

            def send(c):
                go.wait()
                tags[c] = 100 + n
                c.send_raw(open_request(entry, port, tags[c]))

            senders = [threading.Thread(target=send, args=(c,)) for c in (a, b)]
            for t in senders:
                t.start()
            for t in senders:
                t.join()
            replies = {c: c.reply(tags[c]) for c in (a, b)}
            # Whoever was told the device is theirs and was not told afterwards that it
            # went holds it; the other was told one or the other.
            for r in replies.values():
                assert r.status in (0, 3), r
            opened = [c for c in (a, b) if replies[c].status == 0]
            told = removed_messages(opened, entry, port, 2.0) if len(opened) > 1 else []
            holders = [c for c in opened if c not in told]
            assert len(holders) == 1, ("round %d" % n, replies, len(told))
            holder, loser = holders[0], b if holders[0] is a else a
            assert holder.set_config(entry, port, 1).status == 0
            assert holder.bulk_out(entry, port, 0x01, b"mine").status == 0
            assert holder.bulk_in(entry, port, 0x81, 64)[1] == b"mine"
            r = loser.reply(loser.submit(entry, port, 0x01, usbsrv.BULK, out=b"x"))
            assert (r.status, r.error) == (5, 12), r
        finally:
            a.close()
            b.close()

    one_round(0)
    daemon.wait_for(lambda: not probe_opened(daemon, entry), what="the device given back")
    fds = len(os.listdir("/proc/%d/fd" % pid))
    for n in range(1, 30):
        one_round(n)
    # Every round's descriptors went with its clients.
    daemon.wait_for(lambda: len(os.listdir("/proc/%d/fd" % pid)) <= fds, 20, "the descriptor table")
    usb_env.clean_exit(daemon)


def probe_opened(daemon, entry):
    with usb_env.connect(daemon) as c:
        return bool(struct.unpack(">I", c.call(usbsrv.OPENED).payload)[0] & 1 << entry)
