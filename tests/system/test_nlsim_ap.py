"""nlsim as the air between two simulated radios (tests/fixtures/radios/two-radios.conf):
an AP interface on phy1 (wlan1) that beacons, answers probes and takes stations, driven
by a Python genl client as the AP's software would drive the kernel, and a station on
phy0 (wlan0) driven by another client or by Debian's iw. Every test ends with a check of
the netlink capture."""
import socket
import struct

import pytest

import nl80211_uapi as uapi
from nlclient import ATTR, CMD, NLM_F_DUMP, _in_netns, attr, flag, iw_scan, mac, nest, parse_attrs, u8, u16, u32
from test_nlsim import ifindex, nlsim, peer_ns, scan_results, up  # noqa: F401 (the fixtures)

STA = "02:00:00:00:01:00"  # wlan0 on phy0
BSSID = "02:00:00:00:01:10"  # wlan1 on phy1
CONF = "two-radios.conf"
IFTYPE = {k[len("NL80211_IFTYPE_"):]: v for k, v in uapi.enum("nl80211_iftype").items()
          if k.startswith("NL80211_IFTYPE_")}
STA_INFO = {v: k[len("NL80211_STA_INFO_"):] for v, k in uapi.names("nl80211_sta_info", "NL80211_STA_INFO_").items()}
FLAG = {k[len("NL80211_STA_FLAG_"):]: v for k, v in uapi.enum("nl80211_sta_flags").items()
        if k.startswith("NL80211_STA_FLAG_")}
TXQ = {k[len("NL80211_TXQ_ATTR_"):]: v for k, v in uapi.enum("nl80211_txq_attr").items()
       if k.startswith("NL80211_TXQ_ATTR_")}
RATES = bytes([1, 8, 0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12, 0x18, 0x24])
RSN = bytes.fromhex("30140100000fac040100000fac040100000fac020000")


def beacon(ssid=b"lab", hidden=0, capa=0x0411, chan=6, tail=b""):
    """A beacon as an AP's software builds it: head (header, fixed fields, SSID, rates,
    DS parameter set) and tail (extended rates and what the caller adds)."""
    sid = b"" if hidden == 1 else bytes(len(ssid)) if hidden == 2 else ssid
    head = b"\x80\x00\x00\x00" + b"\xff" * 6 + mac(BSSID) * 2 + b"\x00\x00" + bytes(8)
    head += struct.pack("<HH", 100, capa) + bytes([0, len(sid)]) + sid + RATES + bytes([3, 1, chan])
    return head, bytes([50, 4, 0x30, 0x48, 0x60, 0x6C]) + tail


def mgmt(fc, da, sa, bssid, body):
    return struct.pack("<H", fc) + b"\x00\x00" + mac(da) + mac(sa) + mac(bssid) + b"\x00\x00" + body


def start_ap(g, idx, freq=2437, ssid=b"lab", hidden=0, tail=b"", extra=b"", cmd="START_AP"):
    head, t = beacon(ssid, hidden, tail=tail)
    attrs = u32(ATTR["IFINDEX"], idx) + attr(ATTR["BEACON_HEAD"], head) + attr(ATTR["BEACON_TAIL"], t)
    if cmd == "START_AP":
        attrs += u32(ATTR["BEACON_INTERVAL"], 100) + u32(ATTR["DTIM_PERIOD"], 2) + attr(ATTR["SSID"], ssid) + \
            u32(ATTR["HIDDEN_SSID"], hidden)
        if freq:
            attrs += u32(ATTR["WIPHY_FREQ"], freq)
    return g.request(CMD[cmd], attrs + extra)[0]


def ap_iface(sim, g, name="wlan1"):
    """wlan1 as an AP interface, up; its index."""
    idx = ifindex(sim, name)
    assert g.request(CMD["SET_INTERFACE"], u32(ATTR["IFINDEX"], idx) + u32(ATTR["IFTYPE"], IFTYPE["AP"]))[0] == 0
    up(sim, name)
    return idx


def register(g, idx, *types):
    for t in types:
        err, _ = g.request(CMD["REGISTER_FRAME"], u32(ATTR["IFINDEX"], idx) + u16(ATTR["FRAME_TYPE"], t) +
                           attr(ATTR["FRAME_MATCH"], b""))
        assert err == 0, (t, err)


def send_frame(g, idx, frame, freq=None, offchannel=False):
    """FRAME from an interface; (cookie, TX status event). Another channel than the
    interface's own needs offchannel."""
    attrs = u32(ATTR["IFINDEX"], idx) + attr(ATTR["FRAME"], frame)
    if freq:
        attrs += u32(ATTR["WIPHY_FREQ"], freq)
    if offchannel:
        attrs += flag(ATTR["OFFCHANNEL_TX_OK"])
    err, replies = g.request(CMD["FRAME"], attrs)
    assert err == 0
    cookie = replies[0].get(ATTR["COOKIE"])
    status = g.wait_event(CMD["FRAME_TX_STATUS"], pred=lambda m: m.get(ATTR["COOKIE"]) == cookie)
    return cookie, status


def link_up(sim, name):
    return "LOWER_UP" in sim.plain("ip", "link", "show", name).stdout


def state_word(sim, prefix, key):
    for line in sim.state():
        if line.startswith(prefix):
            return dict(w.split("=", 1) for w in line.split()[2:] if "=" in w).get(key)
    return None


