"""Forwarding through the daemon to simulated devices: open and configuration, control,
bulk, interrupt and isochronous transfers, discard, abort, clear halt and reset."""
import os
import re
import struct

import pytest

import usb_env
from usb_env import usbsrv

LOOPBACK = (0x1D6B, 0x0104)
ETIMEDOUT, EPIPE, EINVAL = 110, 32, 22


def neg(err):
    return (-err) & 0xFFFFFFFF


@pytest.fixture
def loopback(daemon):
    """The daemon with an opened and configured loopback: (client, entry, port, name)."""
    usb_env.start(daemon)
    name = usb_env.plug(daemon, "port:1", "loopback")
    c = usb_env.connect(daemon)
    entry, port = usb_env.listed(c, *LOOPBACK)
    assert c.open(entry, port).status == 0
    assert c.set_config(entry, port, 1).status == 0
    yield c, entry, port, name
    c.close()


def read_exactly(c, entry, port, n, chunk=1 << 20):
    """Reads n bytes back from the loopback (an IN ends early when the device has less)."""
    data = b""
    while len(data) < n:
        r, got = c.bulk_in(entry, port, 0x81, min(chunk, n - len(data)))
        assert r.status == 0, r
        data += got
    return data


def trace(daemon, name):
    return usb_env.sim(daemon, "usb", "trace", name)


def test_configuration_claims_and_alternate_settings(loopback, daemon):
    c, entry, port, name = loopback
    usb_env.sim(daemon, "usb", "trace", name, "clear")
    assert c.set_config(entry, port, 1, [(0, 1)]).status == 0
    lines = trace(daemon, name)
    # The same configuration again: nothing is asked of the device.
    assert not any("SETCONFIGURATION" in l for l in lines)
    assert c.set_config(entry, port, 2).status == 0
    lines = trace(daemon, name)
    assert any(l.startswith("SETCONFIGURATION 2 -> 0") for l in lines), lines
    assert any(l.startswith("CLAIMINTERFACE 0 -> 0") for l in lines), lines
    usb_env.sim(daemon, "usb", "trace", name, "clear")
    assert c.set_config(entry, port, 1, [(0, 1)]).status == 0
    assert any(l.startswith("SETINTERFACE 0/1 -> 0") for l in trace(daemon, name))
    # Only the client that opened the device configures it.
    with usb_env.connect(daemon) as other:
        r = other.set_config(entry, port, 1)
        assert (r.status, r.error) == (5, 12)
    # A configuration the device does not have fails, and the device is reset and closed.
    usb_env.sim(daemon, "usb", "trace", name, "clear")
    assert c.set_config(entry, port, 7).status == 3
    daemon.wait_for(lambda: c.bulk_out(entry, port, 0x01, b"x").status == 5, what="the device closed")
    assert any(l.startswith("RESET -> 0") for l in trace(daemon, name))


# Unconfiguring a device of a vendor whose devices take the board's reset: the injected
# failure of that request, the reply, and whether the reset pass then takes the device.
BOARD_RESET_CASES = {
    "succeeds": (None, 0, False),
    "unsupported, usbfs reset stands in": ("ENOTTY", 0, True),
    "fails otherwise": ("EIO", 0, True),
}
ENT = ".1.3.6.1.4.1.32473.2.51"
DEACTIVATED_TRAP = "%s.1 = INTEGER: 6\t" % ENT


def port_in_use(daemon, entry):
    """What tells that port 1's device is in use: the "connected" count of /info/usb, the
    owner, the port LED's second colour, and the relay's "deactivated" bit not latched."""
    from test_usb_events import port_leds
    from webutil import curl
    body = curl(daemon, "/info/usb")[2]
    row = re.search(r"<tr><td> connected </td><td>(\d+)</td>", body)
    assert row, body[:600]
    owner = usb_env.sim(daemon, "param", "usb_owner_%d" % (entry + 1))[0]
    relay = int(usb_env.sim(daemon, "param", "relay_eves")[0]) & 0x8000
    return int(row.group(1)), owner != "Available", port_leds(daemon, 1) == (False, True), relay == 0


