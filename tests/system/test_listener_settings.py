"""The web and USB listeners across saved settings: a setting that leaves what a listener
is made from as it was leaves it open, so the connections right after a save are neither
refused nor reset, and a setting that changes it (the USB server's port, an IP VLAN made
anew, "ipv6" through a restart) still gets the listener it needs."""
import contextlib
import os
import socket
import subprocess
import time

import usb_env
from conftest import Daemon
from usb_env import usbsrv
from webutil import curl, start_web, wait_exit

FORM = "application/x-www-form-urlencoded"


def request(daemon, port, data, timeout=20):
    """Sends data on a new connection from the client namespace and reads until the
    server closes: the answer, or the error the connection met ("refused", "reset")."""
    s = usbsrv.socket_in_netns(daemon.net.client)
    s.settimeout(timeout)
    try:
        s.connect((daemon.net.device_addr, port))
        s.sendall(data)
        out = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return out
            out += chunk
    except ConnectionRefusedError:
        return "refused"
    except (ConnectionResetError, BrokenPipeError):
        return "reset"
    finally:
        s.close()


def post(daemon, path, body):
    return ("POST %s HTTP/1.1\r\nHost: %s\r\nContent-Type: %s\r\nContent-Length: %d\r\nConnection: close\r\n"
            "\r\n%s" % (path, daemon.net.device_addr, FORM, len(body), body)).encode()


def get(daemon, path):
    return ("GET %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n" % (path, daemon.net.device_addr)).encode()


def usb_hello(daemon, held):
    """Connects to the USB server, holds the connection a moment, then greets: the
    greeting's status, or the error the connection met."""
    try:
        c = usbsrv.Client.connect(daemon.net.device_addr, usb_env.PLAIN_PORT, netns=daemon.net.client, timeout=20)
    except ConnectionRefusedError:
        return "refused"
    try:
        time.sleep(held)
        return c.hello().status
    except (OSError, usbsrv.ProtocolError) as e:
        return type(e).__name__
    finally:
        c.close()


@contextlib.contextmanager
def busy_cores(daemon, count=2):
    """Pins the daemon's threads to two of its processors and keeps a busy loop on each:
    a listener that is closed and opened again then stays away long enough to be met."""
    cpus = sorted(os.sched_getaffinity(daemon.proc.pid))[:count]
    subprocess.run(["taskset", "-a", "-p", "-c", ",".join(map(str, cpus)), str(daemon.proc.pid)],
                   check=True, capture_output=True)
    loops = [subprocess.Popen(["taskset", "-c", str(cpu), "/usr/bin/python3", "-c", "while True: pass"])
             for cpu in cpus]
    try:
        yield
    finally:
        for p in loops:
            p.kill()
            p.wait()


def test_saved_settings_leave_the_listeners_open(daemon):
    # The system contact is applied at once and posts the configuration change to every
    # task; a new connection right after the answer, to either server, must find the
    # listener it connected to: none refused, none reset.
    start_web(daemon)
    daemon.wait_for(lambda: usb_env.listening(daemon, usb_env.PLAIN_PORT), what="the USB-server listener")
    failures = []
    with busy_cores(daemon):
        for n in range(300):
            answer = request(daemon, 80, post(daemon, "/device/description.html", "action=set&sys_contact=c%d" % n))
            if not (isinstance(answer, bytes) and answer.startswith(b"HTTP/1.1 200 OK")):
                failures.append(("set", n, answer[:40]))
                continue
            # Every third time the USB server is asked first, at once after the answer.
            if n % 3 == 0:
                status = usb_hello(daemon, 0.1)
                if status != 3:
                    failures.append(("usb", n, status))
            got = request(daemon, 80, get(daemon, "/txt/parameters.txt"))
            if not (isinstance(got, bytes) and got.startswith(b"HTTP/1.1 200 OK") and b"c%d" % n in got):
                failures.append(("get", n, got[:40]))
    kinds = {kind: sum(1 for f in failures if f[0] == kind) for kind in ("set", "get", "usb")}
    assert not failures, "failures %s, first %s" % (kinds, failures[:5])