def test_ap_interface_beacons_with_carrier_and_takes_its_settings(nlsim):
    sim = nlsim(CONF)
    sim.requests_any = True  # bad requests on purpose
    g = sim.genl().join("mlme")
    sta = ifindex(sim, "wlan0")
    up(sim, "wlan0")
    # The kernel's refusals: a station interface does not beacon; an AP needs its
    # interface up, a beacon, intervals in range and a channel it may transmit on.
    assert start_ap(g, sta) == -95
    idx = ifindex(sim, "wlan1")
    assert g.request(CMD["SET_INTERFACE"], u32(ATTR["IFINDEX"], idx) + u32(ATTR["IFTYPE"], IFTYPE["AP"]))[0] == 0
    assert start_ap(g, idx) == -100  # down
    up(sim, "wlan1")
    ix = u32(ATTR["IFINDEX"], idx)
    head, tail = beacon()
    cases = [
        ("no beacon head", ix + u32(ATTR["BEACON_INTERVAL"], 100) + u32(ATTR["DTIM_PERIOD"], 1), -22),
        ("head not a beacon", ix + attr(ATTR["BEACON_HEAD"], b"\x50" + head[1:]) +
         u32(ATTR["BEACON_INTERVAL"], 100) + u32(ATTR["DTIM_PERIOD"], 1) + u32(ATTR["WIPHY_FREQ"], 2437), -22),
        ("head elements cut short", ix + attr(ATTR["BEACON_HEAD"], head + b"\xdd\x09") +
         u32(ATTR["BEACON_INTERVAL"], 100) + u32(ATTR["DTIM_PERIOD"], 1) + u32(ATTR["WIPHY_FREQ"], 2437), -22),
        ("beacon interval 5 TU", ix + attr(ATTR["BEACON_HEAD"], head) + u32(ATTR["BEACON_INTERVAL"], 5) +
         u32(ATTR["DTIM_PERIOD"], 1) + u32(ATTR["WIPHY_FREQ"], 2437), -22),
        ("hidden mode 3", ix + attr(ATTR["BEACON_HEAD"], head) + u32(ATTR["BEACON_INTERVAL"], 100) +
         u32(ATTR["DTIM_PERIOD"], 1) + u32(ATTR["WIPHY_FREQ"], 2437) + u32(ATTR["HIDDEN_SSID"], 3), -22),
        ("no channel at all", ix + attr(ATTR["BEACON_HEAD"], head) + u32(ATTR["BEACON_INTERVAL"], 100) +
         u32(ATTR["DTIM_PERIOD"], 1), -22),
        ("a radar channel", ix + attr(ATTR["BEACON_HEAD"], head) + u32(ATTR["BEACON_INTERVAL"], 100) +
         u32(ATTR["DTIM_PERIOD"], 1) + u32(ATTR["WIPHY_FREQ"], 5260), -22),
        ("a channel the radio lacks", ix + attr(ATTR["BEACON_HEAD"], head) + u32(ATTR["BEACON_INTERVAL"], 100) +
         u32(ATTR["DTIM_PERIOD"], 1) + u32(ATTR["WIPHY_FREQ"], 2484), -22),
        ("stop while not beaconing", None, -2),
        ("new beacon while not beaconing", None, -22),
        ("BSS settings while not beaconing", None, -2),
    ]
    for name, attrs, want in cases:
        if name.startswith("stop"):
            err = g.request(CMD["STOP_AP"], ix)[0]
        elif name.startswith("new beacon"):
            err = start_ap(g, idx, cmd="SET_BEACON")
        elif name.startswith("BSS"):
            err = g.request(CMD["SET_BSS"], ix + u8(ATTR["BSS_CTS_PROT"], 1))[0]
        else:
            err = g.request(CMD["START_AP"], attrs)[0]
        assert err == want, "%s: %s, wanted %s" % (name, err, want)
    assert not link_up(sim, "wlan1")

    # A channel set before (SET_WIPHY) serves a START_AP that names none.
    assert g.request(CMD["SET_WIPHY"], ix + u32(ATTR["WIPHY_FREQ"], 2437))[0] == 0
    assert g.request(CMD["SET_WIPHY"], u32(ATTR["IFINDEX"], sta) + u32(ATTR["WIPHY_FREQ"], 2437))[0] == -95
    assert start_ap(g, idx, freq=None) == 0
    sim.wait_for(lambda: link_up(sim, "wlan1"), what="carrier while beaconing")
    assert start_ap(g, idx) == -114  # already beaconing
    err, info = g.request(CMD["GET_INTERFACE"], ix)
    assert info[0].u32(ATTR["IFTYPE"]) == IFTYPE["AP"] and info[0].u32(ATTR["WIPHY_FREQ"]) == 2437
    assert info[0].get(ATTR["SSID"]) == b"lab"
    # Moving a beaconing AP to another channel is refused.
    assert g.request(CMD["SET_WIPHY"], ix + u32(ATTR["WIPHY_FREQ"], 2412))[0] == -16
    assert start_ap(g, idx, cmd="SET_BEACON", tail=RSN) == 0
    assert g.request(CMD["SET_BSS"], ix + u8(ATTR["BSS_CTS_PROT"], 1) + u8(ATTR["BSS_SHORT_SLOT_TIME"], 1) +
                     u16(ATTR["BSS_HT_OPMODE"], 4) + u8(ATTR["AP_ISOLATE"], 0) +
                     attr(ATTR["BSS_BASIC_RATES"], bytes([2, 4, 11, 22])))[0] == 0
    # TX queue parameters per access category; thresholds of the radio.
    queue = nest(ATTR["WIPHY_TXQ_PARAMS"], nest(1, u8(TXQ["AC"], 1) + u16(TXQ["TXOP"], 94) + u16(TXQ["CWMIN"], 15) +
                                                u16(TXQ["CWMAX"], 1023) + u8(TXQ["AIFS"], 3)))
    assert g.request(CMD["SET_WIPHY"], ix + queue)[0] == 0
    bad_queue = nest(ATTR["WIPHY_TXQ_PARAMS"], nest(1, u8(TXQ["AC"], 4) + u16(TXQ["TXOP"], 0) +
                                                    u16(TXQ["CWMIN"], 15) + u16(TXQ["CWMAX"], 1023) +
                                                    u8(TXQ["AIFS"], 3)))
    assert g.request(CMD["SET_WIPHY"], ix + bad_queue)[0] == -22
    assert g.request(CMD["SET_WIPHY"], u32(ATTR["IFINDEX"], sta) + queue)[0] == -22  # a station has no queues
    assert g.request(CMD["SET_WIPHY"], ix + u32(ATTR["WIPHY_FRAG_THRESHOLD"], 100))[0] == -22
    assert g.request(CMD["SET_WIPHY"], ix + u32(ATTR["WIPHY_FRAG_THRESHOLD"], 1001) +
                     u32(ATTR["WIPHY_RTS_THRESHOLD"], 0xFFFFFFFF))[0] == 0
    want = {"cts": "1", "slot": "1", "ht-opmode": "4", "isolate": "0", "basic-rates": "02040b16",
            "txq": "1:3/15/1023/94", "frag": "1000", "rts": "4294967295", "freq": "2437", "beaconing": "1"}
    for key, value in want.items():
        assert state_word(sim, "ap-iface wlan1", key) == value, key
    assert g.request(CMD["STOP_AP"], ix)[0] == 0
    sim.wait_for(lambda: not link_up(sim, "wlan1"), what="no carrier once stopped")
    assert g.request(CMD["STOP_AP"], ix)[0] == -2
    # Stopped by its interface going down, the AP's software hears STOP_AP.
    assert start_ap(g, idx) == 0
    sim.plain("ip", "link", "set", "wlan1", "down")
    ev = g.wait_event(CMD["STOP_AP"])
    assert ev.u32(ATTR["IFINDEX"]) == idx
    assert state_word(sim, "ap-iface wlan1", "beaconing") == "0"