@pytest.mark.parametrize("case", sorted(BOARD_RESET_CASES))
def test_unconfigure_after_a_failed_board_reset_resets_and_closes(daemon, net, case):
    from test_notify import TrapReceiver
    err, status, closed = BOARD_RESET_CASES[case]
    receiver = TrapReceiver(net, net.client_addr)
    try:
        usb_env.start(daemon, trapversion_1="v1", trapto_1=net.client_addr, trapcommu_1="trapper", trapusb="on",
                      relay_ctrl="eve", relay_eve_udea="1", autoSync="off")
        # The notification task takes events once it has checked its settings, 10 s of
        # the tick clock after its start; the restart trap says it has.
        daemon.wait_for(lambda: daemon.simctl("post", "Notify", "0")[1] == ["1"], what="the Notify task")
        daemon.simctl("ticks", "advance", "1100")
        daemon.wait_for(lambda: "Cold Start" in receiver.text(), timeout=60, what="the restart trap")
        name = usb_env.plug(daemon, "port:1", "loopback", "vid=0x0d46", "pid=0x0104")
        with usb_env.connect(daemon) as c:
            entry, port = usb_env.listed(c, 0x0D46, 0x0104)
            assert c.open(entry, port).status == 0
            assert c.set_config(entry, port, 1).status == 0
            daemon.wait_for(lambda: port_in_use(daemon, entry) == (1, True, True, True), what="the device in use")
            if err:
                usb_env.sim(daemon, "usb", "inject", name, "RESET5520", err, "1")
            usb_env.sim(daemon, "usb", "trace", name, "clear")
            assert c.set_config(entry, port, 0).status == status
            assert any(l.startswith("RESET5520") for l in trace(daemon, name))
            if closed:
                daemon.wait_for(lambda: c.bulk_out(entry, port, 0x01, b"x").status == 5, what="the device closed")
                # The reset pass gives the device up as a close does.
                daemon.wait_for(lambda: port_in_use(daemon, entry) == (0, False, False, False),
                                what="the device given up")
                daemon.wait_for(lambda: DEACTIVATED_TRAP in receiver.text(), timeout=30, what="the trap")
            else:
                assert c.set_config(entry, port, 1).status == 0
                assert c.bulk_out(entry, port, 0x01, b"x").status == 0
                assert port_in_use(daemon, entry) == (1, True, True, True)
                assert DEACTIVATED_TRAP not in receiver.text()
        # The client's end of session gives up what it still holds, and nothing twice.
        daemon.wait_for(lambda: port_in_use(daemon, entry) == (0, False, False, False), what="the session's end")
        daemon.wait_for(lambda: DEACTIVATED_TRAP in receiver.text(), timeout=30, what="the trap")
        # Another event's trap marks the end of what the session's end could send.
        usb_env.unplug(daemon, name)
        daemon.wait_for(lambda: "%s.1 = INTEGER: 4\t" % ENT in receiver.text(), timeout=30, what="the detach trap")
        assert receiver.text().count(DEACTIVATED_TRAP) == 1, receiver.text()
    finally:
        receiver.close()


def test_control_transfers_from_the_cache_and_to_the_device(daemon):
    usb_env.start(daemon)
    usb_env.plug(daemon, "port:2", "dongle")
    with usb_env.connect(daemon) as c, usb_env.connect(daemon) as other:
        entry, port = usb_env.listed(c, 0x0529, 0x0001)
        # Before any open: descriptors come from the cache, vendor request 1 from the device.
        r = c.get_descriptor(entry, port, 1, length=18)
        assert r.status == 0 and r.payload[:2] == b"\x12\x01" and r.payload[8:12] == b"\x29\x05\x01\x00"
        r = c.get_descriptor(entry, port, 2, length=9)
        assert r.status == 0 and len(r.payload) == 9 and r.payload[1] == 2
        assert c.get_descriptor(entry, port, 2, index=3).error == 53
        r = c.get_descriptor(entry, port, 3, index=2, language=0x0409)
        assert r.payload[2:].decode("utf-16-le") == "Licence dongle"
        r = c.control(entry, port, 0xC0, 1, 0, 0, 8)
        assert (r.status, r.payload) == (0, b"QMRKEY\0\x01")
        r = c.control(entry, port, 0x40, 2, 0, 0, 4, b"abcd")
        assert (r.status, r.error) == (5, 12)

        assert c.open(entry, port).status == 0
        r = c.control(entry, port, 0x40, 2, 0, 0, 4, b"abcd")
        assert (r.status, r.error) == (0, 0)
        r = c.control(entry, port, 0xC0, 1, 0, 0, 8)
        assert (r.status, r.payload) == (0, b"QMRKEY\0\x01")
        # A request the device never answers times out after its second.
        r = c.control(entry, port, 0xC0, 3, 0, 0, 8)
        assert (r.status, r.error) == (3, ETIMEDOUT)
        # wLength beyond the room the client gave is refused before the device sees it.
        r = c.control(entry, port, 0xC0, 1, 0, 0, 64, in_length=8)
        assert r.status == 3 and r.payload == b""
        r = c.control(entry, port, 0x40, 2, 0, 0, 8, b"abcd")
        assert r.status == 3
        # Less than a setup packet: refused, its bytes dropped and the stream kept.
        for out in (b"", b"\x40\x02\0\0\0\0\0"):
            r = c.reply(c.submit(entry, port, 0, usbsrv.CONTROL, out=out))
            assert (r.status, r.error) == (3, EINVAL), out
        assert c.hello().status == 3
        # Another client still gets the cached descriptors, nothing else.
        assert other.get_descriptor(entry, port, 1, length=18).status == 0
        assert other.control(entry, port, 0x40, 2, 0, 0, 0).status == 5


