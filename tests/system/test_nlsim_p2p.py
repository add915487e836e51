"""nlsim as the air for Wi-Fi Direct (tests/fixtures/radios/p2p-radios.conf): remain on
channel with its cookie, start and end events and early cancel; action frames that reach
an interface only while it is on their channel, with the acknowledgement to match; the
off-channel wait after a frame and its cancel; P2P devices without a network interface;
and a scan on one radio whose probe request reaches a listener on the other, whose
response becomes a scan entry. Driven by Python genl clients as the supplicant's
nl80211 back end drives the kernel; every test ends with a check of the netlink capture."""
import struct

import nl80211_uapi as uapi
from nlclient import ATTR, CMD, NLM_F_DUMP, attr, flag, mac, nest, parse_attrs, u16, u32, u64
from test_nlsim import ifindex, nlsim, scan_results, up  # noqa: F401 (the fixture)

CONF = "p2p-radios.conf"
WLAN0 = "02:00:00:00:01:00"  # phy0
WLAN1 = "02:00:00:00:01:10"  # phy1
IFTYPE = {k[len("NL80211_IFTYPE_"):]: v for k, v in uapi.enum("nl80211_iftype").items()
          if k.startswith("NL80211_IFTYPE_")}
ENOENT, EINVAL, EBUSY, ENETDOWN = 2, 22, 16, 100


def mgmt(fc, da, sa, bssid, body):
    return struct.pack("<H", fc) + b"\x00\x00" + mac(da) + mac(sa) + mac(bssid) + b"\x00\x00" + body


def public_action(da, sa, subtype=0, token=1):
    """A P2P public action frame (category 4, vendor specific, WFA P2P OUI type 9)."""
    return mgmt(0xD0, da, sa, da, bytes([4, 9, 0x50, 0x6F, 0x9A, 0x09, subtype, token]))


def cookie_of(replies):
    return struct.unpack("<Q", replies[0].get(ATTR["COOKIE"]))[0]


def roc(g, ix, freq, ms):
    """REMAIN_ON_CHANNEL; (errno, cookie or None)."""
    err, replies = g.request(CMD["REMAIN_ON_CHANNEL"], ix + u32(ATTR["WIPHY_FREQ"], freq) +
                             u32(ATTR["DURATION"], ms))
    return err, cookie_of(replies) if err == 0 else None


def with_cookie(cookie):
    return lambda m: m.get(ATTR["COOKIE"]) is not None and struct.unpack("<Q", m.get(ATTR["COOKIE"]))[0] == cookie


def send(g, ix, frame, freq, offchannel=True, wait=0, extra=b""):
    """FRAME; (errno, cookie, acked) with the TX status of that cookie."""
    attrs = ix + attr(ATTR["FRAME"], frame) + u32(ATTR["WIPHY_FREQ"], freq) + extra
    if offchannel:
        attrs += flag(ATTR["OFFCHANNEL_TX_OK"])
    if wait:
        attrs += u32(ATTR["DURATION"], wait)
    err, replies = g.request(CMD["FRAME"], attrs)
    if err:
        return err, None, None
    cookie = cookie_of(replies)
    status = g.wait_event(CMD["FRAME_TX_STATUS"], pred=with_cookie(cookie))
    return 0, cookie, status.get(ATTR["ACK"]) is not None


def register_action(g, ix):
    assert g.request(CMD["REGISTER_FRAME"], ix + u16(ATTR["FRAME_TYPE"], 0xD0) +
                     attr(ATTR["FRAME_MATCH"], b"\x04\x09\x50\x6f\x9a\x09"))[0] == 0


def frames_log(sim):
    return [line for line in sim.ok("frames") if " action " in " " + line.split(" ", 1)[1] or "action" in line]