def test_ap_vlan_go_and_client_interfaces_are_made_on_the_second_radio(nlsim):
    sim = nlsim(CONF)
    g = sim.genl().join("config")
    for name, kind in (("ap1", "AP"), ("vlan1", "AP_VLAN"), ("go1", "P2P_GO"), ("cli1", "P2P_CLIENT")):
        err, reply = g.request(CMD["NEW_INTERFACE"], u32(ATTR["WIPHY"], 1) + attr(ATTR["IFNAME"], name) +
                               u32(ATTR["IFTYPE"], IFTYPE[kind]))
        assert err == 0, (name, err)
        assert reply[0].u32(ATTR["IFTYPE"]) == IFTYPE[kind] and reply[0].u32(ATTR["WIPHY"]) == 1
        ev = g.wait_event(CMD["NEW_INTERFACE"], pred=lambda m, n=name: m.get(ATTR["IFNAME"]) == n.encode() + b"\0")
        assert ev.u32(ATTR["IFTYPE"]) == IFTYPE[kind]
    # A P2P GO beacons like an AP.
    go = ifindex(sim, "go1")
    up(sim, "go1")
    assert start_ap(g, go, freq=2412) == 0
    assert g.request(CMD["DEL_INTERFACE"], u32(ATTR["IFINDEX"], go))[0] == 0
    # The default radio of one-radio configurations offers no AP VLAN.
    other = nlsim()
    h = other.genl()
    assert h.request(CMD["NEW_INTERFACE"], u32(ATTR["WIPHY"], 0) + attr(ATTR["IFNAME"], "vlan1") +
                     u32(ATTR["IFTYPE"], IFTYPE["AP_VLAN"]))[0] == -95


def test_frames_from_the_ap_are_acked_only_by_an_addressee_listening_there(nlsim):
    sim = nlsim(CONF)
    ap = sim.genl().join("mlme")
    idx = ap_iface(sim, ap)
    assert start_ap(ap, idx) == 0
    up(sim, "wlan0")
    action = mgmt(0xD0, STA, BSSID, BSSID, b"\x7f\x00\x11\x22\x01\x02")
    cookie, status = send_frame(ap, idx, action)
    assert status.get(ATTR["ACK"]) is None and status.get(ATTR["FRAME"]) == action
    assert struct.unpack("<Q", cookie)[0] != 0
    # A station scanning the AP's channel listens there: its registration gets the frame.
    st = sim.genl().join("scan")
    sta = ifindex(sim, "wlan0")
    assert st.request(CMD["REGISTER_FRAME"], u32(ATTR["IFINDEX"], sta) + attr(ATTR["FRAME_MATCH"], b"\x7f"))[0] == 0
    sim.ok("set phy0 scan-ms=4000")
    assert st.request(CMD["TRIGGER_SCAN"], u32(ATTR["IFINDEX"], sta) +
                      nest(ATTR["SCAN_FREQUENCIES"], u32(1, 2437)))[0] == 0
    cookie2, status = send_frame(ap, idx, action)
    assert status.get(ATTR["ACK"]) is not None and cookie2 != cookie
    got = st.wait_event(CMD["FRAME"])
    assert got.get(ATTR["FRAME"]) == action and got.u32(ATTR["WIPHY_FREQ"]) == 2437
    # On another channel nobody hears it; a group frame is never acknowledged.
    assert send_frame(ap, idx, action, freq=2412, offchannel=True)[1].get(ATTR["ACK"]) is None
    group = mgmt(0xD0, "ff:ff:ff:ff:ff:ff", BSSID, BSSID, b"\x7f\x00\x11\x22\x01\x02")
    assert send_frame(ap, idx, group)[1].get(ATTR["ACK"]) is None


@pytest.mark.parametrize("hidden", [0, 1, 2])
def test_a_scan_of_the_other_radio_sees_the_beacon_and_the_probe_responses(nlsim, hidden):
    sim = nlsim(CONF)
    ap = sim.genl().join("mlme")
    idx = ap_iface(sim, ap)
    register(ap, idx, 0x40)
    assert start_ap(ap, idx, hidden=hidden, tail=RSN) == 0
    up(sim, "wlan0")
    st = sim.genl().join("scan")
    sta = ifindex(sim, "wlan0")
    sim.ok("set phy0 scan-ms=3000")
    scan_ie = bytes.fromhex("dd05aabbcc0102")
    assert st.request(CMD["TRIGGER_SCAN"], u32(ATTR["IFINDEX"], sta) + nest(ATTR["SCAN_SSIDS"], attr(1, b"lab")) +
                      attr(ATTR["IE"], scan_ie))[0] == 0
    # The probe request reaches the AP's registration with the scan's SSID and elements.
    probe = ap.wait_event(CMD["FRAME"], pred=lambda m: m.get(ATTR["FRAME"])[0] == 0x40).get(ATTR["FRAME"])
    assert probe[10:16] == mac(STA) and probe[4:10] == b"\xff" * 6
    assert probe[24:29] == b"\x00\x03lab" and probe.endswith(scan_ie)
    # The AP's software answers it; the answer becomes the station's entry.
    presp_ies = bytes([0, 3]) + b"lab" + RATES + bytes([3, 1, 6]) + RSN + bytes.fromhex("dd0400112233")
    presp = mgmt(0x50, STA, BSSID, BSSID, bytes(8) + struct.pack("<HH", 100, 0x0411) + presp_ies)
    assert send_frame(ap, idx, presp)[1].get(ATTR["ACK"]) is not None
    st.wait_event(CMD["NEW_SCAN_RESULTS"])
    res = {b["NL80211_BSS_INFORMATION_ELEMENTS"][2:2 + b["NL80211_BSS_INFORMATION_ELEMENTS"][1]]: b
           for b in scan_results(st, sta)}
    head, tail = beacon(hidden=hidden, tail=RSN)
    beacon_ssid = {0: b"lab", 1: b"", 2: b"\0\0\0"}[hidden]
    assert set(res) == {b"lab", beacon_ssid}
    entry = res[b"lab"]
    assert entry["NL80211_BSS_BSSID"] == mac(BSSID)
    assert struct.unpack("<I", entry["NL80211_BSS_FREQUENCY"])[0] == 2437
    assert entry["NL80211_BSS_INFORMATION_ELEMENTS"] == presp_ies
    assert struct.unpack("<H", entry["NL80211_BSS_CAPABILITY"])[0] == 0x0411
    heard = res[beacon_ssid]
    assert heard["NL80211_BSS_BEACON_IES"] == head[36:] + tail
    assert struct.unpack("<H", heard["NL80211_BSS_BEACON_INTERVAL"])[0] == 100


