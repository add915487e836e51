"""The station side of IEEE 802.11's 4-way and group key handshakes (WPA/WPA2-Personal),
written here from the standard for a scripted nlsim station that has a TAP.

The station associates by frames (test_wifi_ap_sta.PyStation) with the RSN or WPA
element it is given; this supplicant then speaks EAPOL-Key on the station's TAP: it
answers message 1/4 with 2/4 (SNonce, its element, the MIC), checks message 3/4 (MIC,
ANonce, the AP's element, the GTK from the encrypted key data), answers with 4/4 and
installs its keys into nlsim (`air sta key`), so that data passes only when they equal
the AP's. Group key messages 1/2 are answered with 2/2 and their GTK installed. RSN uses
descriptor 2 (HMAC-SHA1 MICs, AES key wrap), WPA descriptor 254 (with TKIP: HMAC-MD5
MICs and RC4 key data). Key requests (a Michael MIC failure report among them) are sent
on demand.

    sup = Supplicant(host, pystation, "lab", "passphrase", proto="rsn", cipher="ccmp")
    sup.start()
    pystation.authenticate(); pystation.associate(extra=sup.element)
    sup.wait("4way-done")
    ...
    sup.stop()

Every step lands in sup.results as (number, name, fields); wait(name, since=, pred=)
blocks until one is there."""
import os
import select
import socket
import struct
import subprocess
import threading
import time

import wifi_auth as wa

KI_PAIRWISE, KI_INSTALL, KI_ACK, KI_MIC = wa.KI_PAIRWISE, wa.KI_INSTALL, wa.KI_ACK, wa.KI_MIC
KI_SECURE, KI_ERROR, KI_REQUEST, KI_ENCRYPTED = wa.KI_SECURE, wa.KI_ERROR, wa.KI_REQUEST, wa.KI_ENCRYPTED


def _mac(text):
    return bytes(int(x, 16) for x in text.split(":"))


def kde_items(data):
    """(element, GTK index, GTK) of decrypted key data: the RSN or WPA element and the
    GTK key data encapsulation (None for what is missing); stops at padding (DD 00)."""
    element = gtk = idx = None
    off = 0
    while off + 2 <= len(data):
        eid, n = data[off], data[off + 1]
        if eid == 0xDD and n == 0:
            break
        body = data[off + 2:off + 2 + n]
        if len(body) < n:
            break
        if eid == 48 or (eid == 0xDD and body[:4] == wa.WPA_OUI + b"\x01"):
            element = element or data[off:off + 2 + n]
        elif eid == 0xDD and body[:4] == wa.RSN_OUI + b"\x01" and n >= 6:
            idx, gtk = body[4] & 3, body[6:]
        off += 2 + n
    return element, idx, gtk


