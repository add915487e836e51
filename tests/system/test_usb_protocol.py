"""The USB-server protocol against the running daemon: byte-exact replies, the framing of
the request stream, the client cap and the idle drop."""
import contextlib
import os
import select
import socket
import struct
import time

import pytest

import usb_env
from usb_env import usbsrv


def raw_reply(sock, size):
    data = b""
    while len(data) < size:
        chunk = sock.recv(size - len(data))
        assert chunk, "connection closed after %r" % data
        data += chunk
    return data


def raw_socket(daemon):
    s = usbsrv.socket_in_netns(daemon.net.client)
    s.settimeout(10)
    s.connect((daemon.net.device_addr, usb_env.PLAIN_PORT))
    return s


def closed_by_peer(sock, timeout=10):
    sock.settimeout(timeout)
    try:
        return sock.recv(1) == b""
    except ConnectionResetError:
        return True


# The number of poll(2) on x86-64, as /proc/<pid>/task/<tid>/syscall shows a thread's call.
POLL = 7


def client_task_waiting_to_write(daemon):
    """Whether a client task of the daemon sits in the wait to write to its socket: a poll of
    the socket for POLLOUT and of its message pipe. The wait for the rest of a request polls
    the same two for POLLIN, so the socket's record is read from the process's memory."""
    pid = daemon.proc.pid
    for tid in os.listdir("/proc/%d/task" % pid):
        with contextlib.suppress(OSError, IndexError, ValueError, struct.error):
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                if f.read().strip().split(":")[-1] != "UsbSrvdPrcs":
                    continue
            with open("/proc/%d/task/%s/syscall" % (pid, tid)) as f:
                call = f.read().split()
            if int(call[0]) != POLL or int(call[2], 16) != 2:
                continue
            with open("/proc/%d/mem" % pid, "rb") as mem:
                mem.seek(int(call[1], 16))
                _, events, _ = struct.unpack("ihh", mem.read(8))
            if events & select.POLLOUT:
                return True
    return False


def queues(daemon, client_port):
    """The daemon's end of the connection from that client port to the plain port: the bytes
    it has written that its peer has not taken yet, and those it has received and not read.
    Read from the daemon's view of its network's sockets, as a file: quick on a busy machine."""
    for table in ("tcp6", "tcp"):
        with open("/proc/%d/net/%s" % (daemon.proc.pid, table)) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                local, remote = (int(a.rsplit(":", 1)[1], 16) for a in fields[1:3])
                if local == usb_env.PLAIN_PORT and remote == client_port:
                    return tuple(int(q, 16) for q in fields[4].split(":"))
    return None


def test_fixed_replies_are_byte_exact(daemon):
    usb_env.start(daemon, sys_name="lab-hub", zqn_tag_1="left", zqn_dscr_2="the printer", zqn_hide="off")
    s = raw_socket(daemon)
    # Hello: flags byte echoed, fixed status 3/3 and its six bytes.
    s.sendall(usbsrv.request(usbsrv.HELLO, tag=0x11223344, word0=0xABCDEF42))
    assert raw_reply(s, 30) == bytes.fromhex("00000042 00001001 11223344 00000006 00000003 00000003 006C000AFFF3")
    # Server information, plain and with the product's default name.
    s.sendall(usbsrv.request(usbsrv.INFO, tag=7, word0=0x1FF))
    assert raw_reply(s, 32) == bytes.fromhex("000000FF 0000101B 00000007 00000008 00000000 00000000 006C000A0004000A")
    s.sendall(usbsrv.request(usbsrv.INFO_NAME, tag=8))
    assert raw_reply(s, 40) == bytes.fromhex("00000000 0000101F 00000008 00000010 00000000 00000000 006C000A0004000A") + b"QMR-0287"
    # The short device list is a fixed refusal that keeps word 0.
    s.sendall(usbsrv.request(usbsrv.LIST_SHORT, tag=9, word0=0x305))
    assert raw_reply(s, 24) == bytes.fromhex("00000305 00001002 00000009 00000000 00000003 00000003")
    # Name, tags and descriptions, the opened bitmap of an idle table.
    s.sendall(usbsrv.request(usbsrv.NAME, tag=10))
    assert raw_reply(s, 31) == bytes.fromhex("00000000 00001018 0000000A 00000007 00000000 00000000") + b"lab-hub"
    s.sendall(usbsrv.request(usbsrv.PORT_TAGS, tag=11))
    block = b"\x01left\0" + b"\xC2the printer\0" + b"\0"
    assert raw_reply(s, 24 + len(block)) == struct.pack(">6I", 0, 0x1016, 11, len(block), 0, 0) + block
    s.sendall(usbsrv.request(usbsrv.OPENED, tag=12))
    assert raw_reply(s, 28) == struct.pack(">7I", 0, 0x1017, 12, 4, 0, 0, 0)
    s.sendall(usbsrv.request(usbsrv.LIST, tag=13))
    assert raw_reply(s, 27) == struct.pack(">6I", 0, 0x101D, 13, 3, 0, 0) + b"\0\0\0"
    s.close()


