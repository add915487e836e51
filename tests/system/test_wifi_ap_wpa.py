"""The supplicant's access point with WPA-PSK on nlsim's air: a mode-2 network block with
key_mgmt WPA-PSK runs the 4-way and group key handshakes with its stations. Two kinds of
station join it: our own supplicant on the second radio (peer_station.py), and an
independent one written in the test from IEEE 802.11 (wifi_sta.py on a scripted station
that associates by frames), so that a fault shared by both sides of our code cannot
cancel out. nlsim's key trace must show the same keys on both sides, data crosses
between the TAPs only with equal keys, and a GTK rekey reaches every station. A wrong
passphrase is reported and the station sent away; two Michael MIC failure reports start
the TKIP countermeasures. A station's key request renews its PTK under a new ANonce, and
a forged message 2/4 (a MIC the forger could not compute) changes nothing in the AP. A
station that never answers a group key message is sent away however often rekeys begin,
and one that answers it with a request for a new PTK still lets the rekey end, also when
it does so at every message 1/2 and follows each new handshake with a 2/2 to that
handshake's 3/4. A new PTK asked for after a slow 4-way handshake has all its tries, and
a station that answers a message 3/4 from before a rekey is sent the GTK the AP sends
with."""
import contextlib
import os
import socket
import struct
import threading
import time

import pytest

import wifi_auth as wa
from nlclient import _in_netns
from test_supplicant import ADD_IFACE, PACKET_SOCKET, refused_line, refusing
from test_wifi_ap import AP_ADDR, SSID, ApHost, wait_until
from wifi_air import FC_DEAUTH, PyStation, Taps, air, mac, news_mark
from wifi_air import ap_host  # noqa: F401 (the fixture of the tests below)
from wifi_sta import Supplicant, kde_items

PASSPHRASE = "qmr secret words"
PEER_ADDR = "02:00:00:00:01:10"  # wlan1, our own station

NETWORKS = {
    # name: (proto, pairwise, the test station's protocol and cipher, nlsim's cipher suite)
    "wpa2-ccmp": ("RSN", "CCMP", "rsn", "ccmp", "000fac04"),
    "wpa-tkip": ("WPA", "TKIP", "wpa", "tkip", "000fac02"),
}


def start_wpa_ap(h, network, *extra):
    proto, pairwise = NETWORKS[network][:2]
    return h.start_ap(("key_mgmt", "WPA-PSK"), ("proto", proto), ("pairwise", pairwise),
                      ("psk", '"%s"' % PASSPHRASE), *extra)


def key_trace(h, since=1):
    """[(number, {word: value})] of nlsim's key trace from line since on."""
    out = []
    for line in air(h, "keys", "since=%d" % since):
        n, rest = line.split(" ", 1)
        words = dict(w.split("=", 1) for w in rest.split()[1:] if "=" in w)
        words["cmd"] = rest.split()[0]
        out.append((int(n), words))
    return out


def keys_mark(h):
    lines = air(h, "keys")
    return int(lines[-1].split()[0]) + 1 if lines else 1


def installed(h, iface, since=1, pairwise=None, mac_=None):
    """The NEW_KEY lines (words) of the interface that succeeded."""
    return [w for _, w in key_trace(h, since)
            if w["cmd"] == "NEW_KEY" and w.get("if") == iface and w.get("err") == "0"
            and (pairwise is None or w.get("pairwise") == ("1" if pairwise else "0"))
            and (mac_ is None or w.get("mac") == mac_)]


def deauths(station, since):
    """The reason codes of the deauthentications the scripted station heard from the AP."""
    return [struct.unpack_from("<H", f, 24)[0] for f in station.heard(since)
            if f[0] == FC_DEAUTH and f[10:16] == mac(AP_ADDR) and len(f) >= 26]


def join_test_station(h, name, addr, network, passphrase=PASSPHRASE):
    """A scripted station with a TAP and the test's supplicant on it, associated; the
    supplicant runs (stop it when done)."""
    proto, cipher = NETWORKS[network][2:4]
    st = PyStation(h, name, addr, tap=name + "tap")
    sup = Supplicant(h, st, SSID, passphrase, proto=proto, cipher=cipher).start()
    try:
        assert st.authenticate() == (0, 2, 0)
        capab, status, _, elems = st.associate(extra=sup.element)
        assert status == 0 and capab & 0x0010, (status, hex(capab))  # privacy
    except BaseException:
        sup.stop()
        raise
    return st, sup


def join_peer(h, network, passphrase=PASSPHRASE):
    from peer_station import PeerStation
    proto, pairwise = NETWORKS[network][:2]
    port = next(l for l in air(h, "state") if l.startswith("port ")).split()[1]
    peer = PeerStation(h.net.device, port)
    try:
        nid = peer.command("ADD_NETWORK").strip()
        for key, value in (("ssid", '"%s"' % SSID), ("key_mgmt", "WPA-PSK"), ("proto", proto),
                           ("pairwise", pairwise), ("group", pairwise), ("psk", '"%s"' % passphrase)):
            assert peer.command("SET_NETWORK %s %s %s" % (nid, key, value)) == "OK\n", key
        start = peer.mark()
        assert peer.command("SELECT_NETWORK " + nid) == "OK\n"
        peer.wait_event("CTRL-EVENT-CONNECTED", start)
    except BaseException:
        peer.stop()
        raise
    return peer