def test_remain_on_channel_starts_ends_and_cancels_with_its_cookie(nlsim):
    sim = nlsim(CONF)
    sim.requests_any = True  # refused requests on purpose
    g = sim.genl().join("mlme")
    up(sim, "wlan0")
    ix = u32(ATTR["IFINDEX"], ifindex(sim, "wlan0"))
    # The radio announces its limit and off-channel transmission.
    err, wiphy = g.request(CMD["GET_WIPHY"], u32(ATTR["WIPHY"], 0))
    assert err == 0 and wiphy[0].u32(ATTR["MAX_REMAIN_ON_CHANNEL_DURATION"]) == 3000
    assert wiphy[0].get(ATTR["OFFCHANNEL_TX_OK"]) is not None
    assert struct.unpack("<I", wiphy[0].get(ATTR["FEATURE_FLAGS"]))[0] & 0x1800 == 0x1800

    err, c1 = roc(g, ix, 2437, 200)
    assert err == 0 and c1
    start = g.wait_event(CMD["REMAIN_ON_CHANNEL"], pred=with_cookie(c1))
    assert start.u32(ATTR["WIPHY_FREQ"]) == 2437 and start.u32(ATTR["DURATION"]) == 200
    end = g.wait_event(CMD["CANCEL_REMAIN_ON_CHANNEL"], pred=with_cookie(c1), timeout=10)
    assert end.u32(ATTR["WIPHY_FREQ"]) == 2437

    err, c2 = roc(g, ix, 2412, 3000)
    assert err == 0 and c2 != c1
    g.wait_event(CMD["REMAIN_ON_CHANNEL"], pred=with_cookie(c2))
    assert g.request(CMD["CANCEL_REMAIN_ON_CHANNEL"], ix + u64(ATTR["COOKIE"], c2 + 1000))[0] == -ENOENT
    assert g.request(CMD["CANCEL_REMAIN_ON_CHANNEL"], ix + u64(ATTR["COOKIE"], c2))[0] == 0
    g.wait_event(CMD["CANCEL_REMAIN_ON_CHANNEL"], pred=with_cookie(c2), timeout=2)
    assert g.request(CMD["CANCEL_REMAIN_ON_CHANNEL"], ix + u64(ATTR["COOKIE"], c2))[0] == -ENOENT
    # Longer than the radio allows, or on a channel it does not have.
    assert roc(g, ix, 2437, 3001)[0] == -EINVAL
    assert roc(g, ix, 2300, 100)[0] == -EINVAL
    trace = "\n".join(sim.ok("scans"))
    for word in ("roc-start wlan0 freq=2437 duration=200 cookie=%d" % c1, "roc-end wlan0 cookie=%d" % c1,
                 "roc-cancel wlan0 cookie=%d" % c2, "err=-2"):
        assert word in trace, trace


def test_radio_announces_p2p_types_combination_and_go_power_save(nlsim):
    sim = nlsim(CONF)
    g = sim.genl()
    err, wiphy = g.request(CMD["GET_WIPHY"], u32(ATTR["WIPHY"], 1))
    assert err == 0
    w = wiphy[0]
    types = {t for t, _ in parse_attrs(w.get(ATTR["SUPPORTED_IFTYPES"]))}
    assert {IFTYPE["P2P_CLIENT"], IFTYPE["P2P_GO"], IFTYPE["P2P_DEVICE"], IFTYPE["STATION"]} <= types
    features = struct.unpack("<I", w.get(ATTR["FEATURE_FLAGS"]))[0]
    assert features & (1 << 11) and features & (1 << 12)  # GO CT window, opportunistic power save
    combos = [dict(parse_attrs(c)) for _, c in parse_attrs(w.get(ATTR["INTERFACE_COMBINATIONS"]))]
    assert len(combos) == 1
    comb = uapi.enum("nl80211_if_combination_attrs")
    lim = uapi.enum("nl80211_iface_limit_attrs")
    c = combos[0]
    assert struct.unpack("<I", c[comb["NL80211_IFACE_COMB_MAXNUM"]])[0] == 3
    assert struct.unpack("<I", c[comb["NL80211_IFACE_COMB_NUM_CHANNELS"]])[0] == 1
    limits = []
    for _, l in parse_attrs(c[comb["NL80211_IFACE_COMB_LIMITS"]]):
        d = dict(parse_attrs(l))
        limits.append((sorted(t for t, _ in parse_attrs(d[lim["NL80211_IFACE_LIMIT_TYPES"]])),
                       struct.unpack("<I", d[lim["NL80211_IFACE_LIMIT_MAX"]])[0]))
    assert limits == [([IFTYPE["STATION"]], 1), (sorted([IFTYPE["P2P_CLIENT"], IFTYPE["P2P_GO"]]), 1),
                      ([IFTYPE["P2P_DEVICE"]], 1)]


