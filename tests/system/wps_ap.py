"""A WPS access point for the tests, written from the Wi-Fi Simple Configuration standard
(v2.0), RFC 3748 (EAP, expanded types) and IEEE 802.1X: the AP side of a scripted nlsim AP.

The AP's beacons and probe responses carry a WPS element (`wps_element`): Version,
Wi-Fi Protected Setup State, and while a registrar is selected Selected Registrar, the
Device Password ID (4 push button, 0 PIN) and the Selected Registrar Config Methods; the
UUID-E of the registrar; the Wi-Fi Alliance extension with Version2 and, for a PIN
registrar, the Authorized MACs (ff:ff:ff:ff:ff:ff: any enrollee).

A station that associates with a WPS element in its request is taken through EAP-WSC:
EAP-Request/Identity, then (for the enrollee identity "WFA-SimpleConfig-Enrollee-1-0")
WSC_Start, and each WSC message of the station is handed to the independent registrar of
wsc_peer.py (`WscRegistrar`), whose answer goes back as the next request. When the
registrar has nothing more to say the AP ends the exchange with EAP-Failure, as the
standard has it. EAP-WSC frames: code, identifier, length, type 254, vendor 00:37:2A,
vendor type 1, op code, flags (0x01 more fragments, 0x02 length field), [message length],
message. Fragments of the station are acknowledged with WSC_FRAG_ACK (op code 6).

Any other association (the station back with its credential) is the WPA2-PSK road of
wifi_auth.Authenticator: the 4-way and group key handshakes, keys into nlsim.

Results (besides the authenticator's): "wps-assoc" (the request's WPS attributes as
{type: hex}), "identity", "wsc" (each message of the station: op code, msg name), "wsc-end" with
success, config_error, failed_at and the message names of the run."""
import struct
import threading

import wifi_auth
import wsc_peer as wsc

EAP_REQUEST, EAP_RESPONSE, EAP_FAILURE = 1, 2, 4
EAP_TYPE_IDENTITY, EAP_TYPE_EXPANDED = 1, 254
WFA_VENDOR = b"\x00\x37\x2a"
WSC_VENDOR_TYPE = 1
WSC_FRAG_ACK = 6
FLAG_MF, FLAG_LF = 0x01, 0x02
WPS_OUI_TYPE = bytes.fromhex("0050f204")
ATTR_SELECTED_REGISTRAR = 0x1041
ATTR_SEL_REG_CONFIG_METHODS = 0x1053
ATTR_REQUEST_TYPE = 0x103A
WFA_ELEM_AUTHORIZED_MACS = 0x01
ENROLLEE_IDENTITY = b"WFA-SimpleConfig-Enrollee-1-0"
BROADCAST = b"\xff" * 6


def wps_element(mode=None, uuid=b"\x11" * 16, authorized=(BROADCAST,), configured=True):
    """The AP's WPS element: mode None (no registrar selected), "pbc" or "pin"."""
    attrs = wsc.tlv(wsc.ATTR_VERSION, bytes([wsc.VERSION]))
    attrs += wsc.tlv(wsc.ATTR_WPS_STATE, bytes([2 if configured else 1]))
    ext = wsc.WFA_VENDOR_ID + bytes([wsc.WFA_ELEM_VERSION2, 1, wsc.VERSION2])
    if mode is not None:
        attrs += wsc.tlv(ATTR_SELECTED_REGISTRAR, b"\x01")
        attrs += wsc.tlv(wsc.ATTR_DEV_PASSWORD_ID,
                         wsc.be16(wsc.PW_ID_PUSH_BUTTON if mode == "pbc" else wsc.PW_ID_DEFAULT))
        attrs += wsc.tlv(ATTR_SEL_REG_CONFIG_METHODS, wsc.be16(0x0280 if mode == "pbc" else 0x0108))
        if mode == "pin" and authorized:
            macs = b"".join(authorized)
            ext += bytes([WFA_ELEM_AUTHORIZED_MACS, len(macs)]) + macs
    attrs += wsc.tlv(wsc.ATTR_UUID_E, uuid)
    attrs += wsc.tlv(wsc.ATTR_VENDOR_EXT, ext)
    return bytes([221, 4 + len(attrs)]) + WPS_OUI_TYPE + attrs


def wps_attributes(ies):
    """The joined WPS attributes of the elements, or None when there is none."""
    data = None
    for eid, e in wifi_auth.elements(ies):
        if eid == 221 and e[2:6] == WPS_OUI_TYPE:
            data = (data or b"") + e[6:]
    return data


def _eap(code, ident, body=b""):
    return bytes([code, ident]) + struct.pack(">H", 4 + len(body)) + body


def _wsc_request(ident, op, msg=b""):
    return _eap(EAP_REQUEST, ident, bytes([EAP_TYPE_EXPANDED]) + WFA_VENDOR + struct.pack(">I", WSC_VENDOR_TYPE)
                + bytes([op, 0]) + msg)