class EapolSniffer:
    """EAPOL frames on an interface of the daemon's namespace, both directions, kept in
    order (for the nonces of a handshake between two of our own)."""

    def __init__(self, h, dev):
        self.frames = []
        # All protocols: a packet socket of one protocol does not see what is sent.
        self.sock = _in_netns(h.net.device, lambda: socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(3)))
        self.sock.bind((dev, 3))
        self.sock.settimeout(0.2)
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _keep(self, f):
        if f[12:14] == struct.pack(">H", wa.EAPOL):
            self.frames.append(f)

    def _run(self):
        while self.running:
            try:
                self._keep(self.sock.recv(4096))
            except socket.timeout:
                pass

    def stop(self):
        self.running = False
        self.thread.join(timeout=5)
        # What the kernel queued before the stop and the thread had no turn to read (a
        # loaded machine) is part of the capture too.
        self.sock.setblocking(False)
        try:
            while True:
                self._keep(self.sock.recv(4096))
        except BlockingIOError:
            pass
        self.sock.close()

    def temporal_key(self, pmk, aa, spa, tk_len):
        """The TK of a 4-way handshake between aa and spa seen on the air: derived from
        the PMK with every ANonce of a message 1/4 and the SNonce of a message 2/4 until
        the 2/4's MIC verifies; None when none does."""
        aa, spa = mac(aa), mac(spa)
        keys = [(f[:6], f[6:12], wa.KeyFrame.parse(f[14:])) for f in self.frames]
        anonces = {k.nonce for dst, src, k in keys if k and dst == spa and src == aa and k.info & wa.KI_ACK
                   and not k.info & wa.KI_MIC}
        for dst, src, k in keys:
            if not k or dst != aa or src != spa or not k.info & wa.KI_MIC or not k.data:
                continue
            for anonce in anonces:
                kck, _, tk = wa.ptk(pmk, aa, spa, anonce, k.nonce, tk_len)
                if k.mic_ok(kck):
                    return tk
        return None


def crosses_in_device_ns(h, dev_a, dev_b, dst, src, tag):
    """Taps.crosses between two interfaces of the daemon's namespace."""
    def open_on(dev):
        s = _in_netns(h.net.device, lambda: socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(3)))
        s.bind((dev, 3))
        s.settimeout(10)
        return s

    a, b = open_on(dev_a), open_on(dev_b)
    try:
        return Taps.crosses(a, b, dst, src, tag)
    finally:
        a.close()
        b.close()


@pytest.mark.parametrize("network", sorted(NETWORKS))
def test_both_stations_join_with_the_aps_keys_pass_data_and_follow_a_gtk_rekey(ap_host, network):
    h = ap_host
    cipher, suite = NETWORKS[network][3:5]
    # A short group rekey interval from the network block: the rekey comes by itself.
    start_wpa_ap(h, network, ("group_rekey", "6"))
    events = len(h.mon.events)
    st, sup = join_test_station(h, "ind", "02:00:00:00:bb:01", network)
    try:
        sup.wait("4way-done")
        h.mon.wait_event_after("AP-STA-CONNECTED " + st.addr, events, 30)
        assert "[AUTHORIZED]" in h.ctrl.request("STA " + st.addr)
        # Message 3/4 repeats the element the AP announces; its pairwise key in the AP
        # is the one the independent station derived.
        msg3 = sup.wait("msg3")
        assert msg3["element"] is not None and msg3["install"], msg3
        assert msg3["secure"] == (network == "wpa2-ccmp"), msg3
        tk = bytes.fromhex(sup.wait("4way-done")["tk"])
        wait_until(lambda: any(w.get("hash") == wa.fnv(tk) and w.get("cipher") == suite
                               for w in installed(h, "wlan0", pairwise=True, mac_=st.addr)),
                   "the station's pairwise key in the AP")
        # WPA brings the GTK in a group key handshake of its own; RSN in message 3/4.
        sup.wait("group-done" if network == "wpa-tkip" else "4way-done")

        # Our own station: its handshake with the AP is followed on the air, and the TK
        # that IEEE 802.11's derivation gives from its nonces must be in both drivers
        # (TKIP: the station's receive view, the two Michael keys swapped).
        sniffer = EapolSniffer(h, "wlan0")
        try:
            peer = join_peer(h, network)
        finally:
            sniffer.stop()
        try:
            h.mon.wait_event_after("AP-STA-CONNECTED " + PEER_ADDR, events, 30)
            peer_tk = sniffer.temporal_key(wa.psk(PASSPHRASE, SSID), AP_ADDR, PEER_ADDR, len(tk))
            assert peer_tk is not None, [f.hex() for f in sniffer.frames]
            ap_ptk = installed(h, "wlan0", pairwise=True, mac_=PEER_ADDR)[-1]
            peer_ptk = installed(h, "wlan1", pairwise=True, mac_=AP_ADDR)[-1]
            assert (ap_ptk["hash"], ap_ptk["cipher"]) == (wa.fnv(peer_tk), suite), ap_ptk
            assert (peer_ptk["hash"], peer_ptk["cipher"]) == (wa.fnv(wa.station_view(peer_tk, cipher)), suite), \
                peer_ptk

            # Data crosses both ways for both stations.
            taps = Taps(h.net, "wlan0", st.tap)
            try:
                assert taps.crosses(taps.sta, taps.ap, AP_ADDR, st.addr, b"up")
                assert taps.crosses(taps.ap, taps.sta, st.addr, AP_ADDR, b"dn")
                # With a pairwise key other than the AP's nothing crosses.
                wrong = bytes(b ^ 0xFF for b in tk)
                air(h, "sta", "key", st.name, "pairwise", cipher, wrong.hex())
                assert not taps.crosses(taps.sta, taps.ap, AP_ADDR, st.addr, b"xu")
                assert not taps.crosses(taps.ap, taps.sta, st.addr, AP_ADDR, b"xd")
                air(h, "sta", "key", st.name, "pairwise", cipher, tk.hex())
                assert taps.crosses(taps.sta, taps.ap, AP_ADDR, st.addr, b"u2")
            finally:
                taps.close()
            assert crosses_in_device_ns(h, "wlan1", "wlan0", AP_ADDR, PEER_ADDR, b"pu")
            assert crosses_in_device_ns(h, "wlan0", "wlan1", PEER_ADDR, AP_ADDR, b"pd")

            # A GTK rekey after both joined reaches both: one group key of the AP that both
            # stations then hold. (TKIP: the supplicant swaps the two Michael keys of a
            # group key for its receive side.)
            since = keys_mark(h)
            results = sup.mark() + 1

            def rekeyed():
                ap_gtks = {w["hash"] for w in installed(h, "wlan0", since, pairwise=False)}
                peer_gtks = {w["hash"] for w in installed(h, "wlan1", since, pairwise=False)}
                for f in sup.found("group-done", results):
                    gtk = bytes.fromhex(f["gtk"])
                    if wa.fnv(gtk) in ap_gtks and wa.fnv(wa.station_view(gtk, cipher)) in peer_gtks:
                        return f
                return None

            wait_until(rekeyed, "a GTK rekey in the AP and both stations", 60)
            assert not any("AP-STA-DISCONNECTED" in e for e in h.mon.events[events:]), h.mon.events[events:]
        finally:
            peer.stop()
    finally:
        sup.stop()