def test_iw_on_the_first_radio_scans_the_ap_of_the_second(nlsim):
    sim = nlsim(CONF)
    ap = sim.genl()
    idx = ap_iface(sim, ap)
    assert start_ap(ap, idx, freq=2412, tail=RSN) == 0
    up(sim, "wlan0")
    # A scan that ends at once: its end is seen only by a listener in place before the trigger.
    assert sim.control("set phy0 scan-ms=1")[0]
    code, out = iw_scan(sim.ns, sim.port, "wlan0", "freq", "2412")
    assert code == 0, out
    assert "BSS %s(on wlan0)" % BSSID in out, out
    for text in ("SSID: lab", "freq: 2412", "Supported rates: 1.0* 2.0* 5.5* 11.0* 6.0 9.0 12.0 18.0",
                 "capability: ESS Privacy ShortSlotTime (0x0411)", "DS Parameter set: channel 6",
                 "Extended supported rates: 24.0 36.0 48.0 54.0", "Pairwise ciphers: CCMP", "beacon interval: 100 TUs"):
        assert text in out, text + "\n" + out


# ---- stations joining the AP interface ----

AUTHED = 1 << FLAG["AUTHENTICATED"]
ASSOCED = 1 << FLAG["ASSOCIATED"]
AUTHORIZED = 1 << FLAG["AUTHORIZED"]


def run_ap(sim, freq=2437):
    """wlan1 beaconing with the registrations of an AP's software; (client, index)."""
    ap = sim.genl().join("mlme")
    idx = ap_iface(sim, ap)
    register(ap, idx, 0xB0, 0x00, 0x20, 0xA0, 0xC0, 0x40)
    assert start_ap(ap, idx, freq=freq, tail=RSN) == 0
    return ap, idx


def station(sim):
    st = sim.genl().join("mlme", "scan")
    idx = ifindex(sim, "wlan0")
    up(sim, "wlan0")
    assert st.request(CMD["TRIGGER_SCAN"], u32(ATTR["IFINDEX"], idx))[0] == 0
    st.wait_event(CMD["NEW_SCAN_RESULTS"])
    return st, idx


def heard(ap, subtype):
    """The next frame of that subtype the AP's registrations got."""
    return ap.wait_event(CMD["FRAME"], pred=lambda m: m.get(ATTR["FRAME"])[0] == subtype).get(ATTR["FRAME"])


def add_station(ap, idx, flags=0, mask=AUTHORIZED, aid=1, who=STA):
    return ap.request(CMD["NEW_STATION"], u32(ATTR["IFINDEX"], idx) + attr(ATTR["MAC"], mac(who)) +
                      u16(ATTR["STA_AID"], aid) + attr(ATTR["STA_SUPPORTED_RATES"], b"\x02\x04\x0b\x16") +
                      u16(ATTR["STA_LISTEN_INTERVAL"], 10) +
                      attr(ATTR["STA_FLAGS2"], struct.pack("<II", mask, flags)))[0]


def answer_join(ap, idx, auth_status=0, assoc_status=0, add=True):
    """The AP's software: answers the station's authentication and association."""
    req = heard(ap, 0xB0)
    alg = struct.unpack_from("<H", req, 24)[0]
    assert send_frame(ap, idx, mgmt(0xB0, STA, BSSID, BSSID, struct.pack("<HHH", alg, 2, auth_status)))[1].get(
        ATTR["ACK"]) is not None
    if auth_status:
        return req, None
    assoc = heard(ap, 0x00)
    if add and assoc_status == 0:
        assert add_station(ap, idx) == 0
    send_frame(ap, idx, mgmt(0x10, STA, BSSID, BSSID, struct.pack("<HHH", 0x0411, assoc_status, 0xC001) + RATES))
    return req, assoc


def sta_info(msg):
    return {STA_INFO.get(t, t): p for t, p in parse_attrs(msg.get(ATTR["STA_INFO"]))}


def test_a_station_authenticates_and_associates_with_the_ap_interface_by_frames(nlsim):
    sim = nlsim(CONF)
    sim.requests_any = True  # bad requests on purpose
    ap, aidx = run_ap(sim)
    st, sidx = station(sim)
    ix, aix = u32(ATTR["IFINDEX"], sidx), u32(ATTR["IFINDEX"], aidx)
    common = ix + attr(ATTR["MAC"], mac(BSSID)) + u32(ATTR["WIPHY_FREQ"], 2437) + attr(ATTR["SSID"], b"lab")
    assert st.request(CMD["AUTHENTICATE"], common + u32(ATTR["AUTH_TYPE"], 0))[0] == 0
    req = heard(ap, 0xB0)
    assert req[4:10] == mac(BSSID) and req[10:16] == mac(STA) and req[24:30] == struct.pack("<HHH", 0, 1, 0)
    send_frame(ap, aidx, mgmt(0xB0, STA, BSSID, BSSID, struct.pack("<HHH", 0, 2, 0)))
    ev = st.wait_event(CMD["AUTHENTICATE"])
    assert ev.get(ATTR["FRAME"])[24:30] == struct.pack("<HHH", 0, 2, 0)

    assert st.request(CMD["ASSOCIATE"], common + attr(ATTR["IE"], RSN))[0] == 0
    req = heard(ap, 0x00)
    assert req[24:28] == b"\x11\x04\x0a\x00" and req[28:33] == b"\x00\x03lab" and req.endswith(RSN)
    # The station table: NEW_STATION needs AID, rates and listen interval; one entry per address.
    bad = ap.request(CMD["NEW_STATION"], aix + attr(ATTR["MAC"], mac(STA)) + u16(ATTR["STA_AID"], 1))[0]
    assert bad == -22
    # Authenticated and associated are the radio's to set unless it keeps the full state
    # of an AP's clients (this one does not).
    assert add_station(ap, aidx, flags=AUTHED | ASSOCED, mask=AUTHED | ASSOCED | AUTHORIZED) == -22
    assert add_station(ap, aidx) == 0
    new = ap.wait_event(CMD["NEW_STATION"])
    assert new.get(ATTR["MAC"]) == mac(STA) and new.u32(ATTR["IFINDEX"]) == aidx
    assert add_station(ap, aidx) == -17
    send_frame(ap, aidx, mgmt(0x10, STA, BSSID, BSSID, struct.pack("<HHH", 0x0411, 0, 0xC001) + RATES))
    assert st.wait_event(CMD["ASSOCIATE"]).get(ATTR["FRAME"])[26:28] == b"\0\0"
    conn = st.wait_event(CMD["CONNECT"])
    assert conn.get(ATTR["STATUS_CODE"]) == b"\0\0" and conn.get(ATTR["MAC"]) == mac(BSSID)
    assert conn.get(ATTR["RESP_IE"]) == RATES and conn.get(ATTR["REQ_IE"]) == RSN
    err, mine = st.request(CMD["GET_STATION"], ix + attr(ATTR["MAC"], mac(BSSID)))
    assert err == 0 and struct.unpack("b", sta_info(mine[0])["SIGNAL"][:1])[0] == -40  # the AP as the station hears it

    # The AP's view of its station: AID, flags, inactive time since its last frame.
    sta_mac = aix + attr(ATTR["MAC"], mac(STA))
    err, got = ap.request(CMD["GET_STATION"], sta_mac)
    assert err == 0 and struct.unpack("<H", got[0].get(ATTR["STA_AID"]))[0] == 1
    info = sta_info(got[0])
    mask, flags = struct.unpack("<II", info["STA_FLAGS"])
    assert flags == AUTHED | ASSOCED and mask & AUTHORIZED
    assert struct.unpack("<I", info["INACTIVE_TIME"])[0] < 10000
    assert ap.request(CMD["SET_STATION"], sta_mac + attr(ATTR["STA_FLAGS2"], struct.pack("<II", ASSOCED, 0)))[0] == -22
    # The old flags nest: the flags an AP's station may have changed, others ignored.
    legacy = nest(ATTR["STA_FLAGS"], flag(FLAG["AUTHORIZED"]) + flag(FLAG["AUTHENTICATED"]))
    assert ap.request(CMD["SET_STATION"], sta_mac + legacy)[0] == 0
    err, dump = ap.request(CMD["GET_STATION"], aix, NLM_F_DUMP)
    assert err == 0 and len(dump) == 1
    assert struct.unpack("<II", sta_info(dump[0])["STA_FLAGS"])[1] == AUTHED | ASSOCED | AUTHORIZED
    stranger = aix + attr(ATTR["MAC"], mac("02:00:00:00:99:99"))
    assert ap.request(CMD["GET_STATION"], stranger)[0] == -2
    assert ap.request(CMD["SET_STATION"], stranger + attr(ATTR["STA_FLAGS2"], struct.pack("<II", 0, 0)))[0] == -2

    # PROBE_CLIENT: ACKed while the station listens, with the request's cookie.
    err, reply = ap.request(CMD["PROBE_CLIENT"], sta_mac)
    assert err == 0
    cookie = reply[0].get(ATTR["COOKIE"])
    ev = ap.wait_event(CMD["PROBE_CLIENT"])
    assert ev.get(ATTR["COOKIE"]) == cookie and ev.get(ATTR["ACK"]) is not None
    assert ap.request(CMD["PROBE_CLIENT"], stranger)[0] == -2

    # The station leaves: the AP hears the disassociation with its reason.
    assert st.request(CMD["DISASSOCIATE"], ix + attr(ATTR["MAC"], mac(BSSID)) + u16(ATTR["REASON_CODE"], 8))[0] == 0
    left = heard(ap, 0xA0)
    assert left[10:16] == mac(STA) and left[24:26] == b"\x08\x00"
    ap.request(CMD["PROBE_CLIENT"], sta_mac)
    assert ap.wait_event(CMD["PROBE_CLIENT"]).get(ATTR["ACK"]) is None  # nobody listens now
    assert ap.request(CMD["DEL_STATION"], sta_mac)[0] == 0
    assert ap.wait_event(CMD["DEL_STATION"]).get(ATTR["MAC"]) == mac(STA)
    assert ap.request(CMD["DEL_STATION"], sta_mac)[0] == -2
    assert "ap-station" not in "\n".join(sim.state())