def test_device_list_status_and_opened_bitmap(daemon):
    usb_env.start(daemon)
    usb_env.plug(daemon, "port:2", "loopback", "vid=0x1234", "pid=0x5678", "bcd=0x0102")
    with usb_env.connect(daemon) as a, usb_env.connect(daemon) as b:
        entry, port = usb_env.listed(a, 0x1234, 0x5678)
        r, records = a.device_list()
        assert r.length == 3 + 22 and r.status == 0
        rec = records[0]
        assert (rec.entry, rec.port, rec.speed, rec.key) == (entry, 2, 3, 0)
        # The descriptor's 16-bit fields are big-endian on the wire.
        assert rec.descriptor[:4] == bytes([18, 1, 0x02, 0x00]) and rec.descriptor[12:14] == b"\x01\x02"
        # A well-formed key block is taken (no key is needed on this port).
        r, records = a.device_list(b"KVx\x01" + b"\0" * 22)
        assert [x.key for x in records] == [0]

        r = b.status(entry, port)
        assert (r.status, r.payload) == (0, b"\0\0\0\0")
        assert a.open(entry, port, user=b"alice").status == 0
        r = b.status(entry, port)
        assert r.payload[:4] == b"\0\0\0\x01"
        assert r.payload[4:13] == bytes([3, 4, 0, 0, 0]) + socket.inet_aton(daemon.net.client_addr)
        assert b"(" not in r.payload[13:] and r.length == len(r.payload)
        r = b.call(usbsrv.OPENED)
        assert struct.unpack(">I", r.payload)[0] == 1 << entry
        assert b.status(entry, 3).error == 19 and b.status(39, port).error == 19


@pytest.mark.parametrize("block", [b"KVx\x02" + b"\0" * 43, b"KVy\x01" + b"\0" * 22, b"KVX\x00"])
def test_a_malformed_key_block_ends_the_session(daemon, block):
    usb_env.start(daemon)
    with usb_env.connect(daemon) as c:
        c.send(usbsrv.LIST, block)
        assert c.closed.wait(10)


def test_silent_commands_keep_the_session_and_an_unknown_one_ends_it(daemon):
    usb_env.start(daemon)
    with usb_env.connect(daemon) as c:
        tags = [c.send(cmd) for cmd in (3, 7, 18, 20)]
        assert c.hello().status == 3
        assert all(c.no_reply(t, 0.1) for t in tags)
        c.send(10)
        assert c.closed.wait(10)


def test_pipelined_and_trickled_requests(daemon):
    usb_env.start(daemon)
    s = raw_socket(daemon)
    # Five requests in one write come back in order.
    s.sendall(b"".join([usbsrv.request(usbsrv.HELLO, tag=1), usbsrv.request(usbsrv.HEARTBEAT, b"beat", tag=2),
                        usbsrv.request(usbsrv.OPENED, tag=3), usbsrv.request(3, tag=4),
                        usbsrv.request(usbsrv.INFO, tag=5)]))
    data = raw_reply(s, 30 + 28 + 28 + 32)
    assert [struct.unpack(">I", data[o + 8:o + 12])[0] for o in (0, 30, 58, 86)] == [1, 2, 3, 5]
    assert data[30 + 24:58] == b"beat"
    # A header sent byte by byte is read to its end.
    for b in usbsrv.request(usbsrv.HEARTBEAT, b"slow", tag=6):
        s.send(bytes([b]))
        time.sleep(0.02)
    assert raw_reply(s, 28)[24:] == b"slow"
    s.close()