def test_an_ap_whose_eapol_tx_socket_was_refused_once_runs_the_4way_handshake(net):
    # The radio's EAPOL TX socket (a packet datagram socket of protocol 0, made as wlan0 is
    # added, before the station's own EAPOL socket) is refused once, as at a moment without
    # a free descriptor: the AP starts without it, makes it for its first EAPOL frame, and
    # our own station completes its 4-way handshake.
    refusal = refusing(ADD_IFACE, PACKET_SOCKET)
    h = ApHost(net, env=refusal)
    try:
        start_wpa_ap(h, "wpa2-ccmp")
        assert "\neapol_tx_sock=-1\n" in h.ctrl.request("STATUS-DRIVER")
        events = len(h.mon.events)
        peer = join_peer(h, "wpa2-ccmp")
        try:
            h.mon.wait_event_after("AP-STA-CONNECTED " + PEER_ADDR, events, 30)
            assert peer.status()["wpa_state"] == "COMPLETED"
        finally:
            peer.stop()
        out = h.daemon.output()
        assert refused_line(refusal) in out, out
        # The refusal cost no start of the supplicant.
        assert out.count("start supplicant") == 1, out
    finally:
        h.close()


def test_a_wrong_passphrase_is_reported_and_the_station_deauthenticated_after_four_messages(ap_host):
    h = ap_host
    start_wpa_ap(h, "wpa2-ccmp")
    events = len(h.mon.events)
    since = news_mark(h)
    st, sup = join_test_station(h, "wrong", "02:00:00:00:bb:02", "wpa2-ccmp", passphrase="not the passphrase")
    try:
        h.mon.wait_event_after("AP-STA-POSSIBLE-PSK-MISMATCH " + st.addr, events, 30)
        # Message 1/4 goes out four times, each answered with a 2/4 whose MIC fails;
        # then the station is deauthenticated with reason 2 and no fifth copy follows.
        wait_until(lambda: 2 in deauths(st, since), "the deauthentication", 60)
        time.sleep(0.5)  # what was already on its way to the station
        assert len(sup.found("msg1")) == 4, sup.results
        assert not sup.found("msg3")
        assert not any("AP-STA-CONNECTED " + st.addr in e for e in h.mon.events[events:])
    finally:
        sup.stop()


@pytest.mark.parametrize("network", sorted(NETWORKS))
def test_two_michael_mic_failure_reports_start_the_countermeasures_only_with_tkip(ap_host, network):
    h = ap_host
    tkip = network == "wpa-tkip"
    start_wpa_ap(h, network)
    events = len(h.mon.events)
    since = news_mark(h)
    st, sup = join_test_station(h, "rep", "02:00:00:00:bb:03", network)
    other, other_sup = join_test_station(h, "oth", "02:00:00:00:bb:04", network)
    try:
        for s in (sup, other_sup):
            s.wait("group-done" if tkip else "4way-done")
        # The first report: the AP renews the reporter's PTK with a new 4-way handshake
        # and keeps everyone.
        mark = sup.mark() + 1
        sup.request(error=True)
        sup.wait("4way-done", since=mark)
        assert not deauths(st, since) and not deauths(other, since)
        mark = sup.mark() + 1
        sup.request(error=True)
        if tkip:
            # The second within 60 s: every station is sent away with reason 14 and the
            # AP takes no new station for now.
            wait_until(lambda: 14 in deauths(st, since) and 14 in deauths(other, since),
                       "both stations deauthenticated for the MIC failures", 30)
            for s in (st, other):
                h.mon.wait_event_after("AP-STA-DISCONNECTED " + s.addr, events, 30)
            assert st.authenticate()[2] != 0
        else:
            # A CCMP station's report is no Michael MIC failure: only its PTK is renewed.
            sup.wait("4way-done", since=mark)
            assert not deauths(st, since) and not deauths(other, since)
            assert PyStation(h, "late", "02:00:00:00:bb:05").authenticate() == (0, 2, 0)
    finally:
        sup.stop()
        other_sup.stop()


