"""WPS on the supplicant's access point, against independent peers on nlsim's air.

The enrollee is written here and in wsc_peer.py from the public standards: an IEEE 802.11
station (test_wifi_ap_sta.PyStation) that associates with a WPS element, then speaks
IEEE 802.1X EAPOL (version, packet type, body length) with RFC 3748 EAP packets through
its TAP; EAP-WSC is the expanded type 254 with the Wi-Fi Alliance's vendor id 0x00372a
and vendor type 1, followed by the op code and the flags (0x01 more fragments, 0x02 a
length field). The WSC messages are those of wsc_peer.WscEnrollee, which checks the
registrar's proofs and decrypts the credential itself. As outside registrar,
wsc_peer.WscRegistrar proves the AP PIN and reads the AP's settings from M7."""
import hashlib
import struct
import subprocess
import time


import wsc_peer as wsc
from nlclient import _in_netns
from test_wifi_ap import AP_ADDR, SSID, wait_until
from wifi_air import EXT_RATES, FC_REASSOC_REQ, RATES, PyStation, air, elem, elements, mac
from wifi_sta import Supplicant
from wifi_air import ap_host  # noqa: F401 (the fixture of the tests below)

PASSPHRASE = "wps-secret-passphrase"
# The network block keeps the PSK derived from the passphrase (IEEE 802.11 PBKDF2 with
# the SSID as salt); the AP's registrar hands it out as 64 hex digits.
NETWORK_KEY = hashlib.pbkdf2_hmac("sha1", PASSPHRASE.encode(), SSID.encode(), 4096, 32).hex().encode()
ETH_P_EAPOL = 0x888E
EAPOL_EAP, EAPOL_START = 0, 1
EAP_REQUEST, EAP_RESPONSE, EAP_SUCCESS, EAP_FAILURE = 1, 2, 3, 4
EAP_TYPE_IDENTITY, EAP_TYPE_EXPANDED = 1, 254
WFA_VENDOR, WSC_VENDOR_TYPE = b"\x00\x37\x2a", 1
WSC_FRAG_ACK = 6
FLAG_MF, FLAG_LF = 0x01, 0x02
WPS_OUI_TYPE = b"\x00\x50\xf2\x04"
ATTR_REQUEST_TYPE, ATTR_SELECTED_REGISTRAR, ATTR_AP_SETUP_LOCKED = 0x103A, 0x1041, 0x1057
ENROLLEE_ID = b"WFA-SimpleConfig-Enrollee-1-0"
REGISTRAR_ID = b"WFA-SimpleConfig-Registrar-1-0"
FC_PROBE_REQ, FC_PROBE_RESP = 0x0040, 0x50


def wps_ie(attrs):
    return elem(221, WPS_OUI_TYPE + attrs)


def version2_ext():
    return wsc.tlv(wsc.ATTR_VENDOR_EXT, wsc.WFA_VENDOR_ID + bytes([wsc.WFA_ELEM_VERSION2, 1, wsc.VERSION2]))


def assoc_wps_ie(request_type):
    """The WPS element of an association request: Version, Request Type, Version2."""
    return wps_ie(wsc.tlv(wsc.ATTR_VERSION, bytes([wsc.VERSION])) + wsc.tlv(ATTR_REQUEST_TYPE, bytes([request_type]))
                  + version2_ext())


def probe_wps_ie(uuid, password_id, name=b"py-enrollee"):
    """The WPS element of an enrollee's probe request."""
    return wps_ie(wsc.tlv(wsc.ATTR_VERSION, bytes([wsc.VERSION])) + wsc.tlv(ATTR_REQUEST_TYPE, b"\x01")
                  + wsc.tlv(wsc.ATTR_CONFIG_METHODS, wsc.be16(0x2288)) + wsc.tlv(wsc.ATTR_UUID_E, uuid)
                  + wsc.tlv(wsc.ATTR_PRIMARY_DEV_TYPE, bytes.fromhex("00010050f2040001"))
                  + wsc.tlv(wsc.ATTR_RF_BANDS, b"\x01") + wsc.tlv(wsc.ATTR_ASSOC_STATE, wsc.be16(0))
                  + wsc.tlv(wsc.ATTR_CONFIG_ERROR, wsc.be16(0))
                  + wsc.tlv(wsc.ATTR_DEV_PASSWORD_ID, wsc.be16(password_id))
                  + wsc.tlv(wsc.ATTR_DEV_NAME, name) + version2_ext())