def test_a_payload_cut_short_is_answered_and_ends_nothing_else(daemon):
    usb_env.start(daemon)
    usb_env.plug(daemon, "port:1", "loopback")
    with usb_env.connect(daemon) as c:
        entry, port = usb_env.listed(c, 0x1D6B, 0x0104)
    s = raw_socket(daemon)
    # Close with one of its two bytes: 3/71, and the device stays as it was.
    s.sendall(usbsrv.request(usbsrv.CLOSE, bytes([entry]), tag=5, length=2))
    s.shutdown(socket.SHUT_WR)
    assert raw_reply(s, 24) == struct.pack(">6I", 0, 0x1006, 5, 0, 3, 71)
    assert closed_by_peer(s)
    with usb_env.connect(daemon) as c:
        assert [r.entry for r in c.device_list()[1]] == [entry]


def test_a_request_cut_short_within_the_time_out_ends_the_session(daemon):
    usb_env.start(daemon)
    usb_env.plug(daemon, "port:1", "loopback")
    with usb_env.connect(daemon) as c:
        entry, port = usb_env.listed(c, 0x1D6B, 0x0104)
    head = lambda kind, out_length: struct.pack(">BBBBII", entry, port, 0, kind, 0, out_length)  # noqa: E731
    # (request sent, its announced length, the answer's code, status and error): the
    # bytes stop coming but the connection stays open. Once the payload time-out has
    # passed, whatever comes next could be taken for a header: the session must end.
    cases = [
        (usbsrv.request(usbsrv.SUBMIT, head(usbsrv.BULK, 0)[:5], tag=1, length=12), 0x1008, 3, 71),
        (usbsrv.request(usbsrv.SUBMIT, head(usbsrv.ISO, 0) + b"\0" * 20, tag=2, word0=2 << 8, length=44),
         0x1008, 3, 71),
        (usbsrv.request(usbsrv.SUBMIT, head(usbsrv.CONTROL, 18) + b"\x40\x02\0\0\0\0\x0a\0abc", tag=3,
                        length=30), 0x1008, 3, 12),
        (usbsrv.request(usbsrv.CLOSE, bytes([entry]), tag=4, length=2), 0x1006, 3, 71),
        (usbsrv.request(usbsrv.CLAIM, bytes([entry, port]), tag=5, length=3), 0x1004, 3, 71),
        (usbsrv.request(usbsrv.DISCARD, b"\0\0", tag=6, length=4), 0x1009, 3, 71),
        (usbsrv.request(usbsrv.SET_CONFIG, bytes([entry, port, 1, 2, 0, 0]), tag=7, length=8), 0x1015, 3, 71),
    ]
    # Seven connections at once: from two addresses, as one address has five places.
    addresses = [daemon.net.client_addr, usb_env.client_address(daemon, 3)]
    socks = []
    for k, (data, *_) in enumerate(cases):
        s = usb_env.socket_from(daemon, addresses[k % 2])
        s.sendall(data)
        socks.append(s)
    for s, (data, code, status, error) in zip(socks, cases):
        s.settimeout(30)
        tag = struct.unpack(">I", data[8:12])[0]
        assert raw_reply(s, 24) == struct.pack(">6I", 0, code, tag, 0, status, error)
        assert closed_by_peer(s, 15), tag
        s.close()
    with usb_env.connect(daemon) as c:
        assert c.open(entry, port).status == 0


def test_client_cap_and_idle_drop(daemon):
    # Idle clients are dropped after 10 s: the eviction checks below must be over before
    # any client reaches the limit, and with many tests side by side connecting nine
    # clients and waiting out two evictions took more than 3 s (the idle drop then closed a
    # client the check expected open; with 1 s they raced it every time).
    usb_env.start(daemon, zqn_heartbeat="10")
    second, third = usb_env.client_address(daemon, 3), usb_env.client_address(daemon, 4)
    # A 4-port product serves nine clients, five of them at most from one address.
    clients = [usb_env.connect(daemon) for _ in range(5)] + [usb_env.connect_from(daemon, second)
                                                               for _ in range(4)]
    for c in clients:
        assert c.heartbeat(1).status == 0
        time.sleep(0.05)  # each asks at a tick of its own
    # One more from an address that has its five: its client that asked longest ago goes.
    # One more from another address when all nine places are taken: the client of the
    # address with the most places that asked longest ago goes.
    for address, gone in ((daemon.net.client_addr, clients[0]), (third, clients[1])):
        extra = usb_env.connect_from(daemon, address)
        assert extra.heartbeat(3).status == 0
        assert gone.closed.wait(5)
        clients.append(extra)
    clients = clients[2:]
    assert not any(c.closed.is_set() for c in clients)
    # A client that keeps sending stays; the idle ones are dropped after the limit.
    keeper = clients[0]
    end = time.monotonic() + 12
    while time.monotonic() < end:
        assert keeper.heartbeat(2).payload == b"\0\0\0\x02"
        time.sleep(0.3)
    assert all(c.closed.wait(10) for c in clients[1:])
    assert not keeper.closed.is_set()
    for c in clients:
        c.close()
    # Room again for new clients once the dropped ones are gone.
    with usb_env.connect(daemon) as c:
        assert c.hello().status == 3