def test_a_group_key_the_driver_refuses_fails_the_start_of_the_ap(ap_host):
    h = ap_host
    # The driver refuses the next key: the AP's first group key.
    air(h, "errno", "NEW_KEY", "22")
    nid = h.ctrl.request("ADD_NETWORK").strip()
    for key, value in (("ssid", '"%s"' % SSID), ("mode", "2"), ("frequency", "2437"), ("key_mgmt", "WPA-PSK"),
                       ("proto", "RSN"), ("pairwise", "CCMP"), ("psk", '"%s"' % PASSPHRASE)):
        assert h.ctrl.request("SET_NETWORK %s %s %s" % (nid, key, value)) == "OK\n", key
    start = len(h.mon.events)
    assert h.ctrl.request("SELECT_NETWORK %s" % nid) == "OK\n"
    h.mon.wait_event_after("AP-DISABLED ", start, 60)
    before = h.mon.events[start:]
    assert not any("AP-ENABLED" in e for e in before[:next(i for i, e in enumerate(before) if "AP-DISABLED" in e)]), \
        before


def test_association_requests_with_an_element_the_ap_cannot_serve_are_refused(ap_host):
    # (A request without an RSN element is taken as a possible WPS enrollee: WPS runs on
    # a WPA2-PSK network.)
    h = ap_host
    start_wpa_ap(h, "wpa2-ccmp")
    st = PyStation(h, "odd", "02:00:00:00:bb:06")
    assert st.authenticate() == (0, 2, 0)
    cases = [
        ("other group cipher", wa.rsn_element(("ccmp",), "tkip"), 41),
        ("no pairwise cipher of the AP", wa.rsn_element(("tkip",), "ccmp"), 42),
        ("IEEE 802.1X key management", wa.rsn_element(akm=1), 43),
    ]
    events = len(h.mon.events)
    for what, element, status in cases:
        assert st.associate(extra=element)[1] == status, what
    assert not any(st.addr in e for e in h.mon.events[events:]), h.mon.events[events:]
    # The station's own element is taken.
    assert st.associate(extra=wa.rsn_element())[1] == 0


def test_a_pairwise_key_request_rekeys_with_a_fresh_anonce_and_a_new_key(ap_host):
    # The independent station keeps its SNonce while the ANonce stays the same (as IEEE
    # 802.11 lets it): an AP that restarted the handshake with its old ANonce would
    # install the same temporal key again, its packet numbers starting over.
    h = ap_host
    start_wpa_ap(h, "wpa2-ccmp")
    events = len(h.mon.events)
    since = news_mark(h)
    st, sup = join_test_station(h, "rk", "02:00:00:00:bb:07", "wpa2-ccmp")
    try:
        first_tk = bytes.fromhex(sup.wait("4way-done")["tk"])
        first_anonce = sup.found("msg1")[-1]["anonce"]
        h.mon.wait_event_after("AP-STA-CONNECTED " + st.addr, events, 30)
        wait_until(lambda: any(w.get("hash") == wa.fnv(first_tk)
                               for w in installed(h, "wlan0", pairwise=True, mac_=st.addr)),
                   "the first pairwise key in the AP")
        keys_since = keys_mark(h)
        mark = sup.mark() + 1
        sup.request()
        rekey = sup.wait("msg1", since=mark)
        assert rekey["anonce"] != first_anonce, "the rekey's message 1/4 repeats the ANonce"
        # A 3/4 of the first handshake that the AP resent under load can still be in the
        # station's queue: the rekey's end is the one with its ANonce.
        new_tk = bytes.fromhex(sup.wait("4way-done", since=mark, pred=lambda f: f["anonce"] == rekey["anonce"])["tk"])
        assert new_tk != first_tk
        wait_until(lambda: installed(h, "wlan0", keys_since, pairwise=True, mac_=st.addr),
                   "the rekey's pairwise key in the AP")
        assert [w["hash"] for w in installed(h, "wlan0", keys_since, pairwise=True, mac_=st.addr)] == \
            [wa.fnv(new_tk)], "the AP installs the new key, not the first one again"
        assert not deauths(st, since)
    finally:
        sup.stop()


class ForgerFirst(Supplicant):
    """The independent station, each of whose first `times` messages 1/4 a forger in range
    answers first: a 2/4 from the station's address with the replay counter heard on the
    air, a nonce of its own, the key data `data` and a MIC under a key it made up. The
    forger's frame leaves the station's TAP just before the station's own answer."""

    def __init__(self, *args, data=None, times=1, **kw):
        super().__init__(*args, **kw)
        self.forged_data, self.times = data, times

    def _msg1(self, k):
        if len(self.found("forged")) < self.times:
            forged = self._key(wa.KI_PAIRWISE | wa.KI_MIC, k.replay, os.urandom(32), self.forged_data)
            self._send(forged.build(os.urandom(16)))
            self.note("forged", replay=k.replay)
        super()._msg1(k)