def test_connect_joins_the_ap_interface_and_the_ap_ends_the_link(nlsim):
    sim = nlsim(CONF)
    ap, aidx = run_ap(sim)
    st, sidx = station(sim)
    ix = u32(ATTR["IFINDEX"], sidx)
    connect = ix + attr(ATTR["SSID"], b"lab") + attr(ATTR["IE"], RSN)
    # A refused authentication ends the connection attempt with its status.
    assert st.request(CMD["CONNECT"], connect)[0] == 0
    answer_join(ap, aidx, auth_status=17)
    assert st.wait_event(CMD["CONNECT"]).get(ATTR["STATUS_CODE"]) == struct.pack("<H", 17)
    # The kernel's own SME: authentication and association frames, then CONNECT.
    assert st.request(CMD["CONNECT"], connect)[0] == 0
    answer_join(ap, aidx)
    conn = st.wait_event(CMD["CONNECT"])
    assert conn.get(ATTR["STATUS_CODE"]) == b"\0\0" and conn.get(ATTR["MAC"]) == mac(BSSID)
    sim.wait_for(lambda: link_up(sim, "wlan0"), what="the station's carrier")
    with open(sim.path("proc/net/wireless")) as f:  # the level of the AP as the station hears it
        assert [line.split()[3] for line in f if line.strip().startswith("wlan0:")] == ["-40."]
    # The AP deauthenticates the station.
    send_frame(ap, aidx, mgmt(0xC0, STA, BSSID, BSSID, b"\x02\x00"))
    assert st.wait_event(CMD["DEAUTHENTICATE"]).get(ATTR["FRAME"])[24:26] == b"\x02\x00"
    gone = st.wait_event(CMD["DISCONNECT"])
    assert gone.get(ATTR["DISCONNECTED_BY_AP"]) is not None and gone.get(ATTR["REASON_CODE"]) == b"\x02\x00"
    assert ap.request(CMD["DEL_STATION"], u32(ATTR["IFINDEX"], aidx) + attr(ATTR["MAC"], mac(STA)))[0] == 0
    # Joined again, the station loses its AP when the AP stops beaconing: the kernel's
    # local deauthentication for an AP heard no more, as with a silent scripted AP.
    assert st.request(CMD["CONNECT"], connect)[0] == 0
    answer_join(ap, aidx)
    assert st.wait_event(CMD["CONNECT"]).get(ATTR["STATUS_CODE"]) == b"\0\0"
    assert ap.request(CMD["STOP_AP"], u32(ATTR["IFINDEX"], aidx))[0] == 0
    assert ap.wait_event(CMD["DEL_STATION"]).get(ATTR["MAC"]) == mac(STA)
    lost = st.wait_event(CMD["DISCONNECT"])
    assert lost.get(ATTR["REASON_CODE"]) == b"\x04\x00" and lost.get(ATTR["DISCONNECTED_BY_AP"]) is None


class Taps:
    """Packet sockets on both TAPs of nlsim's namespace."""

    def __init__(self, sim):
        def open_on(dev):
            s = _in_netns(sim.ns, lambda: socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(3)))
            s.bind((dev, 3))
            s.settimeout(10)
            return s

        self.sta, self.ap = open_on("wlan0"), open_on("wlan1")

    def close(self):
        self.sta.close()
        self.ap.close()

    def crosses(self, frm, to, dst, src, tag):
        """A test frame, then an EAPOL marker (which always passes); True when the test
        frame arrived before the marker."""
        probe = mac(dst) + mac(src) + b"\x88\xb5" + tag + bytes(40)
        marker = mac(dst) + mac(src) + b"\x88\x8e" + b"\x02\x00\x00\x04mark" + tag + bytes(40)
        frm.send(probe)
        frm.send(marker)
        got = False
        while True:
            f = to.recv(4096)
            if f[12:14] == b"\x88\xb5" and f[14:14 + len(tag)] == tag and f[6:12] == mac(src):
                got = True
            if f[12:14] == b"\x88\x8e" and f[18:22] == b"mark" and f[22:22 + len(tag)] == tag:
                return got


