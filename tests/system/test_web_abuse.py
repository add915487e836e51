"""The web server against hostile clients: idle and trickling connections, TLS records
stalled half-way, password guessing, paths that try to leave the template tree,
requests from pages of another site, and bodies framed to be read as a second request."""
import contextlib
import json
import os
import re
import subprocess
import sys
import time

import pytest

from held import POLL_CALLS, HeldThread, threads_named
from webutil import ADMIN_PWD, LOGIN_GUESS, curl, login, raw, start_web

FLOOD_CLIENT = r"""
import socket, sys, threading, time
# Clients by kind, each from a source address ("-": the namespace's own), as
# "source:kind:count" words after the host and the seconds to run.
host, seconds = sys.argv[1], float(sys.argv[2])
end = time.monotonic() + seconds
part = (b"--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"p.dat\"\r\n"
        b"Content-Type: text/plain\r\n\r\n")

def upload_head(n):
    page = b"/index.html" if n % 2 == 0 else b"/maintenance/setparams.cgi"
    return (b"POST " + page + b" HTTP/1.1\r\nHost: " + host.encode() + b"\r\n"
            b"Content-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: 10000000\r\n\r\n" + part)

FORM_HEAD = (b"POST /index.html HTTP/1.1\r\nHost: qmr\r\nContent-Type: application/x-www-form-urlencoded\r\n"
             b"Content-Length: 8000\r\n\r\naction=set&name=Admin&pwd=")

GET = b"GET /css/qmr.css HTTP/1.1\r\nHost: qmr\r\n\r\n"

# What a kind sends first, then a byte every so many seconds (None: nothing), and how it
# leaves: when the server closes (None), or 50 ms after sending, closing or resetting.
KINDS = {"idle": (lambda n: b"", None, None), "upload": (upload_head, 12, None),
         "form": (lambda n: FORM_HEAD, 1, None), "waiting": (lambda n: GET, None, None),
         "closing": (lambda n: GET, None, "close"), "resetting": (lambda n: GET, None, "reset")}

def client(n, source, kind):
    # Connects again whenever the server closes, or it left.
    head, every, leave = KINDS[kind]
    while time.monotonic() < end:
        try:
            s = socket.create_connection((host, 80), timeout=5,
                                         source_address=None if source == "-" else (source, 0))
        except OSError:
            time.sleep(0.2)
            continue
        try:
            s.sendall(head(n))
            if leave:
                time.sleep(0.05)
                if leave == "reset":
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\0\0\0\0\0\0\0")
            last = time.monotonic()
            s.settimeout(0.5)
            while not leave and time.monotonic() < end:
                try:
                    if not s.recv(4096):
                        break
                except socket.timeout:
                    pass
                if every and time.monotonic() - last >= every:
                    s.sendall(b"#")
                    last = time.monotonic()
        except OSError:
            pass
        s.close()
        time.sleep(0.2)

threads = []
for word in sys.argv[3:]:
    source, kind, count = word.split(":")
    threads += [threading.Thread(target=client, args=(n, source, kind), daemon=True) for n in range(int(count))]
for t in threads:
    t.start()
    time.sleep(0.01)
print("ready", flush=True)
for t in threads:
    t.join()
"""