def flipped_last_byte(element):
    return element[:-1] + bytes([element[-1] ^ 0x01])


@pytest.mark.parametrize("shape", ["once-other-element", "every-1of4-own-element"])
def test_a_forged_message_2_neither_ends_the_station_nor_keeps_it_from_joining(ap_host, shape):
    # Before the MIC of a 2/4 verifies, the AP changes nothing: a forgery carrying an
    # element other than the association's no longer ends the station (reason 2), and
    # one that answers every message 1/4 first no longer uses up the replay counter the
    # station's own 2/4 carries.
    h = ap_host
    start_wpa_ap(h, "wpa2-ccmp")
    events = len(h.mon.events)
    since = news_mark(h)
    addr = "02:00:00:00:bb:08"
    st = PyStation(h, "fg", addr, tap="fgtap")
    element = wa.rsn_element(("ccmp",), "ccmp")
    data, times = {"once-other-element": (flipped_last_byte(element), 1),
                   "every-1of4-own-element": (element, 99)}[shape]
    sup = ForgerFirst(h, st, SSID, PASSPHRASE, proto="rsn", cipher="ccmp", data=data, times=times).start()
    try:
        assert sup.element == element
        assert st.authenticate() == (0, 2, 0)
        assert st.associate(extra=sup.element)[1] == 0
        wait_until(lambda: sup.found("4way-done") or deauths(st, since), "the handshake's end", 30)
        assert not deauths(st, since), sup.results
        assert sup.found("forged"), sup.results
        tk = bytes.fromhex(sup.wait("4way-done")["tk"])
        h.mon.wait_event_after("AP-STA-CONNECTED " + addr, events, 30)
        wait_until(lambda: any(w.get("hash") == wa.fnv(tk) for w in installed(h, "wlan0", pairwise=True, mac_=addr)),
                   "the station's own pairwise key in the AP")
        assert "[AUTHORIZED]" in h.ctrl.request("STA " + addr)
    finally:
        sup.stop()


def test_station_listing_of_a_wpa2_station_shows_its_rsna_statistics_and_handshake_states(ap_host):
    h = ap_host
    start_wpa_ap(h, "wpa2-ccmp")
    events = len(h.mon.events)
    st, sup = join_test_station(h, "listed", "02:00:00:00:bb:07", "wpa2-ccmp")
    try:
        sup.wait("4way-done")
        h.mon.wait_event_after("AP-STA-CONNECTED " + st.addr, events, 30)
        lines = h.ctrl.request("STA " + st.addr).splitlines()
        assert lines[0] == st.addr, lines
        # The authenticator's lines follow the station's 802.11 details: its address,
        # CCMP (00-0F-AC:4), no Michael MIC failures, the 4-way handshake done (state
        # PTKINITDONE, 11) and the group key handshake idle.
        wpa = [l for l in lines if l.startswith(("dot11RSNAStats", "apdWPA"))]
        assert wpa == ["dot11RSNAStatsSTAAddress=" + st.addr, "dot11RSNAStatsVersion=1",
                       "dot11RSNAStatsSelectedPairwiseCipher=00-0f-ac-4",
                       "dot11RSNAStatsTKIPLocalMICFailures=0", "dot11RSNAStatsTKIPRemoteMICFailures=0",
                       "apdWPAPTKState=11", "apdWPAPTKGroupState=0"], lines
        first = lines.index(wpa[0])
        assert lines[first - 1].startswith("timeout_next="), lines
        assert lines.index(wpa[-1]) == first + len(wpa) - 1, lines
    finally:
        sup.stop()


class SlowGroupAnswer(Supplicant):
    """The independent station, which keeps its answers to group key messages 1/2 back
    while `hold` is set: each held message is noted ("group1-held", with its GTK) and the
    latest one is answered by answer_held()."""

    def __init__(self, *args, **kw):
        super().__init__(*args, **kw)
        self.hold = False
        self.held = None

    def _group1(self, k):
        if not self.hold:
            return super()._group1(k)
        _, idx, gtk = kde_items(wa.unwrap(self.kek, k.data))
        self.held = k
        self.note("group1-held", replay=k.replay, index=idx, gtk=gtk.hex())
        return None

    def answer_held(self):
        with self.lock:
            self.hold = False
            super()._group1(self.held)


class AsksForNewPtk(Supplicant):
    """The independent station, which answers the first group key message 1/2 that comes
    after `ask` is set with a request for a new PTK (noted "group1-asked") instead of its
    2/2, and every other one as usual."""

    def __init__(self, *args, **kw):
        super().__init__(*args, **kw)
        self.ask = False

    def _group1(self, k):
        if not self.ask:
            return super()._group1(k)
        self.ask = False
        self.note("group1-asked", replay=k.replay)
        self.request()
        return None


