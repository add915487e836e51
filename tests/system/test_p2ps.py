"""P2P services (P2PS) on nlsim's air (tests/fixtures/radios/p2p-station.conf): our
supplicant (tests/tools/peer_supplicant on wlan0) advertises ASP services with
"P2P_SERVICE_ADD asp" and listens; a scripted P2P device of nlsim, whose frames the test
builds with struct from the Wi-Fi P2P and P2PS layouts, seeks them. A probe request
carrying a service hash is answered with the Advertised Service Info of the service the
hash names (the wildcard "org.wi-fi.wfds" names every service of that family), and a
provision discovery request for an advertisement that does not accept on its own is
answered "information currently unavailable" while the advertiser's user is asked with
"P2PS-PROV-START"."""
import hashlib
import struct
import time

from test_p2p_discovery import (PY, WLAN0, WLAN1, air, elements, listen_on_channel_6, p2p_attr,  # noqa: F401 (fixture)
                                p2p_attributes, p2p_element, py_device_elements, probe_response_to, wait_until)

PY_NAME = b"py-seeker"


def mac(text):
    return bytes.fromhex(text.replace(":", ""))


def service_hash(name):
    """The P2PS service hash: the first 6 bytes of SHA-256 of the name in lower case."""
    return hashlib.sha256(name.lower().encode()).digest()[:6]


def advertise(station, fields):
    reply = station.command("P2P_SERVICE_ADD asp " + fields)
    assert reply == "OK\n", fields


def advertised(body):
    """The entries of an Advertised Service Info attribute: (id, config methods, name)."""
    out, pos = [], 0
    while pos < len(body):
        adv_id, = struct.unpack_from("<I", body, pos)
        methods, n = struct.unpack_from(">HB", body, pos + 4)
        out.append((adv_id, methods, body[pos + 7:pos + 7 + n]))
        pos += 7 + n
    return out


def test_probe_with_service_hash_is_answered_with_the_advertised_service(air):
    sim, start = air
    sim.ok("p2p add py mac=%s freq=2437 ies=%s answer=0" % (PY, py_device_elements().hex()))
    a = start("wlan0")
    advertise(a, "1 1a2b 1 1108 org.example.print svc_info='A4 paper'")
    advertise(a, "0 77 1 1000 org.wi-fi.wfds.send.rx")
    listen_on_channel_6(a, "asp-wlan0")
    cases = [
        # Any case of the name hashes alike.
        ("Org.Example.Print", [(0x1A2B, 0x1108, b"org.example.print")]),
        ("org.wi-fi.wfds", [(0, 0, b"org.wi-fi.wfds")]),
    ]
    for name, entries in cases:
        probe_ies = p2p_element(p2p_attr(2, b"\x21\x00") + p2p_attr(6, b"XX\x04\x51\x06") +
                                p2p_attr(21, service_hash(name)))
        frame = probe_response_to(sim, "py", 2437, probe_ies)
        assert frame[4:10] == mac(PY)
        attrs = p2p_attributes(elements(frame[36:]))
        assert 25 in attrs, (name, attrs)
        assert advertised(attrs[25]) == entries, name


def test_seeking_instance_gets_the_advertised_service_from_the_other(air):
    """Two instances of our stack: one advertises and listens, the other seeks the service
    by name; the seeker's probe requests carry the name's hash and the advertiser's
    probe response to it carries the advertised service."""
    sim, start = air
    a, b = start("wlan0"), start("wlan1")
    advertise(a, "1 1a2b 1 1108 org.example.print svc_info='A4 paper'")
    advertise(a, "0 77 1 1000 org.wi-fi.wfds.send.rx")
    listen_on_channel_6(a, "asp-wlan0")
    mb = b.mark()
    assert b.command("P2P_FIND 30 seek=org.example.print") == "OK\n"
    b.wait_event("P2P-DEVICE-FOUND " + WLAN0, mb, timeout=60)

    # The advertiser's probe responses to the seeker, as its FRAME requests carried them
    # (nlsim records every netlink message; the frame is the attribute FRAME, 51).
    def answers():
        with open(sim.path("run/nlsim.pcap"), "rb") as f:
            raw = f.read()
        head = b"\x50\x00\x00\x00" + mac(WLAN1) + mac(WLAN0)
        out, pos = [], raw.find(head)
        while pos >= 4:
            length, kind = struct.unpack_from("<HH", raw, pos - 4)
            if kind == 51 and length > 4 + 36:
                attrs = p2p_attributes(elements(raw[pos + 36:pos + length - 4]))
                if 25 in attrs:
                    out.append(attrs)
            pos = raw.find(head, pos + 1)
        return out
    attrs = wait_until("the advertised service in a probe response to the seeker", answers, 30)[0]
    # Only the sought service, not the other one the advertiser has.
    assert advertised(attrs[25]) == [(0x1A2B, 0x1108, b"org.example.print")]
    # The seeker asked by the hash of the name (SHA-256 computed here), in a Service Hash
    # attribute (21) of its probe requests' P2P element.
    wanted = p2p_attr(21, service_hash("org.example.print")).hex()
    assert any(" trigger wlan1 " in l and wanted in l for l in sim.ok("scans")), \
        "no probe request of the seeker carried the service hash"
    assert b.command("P2P_STOP_FIND") == "OK\n"