@pytest.mark.parametrize("last", ["asks", "lists"])
def test_a_request_counts_from_when_it_comes_not_from_the_clients_last_wake(daemon, last):
    # Five clients of one address fill its share of a 4-port product; the first asks
    # again 4 s later, after a silence shorter than its loop's 5 s wait. "asks": it asked
    # last, so the one that asked longest ago makes room. "lists": it lists, the others
    # ask after it, and one that has just listed is the last to go. Either way the
    # second client goes; dated from the loop's previous pass, the first one's request
    # looked 4 s old and it went instead.
    usb_env.start(daemon)
    clients = [usb_env.connect(daemon) for _ in range(5)]
    for c in clients:
        assert c.heartbeat(1).status == 0
        time.sleep(0.05)  # each asks at a tick of its own
    time.sleep(4)
    first, second, others = clients[0], clients[1], clients[1:]
    if last == "asks":
        assert first.heartbeat(1).status == 0
    else:
        first.device_list()
        for c in others:
            time.sleep(0.05)
            assert c.heartbeat(1).status == 0
    extra = usb_env.connect_from(daemon, daemon.net.client_addr)
    assert extra.heartbeat(1).status == 0
    assert second.closed.wait(5), [c.closed.is_set() for c in clients]
    assert not first.closed.is_set()
    for c in clients + [extra]:
        c.close()


def test_listeners_on_an_ip_vlan(daemon):
    probe = daemon.net.run_device("ip", "link", "add", "qmrprobe", "link", "eth0", "type", "macvlan", check=False)
    if probe.returncode != 0:
        pytest.skip("no macvlan sub-interfaces in this kernel: " + probe.stderr)
    daemon.net.run_device("ip", "link", "del", "qmrprobe")
    vlan_net = daemon.net.subnet.replace("198.18.", "198.19.", 1)
    usb_env.start(daemon, ipvlan_on_1="on", ipvlan_id_1="77", ipvlan_addr_1=vlan_net + ".1", ipvlan_pfxlen_1="24")
    daemon.net.run_client("ip", "addr", "add", vlan_net + ".2/24", "dev", "eth0")

    # The sub-interface comes after the server's first listeners; they are opened again.
    def vlan_listening():
        fields = daemon.net.run_device("ss", "-Htln").stdout.split()
        return any(f.startswith(vlan_net + ".1") and f.endswith(":%d" % usb_env.TLS_PORT) for f in fields)

    def answers(port, tls):
        # A connection still waiting in a listener that is being reopened is reset.
        try:
            with usbsrv.Client.connect(vlan_net + ".1", port, netns=daemon.net.client, tls=tls, timeout=3) as c:
                return c.hello().status == 3
        except (OSError, usbsrv.ProtocolError):
            return False

    daemon.wait_for(vlan_listening, what="the VLAN listener")
    usb_env.wait_certificate(daemon)
    for port, tls in ((usb_env.PLAIN_PORT, False), (usb_env.TLS_PORT, True)):
        daemon.wait_for(lambda: answers(port, tls), what="an answer on the VLAN's port %d" % port)


def test_connections_silent_before_their_first_request_are_closed(daemon):
    usb_env.start(daemon)
    usb_env.wait_certificate(daemon)
    # A client that sent its first request keeps the heartbeat's idle limit (180 s).
    greeted = usb_env.connect(daemon)
    assert greeted.hello().status == 3
    greeted_at = time.monotonic()
    # More silent connections than the 4-port product's cap of nine clients: one whose
    # TLS handshake stalls, one that finished its handshake, and plain ones. Those over
    # the cap are let go at once, the others after the first-request time.
    stalled = usbsrv.socket_in_netns(daemon.net.client)
    stalled.settimeout(10)
    stalled.connect((daemon.net.device_addr, usb_env.TLS_PORT))
    stalled.sendall(b"\x16\x03")  # half a ClientHello record header, then nothing
    quiet_tls = usb_env.connect(daemon, tls=True)
    silent = [raw_socket(daemon) for _ in range(8)]
    try:
        end = time.monotonic() + 60
        for s in [stalled] + silent:
            assert closed_by_peer(s, max(1, end - time.monotonic())), "a silent connection stays"
        assert quiet_tls.closed.wait(max(1, end - time.monotonic())), "a silent TLS client stays"
        # A real client is served now, and the greeted one was not cut.
        with usb_env.connect(daemon) as c:
            assert c.hello().status == 3
        while time.monotonic() < greeted_at + 15:
            time.sleep(0.5)
        assert not greeted.closed.is_set()
        assert greeted.heartbeat(7).payload == b"\0\0\0\x07"
    finally:
        for s in [stalled] + silent:
            s.close()
        quiet_tls.close()
        greeted.close()


