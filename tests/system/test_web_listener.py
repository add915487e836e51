"""The web server's listener and connection slots at their limits: a request its task has
read keeps its place at the cap."""
import ssl

import pytest

from held import HeldAfterRead
from test_web_abuse import web_sockets
from usb_env import usbsrv
from webutil import start_web

# A request whose header is not complete yet, and a whole one.
PARTIAL = b"GET /css/qmr.css HTTP/1.1\r\nHost: qmr\r\n"
REQUEST = PARTIAL + b"Connection: close\r\n\r\n"
OK = b"HTTP/1.1 200 OK\r\n"


def connect(daemon, tls=False, timeout=10):
    """A connection from the client namespace to the web server."""
    s = usbsrv.socket_in_netns(daemon.net.client)
    s.settimeout(timeout)
    s.connect((daemon.net.device_addr, 443 if tls else 80))
    if not tls:
        return s
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context.wrap_socket(s)


def answer(s):
    """What the server sends until it closes; b"" for a connection closed or reset without
    an answer."""
    data = b""
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return data
            data += chunk
    except (ConnectionResetError, BrokenPipeError, ssl.SSLError):
        return data


def closed_by_server(s):
    """Whether the server has closed the plain connection (it sent nothing before)."""
    s.setblocking(False)
    try:
        return s.recv(1) == b""
    except BlockingIOError:
        return False
    except ConnectionResetError:
        return True
    finally:
        s.settimeout(10)


@pytest.mark.parametrize("tls", [False, True], ids=["http", "https"])
def test_a_request_its_task_has_read_keeps_its_place_at_the_cap(daemon, tls):
    # A client sends its request; its task is held right after the read that took it, so
    # its socket shows nothing. 31 clients then send part of a header, filling the 32
    # connections with it, and one more client comes: a slow header makes room for it,
    # the read request keeps its place and is answered once its task goes on.
    start_web(daemon)
    first = connect(daemon, tls)
    held = HeldAfterRead(daemon, first.getsockname()[1])
    slow = []
    try:
        first.sendall(REQUEST)
        held.hold()
        for _ in range(31):
            slow.append(connect(daemon))
            slow[-1].sendall(PARTIAL)
        daemon.wait_for(lambda: web_sockets(daemon) == 2 * 32, what="32 connections admitted")
        newcomer = connect(daemon)
        newcomer.sendall(REQUEST)
        assert answer(newcomer).startswith(OK)
    finally:
        held.release()
    assert answer(first).startswith(OK), "the read request lost its connection"
    assert sum(closed_by_server(s) for s in slow) == 1
    for s in slow + [first, newcomer]:
        s.close()