class WpsAuthenticator(wifi_auth.Authenticator):
    """wifi_auth.Authenticator with EAP-WSC for stations that associate for WPS;
    `registrar()` makes the registrar of each run (None: the AP answers the enrollee's
    M1 with nothing and ends the exchange)."""

    def __init__(self, registrar, failure_delay=0.0, **kw):
        """failure_delay: seconds between the end of the exchange and its EAP-Failure,
        as a slow AP or external registrar takes."""
        super().__init__(**kw)
        self.registrar = registrar
        self.failure_delay = failure_delay

    def _news(self):
        for line in self.control("news since=%d" % self.news_from):
            n, kind, rest = (line.split(" ", 2) + [""])[:3]
            self.news_from = int(n) + 1
            f = dict(w.split("=", 1) for w in rest.split() if "=" in w)
            if f.get("ap") != self.ap:
                continue
            addr = wifi_auth._mac(f["sta"])
            if kind in ("assoc", "reassoc"):
                ies = bytes.fromhex(f.get("ies", ""))
                attrs = wps_attributes(ies)
                if attrs is not None:
                    self._wps_assoc(addr, f["sta"], attrs)
                    continue
                proto, element = wifi_auth.security_element(ies)
                self.note("assoc", sta=f["sta"], proto=proto, reassoc=kind == "reassoc", element=element,
                          pmkids=[])
                with self.lock:
                    if proto not in self.protos:
                        self.stations.pop(addr, None)
                        continue
                    st = wifi_auth.Station(addr, proto, element)
                    pw, _ = wifi_auth.decode_element(element)
                    st.cipher = pw[0] if pw and pw[0] in self.pairwise else self.pairwise[0]
                    st.pmk = self.pmk
                    self.stations[addr] = st
                    self._msg1(st)
            elif kind in ("deauth", "disassoc"):
                self.note("link-down", sta=f["sta"], kind=kind, by=f["from"], reason=int(f["reason"]))
                with self.lock:
                    self.stations.pop(addr, None)

    # -- EAP-WSC --

    def _wps_assoc(self, addr, sta, attrs):
        found = {t: v.hex() for t, v in wsc.decode_tlvs(attrs)}
        self.note("wps-assoc", sta=sta, attrs=found)
        with self.lock:
            st = wifi_auth.Station(addr, "wps", None)
            st.state, st.due = "wsc-identity", 0
            st.eap_id = 0
            st.inbound = b""
            st.run = None
            st.names = []
            self.stations[addr] = st
            self._wsc_send(st, _eap(EAP_REQUEST, self._next_id(st), bytes([EAP_TYPE_IDENTITY])))

    def _next_id(self, st):
        st.eap_id = (st.eap_id + 1) & 0xFF
        return st.eap_id

    def _wsc_send(self, st, eap):
        self._send_eap(st, eap)

    def _end(self, st, sta):
        run = st.run
        st.state = "wsc-over"
        self.note("wsc-end", sta=sta, success=bool(run and run.success), config_error=run and run.config_error,
                  failed_at=run and run.failed_at, names=list(st.names))
        failure = _eap(EAP_FAILURE, st.eap_id)
        if self.failure_delay <= 0:
            self._wsc_send(st, failure)
            return

        def late():
            with self.lock:
                if self.running:
                    self._guarded(self._wsc_send, st, failure)

        threading.Timer(self.failure_delay, late).start()

    def _eap(self, st, sta, raw):
        if st.proto != "wps":
            return super()._eap(st, sta, raw)
        if len(raw) < 4:
            return
        if raw[1] == 1:  # EAPOL-Start: the station waits for our request
            self.note("eapol-start", sta=sta)
            if st.state == "wsc-identity":
                self._wsc_send(st, _eap(EAP_REQUEST, self._next_id(st), bytes([EAP_TYPE_IDENTITY])))
            return
        if raw[1] != 0:
            return
        eap = raw[4:4 + struct.unpack_from(">H", raw, 2)[0]]
        if len(eap) < 5 or eap[0] != EAP_RESPONSE or eap[1] != st.eap_id:
            return
        if st.state == "wsc-identity":
            if eap[4] != EAP_TYPE_IDENTITY:
                return
            identity = eap[5:]
            self.note("identity", sta=sta, identity=identity.decode(errors="replace"))
            if identity != ENROLLEE_IDENTITY:
                st.state = "wsc-over"
                self._wsc_send(st, _eap(EAP_FAILURE, st.eap_id))
                return
            st.run = self.registrar()
            st.state = "wsc-run"
            self._wsc_send(st, _wsc_request(self._next_id(st), wsc.WSC_START))
            return
        if st.state != "wsc-run" or len(eap) < 14 or eap[4] != EAP_TYPE_EXPANDED or eap[5:8] != WFA_VENDOR:
            return
        if struct.unpack(">I", eap[8:12])[0] != WSC_VENDOR_TYPE:
            return
        op, flags = eap[12], eap[13]
        body = eap[14:]
        if flags & FLAG_LF:
            body = body[2:]
        st.inbound += body
        if flags & FLAG_MF:
            self._wsc_send(st, _wsc_request(self._next_id(st), WSC_FRAG_ACK))
            return
        msg, st.inbound = st.inbound, b""
        try:
            st.names.append(wsc.MSG_NAMES.get(wsc.Attrs(msg).get(wsc.ATTR_MSG_TYPE)[0], "?"))
        except Exception:  # a message without a type: the registrar refuses it
            st.names.append("?")
        self.note("wsc", sta=sta, op=op, msg=st.names[-1])
        out = st.run.handle(op, msg) if st.run else None
        if out is None:
            self._end(st, sta)
            return
        self._wsc_send(st, _wsc_request(self._next_id(st), out[0], out[1]))