def key(g, idx, data, index, peer=None):
    attrs = u32(ATTR["IFINDEX"], idx) + attr(ATTR["KEY_DATA"], data) + u32(ATTR["KEY_CIPHER"], 0x000FAC04) + \
        u8(ATTR["KEY_IDX"], index)
    if peer:
        attrs += attr(ATTR["MAC"], mac(peer))
    return g.request(CMD["NEW_KEY"], attrs)[0]


def test_data_between_the_taps_needs_an_authorised_entry_and_equal_keys(nlsim):
    sim = nlsim(CONF)
    ap, aidx = run_ap(sim)
    st, sidx = station(sim)
    assert st.request(CMD["CONNECT"], u32(ATTR["IFINDEX"], sidx) + attr(ATTR["SSID"], b"lab") +
                      flag(ATTR["CONTROL_PORT"]))[0] == 0
    answer_join(ap, aidx)
    assert st.wait_event(CMD["CONNECT"]).get(ATTR["STATUS_CODE"]) == b"\0\0"
    sim.wait_for(lambda: link_up(sim, "wlan0") and link_up(sim, "wlan1"), what="carrier on both TAPs")
    taps = Taps(sim)
    bcast = "ff:ff:ff:ff:ff:ff"
    try:
        # EAPOL only, until the AP's entry is authorised and the station's port open.
        assert not taps.crosses(taps.ap, taps.sta, STA, BSSID, b"a0")
        assert not taps.crosses(taps.sta, taps.ap, BSSID, STA, b"a1")
        sta_flags = u32(ATTR["IFINDEX"], aidx) + attr(ATTR["MAC"], mac(STA))
        assert ap.request(CMD["SET_STATION"], sta_flags + attr(ATTR["STA_FLAGS2"], struct.pack(
            "<II", AUTHORIZED, AUTHORIZED)))[0] == 0
        assert not taps.crosses(taps.ap, taps.sta, STA, BSSID, b"b0")  # the station's port is closed
        assert st.request(CMD["SET_STATION"], u32(ATTR["IFINDEX"], sidx) + attr(ATTR["MAC"], mac(BSSID)) +
                          attr(ATTR["STA_FLAGS2"], struct.pack("<II", AUTHORIZED, AUTHORIZED)))[0] == 0
        assert taps.crosses(taps.ap, taps.sta, STA, BSSID, b"c0")
        assert taps.crosses(taps.sta, taps.ap, BSSID, STA, b"c1")
        assert taps.crosses(taps.ap, taps.sta, bcast, BSSID, b"c2")
        # Pairwise keys: only equal ones carry data.
        tk = bytes(range(16))
        assert key(ap, aidx, tk, 0, "02:00:00:00:99:99") == -2  # no such station
        assert key(ap, aidx, tk, 0, STA) == 0
        assert not taps.crosses(taps.ap, taps.sta, STA, BSSID, b"d0")
        assert key(st, sidx, bytes(16), 0, BSSID) == 0
        assert not taps.crosses(taps.sta, taps.ap, BSSID, STA, b"d1")
        assert key(st, sidx, tk, 0, BSSID) == 0
        assert taps.crosses(taps.ap, taps.sta, STA, BSSID, b"e0")
        assert taps.crosses(taps.sta, taps.ap, BSSID, STA, b"e1")
        # Group frames: the AP's group key, at the same index on the station.
        gtk = bytes(range(50, 66))
        assert key(ap, aidx, gtk, 1) == 0
        assert not taps.crosses(taps.ap, taps.sta, bcast, BSSID, b"f0")
        assert key(st, sidx, gtk, 2) == 0
        assert not taps.crosses(taps.ap, taps.sta, bcast, BSSID, b"f1")
        assert key(st, sidx, gtk, 1) == 0
        assert taps.crosses(taps.ap, taps.sta, bcast, BSSID, b"f2")
        # Counters of the AP's entry count what crossed.
        err, got = ap.request(CMD["GET_STATION"], sta_flags)
        info = sta_info(got[0])
        assert struct.unpack("<I", info["RX_PACKETS"])[0] >= 4 and struct.unpack("<I", info["TX_PACKETS"])[0] >= 6
    finally:
        taps.close()
    # The key trace names each key's interface.
    trace = [line.split(" ", 1)[1] for line in sim.ok("keys")]
    assert any(t.startswith("NEW_KEY if=wlan1 idx=0 pairwise=1 mac=%s" % STA) for t in trace), trace
    assert any(t.startswith("NEW_KEY if=wlan0 idx=1 pairwise=0") for t in trace), trace