def test_action_frame_reaches_an_interface_only_while_it_is_on_that_channel(nlsim):
    sim = nlsim(CONF)
    sim.requests_any = True
    tx = sim.genl().join("mlme")
    rx = sim.genl().join("mlme")
    up(sim, "wlan0")
    up(sim, "wlan1")
    tix = u32(ATTR["IFINDEX"], ifindex(sim, "wlan0"))
    rix = u32(ATTR["IFINDEX"], ifindex(sim, "wlan1"))
    register_action(rx, rix)
    frame = public_action(WLAN1, WLAN0)

    # wlan1 is nowhere: nobody acknowledges.
    assert send(tx, tix, frame, 2437)[2] is False
    # An idle station needs off-channel permission to send at all.
    assert send(tx, tix, frame, 2437, offchannel=False)[0] == -EBUSY
    # On its remain-on-channel frequency wlan1 hears it: ACK and a FRAME event.
    err, c = roc(rx, rix, 2437, 3000)
    assert err == 0
    rx.wait_event(CMD["REMAIN_ON_CHANNEL"], pred=with_cookie(c))
    assert send(tx, tix, frame, 2437, extra=flag(ATTR["TX_NO_CCK_RATE"]))[2] is True
    got = rx.wait_event(CMD["FRAME"])
    assert got.get(ATTR["FRAME"]) == frame and got.u32(ATTR["WIPHY_FREQ"]) == 2437
    # Another channel, or another addressee: no ACK.
    assert send(tx, tix, frame, 2412)[2] is False
    assert send(tx, tix, public_action("02:00:00:00:01:99", WLAN0), 2437)[2] is False

    # The sender waits on the channel after an off-channel frame: the answer reaches it
    # until the wait ends or is cancelled.
    register_action(tx, tix)
    err, wc, acked = send(tx, tix, frame, 2437, wait=2000)
    assert err == 0 and acked
    answer = public_action(WLAN0, WLAN1, subtype=1)
    assert send(rx, rix, answer, 2437, offchannel=False)[2] is True
    assert tx.wait_event(CMD["FRAME"], pred=lambda m: m.get(ATTR["FRAME"]) == answer)
    assert tx.request(CMD["FRAME_WAIT_CANCEL"], tix + u64(ATTR["COOKIE"], wc + 1000))[0] == -ENOENT
    assert tx.request(CMD["FRAME_WAIT_CANCEL"], tix + u64(ATTR["COOKIE"], wc))[0] == 0
    assert send(rx, rix, answer, 2437, offchannel=False)[2] is False
    assert send(tx, tix, frame, 2437, wait=3001)[0] == -EINVAL

    # Once the remain-on-channel is cancelled wlan1 is nowhere again.
    assert rx.request(CMD["CANCEL_REMAIN_ON_CHANNEL"], rix + u64(ATTR["COOKIE"], c))[0] == 0
    assert send(tx, tix, frame, 2437)[2] is False
    # A frame sent without waiting for the ACK has no cookie and no status.
    err, replies = tx.request(CMD["FRAME"], tix + attr(ATTR["FRAME"], frame) + u32(ATTR["WIPHY_FREQ"], 2437) +
                              flag(ATTR["OFFCHANNEL_TX_OK"]) + flag(ATTR["DONT_WAIT_FOR_ACK"]))
    assert err == 0 and not replies

    log = sim.ok("frames")
    heard = [line for line in log if "da=%s" % WLAN1 in line and "freq=2437" in line]
    assert any("heard=wlan1 ack=1" in line for line in heard), log
    assert any("heard=- ack=0" in line for line in heard), log
    assert all(line.split(" ", 1)[1].startswith("action ") for line in log), log
    last = int(log[-1].split()[0])
    assert sim.ok("frames since=%d" % last) == log[-1:]