class Supplicant(wa.Results):
    def __init__(self, host, station, ssid, passphrase, proto="rsn", cipher="ccmp", group=None,
                 ap_addr="02:00:00:00:01:00", msg2_extra=b""):
        """msg2_extra: key data that follows the element in message 2/4 (a P2P client's
        IP address request, for example)."""
        self.h, self.st = host, station
        self.msg2_extra = msg2_extra
        self.name, self.addr, self.ap = station.name, _mac(station.addr), _mac(ap_addr)
        self.pmk = wa.psk(passphrase, ssid)
        self.proto, self.cipher, self.group = proto, cipher, group or cipher
        self.element = (wa.rsn_element((cipher,), self.group) if proto == "rsn"
                        else wa.wpa_element((cipher,), self.group))
        self.snonce = os.urandom(32)
        self.anonce = None
        self.kck = self.kek = self.tk = None
        self.gtk = self.gtk_index = None
        self.last_replay = 0
        self.eapol_version = 2
        self.req_replay = 0
        self.results = []
        self.cond = threading.Condition()
        self.lock = threading.RLock()
        self.sock = None
        self.thread = None
        self.running = False
        sim_path = host.daemon.socket
        self.control = lambda line: wa.socket_control(sim_path)("air " + line)

    # -- life --

    def start(self):
        ns, tap = self.h.net.client, self.st.tap
        subprocess.run(["ip", "-n", ns, "link", "set", tap, "up"], check=True)

        def open_socket():
            s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(wa.EAPOL))
            s.bind((tap, wa.EAPOL))
            return s

        self.sock = wa._in_netns(ns, open_socket)
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()
        return self

    def stop(self):
        self.running = False
        if self.thread:
            self.thread.join(timeout=10)
        if self.sock:
            self.sock.close()

    def _run(self):
        while self.running:
            r, _, _ = select.select([self.sock], [], [], 0.1)
            if not r:
                continue
            raw = self.sock.recv(4096)
            if len(raw) < 14 or raw[12:14] != struct.pack(">H", wa.EAPOL) or raw[0:6] != self.addr:
                continue
            with self.lock:
                try:
                    self._eapol(raw[14:])
                except (RuntimeError, OSError, ValueError) as e:
                    self.note("error", text=str(e))

    # -- frames --

    def _version(self):
        return 1 if self.cipher == "tkip" else 2

    def _descriptor(self):
        return 2 if self.proto == "rsn" else 254

    def _send(self, frame):
        self.sock.send(self.ap + self.addr + struct.pack(">H", wa.EAPOL) + frame)

    def _key(self, info, replay, nonce=bytes(32), data=b"", key_len=0):
        return wa.KeyFrame(self._descriptor(), self._version() | info, key_len, replay, nonce, data=data,
                           version=self.eapol_version)

    def _eapol(self, raw):
        k = wa.KeyFrame.parse(raw)
        if k is None:
            return
        self.eapol_version = k.version
        self.last_replay = max(self.last_replay, k.replay)
        info = k.info
        if k.descriptor != self._descriptor() or info & 7 != self._version():
            self.note("bad-descriptor", descriptor=k.descriptor, version=info & 7)
            return
        if info & KI_PAIRWISE and info & KI_ACK and not info & KI_MIC:
            self._msg1(k)
        elif info & KI_PAIRWISE and info & KI_ACK:
            self._msg3(k)
        elif info & KI_ACK and info & KI_MIC:
            self._group1(k)

    def _msg1(self, k):
        if k.nonce != self.anonce:
            # A new handshake: a fresh SNonce and the PTK of both nonces.
            self.anonce = k.nonce
            self.snonce = os.urandom(32)
            tk_len = wa.CIPHERS[self.cipher][2]
            self.kck, self.kek, self.tk = wa.ptk(self.pmk, self.ap, self.addr, self.anonce, self.snonce, tk_len)
        self.note("msg1", replay=k.replay, anonce=k.nonce.hex(), key_len=k.key_len)
        reply = self._key(KI_PAIRWISE | KI_MIC, k.replay, self.snonce, self.element + self.msg2_extra)
        self._send(reply.build(self.kck))

    def _msg3(self, k):
        if not k.mic_ok(self.kck) or k.nonce != self.anonce:
            self.note("msg3-refused", replay=k.replay)
            return
        data = k.data
        if k.info & KI_ENCRYPTED:
            data = wa.unwrap(self.kek, data)
        element, idx, gtk = kde_items(data)
        self.note("msg3", replay=k.replay, element=element, secure=bool(k.info & KI_SECURE),
                  install=bool(k.info & KI_INSTALL), gtk=gtk, index=idx)
        info = KI_PAIRWISE | KI_MIC | (KI_SECURE if self.proto == "rsn" else 0)
        self._send(self._key(info, k.replay).build(self.kck))
        self.control("sta key %s pairwise %s %s" % (self.name, self.cipher, self.tk.hex()))
        if gtk is not None:
            self._install_gtk(idx, gtk)
        self.note("4way-done", tk=self.tk.hex(), element=element, anonce=self.anonce.hex())

    def _group1(self, k):
        if not k.mic_ok(self.kck):
            self.note("group1-refused", replay=k.replay)
            return
        if self.proto == "rsn":
            _, idx, gtk = kde_items(wa.unwrap(self.kek, k.data))
        elif self._version() == 1:
            # WPA: the key itself, RC4-encrypted with the key IV and the KEK; its index
            # in the key information.
            idx, gtk = (k.info >> 4) & 3, wa.rc4(k.iv + self.kek, k.data)[:k.key_len]
        else:
            idx, gtk = (k.info >> 4) & 3, wa.unwrap(self.kek, k.data)[:k.key_len]
        self.note("group1", replay=k.replay, index=idx)
        info = KI_MIC | KI_SECURE | ((idx << 4) if self.proto == "wpa" else 0)
        self._send(self._key(info, k.replay).build(self.kck))
        self._install_gtk(idx, gtk)
        self.note("group-done", index=idx, gtk=gtk.hex())

    def _install_gtk(self, idx, gtk):
        self.gtk, self.gtk_index = gtk, idx
        self.control("sta key %s group %s %d %s" % (self.name, self.group, idx, gtk.hex()))

    def request(self, error=False, pairwise=True):
        """An EAPOL-Key request (with error: a Michael MIC failure report) under the
        current KCK, its replay counter above every one used so far."""
        with self.lock:
            self.req_replay = max(self.req_replay, self.last_replay) + 1
            info = KI_MIC | KI_REQUEST | (KI_ERROR if error else 0) | (KI_PAIRWISE if pairwise else 0)
            self._send(self._key(info, self.req_replay).build(self.kck))
            self.note("request", replay=self.req_replay, error=error, pairwise=pairwise)