def tshark(path, *args):
    import subprocess
    r = subprocess.run(["tshark", "-r", path, *args], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    return r.stdout


def test_every_frame_on_the_air_goes_to_a_capture_tshark_reads(nlsim):
    sim = nlsim(CONF)
    ap, aidx = run_ap(sim)
    st, sidx = station(sim)
    sim.ok("set phy0 scan-ms=2000")
    assert st.request(CMD["TRIGGER_SCAN"], u32(ATTR["IFINDEX"], sidx) + nest(ATTR["SCAN_SSIDS"], attr(1, b"lab")) +
                      nest(ATTR["SCAN_FREQUENCIES"], u32(1, 2437)))[0] == 0
    heard(ap, 0x40)
    presp = mgmt(0x50, STA, BSSID, BSSID, bytes(8) + struct.pack("<HH", 100, 0x0411) + b"\x00\x03lab" + RATES)
    send_frame(ap, aidx, presp)
    st.wait_event(CMD["NEW_SCAN_RESULTS"])
    assert st.request(CMD["CONNECT"], u32(ATTR["IFINDEX"], sidx) + attr(ATTR["SSID"], b"lab"))[0] == 0
    answer_join(ap, aidx)
    st.wait_event(CMD["CONNECT"])
    assert st.request(CMD["DISCONNECT"], u32(ATTR["IFINDEX"], sidx) + u16(ATTR["REASON_CODE"], 3))[0] == 0
    heard(ap, 0xC0)
    path = sim.path("run/air.pcap")
    assert tshark(path, "-Y", "_ws.malformed").strip() == ""
    lines = [x.split("\t") for x in tshark(path, "-T", "fields", "-e", "wlan.fc.type_subtype", "-e", "wlan.sa",
                                           "-e", "wlan.da", "-e", "wlan.ssid").splitlines()]
    seen = [(int(t, 0), sa, da) for t, sa, da, *_ in lines]
    want = [(0x04, STA, "ff:ff:ff:ff:ff:ff"), (0x05, BSSID, STA), (0x08, BSSID, "ff:ff:ff:ff:ff:ff"),
            (0x0B, STA, BSSID), (0x0B, BSSID, STA), (0x00, STA, BSSID), (0x01, BSSID, STA), (0x0C, STA, BSSID)]
    at = 0
    for w in want:  # each is there, in the order it went on the air
        assert w in seen[at:], (w, seen)
        at = seen.index(w, at) + 1
    assert any(x[3] in ("lab", "6c6162") for x in lines if int(x[0], 0) == 0x08), lines


def test_scripted_stations_talk_to_the_ap_and_idle_sets_the_inactive_time(nlsim):
    sim = nlsim(CONF)
    ap, aidx = run_ap(sim)
    peer = "02:00:00:00:bb:01"
    sim.ok("sta add peer mac=%s freq=2437" % peer)
    for line in ("sta add peer mac=%s freq=2437" % peer, "sta add x mac=ff:ff:ff:ff:ff:ff freq=2437",
                 "sta add x mac=02:00:00:00:bb:02 freq=1", "sta add x mac=02:00:00:00:bb:02", "sta frame nobody 00",
                 "sta frame peer 0011", "sta frame peer " + "08" * 24, "sta probe peer ssid=" + "x" * 33,
                 "sta probe peer ies=zz", "sta hop peer", "idle wlan0 %s 5" % peer, "idle wlan1 %s 5" % peer,
                 "idle wlan1 %s -1" % STA, "idle wlan9 %s 5" % peer):
        good, answer = sim.control(line)
        assert not good and answer[0].startswith("ERR "), (line, answer)
    # Its probe request reaches the AP's registration; the AP's answer reaches it.
    assert sim.ok("sta probe peer ssid=lab ies=dd0400112233") == ["ack=0"]
    probe = heard(ap, 0x40)
    assert probe[10:16] == mac(peer) and probe[24:29] == b"\x00\x03lab"
    assert probe.endswith(bytes.fromhex("dd0400112233"))
    presp = mgmt(0x50, peer, BSSID, BSSID, bytes(8) + struct.pack("<HH", 100, 0x0411) + b"\x00\x03lab" + RATES)
    assert send_frame(ap, aidx, presp)[1].get(ATTR["ACK"]) is not None
    news = sim.ok("news")
    assert any(" sta-sent sta=peer freq=2437 frame=" + probe.hex() in n for n in news), news
    assert any(" sta-heard sta=peer mac=%s freq=2437 frame=%s" % (peer, presp.hex()) in n for n in news), news
    # It authenticates and associates with frames of the test's making.
    auth = mgmt(0xB0, BSSID, "02:00:00:00:00:00", BSSID, struct.pack("<HHH", 0, 1, 0))
    assert sim.ok("sta frame peer " + auth.hex()) == ["ack=1"]
    assert heard(ap, 0xB0)[10:16] == mac(peer)  # sent with its own address
    assert add_station(ap, aidx, who=peer) == 0
    send_frame(ap, aidx, mgmt(0x10, peer, BSSID, BSSID, struct.pack("<HHH", 0x0411, 0, 0xC001) + RATES))
    assert "sta peer mac=%s freq=2437 joined=1 bssid=%s" % (peer, BSSID) in sim.state()
    # Silent for a while, as the AP's table tells.
    sim.ok("idle wlan1 %s 42" % peer)
    err, got = ap.request(CMD["GET_STATION"], u32(ATTR["IFINDEX"], aidx) + attr(ATTR["MAC"], mac(peer)))
    assert err == 0 and 42000 <= struct.unpack("<I", sta_info(got[0])["INACTIVE_TIME"])[0] < 60000
    send_frame(ap, aidx, mgmt(0xC0, peer, BSSID, BSSID, b"\x03\x00"))
    assert "sta peer mac=%s freq=2437 joined=0 bssid=%s" % (peer, BSSID) in sim.state()
    # A station on another channel hears nothing of the AP.
    sim.ok("sta add far mac=02:00:00:00:bb:03 freq=2412")
    assert send_frame(ap, aidx, mgmt(0xD0, "02:00:00:00:bb:03", BSSID, BSSID, b"\x7f\x00\x11\x22\x01\x02"))[1].get(
        ATTR["ACK"]) is None


def test_a_scripted_station_with_a_tap_passes_data_only_with_the_aps_keys(nlsim, peer_ns):
    sim = nlsim(CONF)
    peer_ns_name = peer_ns(sim)
    ap, aidx = run_ap(sim)
    peer = "02:00:00:00:bb:01"
    sim.ok("sta add peer mac=%s freq=2437 netns=%s tap=peertap" % (peer, peer_ns_name))
    for line in ("sta add x mac=02:00:00:00:bb:02 freq=2437 tap=t2", "sta add x mac=%s freq=2437" % peer,
                 "sta key peer pairwise rot13 00", "sta key peer pairwise ccmp 0011", "sta key peer group ccmp 4 " +
                 "00" * 16):
        good, answer = sim.control(line)
        assert not good and answer[0].startswith("ERR "), (line, answer)
    sim.ok("sta frame peer " + mgmt(0xB0, BSSID, peer, BSSID, struct.pack("<HHH", 0, 1, 0)).hex())
    heard(ap, 0xB0)
    assert add_station(ap, aidx, who=peer) == 0
    send_frame(ap, aidx, mgmt(0x10, peer, BSSID, BSSID, struct.pack("<HHH", 0x0411, 0, 0xC001) + RATES))
    sim.wait_for(lambda: link_up(sim, "wlan1"), what="the AP's carrier")

    def open_on(ns, dev):
        sock = _in_netns(ns, lambda: socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(3)))
        sock.bind((dev, 3))
        sock.settimeout(10)
        return sock

    import subprocess
    subprocess.run(["ip", "-n", peer_ns_name, "link", "set", "peertap", "up"], check=True)
    taps = Taps.__new__(Taps)
    taps.ap, taps.sta = open_on(sim.ns, "wlan1"), open_on(peer_ns_name, "peertap")
    try:
        flags = u32(ATTR["IFINDEX"], aidx) + attr(ATTR["MAC"], mac(peer))
        assert not taps.crosses(taps.ap, taps.sta, peer, BSSID, b"a0")  # EAPOL only: not authorised
        assert ap.request(CMD["SET_STATION"], flags + attr(ATTR["STA_FLAGS2"], struct.pack(
            "<II", AUTHORIZED, AUTHORIZED)))[0] == 0
        assert taps.crosses(taps.ap, taps.sta, peer, BSSID, b"b0")
        assert taps.crosses(taps.sta, taps.ap, BSSID, peer, b"b1")
        tk = bytes(range(16))
        assert key(ap, aidx, tk, 0, peer) == 0
        assert not taps.crosses(taps.ap, taps.sta, peer, BSSID, b"c0")
        sim.ok("sta key peer pairwise ccmp " + bytes(16).hex())
        assert not taps.crosses(taps.sta, taps.ap, BSSID, peer, b"c1")
        sim.ok("sta key peer pairwise ccmp " + tk.hex())
        assert taps.crosses(taps.ap, taps.sta, peer, BSSID, b"d0")
        assert taps.crosses(taps.sta, taps.ap, BSSID, peer, b"d1")
        gtk = bytes(range(40, 56))
        assert key(ap, aidx, gtk, 2) == 0
        assert not taps.crosses(taps.ap, taps.sta, "ff:ff:ff:ff:ff:ff", BSSID, b"e0")
        sim.ok("sta key peer group ccmp 2 " + gtk.hex())
        assert taps.crosses(taps.ap, taps.sta, "ff:ff:ff:ff:ff:ff", BSSID, b"e1")
        sim.ok("sta key peer clear")
        assert not taps.crosses(taps.sta, taps.ap, BSSID, peer, b"f0")
    finally:
        taps.close()
    sim.ok("sta del peer")