def pd_request(adv_id, session, methods, token):
    """A provision discovery request of the scripted device for a P2PS session as client
    (public action, vendor specific, P2P subtype 7): capability, device info, channel
    list, connection capability, advertisement id, configuration timeout, listen
    channel, session id, feature capability (UDP), then a WPS element with the methods."""
    dev_info = (mac(PY) + struct.pack(">H", 0x1108) + bytes.fromhex("000a0050f2040005") + b"\x00" +
                struct.pack(">HH", 0x1011, len(PY_NAME)) + PY_NAME)
    attrs = (p2p_attr(2, b"\x25\x22") + p2p_attr(13, dev_info) +
             p2p_attr(11, b"XX\x04" + bytes([81, 11]) + bytes(range(1, 12))) + p2p_attr(23, b"\x02") +
             p2p_attr(24, struct.pack("<I", adv_id) + mac(WLAN0)) + p2p_attr(5, b"\x64\x14") +
             p2p_attr(6, b"XX\x04\x51\x06") + p2p_attr(22, b"hello 'you'") +
             p2p_attr(26, struct.pack("<I", session) + mac(PY)) + p2p_attr(27, b"\x01\x00"))
    wps = struct.pack(">HHH", 0x1008, 2, methods)
    body = struct.pack("<BB4sBB", 4, 9, bytes.fromhex("506f9a09"), 7, token) + p2p_element(attrs) + \
        bytes([221, 4 + len(wps)]) + bytes.fromhex("0050f204") + wps
    return struct.pack("<HH6s6s6sH", 0x00D0, 0, mac(WLAN0), mac(PY), mac(WLAN0), 0) + body


def pd_response(sim, request, token):
    """Sends the scripted device's provision discovery request until our response (P2P
    subtype 8 with the request's token) is in nlsim's news: the response frame."""
    def answered():
        since = len(sim.ok("news"))
        sim.ok("p2p frame py %s freq=2437" % request.hex())
        time.sleep(0.3)
        for line in sim.ok("news")[since:]:
            if "p2p-heard p2p=py" in line and " frame=d0" in line:
                f = bytes.fromhex(line.rsplit("frame=", 1)[1])
                if f[24:32] == bytes.fromhex("0409506f9a0908") + bytes([token]):
                    return f
        return None
    return wait_until("the Provision Discovery Response", answered, timeout=60)


def test_p2ps_request_without_auto_accept_is_deferred_to_the_user(air):
    sim, start = air
    sim.ok("p2p add py mac=%s freq=2437 ies=%s answer=0" % (PY, py_device_elements().hex()))
    a = start("wlan0")
    advertise(a, "0 1a2b 1 108 org.example.print")
    listen_on_channel_6(a, "asp-wlan0")
    m = a.mark()
    f = pd_response(sim, pd_request(0x1A2B, 0x77, 0x0008, 5), 5)
    assert f[10:16] == f[16:22] == mac(WLAN0)
    elems = elements(f[32:])
    attrs = p2p_attributes(elems)
    assert attrs[0] == b"\x01"  # information currently unavailable: the user decides
    assert attrs[24] == struct.pack("<I", 0x1A2B) + mac(WLAN0)
    assert attrs[26] == struct.pack("<I", 0x77) + mac(PY)
    assert attrs[27][0] == 0x01
    wps = [e[1][4:] for e in elems if e[0] == 221 and e[1][:4] == bytes.fromhex("0050f204")]
    assert wps and struct.unpack(">HHH", wps[0]) == (0x1008, 2, 0x0008)
    # The advertiser's user is asked, to show the PIN the seeker will type.
    ev = a.wait_event("P2PS-PROV-START " + PY, m, timeout=30)
    assert ("adv_id=1a2b conncap=4 adv_mac=%s session=77 mac=%s dev_passwd_id=1 info='hello \\'you\\'' "
            "feature_cap=0100" % (WLAN0, PY)) in ev, ev

