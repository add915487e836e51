"""Discovery frames of our supplicant (tests/tools/peer_supplicant on nlsim's air,
tests/fixtures/radios/p2p-station.conf) with the operator's vendor elements and extended
listen timing: the probe requests of a find carry the element of slot 0 before the P2P
element and, while "P2P_EXT_LISTEN" has set it, the Extended Listen Timing attribute;
the probe responses of a listening device carry the element of slot 1 between its WPS
and P2P elements, as a scripted P2P device hears them. The words that need a P2P client
group or a listen-offload back end are refused on a plain device."""
import struct

from test_p2p_discovery import (PY, air, elements, listen_on_channel_6, p2p_attr, p2p_attributes,  # noqa: F401
                                p2p_element, probe_response_to, py_device_elements)

P2P_OUI = bytes.fromhex("506f9a09")


def vendor_elem(slot):
    return bytes([221, 5, 0x00, 0x11, 0x22, slot, 0xEE])


def find_probe_elements(sim, station, ifname=None):
    """The elements (ie=) of the probe requests of one social find of the station (sent on
    ifname, by default the station's own interface), each scan request's list once."""
    ifname = ifname or station.ifname
    sim.ok("scans clear")
    m = station.mark()
    assert station.command("P2P_FIND 2 type=social") == "OK\n"
    station.wait_event("P2P-FIND-STOPPED ", m, timeout=30)
    lists = []
    for line in sim.ok("scans"):
        if " trigger %s " % ifname in line and " ie=" in line:
            lists.append(elements(bytes.fromhex(line.split(" ie=", 1)[1].split()[0])))
    assert lists, sim.ok("scans")
    return lists


def test_find_probes_carry_slot_zero_and_extended_listen_timing(air):
    sim, start = air
    a = start("wlan0")
    assert a.command("VENDOR_ELEM_ADD 0 " + vendor_elem(0).hex()) == "OK\n"
    assert a.command("VENDOR_ELEM_ADD 1 " + vendor_elem(1).hex()) == "OK\n"
    assert a.command("P2P_EXT_LISTEN 100 1000") == "OK\n"
    for elems in find_probe_elements(sim, a):
        ids = [(e[0], e[1][:4]) for e in elems]
        mine = ids.index((221, vendor_elem(0)[2:6]))
        assert mine < ids.index((221, P2P_OUI)), ids
        assert (221, vendor_elem(1)[2:6]) not in ids, ids
        # Extended Listen Timing: availability period 100 ms every 1000 ms.
        assert p2p_attributes(elems)[8] == struct.pack("<HH", 100, 1000)

    # Without values the timing is switched off; slot 0 emptied leaves the probes bare.
    assert a.command("P2P_EXT_LISTEN") == "OK\n"
    assert a.command("VENDOR_ELEM_REMOVE 0 *") == "OK\n"
    for elems in find_probe_elements(sim, a):
        assert 8 not in p2p_attributes(elems)
        assert not [e for e in elems if e[0] == 221 and e[1][:3] == b"\x00\x11\x22"], elems
    for bad in ("P2P_EXT_LISTEN 500 400", "P2P_EXT_LISTEN 100", "P2P_EXT_LISTEN 100 x"):
        assert a.command(bad) == "FAIL\n", bad


def test_listen_probe_response_carries_slot_one_between_wps_and_p2p(air):
    sim, start = air
    sim.ok("p2p add py mac=%s freq=2437 ies=%s answer=0" % (PY, py_device_elements().hex()))
    a = start("wlan0")
    assert a.command("VENDOR_ELEM_ADD 1 " + vendor_elem(1).hex()) == "OK\n"
    listen_on_channel_6(a, "lis-wlan0")
    frame = probe_response_to(sim, "py", 2437, p2p_element(p2p_attr(2, b"\x21\x00")))
    kinds = []
    for eid, body in elements(frame[36:]):
        if eid == 221:
            kinds.append("wps" if body[:4] == bytes.fromhex("0050f204") else "p2p" if body[:4] == P2P_OUI
                         else body.hex())
    assert kinds == ["wps", vendor_elem(1)[2:].hex(), "p2p"], kinds


def test_words_for_clients_and_offload_are_refused_on_a_plain_device(air):
    sim, start = air
    a = start("wlan0")
    # No P2P client group here, no listen offload in any back end.
    for cmd in ("P2P_PRESENCE_REQ", "P2P_PRESENCE_REQ 10000 102400", "P2P_LO_START 2437 100 200 3",
                "P2P_PRESENCE_REQ 1 2 3", "P2P_LO_START 2437"):
        assert a.command(cmd) == "FAIL\n", cmd
    assert a.command("P2P_LO_STOP") == "OK\n"
    assert a.command("P2P_EXT_LISTEN") == "OK\n"