def test_p2p_device_is_a_wireless_device_without_network_interface(nlsim):
    sim = nlsim(CONF)
    sim.requests_any = True
    g = sim.genl().join("mlme")
    err, replies = g.request(CMD["NEW_INTERFACE"], u32(ATTR["WIPHY"], 1) + attr(ATTR["IFNAME"], b"p2p-dev-wlan1\0") +
                             u32(ATTR["IFTYPE"], IFTYPE["P2P_DEVICE"]))
    assert err == 0
    dev = replies[0]
    assert dev.get(ATTR["IFINDEX"]) is None and dev.get(ATTR["WDEV"]) is not None
    wd = attr(ATTR["WDEV"], dev.get(ATTR["WDEV"]))
    # One per radio; listening needs it started.
    assert g.request(CMD["NEW_INTERFACE"], u32(ATTR["WIPHY"], 1) + attr(ATTR["IFNAME"], b"p2p-dev-x\0") +
                     u32(ATTR["IFTYPE"], IFTYPE["P2P_DEVICE"]))[0] == -EBUSY
    assert roc(g, wd, 2437, 100)[0] == -ENETDOWN
    assert g.request(CMD["START_P2P_DEVICE"], wd)[0] == 0
    register_action(g, wd)
    err, c = roc(g, wd, 2437, 2000)
    assert err == 0
    g.wait_event(CMD["REMAIN_ON_CHANNEL"], pred=with_cookie(c))
    tx = sim.genl().join("mlme")
    up(sim, "wlan0")
    tix = u32(ATTR["IFINDEX"], ifindex(sim, "wlan0"))
    frame = public_action("02:00:00:00:01:11", WLAN0)
    assert send(tx, tix, frame, 2437)[2] is True
    got = g.wait_event(CMD["FRAME"])
    assert got.get(ATTR["FRAME"]) == frame and got.get(ATTR["IFINDEX"]) is None
    # Stopping ends the listen.
    assert g.request(CMD["STOP_P2P_DEVICE"], wd)[0] == 0
    g.wait_event(CMD["CANCEL_REMAIN_ON_CHANNEL"], pred=with_cookie(c), timeout=2)
    assert send(tx, tix, frame, 2437)[2] is False
    err, dump = g.request(CMD["GET_INTERFACE"], u32(ATTR["WIPHY"], 1), NLM_F_DUMP)
    assert err == 0 and any(m.u32(ATTR["IFTYPE"]) == IFTYPE["P2P_DEVICE"] for m in dump)
    assert g.request(CMD["DEL_INTERFACE"], wd)[0] == 0


def test_p2p_devices_of_two_radios_each_hear_their_own_frames_and_scan_once_started(nlsim):
    sim = nlsim(CONF)
    sim.requests_any = True  # refused requests on purpose
    devs = []
    for wiphy, name in ((0, b"p2p-dev-wlan0\0"), (1, b"p2p-dev-wlan1\0")):
        g = sim.genl().join("mlme").join("scan")
        err, replies = g.request(CMD["NEW_INTERFACE"], u32(ATTR["WIPHY"], wiphy) + attr(ATTR["IFNAME"], name) +
                                 u32(ATTR["IFTYPE"], IFTYPE["P2P_DEVICE"]))
        assert err == 0
        wd = attr(ATTR["WDEV"], replies[0].get(ATTR["WDEV"]))
        # A stopped P2P device does not scan.
        assert g.request(CMD["TRIGGER_SCAN"], wd)[0] == -ENETDOWN
        assert g.request(CMD["START_P2P_DEVICE"], wd)[0] == 0
        # Each registers on itself, though neither has an interface index.
        register_action(g, wd)
        devs.append((g, wd, ":".join("%02x" % b for b in replies[0].get(ATTR["MAC"]))))
    (g0, wd0, mac0), (g1, wd1, mac1) = devs
    assert mac0 != mac1
    err, c = roc(g1, wd1, 2437, 2000)
    assert err == 0
    g1.wait_event(CMD["REMAIN_ON_CHANNEL"], pred=with_cookie(c))
    frame = mgmt(0xD0, mac1, mac0, mac1, bytes([4, 9, 0x50, 0x6F, 0x9A, 0x09, 0, 1]))
    assert send(g0, wd0, frame, 2437)[2] is True
    got = g1.wait_event(CMD["FRAME"])
    assert got.get(ATTR["FRAME"]) == frame and got.get(ATTR["WDEV"]) == wd1[4:]
    # A started device scans; its entries name it by its wireless device only.
    sim.ok("ap add lab bssid=02:00:00:00:aa:01 ssid=lab freq=2412")
    assert g0.request(CMD["TRIGGER_SCAN"], wd0 + nest(ATTR["SCAN_FREQUENCIES"], u32(1, 2412)))[0] == 0
    g0.wait_event(CMD["NEW_SCAN_RESULTS"], timeout=10)
    err, dump = g0.request(CMD["GET_SCAN"], wd0, NLM_F_DUMP)
    assert err == 0 and dump
    assert all(m.get(ATTR["IFINDEX"]) is None and m.get(ATTR["WDEV"]) == wd0[4:] for m in dump)
    # Stopping ends a scan it runs.
    assert g1.request(CMD["TRIGGER_SCAN"], wd1)[0] == 0
    assert g1.request(CMD["STOP_P2P_DEVICE"], wd1)[0] == 0
    g1.wait_event(CMD["SCAN_ABORTED"], timeout=5)
    for g, wd, _ in devs:
        assert g.request(CMD["DEL_INTERFACE"], wd)[0] == 0