def wps_attrs_of(ies):
    """The WPS attributes (wsc.Attrs) of a frame's elements, or None."""
    data = b"".join(e[4:] for e in elements(ies).get(221, []) if e[:4] == WPS_OUI_TYPE)
    return wsc.Attrs(data) if data else None


class WpsStation(PyStation):
    """A station that runs one EAP-WSC exchange over EAPOL with the AP as authenticator,
    taking either WPS role (the identity says which), with `run` the WSC side
    (wsc_peer.WscEnrollee or WscRegistrar)."""

    def __init__(self, host, name, addr, tap):
        super().__init__(host, name, addr, tap=tap)
        subprocess.run(["ip", "-n", host.net.client, "link", "set", tap, "up"], check=True)
        self.sock = _in_netns(host.net.client,
                              lambda: socket_for(tap))
        self.received = []  # WSC messages received (op, message)

    def close(self):
        self.sock.close()

    def probe(self, ies):
        self.send(self.header(FC_PROBE_REQ, da="ff:ff:ff:ff:ff:ff", bssid="ff:ff:ff:ff:ff:ff")
                  + elem(0, SSID.encode()) + elem(1, bytes([0x82, 0x84, 0x8B, 0x96])) + ies)

    def join_for_wps(self):
        """Authenticates and associates with a WPS element (Request Type: enrollee);
        the association response's elements."""
        assert self.authenticate() == (0, 2, 0)
        _, status, _, elems = self.associate(extra=assoc_wps_ie(0x01))
        assert status == 0, status
        return elems

    def send_eapol(self, ptype, body=b""):
        frame = (bytes.fromhex(AP_ADDR.replace(":", "")) + bytes.fromhex(self.addr.replace(":", ""))
                 + struct.pack(">H", ETH_P_EAPOL) + struct.pack(">BBH", 2, ptype, len(body)) + body)
        self.sock.send(frame)

    def send_eap(self, ident, body):
        self.send_eapol(EAPOL_EAP, struct.pack(">BBH", EAP_RESPONSE, ident, 4 + len(body)) + body)

    def recv_eap(self, deadline):
        """The next EAP packet from the AP (code, identifier, data after the header)."""
        while True:
            left = deadline - time.monotonic()
            assert left > 0, "no EAP packet from the AP"
            self.sock.settimeout(left)
            f = self.sock.recv(4096)
            if len(f) < 22 or f[6:12] != bytes.fromhex(AP_ADDR.replace(":", "")) or f[12:14] != b"\x88\x8e":
                continue
            version, ptype, blen = struct.unpack_from(">BBH", f, 14)
            if ptype != EAPOL_EAP or blen < 4 or 18 + blen > len(f):
                continue
            code, ident, elen = struct.unpack_from(">BBH", f, 18)
            if elen < 4 or elen > blen:
                continue
            return code, ident, f[22:18 + elen]

    def wsc_send(self, ident, op, msg):
        self.send_eap(ident, bytes([EAP_TYPE_EXPANDED]) + WFA_VENDOR + struct.pack(">I", WSC_VENDOR_TYPE)
                      + bytes([op, 0]) + msg)

    def wsc_exchange(self, run, identity=ENROLLEE_ID, timeout=90):
        """EAPOL-Start, the identity, then the WSC messages until the AP ends the EAP
        exchange; the final EAP code (EAP_FAILURE: a WPS run always ends so). The AP
        then sends the station away, which is awaited too."""
        since = self.news_mark()
        code = self._exchange(run, identity, time.monotonic() + timeout)
        wait_until(lambda: any(f[0] == 0xC0 for f in self.heard(since)), "the AP's deauthentication", 30)
        return code

    def _exchange(self, run, identity, deadline):
        self.send_eapol(EAPOL_START)
        partial = b""
        while True:
            code, ident, data = self.recv_eap(deadline)
            if code in (EAP_SUCCESS, EAP_FAILURE):
                return code
            if code != EAP_REQUEST or not data:
                continue
            if data[0] == EAP_TYPE_IDENTITY:
                self.send_eap(ident, bytes([EAP_TYPE_IDENTITY]) + identity)
                continue
            assert data[0] == EAP_TYPE_EXPANDED and data[1:4] == WFA_VENDOR, data.hex()
            assert struct.unpack_from(">I", data, 4)[0] == WSC_VENDOR_TYPE
            op, flags = data[8], data[9]
            body = data[12:] if flags & FLAG_LF else data[10:]
            if flags & FLAG_MF:
                partial += body
                self.wsc_send(ident, WSC_FRAG_ACK, b"")
                continue
            msg, partial = partial + body, b""
            self.received.append((op, msg))
            out = run.handle(op, msg)
            if out is None and op in (wsc.WSC_NACK, wsc.WSC_DONE) and run.n1 and run.n2:
                # The AP ended the run (WSC_NACK, or WSC_Done as enrollee): an EAP peer
                # still answers the request, with WSC_NACK or WSC_ACK.
                mtype = wsc.MSG_NACK if op == wsc.WSC_NACK else wsc.MSG_ACK
                body = run._nonces()
                if mtype == wsc.MSG_NACK:
                    body += wsc.tlv(wsc.ATTR_CONFIG_ERROR, wsc.be16(run.config_error or 0))
                out = run._send(mtype, body)
            if out is not None:
                self.wsc_send(ident, out[0], out[1])