def test_an_ap_on_a_monitor_interface_hears_and_answers_through_radiotap(nlsim):
    sim = nlsim(CONF)
    ap = sim.genl()
    idx = ap_iface(sim, ap)
    err, _ = ap.request(CMD["NEW_INTERFACE"], u32(ATTR["WIPHY"], 1) + attr(ATTR["IFNAME"], "mon.wlan1") +
                        u32(ATTR["IFTYPE"], IFTYPE["MONITOR"]))
    assert err == 0
    up(sim, "mon.wlan1")
    assert start_ap(ap, idx) == 0
    mon = _in_netns(sim.ns, lambda: socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(3)))
    mon.bind(("mon.wlan1", 3))
    mon.settimeout(10)

    def received(pred):
        """The next frame the radio reported on its monitor (not our own injections)."""
        while True:
            data, addr = mon.recvfrom(4096)
            if addr[2] == socket.PACKET_OUTGOING:
                continue
            rt = struct.unpack_from("<H", data, 2)[0]
            if pred(data[:rt], data[rt:]):
                return data[:rt], data[rt:]

    try:
        st, sidx = station(sim)
        auth = u32(ATTR["IFINDEX"], sidx) + attr(ATTR["MAC"], mac(BSSID)) + u32(ATTR["WIPHY_FREQ"], 2437) + \
            attr(ATTR["SSID"], b"lab") + u32(ATTR["AUTH_TYPE"], 0)
        assert st.request(CMD["AUTHENTICATE"], auth)[0] == 0
        head, frame = received(lambda h, f: f[0] == 0xB0)
        assert frame[10:16] == mac(STA) and struct.unpack_from("<I", head, 4)[0] & (1 << 14)  # an RX frame
        answer = mgmt(0xB0, STA, BSSID, BSSID, struct.pack("<HHH", 0, 2, 0))
        mon.send(bytes.fromhex("00000e0002c00000080000000000") + answer)  # as the AP's software injects
        assert st.wait_event(CMD["AUTHENTICATE"]).get(ATTR["FRAME"]) == answer
        # Its transmit report: TX flags, no failure, since the station heard it.
        head, frame = received(lambda h, f: f == answer)
        present = struct.unpack_from("<I", head, 4)[0]
        assert present & (1 << 15) and not present & (1 << 14)
        assert struct.unpack_from("<H", head, 10)[0] & 1 == 0
    finally:
        mon.close()


def test_data_from_a_station_the_ap_does_not_know_is_reported_to_its_socket(nlsim):
    sim = nlsim(CONF)
    ap, aidx = run_ap(sim)
    aix = u32(ATTR["IFINDEX"], aidx)
    assert ap.request(CMD["UNEXPECTED_FRAME"], aix)[0] == 0
    other = sim.genl()
    assert other.request(CMD["UNEXPECTED_FRAME"], aix)[0] == -16  # one socket per AP
    assert other.request(CMD["UNEXPECTED_FRAME"], u32(ATTR["IFINDEX"], ifindex(sim, "wlan0")))[0] == -22
    st, sidx = station(sim)
    assert st.request(CMD["CONNECT"], u32(ATTR["IFINDEX"], sidx) + attr(ATTR["SSID"], b"lab"))[0] == 0
    answer_join(ap, aidx, add=False)  # accepted, but never put in the station table
    assert st.wait_event(CMD["CONNECT"]).get(ATTR["STATUS_CODE"]) == b"\0\0"
    sim.wait_for(lambda: link_up(sim, "wlan0"), what="the station's carrier")
    taps = Taps(sim)
    try:
        taps.sta.send(mac(BSSID) + mac(STA) + b"\x88\xb5" + b"who" + bytes(40))
        ev = ap.wait_event(CMD["UNEXPECTED_FRAME"])
        assert ev.get(ATTR["MAC"]) == mac(STA) and ev.u32(ATTR["IFINDEX"]) == aidx and ev.seq == 0
        assert not [m for m in other.events if m.cmd == CMD["UNEXPECTED_FRAME"]]
    finally:
        taps.close()
    # The socket that asked goes; another may ask then.
    ap.close()
    sim.sockets.remove(ap)
    sim.wait_for(lambda: other.request(CMD["UNEXPECTED_FRAME"], aix)[0] == 0, what="the registration free again")


def test_the_survey_of_a_beaconing_ap_tells_its_time_on_the_channel_and_the_busy_share(nlsim):
    sim = nlsim("two-radios.conf", "busy 25 6\n")
    ap, idx = run_ap(sim)
    def survey():
        entries = {}
        for block in sim.run("iw", "dev", "wlan1", "survey", "dump").stdout.split("Survey data from wlan1")[1:]:
            freq = int(block.split("frequency:", 1)[1].split()[0])
            entries[freq] = block
        return entries

    def time_on_channel():
        # The AP has been on its channel for at least a millisecond.
        block = survey().get(2437, "")
        return "channel active time:" in block and int(block.split("channel active time:", 1)[1].split()[0]) > 0

    sim.wait_for(time_on_channel, what="time on the channel")
    entries = survey()
    in_use = entries[2437]
    assert "[in use]" in in_use
    active = int(in_use.split("channel active time:", 1)[1].split()[0])
    busy = int(in_use.split("channel busy time:", 1)[1].split()[0])
    assert active > 0 and busy * 4 == active, in_use
    # The other channels tell their noise only.
    assert all("active time" not in b and "noise:" in b for f, b in entries.items() if f != 2437)