def test_scan_probe_reaches_a_listener_on_the_other_radio_and_its_response_is_an_entry(nlsim):
    sim = nlsim(CONF)
    sim.events_any = True
    lis = sim.genl().join("mlme")
    up(sim, "wlan0")
    up(sim, "wlan1")
    lix = u32(ATTR["IFINDEX"], ifindex(sim, "wlan1"))
    assert lis.request(CMD["REGISTER_FRAME"], lix + u16(ATTR["FRAME_TYPE"], 0x40) + attr(ATTR["FRAME_MATCH"], b""))[0] == 0
    err, c = roc(lis, lix, 2437, 3000)
    assert err == 0
    lis.wait_event(CMD["REMAIN_ON_CHANNEL"], pred=with_cookie(c))

    sc = sim.genl().join("scan")
    six = ifindex(sim, "wlan0")
    sim.ok("set phy0 scan-ms=1500")
    p2p_ie = bytes.fromhex("dd11506f9a0902020025000605005858045106")
    assert sc.request(CMD["TRIGGER_SCAN"], u32(ATTR["IFINDEX"], six) + nest(ATTR["SCAN_SSIDS"], attr(1, b"DIRECT-")) +
                      nest(ATTR["SCAN_FREQUENCIES"], u32(1, 2412), u32(2, 2437)) + attr(ATTR["IE"], p2p_ie) +
                      flag(ATTR["TX_NO_CCK_RATE"]))[0] == 0
    probe = lis.wait_event(CMD["FRAME"]).get(ATTR["FRAME"])
    assert probe[0] == 0x40 and probe[10:16] == mac(WLAN0)
    body = probe[24:]
    assert body[:9] == b"\x00\x07DIRECT-"
    assert body[9:11] == b"\x01\x08" and body[11] == 0x8C  # OFDM rates only: 6 Mbit/s first
    assert body.endswith(p2p_ie)

    resp_ies = b"\x00\x07DIRECT-" + bytes([1, 8, 0x8C, 0x12, 0x98, 0x24, 0xB0, 0x48, 0x60, 0x6C]) + p2p_ie
    resp = mgmt(0x50, WLAN0, WLAN1, WLAN1, bytes(8) + struct.pack("<HH", 100, 0x0021) + resp_ies)
    assert send(lis, lix, resp, 2437, offchannel=False)[2] is True
    sc.wait_event(CMD["NEW_SCAN_RESULTS"], timeout=10)
    entries = [b for b in scan_results(sc, six) if b.get("NL80211_BSS_BSSID") == mac(WLAN1)]
    assert len(entries) == 1
    assert entries[0]["NL80211_BSS_INFORMATION_ELEMENTS"] == resp_ies
    assert struct.unpack("<I", entries[0]["NL80211_BSS_FREQUENCY"])[0] == 2437


# ---- an independent peer: a scripted P2P device whose elements are built here from the
# Wi-Fi Alliance P2P and WPS layouts with struct.

PEER = "02:00:00:00:cc:01"


def p2p_attr(aid, body):
    return struct.pack("<BH", aid, len(body)) + body


def peer_elements(name=b"py-peer"):
    """A P2P element (capability, device info) and a WPS element (version, device name)."""
    dev_info = mac(PEER) + struct.pack(">H", 0x0188) + bytes.fromhex("00010050f2040001") + b"\x00" + \
        struct.pack(">HH", 0x1011, len(name)) + name
    attrs = p2p_attr(2, b"\x25\x00") + p2p_attr(13, dev_info)
    p2p = bytes([221, 4 + len(attrs)]) + bytes.fromhex("506f9a09") + attrs
    wps_attrs = struct.pack(">HHB", 0x104A, 1, 0x10) + struct.pack(">HH", 0x1011, len(name)) + name
    wps = bytes([221, 4 + len(wps_attrs)]) + bytes.fromhex("0050f204") + wps_attrs
    return p2p + wps