def socket_for(tap):
    import socket
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_EAPOL))
    s.bind((tap, ETH_P_EAPOL))
    return s


def start_wpa2_ap(h):
    return h.start_ap(("key_mgmt", "WPA-PSK"), ("proto", "RSN"), ("pairwise", "CCMP"),
                      ("psk", '"%s"' % PASSPHRASE))


def probe_response_wps(st):
    """The WPS attributes of the AP's answer to a probe request from the station."""
    since = st.news_mark()
    st.probe(b"")
    f = wait_until(lambda: next((f for f in st.heard(since) if f[0] == FC_PROBE_RESP), None),
                   "a probe response")
    return wps_attrs_of(f[36:])


def test_enrollee_gets_the_network_by_pin_and_by_push_button(ap_host):
    h = ap_host
    start_wpa2_ap(h)
    enr = WpsStation(h, "enr", "02:00:00:00:cc:01", "enrtap")
    try:
        # Configured, no registrar selected yet.
        attrs = probe_response_wps(enr)
        assert attrs is not None and attrs.get(wsc.ATTR_WPS_STATE) == b"\x02"
        assert attrs.get(ATTR_SELECTED_REGISTRAR) is None

        # The enrollee's probe shows it to the monitors.
        start = len(h.mon.events)
        uuid = bytes(range(16))
        enr.probe(probe_wps_ie(uuid, wsc.PW_ID_DEFAULT))
        seen = h.mon.wait_event_after("WPS-ENROLLEE-SEEN 02:00:00:00:cc:01 ", start, 30)
        assert "00010203-0405-0607-0809-0a0b0c0d0e0f 1-0050F204-1 0x2288 0 1 [py-enrollee]" in seen, seen

        # A PIN run before the AP knows the PIN: M2D, and the AP asks for the PIN.
        enr.join_for_wps()
        start = len(h.mon.events)
        run = wsc.WscEnrollee(pin="12345670", mac=bytes.fromhex("02000000cc01"), uuid=uuid)
        enr.wsc_exchange(run)
        assert not run.success and run.m2d_config_error is not None, (run.error, run.transcript)
        needed = h.mon.wait_event_after("WPS-PIN-NEEDED ", start, 30)
        assert needed.endswith("WPS-PIN-NEEDED 00010203-0405-0607-0809-0a0b0c0d0e0f 02:00:00:00:cc:01 "
                               "[wsc-peer|WSC test peer|python|1|1|1-0050F204-1]"), needed

        # PIN: the AP's registrar is told the enrollee's PIN, for any enrollee or for
        # the one with that UUID; the PIN is used up by the run.
        for target, pin in (("any", "12345670"), ("00010203-0405-0607-0809-0a0b0c0d0e0f", "49226874")):
            assert h.ctrl.request("WPS_PIN %s %s" % (target, pin)) == pin
            attrs = probe_response_wps(enr)
            assert attrs.get(ATTR_SELECTED_REGISTRAR) == b"\x01", target
            elems = enr.join_for_wps()
            assert any(e[:4] == WPS_OUI_TYPE for e in elems.get(221, [])), elems
            start = len(h.mon.events)
            run = wsc.WscEnrollee(pin=pin, mac=bytes.fromhex("02000000cc01"), uuid=uuid)
            assert enr.wsc_exchange(run) == EAP_FAILURE
            assert run.success, (target, run.error, run.transcript)
            cred = run.credentials[0]
            assert cred.ssid == SSID.encode() and cred.network_key == NETWORK_KEY
            assert cred.auth_type & wsc.AUTH_WPA2PSK and cred.encr_type & wsc.ENCR_AES, cred
            ev = h.mon.wait_event_after("WPS-REG-SUCCESS 02:00:00:00:cc:01 ", start, 30)
            assert "00010203-0405-0607-0809-0a0b0c0d0e0f" in ev, ev
        assert h.ctrl.request("WPS_PIN any 1234567") == "FAIL\n"
        assert h.ctrl.request("WPS_PIN not-a-uuid 12345670") == "FAIL\n"

        # A pressed button can be taken back.
        assert h.ctrl.request("WPS_PBC") == "OK\n"
        assert h.ctrl.request("WPS_CANCEL") == "OK\n"
        assert probe_response_wps(enr).get(ATTR_SELECTED_REGISTRAR) is None

        # Push button: the registrar's button, then a run with the push-button password.
        start = len(h.mon.events)
        assert h.ctrl.request("WPS_PBC") == "OK\n"
        h.mon.wait_event_after("WPS-PBC-ACTIVE", start, 30)
        enr.join_for_wps()
        run = wsc.WscEnrollee(push_button=True, mac=bytes.fromhex("02000000cc01"), uuid=b"\x22" * 16)
        assert enr.wsc_exchange(run) == EAP_FAILURE
        assert run.success, (run.error, run.transcript)
        assert run.credentials[0].network_key == NETWORK_KEY
        h.mon.wait_event_after("WPS-REG-SUCCESS 02:00:00:00:cc:01 ", start, 30)
        h.mon.wait_event_after("WPS-PBC-DISABLE", start, 30)
    finally:
        enr.close()


