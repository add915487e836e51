"""The appliance's P2P peer table under a crowd on nlsim's air: a group owner heard once
lists a client in its Group Info and falls silent, and more fresh devices than the table
holds arrive. The owner's old entry keeps coming back in the scan results; adding its
client to the full table must make room with a fresher device, never with the owner's
record being updated (freeing it was a use-after-free, reachable by anyone in radio
range, which the sanitizer build of the daemon turns into an abort)."""
import struct
import time

from test_p2p_discovery import p2p_attr, p2p_element
from wifi_air import air, ap_host  # noqa: F401 (the fixture of the test below)

OWNER = "02:00:00:00:dd:01"   # the owner's P2P device address
OWNER_BSSID = "02:00:00:00:dd:02"
CLIENT = "02:00:00:00:dd:10"
CROWD = 60  # group owners with a client each: more than the 100 entries of the table


def raw(addr):
    return bytes.fromhex(addr.replace(":", ""))


def name_tlv(name):
    return struct.pack(">HH", 0x1011, len(name)) + name


def device_info(addr, name):
    # address, config methods (display, push button, keypad), primary type, no secondary
    return raw(addr) + struct.pack(">H", 0x0188) + bytes.fromhex("000a0050f2040005") + b"\x00" + name_tlv(name)


def owner_elements(owner, client, name):
    """A group owner's P2P element: capability (owner bit), Device Info, and a Group
    Info that lists one client."""
    desc = (raw(client) + raw(client)[:5] + b"\xff" + b"\x25" + struct.pack(">H", 0x0188)
            + bytes.fromhex("000a0050f2040005") + b"\x00" + name_tlv(b"client-of-" + name))
    return p2p_element(p2p_attr(2, b"\x25\x09") + p2p_attr(13, device_info(owner, name))
                       + p2p_attr(14, bytes([len(desc)]) + desc))


def crowd(i):
    """The BSSID, device address and client of the i-th fresh group owner."""
    return "02:00:00:00:ee:%02x" % i, "02:00:00:00:ef:%02x" % i, "02:00:00:00:ec:%02x" % i


def alive_until(h, seconds, done=None):
    """Reads the monitor for the given time, or until done() holds (which it must by
    then), the daemon alive throughout."""
    end = time.monotonic() + seconds
    while not (done and done()) and time.monotonic() < end:
        assert h.daemon.proc.poll() is None, h.daemon.output()[-8000:]
        assert h.ctrl.request("PING") == "PONG\n", h.daemon.output()[-8000:]
        try:
            h.mon.wait_event_after("\x00", len(h.mon.events), 1)
        except AssertionError:
            pass
    assert done is None or done(), h.mon.events[-20:]


def test_silent_group_owner_and_a_crowd_never_free_the_record_being_updated(ap_host):
    h = ap_host
    # Scan results keep the silent owner's entry (with its age) for the whole test.
    air(h, "set", "phy0", "bss-expire-ms=600000")
    air(h, "ap", "add", "go", "bssid=" + OWNER_BSSID, "ssid=DIRECT-go", "freq=2412",
        "ies=" + owner_elements(OWNER, CLIENT, b"silent-go").hex())
    start = len(h.mon.events)
    assert h.ctrl.request("P2P_FIND type=social") == "OK\n"
    h.mon.wait_event_after("p2p_dev_addr=" + OWNER, start, 60)
    h.mon.wait_event_after("p2p_dev_addr=" + CLIENT, start, 60)

    # The owner falls silent; a crowd of fresh devices fills the table past its size.
    air(h, "ap", "set", "go", "silent=1")
    time.sleep(1.5)  # the owner's entry is now clearly older than anything that follows
    start = len(h.mon.events)
    for i in range(CROWD):
        bssid, dev, client = crowd(i)
        air(h, "ap", "add", "g%d" % i, "bssid=" + bssid, "ssid=DIRECT-g%d" % i, "freq=2412",
            "ies=" + owner_elements(dev, client, b"go-%d" % i).hex())
    last = "p2p_dev_addr=" + crowd(CROWD - 1)[2]
    alive_until(h, 90, lambda: any(last in e for e in h.mon.events[start:]))

    # Some more rounds of the find: the owner's old entry comes back each time with its
    # client, the crowd pushes them out again.
    alive_until(h, 20)
    peers, addr = [], h.ctrl.request("P2P_PEER FIRST")
    while addr != "FAIL\n" and len(peers) <= 200:
        peers.append(addr.splitlines()[0])
        addr = h.ctrl.request("P2P_PEER NEXT-" + peers[-1])
    assert len(peers) <= 100 and len(set(peers)) == len(peers), peers
    assert h.ctrl.request("P2P_STOP_FIND") == "OK\n"
