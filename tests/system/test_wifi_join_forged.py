"""Forged EAPOL-Key messages 1/4 against a joined Wi-Fi station: qmr on the Wi-Fi product
(304) beside a protected nlsim AP whose IEEE 802.11 authenticator (wifi_auth.py) runs on
the AP's TAP. Message 1/4 carries no MIC, so anyone in range can send one from the AP's
address; the tests send theirs through the same TAP. Neither a forged 1/4 nor a
deauthentication after one (management frames are not protected here) may count as a
wrong key, and forged ones among the real ones must not keep the station from its keys."""
import os
import struct
import time

import pytest

from test_wifi_join import AP, CONNECTED, ap_netns, station  # noqa: F401
from test_wifi_join_keys import connects, key_trace, new_keys, protected  # noqa: F401

wifi_auth = pytest.importorskip("wifi_auth")

WRONG_KEY = ("pre-shared key may be incorrect", "CTRL-EVENT-SSID-TEMP-DISABLED")


def msg1(auth, st, replay, key_data=b"", anonce=None):
    """A message 1/4 as the AP's would be (descriptor, version, pairwise cipher's key
    length), with its own ANonce and replay counter and no MIC."""
    info = auth._version(st) | wifi_auth.KI_PAIRWISE | wifi_auth.KI_ACK
    return wifi_auth.KeyFrame(auth._descriptor(st), info, wifi_auth.CIPHERS[st.cipher][2], replay,
                              anonce or os.urandom(32), data=key_data,
                              version=2 if st.proto == "rsn" else 1).build()


def forge(auth, st, frame):
    """Sends an EAPOL frame to the station from the AP's address."""
    with auth.lock:
        auth.sock.send(st.addr + auth.bssid + struct.pack(">H", wifi_auth.EAPOL) + frame)


def joined(st, auth):
    """Waits for the first connection; the authenticator's record of the station."""
    st.mon.wait_event_after("CTRL-EVENT-CONNECTED ", 0, 120)
    auth.wait("4way-done")
    with auth.lock:
        return next(iter(auth.stations.values()))


def wrong_key_lines(events):
    return [e for e in events if any(w in e for w in WRONG_KEY)]


def deauthenticated_and_back(st, auth, reason=7):
    """Deauthenticates the station from the AP's address and waits until it is connected
    again; (seconds to the new connection, the monitor's events meanwhile)."""
    start = len(st.mon.events)
    mark = auth.mark() + 1
    began = time.monotonic()
    auth.control("ap deauth lab reason=%d" % reason)
    st.mon.wait_event_after("CTRL-EVENT-DISCONNECTED ", start, 30)
    st.mon.wait_event_after("CTRL-EVENT-CONNECTED ", start, 120)
    took = time.monotonic() - began
    auth.wait("4way-done", since=mark)
    return took, st.mon.events[start:]


def answered(st, auth, mark):
    """Waits for the station's 2/4 to a forged 1/4: the authenticator notes it as a
    replay-counter mismatch, since it sent no such 1/4."""
    auth.wait("replay-mismatch", since=mark, timeout=30)
    assert st.mon.request("PING") == "PONG\n"


def test_forged_msg1_to_a_joined_station_makes_a_later_deauthentication_no_wrong_key(protected):
    st, auth = protected()
    joined(st, auth)
    plain, _ = deauthenticated_and_back(st, auth)
    sta = joined(st, auth)

    # A well-formed 1/4 with a fresh ANonce and a replay counter above the AP's: the
    # station answers it (the AP may be starting a rekey), and stays connected.
    start = len(st.mon.events)
    mark = auth.mark() + 1
    forge(auth, sta, msg1(auth, sta, 1 << 40))
    answered(st, auth, mark)
    status = st.status()
    assert status["wpa_state"] == "COMPLETED", status

    # The deauthentication that follows is no handshake failure: the station rejoins at
    # once and the network stays enabled.
    forged, events = deauthenticated_and_back(st, auth)
    print("rejoin after a deauthentication: %.2f s plain, %.2f s after a forged 1/4" % (plain, forged))
    assert not wrong_key_lines(st.mon.events[start:]), events
    assert connects(st)[-1] == CONNECTED


def test_forged_msg1_whose_key_data_runs_past_its_end_is_dropped_without_a_disconnect(protected):
    st, auth = protected()
    sta = joined(st, auth)
    start = len(st.mon.events)
    mark = auth.mark() + 1
    # A PMKID encapsulation whose length byte says 22 where 8 bytes follow; then a
    # well-formed 1/4, whose answer shows that the station took the first one in.
    overrun = b"\xdd\x16" + wifi_auth.RSN_OUI + b"\x04" + bytes(4)
    forge(auth, sta, msg1(auth, sta, 1 << 40, key_data=overrun))
    forge(auth, sta, msg1(auth, sta, (1 << 40) + 1))
    try:
        answered(st, auth, mark)
    finally:
        assert st.mon.request("PING") == "PONG\n"
        down = [e for e in st.mon.events[start:] if "CTRL-EVENT-DISCONNECTED" in e] + \
            wrong_key_lines(st.mon.events[start:])
        assert not down, st.mon.events[start:]
    answers = auth.found("replay-mismatch", since=mark)
    assert [a["got"] for a in answers] == [(1 << 40) + 1], answers
    assert st.status()["wpa_state"] == "COMPLETED"


class ForgingAuthenticator(wifi_auth.Authenticator):
    """Sends a forged 1/4 right behind each of its own (retransmissions too): the AP's
    address and replay counter, a fresh ANonce, no MIC, as anyone who hears the real
    one can."""

    def _msg1(self, st, again=False):
        super()._msg1(st, again)
        self.sock.send(st.addr + self.bssid + struct.pack(">H", wifi_auth.EAPOL) + msg1(self, st, st.replay))
        self.note("forged-msg1", replay=st.replay)


def test_a_forged_msg1_behind_each_real_one_does_not_keep_the_station_from_its_keys(protected):
    began = time.monotonic()
    st, auth = protected(kind=ForgingAuthenticator)
    try:
        st.mon.wait_event_after("CTRL-EVENT-CONNECTED ", 0, 90)
    finally:
        assert st.mon.request("PING") == "PONG\n"
        print("joined after %.2f s with forged 1/4s; disables: %r" %
              (time.monotonic() - began, [e for e in st.mon.events if "TEMP-DISABLED" in e]))
        assert not wrong_key_lines(st.mon.events), st.mon.events
    auth.wait("4way-done")
    assert auth.found("forged-msg1")
    keys = auth.station_keys()
    assert any("pairwise=1" in t and "hash=" + keys["ptk"] in t for t in new_keys(st)), key_trace(st)
    assert connects(st) == [CONNECTED]