def test_device_status_stays_well_formed_while_its_owner_is_disconnecting(daemon):
    usb_env.start(daemon)
    usb_env.plug(daemon, "port:1", "loopback")
    usb_env.plug(daemon, "port:2", "loopback", "pid=0x0105")
    with usb_env.connect(daemon) as b:
        held = usb_env.listed(b, 0x1D6B, 0x0104)
        other = usb_env.listed(b, 0x1D6B, 0x0105)
        owner = raw_socket(daemon)
        owner.sendall(usbsrv.request(usbsrv.OPEN, bytes(held) + b"alice".ljust(32, b"\0"), tag=1))
        assert struct.unpack(">I", raw_reply(owner, 24)[16:20])[0] == 0
        # The holder of the other device stops reading while it keeps asking, until its
        # task waits to write a reply and answers nobody meanwhile. Its requests stay whole:
        # a send takes what fits in the small send buffer, and the next one goes on from
        # there (a stream that starts a request again in the middle of one has lost its
        # framing, and the server ends such a session).
        stuck = usbsrv.socket_in_netns(daemon.net.client)
        stuck.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        stuck.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4096)
        stuck.settimeout(10)
        stuck.connect((daemon.net.device_addr, usb_env.PLAIN_PORT))
        stuck.sendall(usbsrv.request(usbsrv.OPEN, bytes(other) + b"\0" * 32, tag=1))
        assert struct.unpack(">I", raw_reply(stuck, 24)[16:20])[0] == 0
        stuck.setblocking(False)
        port = stuck.getsockname()[1]
        beats = usbsrv.request(usbsrv.HEARTBEAT, b"beat", tag=2) * 4096
        # The task stays in its wait to write once it has stayed there for a second, its
        # daemon's end neither reading nor writing a byte meanwhile, every send refused.
        # Before that, the wait may end again now and then while the buffers of either end
        # settle, and the task reads and answers on (and would give the device up). The
        # daemon ends a session whose reply has waited 10 s to be written: what follows is
        # done well within that.
        unsent, last, since, end = b"", None, time.monotonic(), time.monotonic() + 60
        while True:
            assert time.monotonic() < end, "the stuck holder's task never stayed in its wait to write"
            unsent = unsent or beats
            try:
                unsent = unsent[stuck.send(unsent):]
                last = None
                continue
            except BlockingIOError:
                pass
            now = (client_task_waiting_to_write(daemon), queues(daemon, port))
            if not now[0] or now != last:
                last, since = now, time.monotonic()
            elif time.monotonic() - since >= 1:
                break
            time.sleep(0.1)
        # The owner asks for that device, so its task waits for it to be given up, and
        # meanwhile its own connection is reset.
        owner.sendall(usbsrv.request(usbsrv.OPEN, bytes(other) + b"\0" * 32, tag=2))
        owner.settimeout(0.5)
        with pytest.raises(socket.timeout):
            owner.recv(1)
        owner.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        owner.close()
        # Its task sees the reset within a tick of its wait and gives the device up. Until
        # then the status names the owner's address, then its name; after, it is free.
        states = []
        end = time.monotonic() + 5
        while not states or (states[-1] != "free" and time.monotonic() < end):
            r = b.status(*held)
            assert r.length == len(r.payload), r
            if r.payload[:4] == b"\0\0\0\x01":
                assert r.payload[4:13] == bytes([3, 4, 0, 0, 0]) + socket.inet_aton(daemon.net.client_addr), r
                assert r.payload[13:].startswith(b"alice"), r
                states.append("owner's")
            else:
                assert r.payload == b"\0\0\0\0", r
                states.append("free")
        assert states[-1] == "free", states
        stuck.close()