@contextlib.contextmanager
def answering_and_slow_stations(h, answering, slow, slow_class=SlowGroupAnswer):
    """Starts the WPA2 access point and joins two stations, each given as (name, address):
    one whose supplicant answers at once, and one whose group answers the test can hold
    (or another supplicant class for it). Yields, once both are connected, the monitor's
    event count and the air's news mark from before, and the two supplicants (their
    stations as .st); stops both after."""
    start_wpa_ap(h, "wpa2-ccmp")
    events = len(h.mon.events)
    st, answering_sup = join_test_station(h, *answering, "wpa2-ccmp")
    slow_st = PyStation(h, *slow, tap=slow[0] + "tap")
    try:
        slow_sup = slow_class(h, slow_st, SSID, PASSPHRASE, proto="rsn", cipher="ccmp").start()
    except BaseException:
        answering_sup.stop()
        raise
    try:
        answering_sup.wait("4way-done")
        since = news_mark(h)
        assert slow_st.authenticate() == (0, 2, 0)
        assert slow_st.associate(extra=slow_sup.element)[1] == 0
        slow_sup.wait("4way-done")
        for s in (st, slow_st):
            h.mon.wait_event_after("AP-STA-CONNECTED " + s.addr, events, 30)
        yield events, since, answering_sup, slow_sup
    finally:
        slow_sup.stop()
        answering_sup.stop()


def rekey_answered_by(asks_sup, sup):
    """The first station asks for a GTK rekey and answers its message 1/2. Returns the
    other station's result mark from before, the first station's "group-done" and its GTK
    as the key trace shows it, (hash, index)."""
    mark, asks_mark = sup.mark() + 1, asks_sup.mark() + 1
    asks_sup.request(pairwise=False)
    rekeyed = asks_sup.wait("group-done", since=asks_mark, timeout=10)
    return mark, rekeyed, (wa.fnv(bytes.fromhex(rekeyed["gtk"])), str(rekeyed["index"]))


def test_a_second_gtk_rekey_waits_for_the_station_that_has_not_answered_the_first(ap_host):
    # A station still owes its 2/2 for one rekey when the next begins: the group's count
    # of stations to update must hold that station once, so that the new broadcast key
    # reaches the driver only after every station has it (its late 2/2 then finds the
    # count at one, not at zero). A second station asks for both rekeys ("GTK rekeying"
    # requests) and answers at once.
    h = ap_host
    with answering_and_slow_stations(h, ("fast", "02:00:00:00:bb:0a"), ("slow", "02:00:00:00:bb:09")) as (
            events, _, fast_sup, sup):
        since = keys_mark(h)

        def broadcast_keys():
            return installed(h, "wlan0", since, pairwise=False)

        sup.hold = True
        held = []
        for _ in range(2):
            mark, fast_mark = sup.mark() + 1, fast_sup.mark() + 1
            last = held[-1]["index"] if held else None
            fast_sup.request(pairwise=False)
            fast_sup.wait("group-done", since=fast_mark, timeout=10)
            # The slow station's 1/2 of this rekey (the second: a copy resent with the
            # new GTK at the other index).
            held.append(sup.wait("group1-held", since=mark, timeout=10, pred=lambda f, last=last: f["index"] != last))
        assert held[0]["gtk"] != held[1]["gtk"], held
        # Both rekeys wait for the slow station: no new broadcast key in the driver.
        time.sleep(0.3)
        assert not broadcast_keys(), broadcast_keys()
        sup.answer_held()
        wait_until(lambda: any(w.get("hash") == wa.fnv(bytes.fromhex(held[1]["gtk"])) for w in broadcast_keys()),
                   "the second rekey's GTK as the broadcast key after the slow station's 2/2", 30)
        assert [w["hash"] for w in broadcast_keys()] == [wa.fnv(bytes.fromhex(held[1]["gtk"]))], broadcast_keys()
        assert not any("AP-STA-DISCONNECTED" in e for e in h.mon.events[events:]), h.mon.events[events:]


def test_a_station_that_never_answers_a_group_key_message_is_sent_away_while_rekeys_keep_coming(ap_host):
    # A station silent after its 4-way handshake holds up every group rekey. Rekeys that
    # begin faster than its four tries of message 1/2 (here the other station's group key
    # request every 2 s) must not keep it: it is sent away while the requests still come,
    # and the AP then installs the group key the answering station holds.
    h = ap_host
    with answering_and_slow_stations(h, ("asks", "02:00:00:00:bb:0b"), ("silent", "02:00:00:00:bb:0c")) as (
            events, since, asks_sup, sup):
        asks, st = asks_sup.st, sup.st
        sup.hold = True  # from now on it answers no message 1/2
        keys_since = keys_mark(h)

        for _ in range(20):
            if 2 in deauths(st, since):
                break
            mark = asks_sup.mark() + 1
            asks_sup.request(pairwise=False)
            asks_sup.wait("group-done", since=mark, timeout=10)
            time.sleep(2)
        else:
            pytest.fail("the silent station was still there after 20 rekeys 2 s apart")
        h.mon.wait_event_after("AP-STA-DISCONNECTED " + st.addr, events, 30)
        assert len(sup.found("group1-held")) >= 4, sup.results

        # The update that waited for the silent station ends: the AP's broadcast key is
        # the GTK (and index) the answering station got last.
        def same_key():
            keys = installed(h, "wlan0", keys_since, pairwise=False)
            done = asks_sup.found("group-done")
            return keys and done and (keys[-1]["hash"], keys[-1]["idx"]) == \
                (wa.fnv(bytes.fromhex(done[-1]["gtk"])), str(done[-1]["index"]))

        wait_until(same_key, "the answering station's GTK as the AP's broadcast key", 30)
        assert not any("AP-STA-DISCONNECTED " + asks.addr in e for e in h.mon.events[events:]), \
            h.mon.events[events:]