def start_flood(daemon, seconds, *clients):
    """The flood client in the client namespace, running once its clients started."""
    flood = subprocess.Popen(["ip", "netns", "exec", daemon.net.client, "/usr/bin/python3", "-c", FLOOD_CLIENT,
                              daemon.net.device_addr, str(seconds), *clients],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if flood.stdout.readline().strip() != "ready":
        flood.kill()
        raise AssertionError("the flood client did not start: " + flood.communicate()[1])
    return flood


def served_throughout(daemon, seconds, check=None, schemes=("http",)):
    """A fresh client asks for a file every 2 s for that long, by turns over each of the
    schemes: each is served within a few seconds. How many were served."""
    end = time.monotonic() + seconds
    served = 0
    while time.monotonic() < end:
        scheme = schemes[served % len(schemes)]
        r = daemon.net.run_client("curl", "-s", "-k", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "8",
                                  "%s://%s/css/qmr.css" % (scheme, daemon.net.device_addr), check=False)
        assert r.stdout.strip() == "200", "%s request %d not served" % (scheme, served + 1)
        served += 1
        if check:
            check()
        time.sleep(2)
    return served


def upload_files(daemon):
    """The temporary upload files the daemon holds open."""
    found = []
    fd_dir = "/proc/%d/fd" % daemon.proc.pid
    for name in os.listdir(fd_dir):
        try:
            target = os.readlink(os.path.join(fd_dir, name))
        except OSError:
            continue
        if "/tmp/temp." in target:
            found.append(target)
    return found


def test_idle_and_trickling_clients_never_lock_out_a_request(daemon):
    # 40 connections that never send a request and 32 uploads that trickle a byte every
    # 12 s, all connecting again when closed: a client that sends its request is still
    # served within a few seconds every time, past the header time-out of 20 s, and no
    # upload reaches a temporary file without a login.
    start_web(daemon, logins=True)
    flood = start_flood(daemon, 40, "-:idle:40", "-:upload:32")
    try:
        time.sleep(2)
        def no_upload_files():
            assert upload_files(daemon) == []
        served = served_throughout(daemon, 28, check=no_upload_files)
        assert served >= 5
        assert flood.poll() is None
    finally:
        flood.kill()
        flood.wait()
    assert curl(daemon, "/index.html")[0] == "HTTP/1.1 200 OK"


@pytest.mark.parametrize("sources,idle", [(1, 0), (4, 40)], ids=["one-address", "four-addresses-and-idle"])
def test_trickled_login_forms_never_lock_out_a_request(daemon, sources, idle):
    # 40 clients post a login form of 8000 bytes a byte a second and connect again as
    # soon as they are closed, from one address or from four (beside 40 connections
    # that send nothing): one address holds only its share of the connections, a form
    # that falls behind the minimum rate is cut off, and at the cap the longest
    # unfinished request makes room, so a fresh client is served within a few seconds
    # every time, for longer than the form deadline of 20 s.
    start_web(daemon, logins=True)
    clients = []
    for n in range(sources):
        source = "%s.%d" % (daemon.net.subnet, 10 + n)
        daemon.net.run_client("ip", "addr", "add", source + "/24", "dev", "eth0")
        clients.append("%s:form:%d" % (source, 40 // sources))
        if idle:
            clients.append("%s:idle:%d" % (source, idle // sources))
    flood = start_flood(daemon, 40, *clients)
    try:
        time.sleep(2)
        assert served_throughout(daemon, 28) >= 5
        assert flood.poll() is None
    finally:
        flood.kill()
        flood.wait()
    assert curl(daemon, "/index.html")[0] == "HTTP/1.1 200 OK"


SILENT_CLIENT = r"""
import socket, sys
# Connections that send nothing: "open N" on stdin opens N more, each batch answered
# with "opened"; the end of stdin closes them.
held = []
for line in sys.stdin:
    held += [socket.create_connection((sys.argv[1], 80), timeout=10) for _ in range(int(line.split()[1]))]
    print("opened", flush=True)
"""


@contextlib.contextmanager
def every_task_held(daemon):
    """Fills the cap of connection tasks with tasks that cannot go on (all waiting for a
    slow write of the log, as a busy disk makes them): 32 tasks held while they wait for
    a request, whose connections 32 newer ones then take the places of, their tasks held
    too. A client then asks for a file: admitted, it finds no task free and no room for
    one. Yields the silent connections' client and that request's curl; the held tasks go
    on when the block ends."""
    start_web(daemon)
    silent = subprocess.Popen(["ip", "netns", "exec", daemon.net.client, sys.executable, "-c", SILENT_CLIENT,
                               daemon.net.device_addr], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    held = []
    fresh = None
    try:
        for total in (32, 64):
            silent.stdin.write("open 32\n")
            silent.stdin.flush()
            assert silent.stdout.readline().strip() == "opened"
            daemon.wait_for(lambda: len(threads_named(daemon, "HTTP_1")) == total,
                            what="%d connection tasks" % total)
            known = {h.tid for h in held}
            held += [HeldThread(daemon, tid=tid, calls=POLL_CALLS)
                     for tid in threads_named(daemon, "HTTP_1") if tid not in known]
        fresh = subprocess.Popen(["ip", "netns", "exec", daemon.net.client, "curl", "-s", "-o", "/dev/null",
                                  "-w", "%{http_code}", "--max-time", "60",
                                  "http://%s/css/qmr.css" % daemon.net.device_addr],
                                 stdout=subprocess.PIPE, text=True)
        # Closed, it would have ended at once.
        time.sleep(1)
        assert fresh.poll() is None, fresh.communicate()
        yield silent, fresh
    except BaseException:
        if fresh is not None:
            fresh.kill()
            fresh.wait()
        raise
    finally:
        for h in held:
            h.release()
        silent.stdin.close()
        silent.wait()


def web_sockets(daemon):
    """The daemon's descriptors of connections to its web ports (a slot's copy of a
    socket counted too), and nothing else: the daemon's own work (the interface
    counters, the discovery sockets it opens again) opens and closes descriptors of its
    own at any moment."""
    pid = daemon.proc.pid
    inodes = set()
    for table in ("tcp", "tcp6"):
        with open("/proc/%d/net/%s" % (pid, table)) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                port, state = int(fields[1].rsplit(":", 1)[1], 16), fields[3]
                if port in (80, 443) and state != "0A":  # not the listeners
                    inodes.add(fields[9])
    fds = "/proc/%d/fd" % pid
    count = 0
    for name in os.listdir(fds):
        try:
            link = os.readlink(os.path.join(fds, name))
        except OSError:
            continue  # closed meanwhile
        count += link.startswith("socket:[") and link[8:-1] in inodes
    return count


def assert_queue_within_slots(daemon, before, fresh):
    """The web connections grew by no more than the queue holds (a connection of each
    slot), and the queued request still waits."""
    grown = web_sockets(daemon) - before
    print("web sockets: %d, then %d more" % (before, grown))
    assert grown <= 34, "%d more web sockets" % grown
    assert fresh.poll() is None, fresh.communicate()


def assert_served_once_tasks_go_on(daemon, fresh):
    assert fresh.communicate(timeout=60)[0] == "200"
    assert curl(daemon, "/css/qmr.css")[0] == "HTTP/1.1 200 OK"


def test_a_client_admitted_while_every_task_is_busy_waits_for_one(daemon):
    # The client waits for the first task to finish, rather than being closed, and is
    # served once the held tasks go on. More clients meanwhile cost no more than the slots.
    with every_task_held(daemon) as (silent, fresh):
        # More clients while no task can go on: each takes the place of a silent one,
        # queued ones too, which leave the queue; the waiting connections stay within
        # the slots and the one with a request keeps its place.
        before = web_sockets(daemon)
        silent.stdin.write("open 100\n")
        silent.stdin.flush()
        assert silent.stdout.readline().strip() == "opened"
        time.sleep(1)
        assert_queue_within_slots(daemon, before, fresh)
    assert_served_once_tasks_go_on(daemon, fresh)


@pytest.mark.parametrize("kind", ["idle", "closing", "resetting", "waiting"],
                         ids=["silent", "closing-after-50-ms", "resetting", "waiting-for-the-answer"])
def test_a_queued_client_keeps_its_place_against_a_flood(daemon, kind):
    # While no task can go on and a request waits in the queue, clients from 160 addresses
    # connect for 8 s: each takes the place of another connection. Those that send
    # nothing, or whose peers closed or reset, go first; among requests that wait to be
    # read the newest goes, so the queued one keeps its place and is served once the
    # held tasks go on. The waiting connections stay within the slots.
    sources = daemon.net.add_client_addresses(["%s.%d" % (daemon.net.subnet, n) for n in range(10, 170)],
                                              neighbours=True)
    with every_task_held(daemon) as (silent, fresh):
        before = web_sockets(daemon)
        flood = start_flood(daemon, 8, *["%s:%s:1" % (source, kind) for source in sources])
        try:
            assert flood.wait(timeout=60) == 0, flood.stderr.read()
        finally:
            if flood.poll() is None:
                flood.kill()
                flood.wait()
        assert_queue_within_slots(daemon, before, fresh)
    assert_served_once_tasks_go_on(daemon, fresh)


STALLED_RECORD_CLIENT = r"""
import os, socket, ssl, sys, threading, time
# HTTPS clients that stop half-way through a TLS record, from one source address, as
# "kind:count" words after the host, the source and the seconds to run: "header" sends
# the start of a request's header, "body" a login post's whole header (Content-Length
# 100); either then writes one byte of the next record's header straight onto the
# socket and only reads until the server closes, and connects again.
host, source, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
context.check_hostname = False
context.verify_mode = ssl.CERT_NONE
SENDS = {"header": b"GET /index.html HTTP/1.1\r\nHost: qmr\r\n",
         "body": (b"POST /index.html HTTP/1.1\r\nHost: qmr\r\n"
                  b"Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 100\r\n\r\n")}
end = time.monotonic() + seconds
lock = threading.Lock()
lived, open_since = [], {}

def client(n, kind):
    while time.monotonic() < end:
        try:
            s = context.wrap_socket(socket.create_connection((host, 443), timeout=10, source_address=(source, 0)))
            s.sendall(SENDS[kind])
            os.write(s.fileno(), b"\x17")
        except OSError:
            time.sleep(0.2)
            continue
        since = time.monotonic()
        with lock:
            open_since[n] = since
        s.settimeout(0.5)
        while time.monotonic() < end:
            try:
                if not s.recv(4096):
                    break
            except socket.timeout:
                continue
            except OSError:
                break
        with lock:
            del open_since[n]
            if time.monotonic() < end:
                lived.append(time.monotonic() - since)
        s.close()

threads = []
for word in sys.argv[4:]:
    kind, count = word.split(":")
    threads += [threading.Thread(target=client, args=(len(threads) + i, kind), daemon=True)
                for i in range(int(count))]
for t in threads:
    t.start()
print("ready", flush=True)
now = time.monotonic()
time.sleep(max(0, end - now))
now = time.monotonic()
with lock:
    ages = lived + [now - t for t in open_since.values()]
print("closed %d longest %.1f" % (len(lived), max(ages) if ages else 0), flush=True)
for t in threads:
    t.join()
"""


def test_tls_records_stalled_half_way_never_hold_a_connection(daemon):
    # HTTPS clients that send part of a request (its header, or a login post's header
    # without its body) and then one byte of a TLS record, connecting again when closed,
    # fewer than one address's share: each is closed at its header or body deadline
    # (they stayed open for ever), and a fresh client is served over HTTP and HTTPS
    # within a few seconds all along.
    start_web(daemon, logins=True)
    source = daemon.net.subnet + ".10"
    daemon.net.run_client("ip", "addr", "add", source + "/24", "dev", "eth0")
    flood = subprocess.Popen(["ip", "netns", "exec", daemon.net.client, "/usr/bin/python3", "-c",
                              STALLED_RECORD_CLIENT, daemon.net.device_addr, source, "45", "header:3", "body:3"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert flood.stdout.readline().strip() == "ready"
        assert served_throughout(daemon, 40, schemes=("http", "https")) >= 5
        summary = flood.communicate(timeout=60)[0].strip()
    finally:
        if flood.poll() is None:
            flood.kill()
            flood.wait()
    closed, longest = summary.split()[1::2]
    assert int(closed) >= 6, summary
    # The longest any of them stayed open, closed or not: the header deadline of 20 s
    # with room for a loaded machine.
    assert float(longest) < 30, summary


def timed_login(daemon, pwd, interface=None):
    args = ["curl", "-s", "--max-time", "30", "-d", "action=set&name=Admin&pwd=%s" % pwd]
    if interface:
        args += ["--interface", interface]
    args.append("http://%s/index.html" % daemon.net.device_addr)
    start = time.monotonic()
    r = daemon.net.run_client(*args, check=False)
    return time.monotonic() - start, r.stdout


def test_password_guessing_is_slowed_per_address(daemon, root):
    # After failures, the guesser's next attempts wait longer and longer (capped); a
    # parallel attempt of his is refused unchecked; another address is not slowed; and
    # the monitoring log gets a few lines, not one per guess.
    start_web(daemon, logins=True)
    for n in range(6):
        took, body = timed_login(daemon, "guess-%d" % n)
        assert "The password is incorrect" in body
    assert took >= 1.5, took
    other = daemon.net.subnet + ".3"
    daemon.net.run_client("ip", "addr", "add", other + "/24", "dev", "eth0")
    # Four guesses at once: one waits its delay, the others are refused unchecked.
    guesses = [subprocess.Popen(["ip", "netns", "exec", daemon.net.client, "curl", "-s", "--max-time", "30",
                                 "-d", "action=set&name=Admin&pwd=guess-p%d" % n,
                                 "http://%s/index.html" % daemon.net.device_addr],
                                stdout=subprocess.PIPE, text=True) for n in range(4)]
    outs = {}
    try:
        def refused():
            for g in guesses:
                if g not in outs and g.poll() is not None:
                    outs[g] = g.stdout.read()
            return any("Too many failed logins" in o for o in outs.values())
        daemon.wait_for(refused, timeout=20, what="a parallel guess to be refused")
        # While the guess that holds the address's turn still waits, another address
        # logs in (and fails) without waiting for it.
        _, body = timed_login(daemon, "wrong-elsewhere", interface=other)
        assert "The password is incorrect" in body
        assert any(g.poll() is None for g in guesses), "the other address waited for the guesser"
    finally:
        for g in guesses:
            if g not in outs:
                outs[g] = g.communicate(timeout=40)[0]
    assert sum("The password is incorrect" in o for o in outs.values()) >= 1, outs
    # The right password still logs in, after the delay.
    _, h, _ = login(daemon)
    moni = root.moni_text()
    assert moni.count("Failed login: incorrect password for administrator Admin.") <= 4, moni
    assert "SessKey=" in h.get("set-cookie", [""])[0]


GUESS_CLIENT = r"""
import json, socket, sys, threading, time
host, sources, seconds = sys.argv[1], sys.argv[2].split(","), float(sys.argv[3])
end = time.monotonic() + seconds
counts = {"checked": 0, "refused": 0, "other": 0}
lock = threading.Lock()

""" + LOGIN_GUESS + r"""
def guesser(source):
    # Guesses the administrator's password from one address, again a second after each
    # answer (80 of them together, a guess every 12 ms). A flood of the connection slots
    # is another defence's business: a guesser that does not wait for anything floods
    # them, and so do 80 guessers that wait for answers a loaded machine gives slowly
    # (all 32 slots then serve guesses and a newcomer is turned away), so no more than
    # room guesses are on their way at once.
    n = 0
    while time.monotonic() < end:
        n += 1
        with room:
            guess(source, n)
        time.sleep(1)

room = threading.BoundedSemaphore(24)

threads = [threading.Thread(target=guesser, args=(s,), daemon=True) for s in sources]
for t in threads:
    t.start()
print("ready", flush=True)
for t in threads:
    t.join()
print(json.dumps(counts), flush=True)
"""


def test_guessing_from_many_addresses_is_slowed_for_the_account(daemon, root):
    # 80 addresses guess the administrator's password at once, each again a second after
    # its answer: the account's budget caps how many of their guesses are checked, the
    # monitoring log gets a few lines and summaries instead of one line per guess, and
    # the administrator, from the address he logged in from before the flood (one that
    # has not guessed), still logs in within a few seconds throughout. (A first login
    # from a new address cannot be told from a guess: while the guessers' first guesses
    # come in, such an attempt takes its turn with theirs and may be turned away.)
    start_web(daemon, logins=True)
    status, h, _ = login(daemon)
    assert status == "HTTP/1.1 302 Moved Temporarily" and "SessKey=" in h.get("set-cookie", [""])[0]
    sources = daemon.net.add_client_addresses(["%s.%d" % (daemon.net.subnet, n) for n in range(10, 90)])
    seconds = 24
    flood = subprocess.Popen(["ip", "netns", "exec", daemon.net.client, "/usr/bin/python3", "-c", GUESS_CLIENT,
                              daemon.net.device_addr, ",".join(sources), str(seconds)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert flood.stdout.readline().strip() == "ready"
        logins = 0
        end = time.monotonic() + seconds - 6
        while time.monotonic() < end:
            time.sleep(3)
            status, h, _ = curl(daemon, "/index.html", "--max-time", "8", "-d",
                                "action=set&name=Admin&pwd=%s" % ADMIN_PWD)
            assert status == "HTTP/1.1 302 Moved Temporarily", "login %d: %s" % (logins + 1, status)
            assert "SessKey=" in h.get("set-cookie", [""])[0]
            logins += 1
        out, err = flood.communicate(timeout=60)
    finally:
        if flood.poll() is None:
            flood.kill()
            flood.wait()
    counts = json.loads(out.strip().splitlines()[-1])
    # Every address's first guess, then a guess a second for each kind of address; far
    # below the hundreds a second that 80 addresses reach against a throttle per address.
    assert counts["checked"] <= len(sources) + 2 * seconds + 10, counts
    assert counts["refused"] > counts["checked"], counts
    moni = root.moni_text()
    told = moni.count("Failed login: incorrect password for administrator Admin.")
    assert told <= 2 * 3, moni[-3000:]


def test_language_suffix_cannot_climb_out_of_the_templates(daemon):
    start_web(daemon)
    assert os.path.exists(daemon.root.file("/romfs/usb.ids"))
    for path in ("/._ab./usb.ids", "/x/._de./../../usb.ids", "/.._fr/usb.ids"):
        status = curl(daemon, path, "--path-as-is")[0]
        assert status == "HTTP/1.1 404 Not Found", (path, status)


def params_text(daemon):
    return open(daemon.root.file("/etc/params.dat")).read()


def test_requests_from_another_site_change_nothing(daemon):
    # Logins are off (as delivered): a form posted by a page of another host must not
    # store anything, while the appliance's own pages, curl and scripts still can.
    start_web(daemon)
    addr = daemon.net.device_addr
    page = "/security/snmp.html"
    status, _, _ = curl(daemon, page, "-H", "Origin: http://evil.example", "-d",
                        "action=set&snmpv1_community=stolen1")
    assert status == "HTTP/1.1 403 Forbidden"
    status, _, _ = curl(daemon, page + "?action=set&snmpv1_community=stolen2", "-H",
                        "Referer: http://evil.example/attack.html")
    assert status == "HTTP/1.1 403 Forbidden"
    assert "stolen" not in params_text(daemon)
    status, _, body = curl(daemon, page, "-H", "Origin: http://%s" % addr, "-d",
                           "action=set&snmpv1_community=same-host")
    assert status == "HTTP/1.1 200 OK" and "Parameters have been changed." in body
    assert re.search(r"snmpv1_community = same-host$", params_text(daemon), re.M)
    status, _, body = curl(daemon, page, "-d", "action=set&snmpv1_community=scripted")
    assert status == "HTTP/1.1 200 OK"
    assert re.search(r"snmpv1_community = scripted$", params_text(daemon), re.M)
    # Reading a page from a link of another site is fine.
    assert curl(daemon, page, "-H", "Referer: http://evil.example/")[0] == "HTTP/1.1 200 OK"


def test_posts_sent_to_a_name_of_another_site_change_nothing(daemon):
    # A name of another site pointed at the appliance (DNS rebinding) makes the browser
    # send that name as Host and as Origin: the two agree, yet the request was meant for
    # another site and must not store anything. The appliance's own addresses and names,
    # with or without a port, are still taken.
    start_web(daemon, sys_name="printroom")
    addr = daemon.net.device_addr
    page = "/security/snmp.html"
    for host in ("evil.example", "evil.example:80", "%s.evil.example" % addr, "qmr-0287a1.evil.example"):
        status, _, _ = curl(daemon, page, "-H", "Host: %s" % host, "-H", "Origin: http://%s" % host, "-d",
                            "action=set&snmpv1_community=rebound")
        assert status == "HTTP/1.1 403 Forbidden", (host, status)
        status, _, _ = curl(daemon, page + "?action=set&snmpv1_community=rebound", "-H", "Host: %s" % host)
        assert status == "HTTP/1.1 403 Forbidden", (host, status)
    assert "rebound" not in params_text(daemon)
    # Reading a page under any name is fine.
    assert curl(daemon, page, "-H", "Host: evil.example")[0] == "HTTP/1.1 200 OK"
    link_local = re.search(r"inet6 (fe80::[0-9a-f:]+)/64",
                           daemon.net.run_device("ip", "-6", "addr", "show", "dev", "eth0").stdout).group(1)
    for n, host in enumerate((addr, "%s:80" % addr, "[%s]" % link_local, "[%s]:80" % link_local, "QMR-0287A1",
                              "qmr-0287a1.local", "printroom")):
        status, _, body = curl(daemon, page, "-H", "Host: %s" % host, "-H", "Origin: http://%s" % host, "-d",
                               "action=set&snmpv1_community=own-%d" % n)
        assert status == "HTTP/1.1 200 OK" and "Parameters have been changed." in body, (host, status)
        assert re.search(r"snmpv1_community = own-%d$" % n, params_text(daemon), re.M), host


def test_a_body_is_never_read_as_the_next_request(daemon):
    # On a kept-alive connection, a body sent with a GET or HEAD must not be served as a
    # second request; ambiguous framing is refused.
    start_web(daemon)
    second = b"GET /start.html HTTP/1.1\r\nHost: qmr\r\n\r\n"
    for method, framing, body in (
            (b"GET", b"Content-Length: %d\r\n" % len(second), second),
            (b"HEAD", b"Content-Length: %d\r\n" % len(second), second),
            (b"GET", b"Transfer-Encoding: chunked\r\n", b"%x\r\n%s\r\n0\r\n\r\n" % (len(second), second))):
        out = raw(daemon, method + b" /css/qmr.css HTTP/1.1\r\nHost: qmr\r\nConnection: keep-alive\r\n" + framing +
                  b"\r\n" + body, keep_open=True)
        assert out.startswith(b"HTTP/1.1 200 OK\r\n"), out[:100]
        assert len(re.findall(rb"HTTP/1\.1 \d\d\d ", out)) == 1, (method, framing, out[-300:])
        assert b"Connection: close\r\n" in out and not out.endswith(b"#NO-CLOSE#")
    form = b"action=set&sys_name=framed"
    head = b"POST /device/description.html HTTP/1.1\r\nHost: %s\r\n" % daemon.net.device_addr.encode()
    out = raw(daemon, head + b"Content-Length: %d\r\nContent-Length: 5\r\n\r\n" % len(form) + form)
    assert out.startswith(b"HTTP/1.1 400 Bad Request\r\n"), out[:100]
    out = raw(daemon, head + b"Transfer-Encoding: chunkedxyz\r\n\r\n%x\r\n%s\r\n0\r\n\r\n" % (len(form), form))
    assert out.startswith(b"HTTP/1.1 501 Not Implemented\r\n"), out[:100]
    assert "framed" not in params_text(daemon)
    out = raw(daemon, head + b"Transfer-Encoding: CHUNKED\r\n\r\n%x\r\n%s\r\n0\r\n\r\n" % (len(form), form))
    assert out.startswith(b"HTTP/1.1 200 OK\r\n"), out[:100]
    assert re.search(r"sys_name = framed$", params_text(daemon), re.M)


def test_field_names_with_white_space_are_refused(daemon):
    # A blank before a field's colon, or a line that starts with a blank (a value folded
    # onto the next line): another server may read such a field differently, so a body
    # announced that way must not become the next request on a kept-alive connection.
    # Each gets "400 Bad Request" and the connection closes.
    start_web(daemon)
    second = b"GET /start.html HTTP/1.1\r\nHost: qmr\r\n\r\n"
    length = b"%d" % len(second)
    for field in (b"Content-Length : " + length,
                  b"Content-Length\t: " + length,
                  b"X-Note: first\r\n Content-Length: " + length,
                  b"X-Note: first\r\n\tcontinued"):
        out = raw(daemon, b"GET /css/qmr.css HTTP/1.1\r\nHost: qmr\r\nConnection: keep-alive\r\n" + field +
                  b"\r\n\r\n" + second, keep_open=True)
        assert out.startswith(b"HTTP/1.1 400 Bad Request\r\n"), (field, out[:200])
        assert len(re.findall(rb"HTTP/1\.1 \d\d\d ", out)) == 1, (field, out[-300:])
        assert b"Connection: close\r\n" in out and not out.endswith(b"#NO-CLOSE#"), field