def vlan_setup(daemon):
    """A 4-port product with management IP VLAN 1 and the client on the VLAN's subnet;
    the VLAN's address."""
    net = daemon.net
    vlan_subnet = "198.19.%s" % net.subnet.rsplit(".", 1)[1]
    start_web(daemon, ipvlan_mgmt="on", ipvlan_mgmt_untag="on", ipvlan_mgmt_idx="0", ipvlan_on_1="on",
              ipvlan_id_1="7", ipvlan_addr_1=vlan_subnet + ".1", ipvlan_pfxlen_1="24")
    net.run_client("ip", "addr", "add", vlan_subnet + ".2/24", "dev", "eth0")
    return vlan_subnet + ".1"


def web_status(daemon, address, https=False):
    r = daemon.net.run_client("curl", "-g", "-k", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "3",
                              "%s://%s/css/qmr.css" % ("https" if https else "http", address), check=False)
    return r.stdout.strip()


def usb_answers(address, port, daemon, tls=False):
    """Whether the USB server greets a client on the port: over a completed TLS handshake
    with tls, else in plain."""
    try:
        with usbsrv.Client.connect(address, port, netns=daemon.net.client, tls=tls, timeout=3) as c:
            return c.hello().status == 3
    except (OSError, usbsrv.ProtocolError):
        return False


def test_settings_that_change_a_listener_still_get_it(daemon):
    vlan = vlan_setup(daemon)
    daemon.wait_for(lambda: web_status(daemon, vlan) == "200", timeout=60, what="the VLAN's web listener")
    daemon.wait_for(lambda: usb_answers(vlan, usb_env.PLAIN_PORT, daemon), what="the VLAN's USB listener")
    index = lambda: daemon.net.run_device("cat", "/sys/class/net/eth0.7/ifindex").stdout.strip()  # noqa: E731
    before = index()

    # A new prefix makes the VLAN's sub-interface anew: listeners bound to the old one
    # would hear nothing any more.
    code, _, body = curl(daemon, "/network/ipvlan.html", "-d", "action=set&ipvlan_pfxlen_1=25")
    assert code == "HTTP/1.1 200 OK" and "Parameters have been changed." in body
    daemon.wait_for(lambda: index() not in ("", before), what="the VLAN's sub-interface made anew")
    # The stand-in's VLAN device has a MAC address of its own, new with every device (a
    # tagged device keeps its parent's): the client forgets the old one.
    daemon.net.run_client("ip", "neigh", "flush", "dev", "eth0")
    daemon.wait_for(lambda: web_status(daemon, vlan) == "200", timeout=30, what="the web listener on the new one")
    daemon.wait_for(lambda: usb_answers(vlan, usb_env.PLAIN_PORT, daemon), timeout=30,
                    what="the USB listener on the new one")

    # The USB server's port moves; the old one closes.
    code, _, body = curl(daemon, "/device/description.html", "-d", "action=set&zqn_port=9300")
    assert code == "HTTP/1.1 200 OK" and "Parameters have been changed." in body
    daemon.wait_for(lambda: usb_answers(daemon.net.device_addr, 9300, daemon), timeout=30,
                    what="the USB server on its new port")
    daemon.wait_for(lambda: not usb_env.listening(daemon, usb_env.PLAIN_PORT), timeout=30,
                    what="the old port to close")
    assert usb_answers(vlan, 9300, daemon)
    assert web_status(daemon, daemon.net.device_addr) == "200"



def ipv6_listeners(daemon):
    """The ports with an IPv6 listening socket in the daemon's namespace."""
    out = daemon.net.run_device("ss", "-ltnH", "-6").stdout
    return {int(row.split()[3].rsplit(":", 1)[1]) for row in out.splitlines() if row.strip()}


def link_local(daemon):
    out = daemon.net.run_device("ip", "-6", "-o", "addr", "show", "dev", "eth0", "scope", "link").stdout
    return out.split()[3].split("/")[0] if "inet6" in out and "tentative" not in out else None


def test_ipv6_off_and_on_restarts_into_listeners_of_that_family(net, root):
    # "ipv6" is applied by a restart: the next start's listeners are IPv4 alone with it
    # off, IPv6 (which takes IPv4 clients too) with it on, and every one serves.
    ports = {80, usb_env.PLAIN_PORT}
    d = Daemon(net, root)
    try:
        start_web(d)
        d.wait_for(lambda: ports <= ipv6_listeners(d), what="IPv6 listeners at the first start")
        for value in ("off", "on"):
            code, _, body = curl(d, "/network/ipv6.html", "-d", "action=set&ipv6=" + value)
            assert code == "HTTP/1.1 200 OK" and "The device is restarting." in body
            assert wait_exit(d) == 0
            d.close()
            d = Daemon(net, root)
            start_web(d)
            d.wait_for(lambda: usb_env.listening(d, usb_env.PLAIN_PORT), what="the USB-server listener")
            assert bool(ports & ipv6_listeners(d)) == (value == "on")
            assert web_status(d, net.device_addr) == "200"
            assert usb_answers(net.device_addr, usb_env.PLAIN_PORT, d)
        d.wait_for(lambda: link_local(d), timeout=30, what="the device's link-local address")
        assert web_status(d, "[%s%%25eth0]" % link_local(d)) == "200"
    finally:
        d.close()