def test_a_station_that_answers_a_group_key_message_with_a_pairwise_key_request_lets_the_rekey_end(ap_host):
    # A station whose message 1/2 of a rekey waits asks for a new PTK instead of answering
    # and completes the new 4-way handshake. Its group key tries must go on: the rekey the
    # other station asked for ends with the new group key in the AP's driver (not at the
    # next rekey, a day later for CCMP), the station holds that key, and a newcomer gets,
    # in its message 3/4, the key the AP sends with.
    h = ap_host
    with answering_and_slow_stations(h, ("gasks", "02:00:00:00:bb:0d"), ("pasks", "02:00:00:00:bb:0e"),
                                     slow_class=AsksForNewPtk) as (events, _, asks_sup, sup):
        keys_since = keys_mark(h)
        sup.ask = True
        mark, rekeyed, new_gtk = rekey_answered_by(asks_sup, sup)
        sup.wait("group1-asked", since=mark, timeout=10)
        sup.wait("4way-done", since=mark, timeout=10)

        def broadcast_keys():
            return [(w["hash"], w["idx"]) for w in installed(h, "wlan0", keys_since, pairwise=False)]

        wait_until(broadcast_keys, "the rekey's group key in the AP", 30)
        assert broadcast_keys() == [new_gtk]
        done = sup.wait("group-done", since=mark, timeout=10)
        assert (done["gtk"], done["index"]) == (rekeyed["gtk"], rekeyed["index"])

        new_st, new_sup = join_test_station(h, "gnew", "02:00:00:00:bb:0f", "wpa2-ccmp")
        try:
            msg3 = new_sup.wait("msg3", timeout=30)
            assert (wa.fnv(msg3["gtk"]), str(msg3["index"])) == new_gtk, (msg3, new_gtk)
        finally:
            new_sup.stop()
        assert not any("AP-STA-DISCONNECTED" in e for e in h.mon.events[events:]), h.mon.events[events:]


class AnswersWithItsOwn3of4(AsksForNewPtk):
    """The independent station, which, while `loop` is set, answers every group key
    message 1/2 with a request for a new PTK, and follows the 4/4 of each new 4-way
    handshake with a 2/2 that carries the replay counter of that handshake's own 3/4,
    signed with the new KCK (noted "2of2-to-3of4")."""

    def __init__(self, *args, **kw):
        super().__init__(*args, **kw)
        self.loop = False

    def _group1(self, k):
        self.ask = self.ask or self.loop
        return super()._group1(k)

    def _msg3(self, k):
        answered = k.mic_ok(self.kck) and k.nonce == self.anonce
        super()._msg3(k)
        if self.loop and answered:
            self._send(self._key(wa.KI_MIC | wa.KI_SECURE, k.replay).build(self.kck))
            self.note("2of2-to-3of4", replay=k.replay)


def test_a_station_that_answers_each_group_key_message_with_a_new_ptk_and_a_stray_2_of_2_cannot_hold_the_rekey(
        ap_host):
    # A station whose message 1/2 of a rekey waits asks for a new PTK each time, completes
    # the new 4-way handshake and then sends a 2/2 with the replay counter of that
    # handshake's 3/4, signed with the new KCK. That 2/2 answers no group key message: it
    # must not start the station's group key tries again, or the station holds the rekey
    # (and the group key the AP sends with) for as long as it goes on. Within seconds the
    # station is sent away or the rekey ends; the AP then sends with the group key the
    # other station holds.
    h = ap_host
    with answering_and_slow_stations(h, ("gkasks", "02:00:00:00:bb:13"), ("gkloop", "02:00:00:00:bb:14"),
                                     slow_class=AnswersWithItsOwn3of4) as (events, since, asks_sup, sup):
        asks, st = asks_sup.st, sup.st
        keys_since = keys_mark(h)
        sup.loop = True
        mark, _, new_gtk = rekey_answered_by(asks_sup, sup)

        def broadcast_keys():
            return [(w["hash"], w["idx"]) for w in installed(h, "wlan0", keys_since, pairwise=False)]

        try:
            wait_until(lambda: 2 in deauths(st, since) or broadcast_keys(),
                       "the looping station sent away or the rekey's group key in the AP", 10)
            wait_until(broadcast_keys, "the rekey's group key in the AP", 10)
        finally:
            sup.loop = False
            handshakes = len(sup.found("4way-done", mark))
        assert broadcast_keys() == [new_gtk], (broadcast_keys(), new_gtk, handshakes)
        assert sup.found("2of2-to-3of4", mark), sup.results[-20:]
        # The other station holds the key: a group frame of the AP reaches it.
        taps = Taps(h.net, "wlan0", asks.tap)
        try:
            assert taps.crosses(taps.ap, taps.sta, "ff:ff:ff:ff:ff:ff", AP_ADDR, b"gk")
        finally:
            taps.close()
        assert not any("AP-STA-DISCONNECTED " + asks.addr in e for e in h.mon.events[events:]), \
            h.mon.events[events:]