def test_scripted_p2p_device_answers_a_scan_and_trades_action_frames(nlsim):
    sim = nlsim(CONF)
    sim.events_any = True
    ies = peer_elements()
    sim.ok("p2p add peer mac=%s freq=2437 ies=%s" % (PEER, ies.hex()))
    g = sim.genl().join("scan", "mlme")
    up(sim, "wlan0")
    idx = ifindex(sim, "wlan0")
    ix = u32(ATTR["IFINDEX"], idx)
    sim.ok("set phy0 scan-ms=300")
    assert g.request(CMD["TRIGGER_SCAN"], ix + nest(ATTR["SCAN_SSIDS"], attr(1, b"DIRECT-")) +
                     nest(ATTR["SCAN_FREQUENCIES"], u32(1, 2412), u32(2, 2437)))[0] == 0
    g.wait_event(CMD["NEW_SCAN_RESULTS"], timeout=10)
    entries = [b for b in scan_results(g, idx) if b.get("NL80211_BSS_BSSID") == mac(PEER)]
    assert len(entries) == 1
    got = entries[0]["NL80211_BSS_INFORMATION_ELEMENTS"]
    assert got.startswith(b"\x00\x07DIRECT-") and got.endswith(ies)

    # Action frames both ways while both are on 2437.
    register_action(g, ix)
    err, c = roc(g, ix, 2437, 3000)
    assert err == 0
    g.wait_event(CMD["REMAIN_ON_CHANNEL"], pred=with_cookie(c))
    req = public_action(WLAN0, PEER, subtype=0, token=5)
    assert sim.ok("p2p frame peer %s" % req.hex()) == ["ack=1"]
    assert g.wait_event(CMD["FRAME"]).get(ATTR["FRAME"]) == req
    resp = public_action(PEER, WLAN0, subtype=1, token=5)
    assert send(g, ix, resp, 2437)[2] is True
    heard = [line for line in sim.ok("news") if "p2p-heard p2p=peer" in line]
    assert heard and heard[-1].endswith("frame=" + resp.hex())
    # Off its channel it hears nothing; a wrong word is refused.
    sim.ok("p2p set peer freq=2412")
    assert send(g, ix, resp, 2437)[2] is False
    assert not sim.control("p2p set peer freq=2413")[0]
    assert not sim.control("p2p add peer mac=%s" % PEER)[0]

    # Its probe request reaches a listener registered for probes on that channel.
    lis = sim.genl().join("mlme")
    up(sim, "wlan1")
    lix = u32(ATTR["IFINDEX"], ifindex(sim, "wlan1"))
    assert lis.request(CMD["REGISTER_FRAME"], lix + u16(ATTR["FRAME_TYPE"], 0x40) + attr(ATTR["FRAME_MATCH"], b""))[0] == 0
    err, c2 = roc(lis, lix, 2462, 3000)
    assert err == 0
    lis.wait_event(CMD["REMAIN_ON_CHANNEL"], pred=with_cookie(c2))
    sim.ok("p2p probe peer freq=2462 ies=%s" % ies[:ies[1] + 2].hex())
    probe = lis.wait_event(CMD["FRAME"]).get(ATTR["FRAME"])
    assert probe[10:16] == mac(PEER) and probe[24:33] == b"\x00\x07DIRECT-"
    log = sim.ok("frames")
    assert any("sa=%s" % PEER in line and "heard=wlan0 ack=1" in line for line in log), log