SIZES = [0, 1, 511, 512, 65535, 65536, 65537, 200000]


def test_bulk_data_integrity(loopback):
    c, entry, port, _ = loopback
    for size in SIZES:
        data = os.urandom(size)
        r = c.bulk_out(entry, port, 0x01, data)
        assert (r.status, r.error, r.code) == (0, 0, 0x1008), (size, r)
        assert read_exactly(c, entry, port, size) == data, size


def test_bulk_16_mib_both_ways_at_once(loopback):
    c, entry, port, _ = loopback
    data = os.urandom(16 << 20)
    out = c.submit(entry, port, 0x01, usbsrv.BULK, out=data)
    assert read_exactly(c, entry, port, len(data), chunk=16 << 20) == data
    assert c.reply(out).status == 0


def test_short_in_ends_a_transfer_and_a_second_in_waits(loopback, daemon):
    c, entry, port, name = loopback
    data = os.urandom(65536 + 1000)
    assert c.bulk_out(entry, port, 0x01, data).status == 0
    tag = c.submit(entry, port, 0x81, usbsrv.BULK, in_length=200000)
    first, second = c.reply(tag), c.reply(tag)
    assert (first.code, len(first.payload)) == (usbsrv.PARTIAL, 65536)
    assert (second.code, len(second.payload)) == (0x1008, 1000)
    assert first.payload + second.payload == data
    assert c.no_reply(tag, 0.2)

    # Two INs on an empty device: the second goes out only when the first is done.
    usb_env.sim(daemon, "usb", "trace", name, "clear")
    a = c.submit(entry, port, 0x81, usbsrv.BULK, in_length=512)
    b = c.submit(entry, port, 0x81, usbsrv.BULK, in_length=512)
    assert c.no_reply(a, 0.2) and c.no_reply(b, 0.01)
    assert sum("SUBMITURB type=3 ep=0x81" in l for l in trace(daemon, name)) == 1
    first, second = os.urandom(100), os.urandom(50)
    assert c.bulk_out(entry, port, 0x01, first).status == 0
    assert c.bulk_out(entry, port, 0x01, second).status == 0
    assert c.reply(a).payload == first
    assert c.reply(b).payload == second


def test_discard_and_abort(loopback):
    c, entry, port, _ = loopback
    # Discarding a waiting IN: only the 0x1009 answer, and no data is lost to it.
    tag = c.submit(entry, port, 0x81, usbsrv.BULK, in_length=64)
    r = c.discard(tag)
    assert (r.code, r.status) == (0x1009, 0)
    assert c.no_reply(tag, 0.3)
    assert c.discard(12345).status == 0
    data = os.urandom(64)
    assert c.bulk_out(entry, port, 0x01, data).status == 0
    assert read_exactly(c, entry, port, 64) == data
    # Aborting the endpoint: the waiting IN ends with 2/32, then the abort's answer.
    tag = c.submit(entry, port, 0x81, usbsrv.BULK, in_length=64)
    queued = c.submit(entry, port, 0x81, usbsrv.BULK, in_length=64)
    r = c.abort(entry, port, 0x81)
    assert (r.code, r.status) == (0x100B, 0)
    for t in (tag, queued):
        r = c.reply(t)
        assert (r.code, r.status, r.error) == (0x1008, 2, 32)