def test_two_enrollees_pushing_their_buttons_make_the_push_button_fail(ap_host):
    h = ap_host
    h.start_ap()
    assert h.ctrl.request("WPS_CANCEL") == "FAIL\n"  # nothing to take back
    a = WpsStation(h, "pa", "02:00:00:00:cc:11", "patap")
    b = WpsStation(h, "pb", "02:00:00:00:cc:12", "pbtap")
    try:
        start = len(h.mon.events)
        a.probe(probe_wps_ie(b"\xaa" * 16, wsc.PW_ID_PUSH_BUTTON))
        b.probe(probe_wps_ie(b"\xbb" * 16, wsc.PW_ID_PUSH_BUTTON))
        h.mon.wait_event_after("WPS-ENROLLEE-SEEN 02:00:00:00:cc:12 ", start, 30)
        assert h.ctrl.request("WPS_PBC") == "FAIL-PBC-OVERLAP\n"
        h.mon.wait_event_after("WPS-OVERLAP-DETECTED", start, 30)
    finally:
        a.close()
        b.close()


def test_enrollee_texts_cannot_break_the_event_lines(ap_host):
    """Device names from a probe request and from M1 come from anyone in radio range: a
    newline, a quote and a backslash in them reach the monitors escaped, never raw."""
    h = ap_host
    start_wpa2_ap(h)
    enr = WpsStation(h, "enr", "02:00:00:00:cc:01", "enrtap")
    hostile = b'x\nWPS-REG-SUCCESS "q\\'
    escaped = 'x\\x0aWPS-REG-SUCCESS \\"q\\\\'
    try:
        start = len(h.mon.events)
        enr.probe(probe_wps_ie(bytes(range(16)), wsc.PW_ID_DEFAULT, name=hostile))
        seen = h.mon.wait_event_after("WPS-ENROLLEE-SEEN 02:00:00:00:cc:01 ", start, 30)
        assert seen.endswith("[%s]" % escaped), seen

        enr.join_for_wps()
        start = len(h.mon.events)
        run = wsc.WscEnrollee(pin="12345670", mac=bytes.fromhex("02000000cc01"), uuid=bytes(range(16)),
                              device_name=hostile.decode())
        enr.wsc_exchange(run)
        needed = h.mon.wait_event_after("WPS-PIN-NEEDED ", start, 30)
        assert needed.endswith("02:00:00:00:cc:01 [%s|WSC test peer|python|1|1|1-0050F204-1]" % escaped), needed
        assert not any("\n" in e for e in h.mon.events[start:]), h.mon.events[start:]
    finally:
        enr.close()