def test_scan_that_visits_channels_in_turn_hears_only_the_channel_it_is_on(nlsim):
    sim = nlsim(CONF)
    sim.events_any = True
    lis = sim.genl().join("mlme")
    up(sim, "wlan0")
    up(sim, "wlan1")
    lix = u32(ATTR["IFINDEX"], ifindex(sim, "wlan1"))
    assert lis.request(CMD["REGISTER_FRAME"], lix + u16(ATTR["FRAME_TYPE"], 0x40) + attr(ATTR["FRAME_MATCH"], b""))[0] == 0
    err, c = roc(lis, lix, 2437, 3000)
    assert err == 0
    lis.wait_event(CMD["REMAIN_ON_CHANNEL"], pred=with_cookie(c))
    # One second on each of three channels: 2437 from 1 s to 2 s after the trigger.
    sim.ok("set phy0 scan-dwell-ms=1000")
    sc = sim.genl().join("scan")
    six = ifindex(sim, "wlan0")
    assert sc.request(CMD["TRIGGER_SCAN"], u32(ATTR["IFINDEX"], six) + nest(ATTR["SCAN_SSIDS"], attr(1, b"DIRECT-")) +
                      nest(ATTR["SCAN_FREQUENCIES"], u32(1, 2412), u32(2, 2437), u32(3, 2462)))[0] == 0
    probe = lis.wait_event(CMD["FRAME"], timeout=10).get(ATTR["FRAME"])
    assert probe[10:16] == mac(WLAN0)
    resp = mgmt(0x50, WLAN0, WLAN1, WLAN1, bytes(8) + struct.pack("<HH", 100, 0x0021) + b"\x00\x07DIRECT-")
    # Right after the probe the scanner is still on 2437 and hears the answer.
    assert send(lis, lix, resp, 2437, offchannel=False)[2] is True
    sim.wait_for(lambda: any("scan-visit wlan0 freq=2462" in line for line in sim.ok("scans")), timeout=10,
                 what="the scan on 2462")
    assert send(lis, lix, resp, 2437, offchannel=False)[2] is False
    sc.wait_event(CMD["NEW_SCAN_RESULTS"], timeout=10)
    assert [b for b in scan_results(sc, six) if b.get("NL80211_BSS_BSSID") == mac(WLAN1)]
    visits = [line.split(" ", 1)[1] for line in sim.ok("scans") if "scan-visit" in line]
    assert visits == ["scan-visit wlan0 freq=%d" % f for f in (2412, 2437, 2462)]


def test_group_interfaces_are_taps_on_the_air_within_the_radio_combination(nlsim):
    """P2P GO and P2P client interfaces beside the radio's station, each a network
    interface with an address of its own; one more than the combination allows is refused
    with EBUSY, as the radio's driver refuses it, and fits again once one is deleted."""
    sim = nlsim(CONF)
    sim.requests_any = True  # refused requests on purpose
    g = sim.genl().join("config")

    def new(name, kind, wiphy=0):
        return g.request(CMD["NEW_INTERFACE"], u32(ATTR["WIPHY"], wiphy) + attr(ATTR["IFNAME"], name) +
                         u32(ATTR["IFTYPE"], IFTYPE[kind]))

    def listed():
        return {l.split()[1]: dict(w.split("=", 1) for w in l.split()[2:] if "=" in w)
                for l in sim.ok("state") if l.startswith("iface ")}

    # wlan0 (station) and the P2P device fill two of the three places.
    err, replies = new(b"p2p-dev-wlan0\0", "P2P_DEVICE")
    assert err == 0
    wd = attr(ATTR["WDEV"], replies[0].get(ATTR["WDEV"]))
    err, replies = new("p2p-wlan0-0", "P2P_GO")
    assert err == 0, err
    go_mac = ":".join("%02x" % b for b in replies[0].get(ATTR["MAC"]))
    ifs = listed()
    assert ifs["p2p-wlan0-0"]["type"] == str(IFTYPE["P2P_GO"]), ifs
    assert go_mac not in (WLAN0, ifs["wlan0"]["mac"]) and ifs["p2p-wlan0-0"]["mac"] == go_mac, ifs
    go = ifindex(sim, "p2p-wlan0-0")  # a network interface in the namespace
    # One P2P group interface only: neither a client nor a second owner fits.
    assert new("p2p-wlan0-1", "P2P_CLIENT")[0] == -EBUSY
    assert new("p2p-wlan0-1", "P2P_GO")[0] == -EBUSY
    # Nor may the station become a second one.
    assert g.request(CMD["SET_INTERFACE"], u32(ATTR["IFINDEX"], ifindex(sim, "wlan0")) +
                     u32(ATTR["IFTYPE"], IFTYPE["P2P_GO"]))[0] == -EBUSY
    # The other radio has places of its own.
    assert new("p2p-wlan1-0", "P2P_CLIENT", 1)[0] == 0
    assert g.request(CMD["DEL_INTERFACE"], u32(ATTR["IFINDEX"], go))[0] == 0
    assert "p2p-wlan0-0" not in listed()
    err, replies = new("p2p-wlan0-1", "P2P_CLIENT")
    assert err == 0 and replies[0].u32(ATTR["IFTYPE"]) == IFTYPE["P2P_CLIENT"]
    # A client that becomes the owner keeps its place.
    assert g.request(CMD["SET_INTERFACE"], u32(ATTR["IFINDEX"], ifindex(sim, "p2p-wlan0-1")) +
                     u32(ATTR["IFTYPE"], IFTYPE["P2P_GO"]))[0] == 0
    assert g.request(CMD["DEL_INTERFACE"], wd)[0] == 0