@pytest.mark.parametrize("endpoint, kind, out, packets", [
    (0x81, usbsrv.ISO, b"", [64] * 4),
    (0x01, usbsrv.ISO, b"y" * 256, [64] * 4),
    (0x81, usbsrv.INTERRUPT, b"", ()),
])
def test_a_transfer_of_another_type_than_its_endpoint_is_an_invalid_request(loopback, endpoint, kind, out,
                                                                           packets):
    c, entry, port, _ = loopback
    # The loopback's endpoints are bulk: the protocol's positive code, as for any other
    # request that does not fit, and the stream goes on after the request's data.
    length = 64 * len(packets) if endpoint & 0x80 and packets else 64 if endpoint & 0x80 else 0
    r = c.reply(c.submit(entry, port, endpoint, kind, in_length=length, out=out, packets=packets))
    assert (r.code, r.status, r.error, r.payload) == (0x1008, 3, EINVAL, b""), r
    assert c.bulk_out(entry, port, 0x01, b"after").status == 0
    assert read_exactly(c, entry, port, 5) == b"after"


def test_clear_halt_reset_and_a_stalled_endpoint(daemon):
    usb_env.start(daemon)
    usb_env.plug(daemon, "port:2", "stall")
    with usb_env.connect(daemon) as c:
        entry, port = usb_env.listed(c, 0x1D6B, 0x0106)
        assert c.open(entry, port).status == 0
        assert c.set_config(entry, port, 1).status == 0
        r, _ = c.bulk_in(entry, port, 0x81, 64)
        assert (r.status, r.error) == (3, neg(EPIPE))
        assert c.clear_halt(entry, port, 0x81).status == 0
        assert c.clear_halt(entry, port, 0x05).status == 3
        assert c.reset(entry, port).status == 0
        # The OUT side still works after the reset.
        assert c.bulk_out(entry, port, 0x01, b"x" * 10).status == 0
        # Closing and closing again.
        assert c.close_device(entry, port).status == 0
        assert c.close_device(entry, port).status == 0
        assert c.bulk_out(entry, port, 0x01, b"x").status == 5


def test_isochronous_in_split_into_urbs_of_32_packets(daemon):
    usb_env.start(daemon)
    usb_env.plug(daemon, "port:2", "iso")
    with usb_env.connect(daemon) as c:
        entry, port = usb_env.listed(c, 0x1D6B, 0x0107)
        assert c.open(entry, port, iso_split=True).status == 0
        assert c.set_config(entry, port, 1, [(0, 1)]).status == 0
        tag = c.submit(entry, port, 0x81, usbsrv.ISO, in_length=40 * 1024, packets=[1024] * 40)
        first, second = c.reply(tag), c.reply(tag)
        assert (first.code, first.word0 >> 8, second.code, second.word0 >> 8) == (usbsrv.PARTIAL, 32, 0x1008, 8)
        packets = usbsrv.iso_packets(first) + usbsrv.iso_packets(second)
        # The model's lengths repeat 1024, 512, 0, 3, 1024, 100; its bytes count on.
        pattern = [1024, 512, 0, 3, 1024, 100]
        assert [p[2] for p in packets] == [pattern[k % 6] for k in range(40)]
        stream = b"".join(p[3] for p in packets)
        assert stream == bytes(k & 0xFF for k in range(len(stream)))
        assert all(p[0] == 0 for p in packets)


def test_interrupt_in_from_a_keyboard(daemon):
    usb_env.start(daemon)
    name = usb_env.plug(daemon, "port:1", "hid")
    with usb_env.connect(daemon) as c:
        entry, port = usb_env.listed(c, 0x046D, 0xC31C)
        assert c.open(entry, port).status == 0
        assert c.set_config(entry, port, 1).status == 0
        tag = c.submit(entry, port, 0x81, usbsrv.INTERRUPT, in_length=8)
        assert c.no_reply(tag, 0.2)
        usb_env.sim(daemon, "usb", "poke", name, "report", "0000040000000000")
        r = c.reply(tag)
        assert (r.code, r.status, r.payload) == (0x1008, 0, bytes.fromhex("0000040000000000"))


def test_a_transfer_type_above_3_and_foreign_devices_are_refused(loopback, daemon):
    c, entry, port, _ = loopback
    r = c.reply(c.submit(entry, port, 0x01, 4, out=b"abc"))
    assert r.status == 3
    # The announced OUT bytes were consumed: the stream goes on.
    assert c.hello().status == 3
    with usb_env.connect(daemon) as other:
        r = other.reply(other.submit(entry, port, 0x01, usbsrv.BULK, out=b"x" * 100))
        assert (r.status, r.error) == (5, 12)
        r = other.reply(other.submit(entry, 9, 0x01, usbsrv.BULK, out=b"x" * 100))
        assert (r.status, r.error) == (3, 19)
        assert other.hello().status == 3