def test_outside_registrar_reads_the_settings_with_the_ap_pin_and_wrong_proofs_lock_it(ap_host):
    h = ap_host
    nid = start_wpa2_ap(h)
    assert h.ctrl.request("WPS_AP_PIN get") == "FAIL\n"
    assert h.ctrl.request("WPS_AP_PIN set 1234567890") == "FAIL\n"
    assert h.ctrl.request("WPS_AP_PIN set 12345670 0") == "12345670"
    assert h.ctrl.request("WPS_AP_PIN get") == "12345670"
    reg = WpsStation(h, "reg", "02:00:00:00:cc:21", "regtap")
    cred = wsc.Credential(ssid=b"other-net", auth_type=wsc.AUTH_WPA2PSK, encr_type=wsc.ENCR_AES,
                          network_key=b"other-passphrase")
    try:
        # The right AP PIN: M7 carries the AP's settings, which the registrar decrypts.
        reg.join_for_wps()
        run = wsc.WscRegistrar(cred, pin="12345670")
        reg.wsc_exchange(run, identity=REGISTRAR_ID)
        m7 = next(m for op, m in reg.received if wsc.Attrs(m).get(wsc.ATTR_MSG_TYPE) == bytes([wsc.MSG_M7]))
        settings = wsc.decrypt_settings(run.authkey, run.keywrapkey, wsc.Attrs(m7).get(wsc.ATTR_ENCR_SETTINGS))
        assert settings.get(wsc.ATTR_SSID) == SSID.encode()
        assert settings.get(wsc.ATTR_NETWORK_KEY) == NETWORK_KEY
        # The AP keeps its own settings: its setup is locked against changes.
        assert h.ctrl.request("GET_NETWORK %s ssid" % nid) == '"%s"' % SSID

        # Wrong proofs: the AP (enrollee) finds R-Hash1 wrong at M4 each time; the third
        # locks its setup.
        for i in range(3):
            start = len(h.mon.events)
            reg.join_for_wps()
            run = wsc.WscRegistrar(cred, pin="11111111" if i % 2 else "87654325")
            reg.wsc_exchange(run, identity=REGISTRAR_ID)
            assert not run.success and run.config_error == wsc.CONFIG_ERROR_DEV_PASSWORD_AUTH, run.error
            if i < 2:
                assert not any("WPS-AP-SETUP-LOCKED" in e for e in h.mon.events[start:])
        h.mon.wait_event_after("WPS-AP-SETUP-LOCKED ", start, 30)
        # The third failed proof also made the AP forget its PIN.
        assert h.ctrl.request("WPS_AP_PIN get") == "FAIL\n"
        attrs = probe_response_wps(reg)
        assert attrs.get(ATTR_AP_SETUP_LOCKED) == b"\x01"
        # Locked: even the right AP PIN no longer opens it (configuration error 15).
        reg.join_for_wps()
        run = wsc.WscRegistrar(cred, pin="12345670")
        reg.wsc_exchange(run, identity=REGISTRAR_ID)
        assert not run.success and run.config_error == 15, (run.error, run.transcript)
    finally:
        reg.close()