class LetsCopiesPass(Supplicant):
    """The independent station, which answers a message 1/4 only at its `msg1_copy`th
    copy and a message 3/4 only at its `msg3_copy`th (counted per ANonce); the copies it
    lets pass are noted ("msg1-let-pass", "msg3-let-pass")."""

    def __init__(self, *args, **kw):
        super().__init__(*args, **kw)
        self.msg1_copy = self.msg3_copy = 1
        self.copies = {}

    def _passes(self, kind, k, wanted):
        n = self.copies[(kind, k.nonce)] = self.copies.get((kind, k.nonce), 0) + 1
        if n < wanted:
            self.note(kind + "-let-pass", replay=k.replay, copy=n)
            return True
        return False

    def _msg1(self, k):
        if not self._passes("msg1", k, self.msg1_copy):
            super()._msg1(k)

    def _msg3(self, k):
        if not self._passes("msg3", k, self.msg3_copy):
            super()._msg3(k)


def test_a_new_ptk_asked_for_after_a_slow_message_3_gets_its_four_copies_of_message_1(ap_host):
    # The AP counted the copies of message 3/4 that the station's first handshake needed
    # against the new handshake the station asked for: after three, the new 1/4 went out
    # once, and the station that did not answer that copy was sent away (reason 2).
    h = ap_host
    start_wpa_ap(h, "wpa2-ccmp")
    events = len(h.mon.events)
    since = news_mark(h)
    st = PyStation(h, "slow3", "02:00:00:00:bb:10", tap="slow3tap")
    sup = LetsCopiesPass(h, st, SSID, PASSPHRASE, proto="rsn", cipher="ccmp").start()
    try:
        sup.msg3_copy = 3
        assert st.authenticate() == (0, 2, 0)
        assert st.associate(extra=sup.element)[1] == 0
        first = sup.wait("4way-done", timeout=30)
        assert len(sup.found("msg3-let-pass")) == 2, sup.results
        h.mon.wait_event_after("AP-STA-CONNECTED " + st.addr, events, 30)

        sup.msg1_copy = 2
        mark = sup.mark() + 1
        sup.request()
        done = sup.wait("4way-done", since=mark, timeout=30, pred=lambda f: f["anonce"] != first["anonce"])
        assert sup.found("msg1-let-pass", mark), sup.results
        wait_until(lambda: any(w.get("hash") == wa.fnv(bytes.fromhex(done["tk"]))
                               for w in installed(h, "wlan0", pairwise=True, mac_=st.addr)),
                   "the new pairwise key in the AP")
        assert not deauths(st, since), sup.results
    finally:
        sup.stop()


class Holds3of4(Supplicant):
    """The independent station, which keeps its answers to messages 3/4 back while
    `hold` is set: each held message is noted ("msg3-held", with its GTK), and
    answer_first_held() answers the first one."""

    def __init__(self, *args, **kw):
        super().__init__(*args, **kw)
        self.hold = True
        self.held = []

    def _msg3(self, k):
        if not self.hold:
            return super()._msg3(k)
        _, idx, gtk = kde_items(wa.unwrap(self.kek, k.data))
        self.held.append(k)
        self.note("msg3-held", replay=k.replay, index=idx, gtk=gtk.hex())
        return None

    def answer_first_held(self):
        with self.lock:
            self.hold = False
            super()._msg3(self.held[0])


def test_a_station_that_answers_a_message_3_from_before_a_gtk_rekey_gets_the_new_group_key(ap_host):
    # A rekey while a station's message 3/4 waits passes the station over; the station
    # then answers the 3/4 that carried the GTK from before the rekey. The AP must send it
    # the current GTK: else it holds a key the AP no longer sends with, and no group frame
    # reaches it until the next rekey (a day for CCMP).
    h = ap_host
    start_wpa_ap(h, "wpa2-ccmp")
    events = len(h.mon.events)
    since = news_mark(h)
    fast, fast_sup = join_test_station(h, "gfast", "02:00:00:00:bb:11", "wpa2-ccmp")
    st = PyStation(h, "held3", "02:00:00:00:bb:12", tap="held3tap")
    try:
        sup = Holds3of4(h, st, SSID, PASSPHRASE, proto="rsn", cipher="ccmp").start()
    except BaseException:
        fast_sup.stop()
        raise
    try:
        fast_sup.wait("4way-done")
        assert st.authenticate() == (0, 2, 0)
        assert st.associate(extra=sup.element)[1] == 0
        held = sup.wait("msg3-held", timeout=30)
        mark, fast_mark = sup.mark() + 1, fast_sup.mark() + 1
        fast_sup.request(pairwise=False)
        rekeyed = fast_sup.wait("group-done", since=fast_mark, timeout=10)
        assert rekeyed["gtk"] != held["gtk"], (rekeyed, held)
        sup.answer_first_held()
        assert sup.wait("4way-done", since=mark)  # with the GTK from before the rekey
        done = sup.wait("group-done", since=mark, timeout=10)
        assert (done["gtk"], done["index"]) == (rekeyed["gtk"], rekeyed["index"]), (done, rekeyed)
        wait_until(lambda: (lambda keys: keys and keys[-1].get("hash") == wa.fnv(bytes.fromhex(rekeyed["gtk"])))(
            installed(h, "wlan0", pairwise=False)), "the rekey's GTK as the AP's broadcast key")
        h.mon.wait_event_after("AP-STA-CONNECTED " + st.addr, events, 30)
        # A group frame of the AP reaches the station.
        taps = Taps(h.net, "wlan0", st.tap)
        try:
            assert taps.crosses(taps.ap, taps.sta, "ff:ff:ff:ff:ff:ff", AP_ADDR, b"bc")
        finally:
            taps.close()
        assert not deauths(st, since) and not deauths(fast, since)
    finally:
        sup.stop()
        fast_sup.stop()