def save(daemon, body):
    code, _, answer = curl(daemon, "/device/description.html", "-d", "action=set&" + body)
    assert code == "HTTP/1.1 200 OK" and "Parameters have been changed." in answer, (code, answer[-300:])


def test_the_usb_ports_swapped_in_one_save_both_listen(daemon):
    # The plain listener wants the port the TLS one holds until later in the same pass:
    # it is made once that one has moved, both ways, with no further save.
    start_web(daemon)
    usb_env.wait_certificate(daemon)
    address = daemon.net.device_addr
    daemon.wait_for(lambda: usb_answers(address, usb_env.PLAIN_PORT, daemon), what="the USB server")
    for plain, tls in ((usb_env.TLS_PORT, usb_env.PLAIN_PORT), (usb_env.PLAIN_PORT, usb_env.TLS_PORT)):
        save(daemon, "zqn_port=%d&zqn_sslport=%d" % (plain, tls))
        daemon.wait_for(lambda: usb_answers(address, plain, daemon), timeout=15,
                        what="a plain client accepted on port %d" % plain)
        daemon.wait_for(lambda: usb_answers(address, tls, daemon, tls=True), timeout=15,
                        what="a TLS handshake on port %d" % tls)
    assert "can not listen" not in daemon.root.moni_text()


def hold_port(net, port):
    """A listening socket of another program on the port in the appliance's namespace."""
    s = usbsrv.socket_in_netns(net.device)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0", port))
    s.listen(1)
    return s


def lines_with(daemon, text):
    return [line for line in daemon.root.moni_text().splitlines() if text in line]


def test_a_port_another_program_holds_is_told_and_taken_once_free(daemon):
    # The USB server's plain port moves onto a port another program listens on: the old
    # one closes, the failure is told once however often it is tried again, and the
    # listener is made a few seconds after the port is free, with no further save.
    start_web(daemon)
    address = daemon.net.device_addr
    daemon.wait_for(lambda: usb_answers(address, usb_env.PLAIN_PORT, daemon), what="the USB server")
    holder = hold_port(daemon.net, 9300)
    try:
        save(daemon, "zqn_port=9300")
        failed = "USB server: can not listen on port 9300 of eth0 (Address already in use). Trying again"
        daemon.wait_for(lambda: lines_with(daemon, failed), timeout=15, what="the failure told")
        daemon.wait_for(lambda: not usb_env.listening(daemon, usb_env.PLAIN_PORT), what="the old port to close")
        time.sleep(5)  # two tries and more
    finally:
        holder.close()
    daemon.wait_for(lambda: usb_answers(address, 9300, daemon), timeout=15,
                    what="the listener made once the port is free")
    daemon.wait_for(lambda: lines_with(daemon, "USB server: listening on port 9300 of eth0."), what="the making told")
    assert len(lines_with(daemon, failed)) == 1
    assert len(lines_with(daemon, "USB server: listening on port 9300")) == 1


def test_a_web_port_held_at_the_start_is_taken_once_free(net, root):
    # Port 80 is another program's when the daemon starts: HTTPS serves, the failure is
    # told, and HTTP serves a few seconds after the port is free.
    holder = hold_port(net, 80)
    d = Daemon(net, root)
    try:
        try:
            d.start()
            d.wait_for(lambda: web_status(d, net.device_addr, https=True) == "200", timeout=60,
                       what="the HTTPS server")
            d.wait_for(lambda: lines_with(d, "HTTP server: can not listen on port 80 of eth0"), what="the failure told")
        finally:
            holder.close()
        d.wait_for(lambda: web_status(d, net.device_addr) == "200", timeout=15, what="HTTP once the port is free")
        assert len(lines_with(d, "HTTP server: listening on port 80 of eth0.")) == 1
        assert not lines_with(d, "HTTPS server:")
    finally:
        d.close()