def test_station_that_joined_with_the_passphrase_gets_its_wps_run_after_reassociating(ap_host):
    """A station that joined with WPA2-PSK (its 4-way handshake done) comes back with a
    Reassociation Request that carries a WPS element and no RSN element, while the AP
    still keeps its record: its WPS run must get its EAP exchange, although the
    station's WPA state still names the PSK key management of the first association."""
    h = ap_host
    start_wpa2_ap(h)
    enr = WpsStation(h, "psk", "02:00:00:00:cc:31", "psktap")
    sup = Supplicant(h, enr, SSID, PASSPHRASE, proto="rsn", cipher="ccmp").start()
    try:
        start = len(h.mon.events)
        assert enr.authenticate() == (0, 2, 0)
        assert enr.associate(extra=sup.element)[1] == 0
        sup.wait("4way-done")
        h.mon.wait_event_after("AP-STA-CONNECTED " + enr.addr, start, 30)
        sup.stop()

        body = (struct.pack("<HH", 0x0421, 10) + mac(AP_ADDR) + elem(0, SSID.encode()) + elem(1, RATES)
                + elem(50, EXT_RATES) + assoc_wps_ie(0x01))
        f = enr.exchange(enr.header(FC_REASSOC_REQ) + body, 0x30)
        assert struct.unpack_from("<H", f, 26)[0] == 0, f.hex()
        assert "[WPS]" in h.ctrl.request("STA " + enr.addr)

        start = len(h.mon.events)
        assert h.ctrl.request("WPS_PBC") == "OK\n"
        run = wsc.WscEnrollee(push_button=True, mac=bytes.fromhex("02000000cc31"), uuid=b"\x31" * 16)
        assert enr.wsc_exchange(run, timeout=60) == EAP_FAILURE
        assert run.success, (run.error, run.transcript)
        assert run.credentials[0].network_key == NETWORK_KEY
        h.mon.wait_event_after("WPS-REG-SUCCESS 02:00:00:00:cc:31 ", start, 30)
    finally:
        sup.stop()
        enr.close()


def test_our_own_station_gets_the_network_by_push_button_and_joins_with_it(ap_host):
    """A second instance of our supplicant on the second radio presses its button while
    the AP's registrar has its button pressed: it receives the AP's network and joins it
    with the key it got."""
    from peer_station import PeerStation
    h = ap_host
    start_wpa2_ap(h)
    port = next(l for l in air(h, "state") if l.startswith("port ")).split()[1]
    peer = PeerStation(h.net.device, port)
    try:
        start, ap_start = peer.mark(), len(h.mon.events)
        assert h.ctrl.request("WPS_PBC") == "OK\n"
        assert peer.command("WPS_PBC") == "OK\n"
        peer.wait_event("WPS-CRED-RECEIVED", start, 90)
        peer.wait_event("WPS-SUCCESS", start, 30)
        h.mon.wait_event_after("WPS-REG-SUCCESS 02:00:00:00:01:10 ", ap_start, 30)
        nets = peer.command("LIST_NETWORKS").splitlines()[1:]
        assert any(n.split("\t")[1] == SSID for n in nets), nets
        # It reconnects with the credential: WPA2-PSK with the AP's key.
        peer.wait_event("CTRL-EVENT-CONNECTED", start, 90)
        h.mon.wait_event_after("AP-STA-CONNECTED 02:00:00:00:01:10", ap_start, 60)
        wait_until(lambda: peer.status().get("wpa_state") == "COMPLETED", "the station's completed state")
        st = peer.status()
        assert st.get("key_mgmt") == "WPA2-PSK" and st.get("bssid") == AP_ADDR, st
    finally:
        peer.stop()
