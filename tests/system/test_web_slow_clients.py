"""The web server's connection slots against clients that hold them without reading
their answers, and against idle connections from several addresses during an upload."""
import subprocess
import time

import pytest

from test_web_abuse import served_throughout, start_flood
from webutil import curl, start_web

SLOW_READER_CLIENT = r"""
import select, socket, ssl, sys, threading, time
# Kept-alive clients with a 1 KB receive buffer that pipeline 15 GETs of a licence text
# and then read nothing ("pipe") or 16 KB every DRIP seconds ("drip"), connecting again
# when the server closes. Arguments: host, port, tls (0/1), seconds, mode, then
# "source:count" words.
host, port, tls, seconds, mode = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "1", float(sys.argv[4]), sys.argv[5]
DRIP = 10
end = time.monotonic() + seconds
context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
context.check_hostname = False
context.verify_mode = ssl.CERT_NONE
REQUESTS = (b"GET /licences/GPLv2.txt HTTP/1.1\r\nHost: " + host.encode() +
            b"\r\nConnection: keep-alive\r\n\r\n") * 15
lock = threading.Lock()
connects = [0]

def closed(s):
    # The server ended the connection (a reset, or its end of stream), without reading
    # what it sent.
    p = select.poll()
    p.register(s.fileno(), select.POLLRDHUP | select.POLLHUP | select.POLLERR)
    return any(ev & (select.POLLRDHUP | select.POLLHUP | select.POLLERR) for _, ev in p.poll(500))

def client(source):
    while time.monotonic() < end:
        try:
            raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1024)
            raw.bind((source, 0))
            raw.settimeout(10)
            raw.connect((host, port))
            s = context.wrap_socket(raw) if tls else raw
            s.sendall(REQUESTS)
        except OSError:
            time.sleep(0.2)
            continue
        with lock:
            connects[0] += 1
        last = time.monotonic()
        try:
            while time.monotonic() < end and not closed(s):
                if mode == "drip" and time.monotonic() - last >= DRIP:
                    s.settimeout(1)
                    got = 0
                    while got < 16384:
                        data = s.recv(16384 - got)
                        if not data:
                            raise EOFError
                        got += len(data)
                    last = time.monotonic()
        except (OSError, EOFError):
            pass
        s.close()
        time.sleep(0.2)

threads = []
for word in sys.argv[6:]:
    source, count = word.split(":")
    threads += [threading.Thread(target=client, args=(source,), daemon=True) for _ in range(int(count))]
for t in threads:
    t.start()
    time.sleep(0.01)
print("ready", flush=True)
for t in threads:
    t.join()
print("connects %d" % connects[0], flush=True)
"""


def add_sources(daemon, count):
    return daemon.net.add_client_addresses(["%s.%d" % (daemon.net.subnet, 10 + n) for n in range(count)])


@pytest.mark.parametrize("sources,scheme,mode", [(1, "http", "pipe"), (1, "http", "drip"), (4, "https", "pipe"),
                                                 (4, "https", "drip")],
                         ids=["one-address-reading-nothing", "one-address-dripping",
                              "four-addresses-tls-reading-nothing", "four-addresses-tls-dripping"])
def test_clients_that_do_not_read_their_answers_never_lock_out_a_request(daemon, sources, scheme, mode):
    # 32 kept-alive connections (from one address, or 8 from each of four), each with a
    # 1 KB receive buffer, pipeline 15 GETs of a licence text and read nothing, or 16 KB
    # every 10 s, connecting again when closed: they hold every slot with answers the
    # peer does not take. A fresh client from another address is still served within a
    # few seconds every time, over HTTP and HTTPS, for longer than a write may stall.
    start_web(daemon)
    words = ["%s:%d" % (s, 32 // sources) for s in add_sources(daemon, sources)]
    port = "443" if scheme == "https" else "80"
    flood = subprocess.Popen(["ip", "netns", "exec", daemon.net.client, "/usr/bin/python3", "-c", SLOW_READER_CLIENT,
                              daemon.net.device_addr, port, "1" if scheme == "https" else "0", "50", mode, *words],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert flood.stdout.readline().strip() == "ready"
        # The flood's answers fill its sockets first.
        time.sleep(4)
        assert served_throughout(daemon, 36, schemes=("http", "https")) >= 5
        assert flood.poll() is None
    finally:
        flood.kill()
        flood.wait()
    assert curl(daemon, "/start.html")[0] == "HTTP/1.1 200 OK"


def test_idle_connections_from_four_addresses_never_cut_an_upload(daemon, root, tmp_path):
    # 8 connections from each of four addresses that send nothing and connect again as
    # soon as they are closed keep the server at its cap. A parameter file of 4 MB posted
    # as a multipart upload, once at full speed and once at 512 KB/s, is read whole each
    # time: it is answered 200 and its parameters are applied.
    start_web(daemon)
    flood = start_flood(daemon, 60, *["%s:idle:8" % s for s in add_sources(daemon, 4)])
    try:
        time.sleep(3)
        for n, rate in enumerate(["0", "512K"]):
            upload = tmp_path / ("params%d.txt" % n)
            head = b" sys_contact = upload-%d@example.org\n" % n
            with open(upload, "wb") as f:
                f.write(head + b"#\n" * ((4 * 1024 * 1024 - len(head)) // 2))
            status, _, body = curl(daemon, "/maintenance/setparams.cgi", "--limit-rate", rate, "--max-time", "40",
                                   "-F", "file=@%s" % upload)
            assert status == "HTTP/1.1 200 OK", "upload %d: %r" % (n, status)
            assert "Parameters are changed. Please wait." in body
            assert "upload-%d@example.org" % n in open(root.file("/etc/params.dat")).read()
        assert flood.poll() is None
    finally:
        flood.kill()
        flood.wait()