def resident_kib(daemon):
    """The daemon's resident memory (VmRSS of /proc/<pid>/status) in KiB."""
    pid = daemon.proc.pid  # ip netns exec runs the daemon in its own place
    with open("/proc/%d/comm" % pid) as f:
        assert f.read().strip() == "qmr"
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS for %d" % pid)


def answer(c, tag):
    """The reply already received for the tag, or None."""
    try:
        return c.reply(tag, timeout=0.001)
    except usbsrv.ProtocolError:
        return None


def test_waiting_in_transfers_are_capped_and_hold_no_memory(loopback, daemon):
    c, entry, port, _ = loopback
    # An IN asking for 4 GiB keeps the endpoint busy; every further one would wait behind it.
    busy = c.submit(entry, port, 0x81, usbsrv.BULK, in_length=0xFFFFFFFF)
    assert c.heartbeat(0).status == 0
    base = resident_kib(daemon)
    tags = []
    for batch in range(1, 21):
        tags += [c.submit(entry, port, 0x81, usbsrv.BULK, in_length=0xFFFFFFFF) for _ in range(50)]
        # The heartbeat's answer comes after those of every request before it.
        assert c.heartbeat(batch).payload == struct.pack(">I", batch)
        grown = resident_kib(daemon) - base
        assert grown < 32 * 1024, "%d requests waiting: %d KiB more" % (len(tags), grown)
    replies = [answer(c, t) for t in tags]
    refused = [r for r in replies if r is not None]
    big_waiting = [t for t, r in zip(tags, replies) if r is None]
    assert len(refused) >= 900, len(refused)
    assert all((r.code, r.status, r.error, r.payload) == (0x1008, 3, 12, b"") for r in refused), refused[:3]

    # Small INs wait up to the cap; the one over it is refused, and the stream stays in step.
    small = [c.submit(entry, port, 0x81, usbsrv.BULK, in_length=512) for _ in range(100)]
    assert c.hello().status == 3
    replies = [answer(c, t) for t in small]
    waiting = [t for t, r in zip(small, replies) if r is None]
    assert waiting == small[:len(waiting)] and 0 < len(waiting) < len(small), len(waiting)
    assert all((r.status, r.error) == (3, 12) for r in replies if r is not None)
    assert c.no_reply(busy, 0.01)

    # Every transfer that was let wait is still there: the abort ends each with its reply.
    assert c.abort(entry, port, 0x81).status == 0
    for t in [busy] + big_waiting + waiting:
        r = c.reply(t)
        assert (r.code, r.status, r.error) == (0x1008, 2, 32), t
    data = os.urandom(1000)
    assert c.bulk_out(entry, port, 0x01, data).status == 0
    assert read_exactly(c, entry, port, len(data)) == data


def whole_iso_in(c, entry, port, packets=40):
    """One isochronous IN transfer of that many 1024-byte packets: its packets, all replies read."""
    tag = c.submit(entry, port, 0x81, usbsrv.ISO, in_length=packets * 1024, packets=[1024] * packets)
    got = []
    while True:
        r = c.reply(tag)
        assert (r.status, r.error) == (0, 0), r
        got += usbsrv.iso_packets(r)
        if r.code != usbsrv.PARTIAL:
            return got


@pytest.mark.parametrize("first_split", [True, False], ids=["split-first", "unsplit-first"])
@pytest.mark.parametrize("leave", ["close", "disconnect"])
def test_clients_in_turn_each_get_isochronous_in(daemon, first_split, leave):
    usb_env.start(daemon)
    usb_env.plug(daemon, "port:2", "iso")
    pattern = [1024, 512, 0, 3, 1024, 100]
    for split in (first_split, not first_split):
        # Each client configures the alternate setting that has the isochronous endpoint.
        c = usb_env.connect(daemon)
        entry, port = usb_env.listed(c, 0x1D6B, 0x0107)
        assert c.open(entry, port, iso_split=split).status == 0
        assert c.set_config(entry, port, 1, [(0, 1)]).status == 0
        for _ in range(2):
            packets = whole_iso_in(c, entry, port)
            # The model's packet lengths go on from where the last transfer left them.
            lengths = [p[2] for p in packets]
            assert any(lengths == [pattern[(k + at) % 6] for k in range(40)] for at in range(6)), (split, lengths)
            assert all(p[0] == 0 for p in packets)
        if leave == "close":
            assert c.close_device(entry, port).status == 0
        c.close()
        # The device is free again before the next client comes.
        with usb_env.connect(daemon) as probe:
            daemon.wait_for(lambda: struct.unpack(">I", probe.status(entry, port).payload[:4])[0] & 1 == 0,
                            what="the device released")
