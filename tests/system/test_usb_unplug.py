"""Devices that go while a client uses them: error completions, the device-removed message,
a session that goes on, and nothing left behind after many cycles."""
import os
import struct

import pytest

import usb_env
from usb_env import usbsrv

LOOPBACK = (0x1D6B, 0x0104)


def daemon_pid(daemon):
    # "ip netns exec" runs the daemon in its own process; pidof would also see the
    # daemons of other tests.
    return daemon.proc.pid


@pytest.mark.parametrize("order", ["remove-last", "remove-first"])
def test_unplug_in_the_middle_of_transfers(daemon, order):
    usb_env.start(daemon)
    usb_env.sim(daemon, "usb", "order", order)
    name = usb_env.plug(daemon, "port:1", "loopback")
    with usb_env.connect(daemon) as c:
        entry, port = usb_env.listed(c, *LOOPBACK)
        assert c.open(entry, port).status == 0
        assert c.set_config(entry, port, 1).status == 0
        # More than the loopback holds: part of it stays in flight.
        out = c.submit(entry, port, 0x01, usbsrv.BULK, out=os.urandom(3 << 20))
        assert c.no_reply(out, 0.3)
        usb_env.unplug(daemon, name)
        for tag in (out,):
            r = c.reply(tag)
            assert r.code == 0x1008 and r.status in (2, 3) and r.error != 0, r
            assert c.no_reply(tag, 0.05)
        m = c.message()
        assert (m.code, m.payload) == (usbsrv.MSG_REMOVED, bytes([entry, port]))
        # The session goes on; the device is gone from the table.
        assert c.hello().status == 3
        c.device_list()  # answered
        daemon.wait_for(lambda: c.device_list()[1] == [], what="the device gone")
        r = c.reply(c.submit(entry, port, 0x01, usbsrv.BULK, out=b"late"))
        assert (r.status, r.error) == (3, 19)
    usb_env.clean_exit(daemon)


def test_a_completion_that_finds_the_device_gone_marks_it_removed(daemon):
    # A device the kernel reported gone is asked for nothing more: closing it again later
    # sends it no reset.
    usb_env.start(daemon)
    name = usb_env.plug(daemon, "port:1", "loopback")
    with usb_env.connect(daemon) as c:
        entry, port = usb_env.listed(c, *LOOPBACK)
        assert c.open(entry, port).status == 0
        assert c.set_config(entry, port, 1).status == 0
        pending = c.submit(entry, port, 0x81, usbsrv.BULK, in_length=512)
        assert c.no_reply(pending, 0.2)
        # Two: the OUT transfer's own reap may meet the first.
        usb_env.sim(daemon, "usb", "inject", name, "REAPURBNDELAY", "ENODEV", "2")
        # The loopback's data completes the IN transfer; its reap finds no device.
        c.submit(entry, port, 0x01, usbsrv.BULK, out=b"data")
        m = c.message()
        assert (m.code, m.payload) == (usbsrv.MSG_REMOVED, bytes([entry, port]))
        assert "REAPURBNDELAY (injected) -> ENODEV" in usb_env.sim(daemon, "usb", "trace", name)
        usb_env.sim(daemon, "usb", "trace", name, "clear")
        assert c.open(entry, port).status == 0
        assert c.close_device(entry, port).status == 0
        assert not [l for l in usb_env.sim(daemon, "usb", "trace", name) if "RESET" in l]


def test_another_client_takes_a_device_from_its_holder(daemon):
    usb_env.start(daemon)
    usb_env.plug(daemon, "port:1", "loopback")
    with usb_env.connect(daemon) as a, usb_env.connect(daemon) as b:
        entry, port = usb_env.listed(a, *LOOPBACK)
        assert a.open(entry, port).status == 0
        assert a.set_config(entry, port, 1).status == 0
        waiting = a.submit(entry, port, 0x81, usbsrv.BULK, in_length=64)
        assert a.no_reply(waiting, 0.1)
        assert b.open(entry, port).status == 0
        r = a.reply(waiting)
        assert (r.status, r.error) == (2, 32)
        assert a.message().payload == bytes([entry, port])
        # The new holder has the device to itself.
        assert b.set_config(entry, port, 1).status == 0
        assert b.bulk_out(entry, port, 0x01, b"mine").status == 0
        assert b.bulk_in(entry, port, 0x81, 64)[1] == b"mine"
        r = a.reply(a.submit(entry, port, 0x01, usbsrv.BULK, out=b"x"))
        assert (r.status, r.error) == (5, 12)


def test_many_cycles_leave_no_descriptor_mapping_or_memory(daemon):
    usb_env.start(daemon)
    pid = daemon_pid(daemon)
    with usb_env.connect(daemon) as c:
        def cycle():
            name = usb_env.plug(daemon, "port:1", "loopback")
            entry, port = usb_env.listed(c, *LOOPBACK)
            assert c.open(entry, port).status == 0
            assert c.set_config(entry, port, 1).status == 0
            assert c.bulk_out(entry, port, 0x01, b"ping" * 100).status == 0
            waiting = c.submit(entry, port, 0x81, usbsrv.BULK, in_length=1 << 16)
            r = c.reply(waiting)
            assert r.status == 0 and len(r.payload) == 400
            pending = c.submit(entry, port, 0x81, usbsrv.BULK, in_length=1 << 16)
            usb_env.unplug(daemon, name)
            assert c.reply(pending).status in (2, 3, 5)
            assert c.message().code == usbsrv.MSG_REMOVED
            daemon.wait_for(lambda: c.device_list()[1] == [], what="an empty table")

        cycle()
        fds = len(os.listdir("/proc/%d/fd" % pid))
        maps = len(open("/proc/%d/maps" % pid).read().splitlines())
        for _ in range(199):
            cycle()
        # A leak grows the table; other tasks (an idle connection thread ending, a
        # time sync done) may close descriptors of their own meanwhile.
        # Another task may hold a descriptor for a moment (a log file switch, a scan):
        # a leak of the cycles stays, that moment passes.
        daemon.wait_for(lambda: len(os.listdir("/proc/%d/fd" % pid)) <= fds, 20, "the descriptor table")
        # A mapping kept per cycle would add 200. The allocator's arenas may grow by a few,
        # and a thread another task runs for a moment brings its stack and guard page.
        daemon.wait_for(lambda: len(open("/proc/%d/maps" % pid).read().splitlines()) <= maps + 16, 20,
                        "the memory map")
    usb_env.clean_exit(daemon)
