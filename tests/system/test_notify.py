"""The notification task seen from its peers: a real mail server (aiosmtpd) in the
client namespace receives the event mails; the daemon's board is driven with simctl and
its task moved on with the tick clock."""
import json
import os
import re
import subprocess
import sys
import tempfile
import threading
import time

import pytest

import usb_env
from held import HeldThread
from webutil import make_certificate

HERE = os.path.dirname(os.path.abspath(__file__))
PEER = os.path.join(HERE, "smtp_peer.py")
SMTP_PORT = 2525


def self_signed(directory):
    key, cert = os.path.join(directory, "key.pem"), os.path.join(directory, "cert.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                    "/CN=mail.test", "-keyout", key, "-out", cert], check=True, capture_output=True)
    return cert, key


class MailServer:
    """aiosmtpd in the client namespace; mails() returns what it accepted."""

    def __init__(self, net, mode="plain", login=("notifier", "s3cret")):
        self.dir = tempfile.mkdtemp(prefix="qmr-smtp-")
        self.out = os.path.join(self.dir, "mails.jsonl")
        args = ["ip", "netns", "exec", net.client, sys.executable, PEER, net.client_addr, str(SMTP_PORT),
                self.out]
        if mode != "plain":
            args += ["--tls", *self_signed(self.dir)]
        if mode == "implicit":
            args.append("--implicit")
        if login:
            args += ["--login", *login]
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        line = self.proc.stdout.readline()
        assert "ready" in line, line + self.proc.stdout.read()

    def entries(self):
        if not os.path.exists(self.out):
            return []
        with open(self.out) as f:
            return [json.loads(line) for line in f if line.strip()]

    def mails(self):
        return [e for e in self.entries() if "data" in e]

    def wait_mails(self, daemon, count, timeout=90, advance=True):
        """Waits for count mails, moving the task's 30-second loop on meanwhile. The loop
        moves by the simulated clock, one advance each turn here, so on a loaded machine
        its pace is that of these turns: the time limit is wide for that."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if len(self.mails()) >= count:
                return self.mails()
            if advance:
                daemon.simctl("ticks", "advance", "1000")
            time.sleep(0.3)
        raise AssertionError("got %d mails of %d:\n%s" % (len(self.mails()), count, daemon.output()))

    def close(self):
        self.proc.kill()
        self.proc.wait()
        subprocess.run(["rm", "-rf", self.dir])


def mail_params(net, secure="---", auth=True, extra=""):
    text = ("mailto_1 = admin@example.test\nsmtp_srv = %s\nsmtp_port = %d\nsmtp_secure = %s\n"
            "smtp_sender = qmr@example.test\n" % (net.client_addr, SMTP_PORT, secure))
    if auth:
        text += "smtp_auth = on\nsmtp_usr = notifier\nsmtp_pwd = s3cret\n"
    return text + extra


def start(daemon, root, params, product=None):
    if product:
        import shutil
        from conftest import FIXTURES
        shutil.copy(os.path.join(FIXTURES, "products", product), root.file("/proc/product_params"))
    with open(root.file("/etc/params.dat"), "a") as f:
        # No storage slot: the task's start would announce its card as missing, one more
        # mail and trap in every count here (tests/system/test_slot.py has the slot).
        f.write("autoSync = off\n" + params)
    # A ready pair: the first mails go out at once, before a pair generated on a loaded
    # machine would exist.
    if not os.path.exists(root.file("/etc/certs/cert_pkey.pem")):
        make_certificate(root)
    daemon.start()
    # The task waits 10 s of the tick clock before it looks at its settings.
    daemon.wait_for(lambda: daemon.simctl("post", "Notify", "0")[1] == ["1"], what="the Notify task")
    # TLS sessions carry the appliance's certificate, made in the background at start;
    # its key is written last, so the key file means a whole pair.
    daemon.wait_for(lambda: os.path.exists(root.file("/etc/certs/cert_pkey.pem")), timeout=60,
                    what="the default certificate")
    daemon.simctl("ticks", "advance", "1100")
    return daemon


def process_age(pid):
    """Seconds since the process started, from the kernel's view."""
    with open("/proc/%d/stat" % pid) as f:
        start_ticks = int(f.read().rsplit(")", 1)[1].split()[19])
    with open("/proc/uptime") as f:
        uptime = float(f.read().split()[0])
    return uptime - start_ticks / os.sysconf("SC_CLK_TCK")


@pytest.fixture
def mailserver(net, request):
    servers = []

    def make(**kw):
        s = MailServer(net, **kw)
        servers.append(s)
        return s
    yield make
    for s in servers:
        s.close()


@pytest.mark.parametrize("mode,secure", [("plain", "---"), ("starttls", "tls"), ("implicit", "ssl")])
def test_restart_mail_with_header_block_and_tan(daemon, root, net, mailserver, mode, secure):
    server = mailserver(mode=mode)
    start(daemon, root, mail_params(net, secure) + ("smtp_port = %d\n" % SMTP_PORT))
    mail = server.wait_mails(daemon, 1)[0]
    assert mail["from"] == "qmr@example.test"
    assert mail["to"] == ["admin@example.test"]
    data = mail["data"]
    assert "\r\nSubject: qmr QMR-0287A1: Restart\r\n" in data
    for line in ("Device: qmr USB Server 4-port\r\n", "Name: QMR-0287A1\r\n",
                 "Serial number:287202611" "04711\r\n", "IPv4 address: %s\r\n" % net.device_addr,
                 "Event: Restart\r\n\r\n", "\r\n=== USB Devices ==="):
        assert line in data, line
    tan = [l for l in data.split("\r\n") if l.startswith("TAN: ")]
    assert len(tan) == 1 and len(tan[0]) == len("TAN: ") + 16
    assert "\n" not in data.replace("\r\n", "")
    # The uptime counts from the daemon's start, not from the host's boot: at most the
    # process's age and the tick clock's advances of the harness (start() and the task's
    # waits), far less than the time since the host booted and built the daemon.
    up = re.search(r"\r\nUptime: (\d+) days (\d\d):(\d\d):(\d\d) hours\r\n", data)
    assert up, data
    d, h, m, sec = (int(x) for x in up.groups())
    assert d * 86400 + h * 3600 + m * 60 + sec <= process_age(daemon.proc.pid) + 60, up.group(0)


def test_refused_login_still_sends_mail_from(daemon, root, net, mailserver):
    server = mailserver(login=("notifier", "other"))
    start(daemon, root, mail_params(net))
    # aiosmtpd takes mail without a login: the refusal leaves the error, the mail goes.
    mail = server.wait_mails(daemon, 1)[0]
    assert {"auth": "refused"} in server.entries()
    assert "Restart" in mail["data"]


def test_link_change_gives_one_network_link_mail(daemon, root, net, mailserver):
    server = mailserver()
    start(daemon, root, mail_params(net))
    server.wait_mails(daemon, 1)
    # Down and up again before the task's next pass: one mail with both changes.
    net.set_link(False)
    daemon.wait_for(lambda: "network link is down" in root.moni_text(), what="the link watch")
    net.set_link(True)
    daemon.wait_for(lambda: root.moni_text().count("network link is up") >= 1, what="the link back")
    link = server.wait_mails(daemon, 2)[1]["data"]
    assert link.count("Subject: ") == 1 and "Subject: qmr QMR-0287A1: Network link\r\n" in link
    assert link.count("=== Network links ===") == 1
    assert "RJ-45 network connector: no link" in link and "RJ-45 network connector: link established" in link, link
    assert link.index("RJ-45 network connector: no link") < link.index("RJ-45 network connector: link established")
    # Nothing is mailed twice.
    for _ in range(3):
        daemon.simctl("ticks", "advance", "3100")
        time.sleep(0.5)
    assert len(server.mails()) == 2


def test_power_input_mail_on_p295(daemon, root, net, mailserver):
    server = mailserver()
    start(daemon, root, mail_params(net), product="p295_display")
    server.wait_mails(daemon, 1)
    daemon.simctl("power-input", "1", "off")
    mail = server.wait_mails(daemon, 2)[1]["data"]
    assert "Subject: qmr QMR-0295C3: Power supply\r\n" in mail
    assert "Power supply 1 is switched off" in mail
    assert "Power supply 2 is switched on" in mail


def test_monitoring_file_arrives_intact(daemon, root, net, mailserver):
    server = mailserver()
    start(daemon, root, mail_params(net, extra="monimail = on\nmonimailto = moni@example.test\n"))
    server.wait_mails(daemon, 1)
    # A monitoring file with lines a mail server would take for its end or strip.
    moni = root.file("/var/moni/monitor")
    path = os.path.join(moni, "QMR-0287A1_05.log")
    with open(path, "w") as f:
        f.write("first line\r\n.\r\n.x dotted\r\nbare\nlast\r\n")
    assert daemon.simctl("notify", "0x10000000", "5")[0]
    mail = server.wait_mails(daemon, 2)[1]
    assert mail["to"] == ["moni@example.test"]
    body = mail["data"]
    assert "\r\nfirst line\r\n.\r\n.x dotted\r\nbare\r\nlast\r\n" in body


class Mailbox:
    """dovecot's POP3 server in the client namespace with one Maildir user."""

    USER, PASSWORD = "box", "tanstaaf"

    def __init__(self, net, tls=False):
        self.net = net
        self.dir = tempfile.mkdtemp(prefix="qmr-pop-")
        os.chmod(self.dir, 0o755)
        self.maildir = os.path.join(self.dir, "mail", self.USER)
        for sub in ("new", "cur", "tmp"):
            os.makedirs(os.path.join(self.maildir, sub))
        subprocess.run(["chown", "-R", "nobody:nogroup", os.path.join(self.dir, "mail")], check=True)
        with open(os.path.join(self.dir, "passwd"), "w") as f:
            f.write("%s:{PLAIN}%s\n" % (self.USER, self.PASSWORD))
        ssl = "no"
        if tls:
            cert, key = self_signed(self.dir)
            ssl = "yes\nssl_cert = <%s\nssl_key = <%s" % (cert, key)
        conf = os.path.join(self.dir, "dovecot.conf")
        with open(conf, "w") as f:
            f.write("""protocols = pop3
listen = {addr}
base_dir = {d}/run
state_dir = {d}/state
log_path = {d}/dovecot.log
ssl = {ssl}
disable_plaintext_auth = no
auth_mechanisms = plain apop
mail_location = maildir:{d}/mail/%u
first_valid_uid = 1
passdb {{
  driver = passwd-file
  args = scheme=PLAIN username_format=%u {d}/passwd
}}
userdb {{
  driver = static
  args = uid=nobody gid=nogroup home={d}/mail/%u
}}
service pop3-login {{
  inet_listener pop3 {{
    port = 110
  }}
  inet_listener pop3s {{
    port = 995
    ssl = yes
  }}
}}
""".format(addr=net.client_addr, d=self.dir, ssl=ssl))
        self.proc = subprocess.Popen(["ip", "netns", "exec", net.client, "dovecot", "-F", "-c", conf],
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        end = time.monotonic() + 20
        while time.monotonic() < end:
            r = net.run_client("bash", "-c", "exec 3<>/dev/tcp/%s/110 && head -c 3 <&3" % net.client_addr,
                               check=False)
            if r.stdout.startswith("+OK"):
                return
            time.sleep(0.2)
        raise AssertionError("dovecot did not start: " + open(os.path.join(self.dir, "dovecot.log")).read())

    def put(self, name, text):
        # Written and owned in tmp/, then renamed into new/, as mail is delivered to a
        # maildir: the server may take a file from new/ the moment it appears there.
        staged = os.path.join(self.maildir, "tmp", name)
        os.makedirs(os.path.dirname(staged), exist_ok=True)
        with open(staged, "w", newline="") as f:
            f.write(text)
        subprocess.run(["chown", "nobody:nogroup", staged], check=True)
        os.rename(staged, os.path.join(self.maildir, "new", name))

    def count(self):
        return sum(len(os.listdir(os.path.join(self.maildir, s))) for s in ("new", "cur"))

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        subprocess.run(["rm", "-rf", self.dir])


@pytest.fixture
def mailbox(net):
    boxes = []

    def make(**kw):
        b = Mailbox(net, **kw)
        boxes.append(b)
        return b
    yield make
    for b in boxes:
        b.close()


def pop3_params(net, sec=0, port=110):
    return ("pop3 = on\npop3_srv = %s\npop3_port = %d\npop3_sec = %d\npop3_usr = %s\npop3_pwd = %s\n"
            % (net.client_addr, port, sec, Mailbox.USER, Mailbox.PASSWORD))


def command_mail(subject, sender="admin@example.test", body="hello\r\n", extra=""):
    return ("From: %s\r\nTo: box@example.test\r\nSubject: %s\r\n%sDate: Mon, 7 Dec 2026 10:00:00 +0000\r\n\r\n%s"
            % (sender, subject, extra, body))


@pytest.mark.parametrize("sec,port", [(0, 110), (1, 110), (2, 995)], ids=["user", "apop", "tls"])
def test_commands_answered_only_when_they_are_commands(daemon, root, net, mailserver, mailbox, sec, port):
    server = mailserver()
    box = mailbox(tls=(sec == 2))
    box.put("1.a", command_mail("Cmd: Get Status ack"))
    box.put("2.a", command_mail("RE: cmd: get status"))
    box.put("3.a", command_mail("Cheap watches"))
    box.put("4.a", command_mail("cmd: get status", sender="<>"))
    box.put("5.a", command_mail("cmd: get status", extra="Auto-Submitted: auto-replied\r\n"))
    big = "x" * 1000 + "\r\n"
    box.put("6.a", command_mail("cmd: get status", body=big * (9 * 1024)))
    start(daemon, root, mail_params(net, auth=False) + pop3_params(net, sec, port))
    mails = server.wait_mails(daemon, 3)
    daemon.wait_for(lambda: box.count() == 0, what="the mailbox emptied")
    replies = [m for m in mails if "Re: " in m["data"]]
    assert len(replies) == 2, [m["data"][:300] for m in mails]
    status = next(m["data"] for m in replies if "Event: get status" in m["data"])
    assert "Subject: Re: Cmd: Get Status ack\r\n" in status
    assert "Auto-Submitted: auto-replied\r\n" in status
    assert "TAN: " in status, "the sender is a configured receiver"
    size = next(m["data"] for m in replies if "Error: mail size:" in m["data"])
    assert "current limit:8192kb" in size
    time.sleep(1)
    assert len(server.mails()) == 3


def test_the_encryption_page_shows_the_mail_clients_last_ciphers(daemon, root, net, mailserver, mailbox):
    from webutil import curl
    server = mailserver(mode="implicit")
    box = mailbox(tls=True)
    box.put("1.a", command_mail("Cheap watches"))
    start(daemon, root, mail_params(net, "ssl") + pop3_params(net, 2, 995))
    server.wait_mails(daemon, 1)
    daemon.wait_for(lambda: box.count() == 0, what="the mailbox emptied")

    def cells(lang):
        body = curl(daemon, "/security/ssl_%s.html" % lang)[2]
        return dict(re.findall(r'<th scope="row">([^<]*)</th><td class="mono">([^<]*)</td>', body))
    # The texts are OpenSSL's descriptions: suite, protocol, key exchange, ...
    for lang in ("en", "de"):
        row = cells(lang)
        for name in ("Mail (POP3)", "Mail (SMTP)"):
            assert re.match(r"\S+ +TLSv1\.[23] +Kx=\S+ +Au=\S+ +Enc=", row[name]), (lang, row)
        assert row["WebDAV"] == "---"


def test_strangers_commands_are_not_answered(daemon, root, net, mailserver, mailbox):
    server = mailserver()
    box = mailbox()
    # The parameter list carries the SNMP community that opens every SET.
    community = "rw-Secret-77"
    box.put("1.c", command_mail("cmd: get parameters", sender="mallory@evil.test"))
    box.put("2.c", command_mail("cmd: get status", sender="Mallory <mallory@evil.test>"))
    box.put("3.c", command_mail("cmd: help", sender="mallory@evil.test"))
    box.put("4.c", command_mail("cmd: get parameters"))
    start(daemon, root, mail_params(net, auth=False) + pop3_params(net) +
          "snmpv1 = on\nsnmpv1_ronly = off\nsnmpv1_community = %s\n" % community)
    daemon.wait_for(lambda: box.count() == 0, timeout=60, what="the mailbox emptied")
    # Each reply goes out before its mail is deleted: all are there by now.
    replies = [m for m in server.wait_mails(daemon, 2) if "Re: " in m["data"]]
    assert [m["to"] for m in replies] == [["admin@example.test"]], [m["data"][:300] for m in replies]
    assert community in replies[0]["data"]
    assert not [m for m in server.mails() if "mallory@evil.test" in m["to"]]
    assert "mallory" not in "".join(m["data"] for m in server.mails())


def test_set_parameters_once_with_the_restart_mails_tan(daemon, root, net, mailserver, mailbox):
    server = mailserver()
    box = mailbox()
    start(daemon, root, mail_params(net, auth=False) + pop3_params(net) + "pop3_poll = 60\n")
    restart = server.wait_mails(daemon, 1)[0]["data"]
    tan = [l for l in restart.split("\r\n") if l.startswith("TAN: ")][0][5:]
    setting = command_mail("cmd: set parameters", body="TAN = %s\r\nsys_contact = Hanna Ops\r\n" % tan)
    box.put("1.b", setting)
    assert daemon.simctl("notify", "0x80000", "-1")[0]
    daemon.wait_for(lambda: box.count() == 0, what="the set-parameters mail handled")

    def saved():
        with open(root.file("/etc/params.dat")) as f:
            return "Hanna Ops" in f.read()
    daemon.wait_for(lambda: daemon.simctl("ticks", "advance", "3100") and saved(), what="the saved parameter")
    # The same TAN again changes nothing.
    with open(root.file("/etc/params.dat")) as f:
        before = f.read()
    box.put("2.b", setting.replace("Hanna Ops", "Mallory"))
    assert daemon.simctl("notify", "0x80000", "-1")[0]
    daemon.wait_for(lambda: box.count() == 0, what="the replay handled")
    daemon.simctl("ticks", "advance", "3100")
    time.sleep(1)
    with open(root.file("/etc/params.dat")) as f:
        assert f.read() == before
    assert not [m for m in server.mails() if "Re: " in m["data"]], "set parameters sends no reply"


STALLING_POP3S = r"""
import os, socket, ssl, sys, time
address, port, cert, key = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
listener = socket.create_server((address, port))
print("ready", flush=True)
while True:
    raw, _ = listener.accept()
    try:
        s = context.wrap_socket(raw, server_side=True)
    except (OSError, ssl.SSLError):
        raw.close()
        continue
    # After the handshake, the header of a record whose greeting never comes.
    os.write(s.fileno(), b"\x17\x03\x03\x00\x40")
    since = time.monotonic()
    print("stalled", flush=True)
    try:
        while os.read(s.fileno(), 4096):
            pass
    except OSError:
        pass
    print("closed after %.0f s" % (time.monotonic() - since), flush=True)
    s.close()
"""


def test_a_pop3s_server_stalled_mid_record_holds_up_no_event_mail(daemon, root, net, mailserver, tmp_path):
    # The mailbox poll meets a greeting that stops after its record header: the poll
    # gives up at the greeting's time limit (60 s), and an event that came meanwhile is
    # mailed right after, as with a server that does not answer at all.
    server = mailserver()
    cert, key = self_signed(str(tmp_path))
    log = tmp_path / "pop3s.log"
    with open(log, "w") as out:
        peer = subprocess.Popen(["ip", "netns", "exec", net.client, sys.executable, "-c", STALLING_POP3S,
                                 net.client_addr, "995", cert, key], stdout=out, stderr=subprocess.STDOUT)
    try:
        daemon.wait_for(lambda: "ready" in log.read_text(), what="the POP3S peer")
        start(daemon, root, mail_params(net, auth=False) + pop3_params(net, 2, 995), product="p295_display")
        # The restart mail leaves before the first poll.
        server.wait_mails(daemon, 1)
        daemon.wait_for(lambda: "stalled" in log.read_text(), timeout=60, what="the poll on the stalling server")
        daemon.simctl("power-input", "1", "off")
        mail = server.wait_mails(daemon, 2, timeout=100)[1]["data"]
        assert "Subject: qmr QMR-0295C3: Power supply\r\n" in mail
        closed = re.search(r"closed after (\d+) s", log.read_text())
        assert closed and int(closed.group(1)) < 90, log.read_text()
    finally:
        peer.kill()
        peer.wait()


HOSTILE_POP3 = r"""
import socket, sys, time
address, port, count = sys.argv[1], int(sys.argv[2]), sys.argv[3].encode()
listener = socket.create_server((address, port))
print("ready", flush=True)
while True:
    s, _ = listener.accept()
    try:
        s.sendall(b"+OK ready\r\n")
        for line in s.makefile("rb"):
            word = line.split()[0].upper() if line.split() else b""
            if word == b"STAT":
                s.sendall(b"+OK " + count + b" 1000\r\n")
            elif word == b"QUIT":
                s.sendall(b"+OK bye\r\n")
                print("quit", flush=True)
                break
            elif word != b"LIST":
                s.sendall(b"+OK\r\n")
            else:
                # An answer that never ends: a listing line every 10 ms.
                s.sendall(b"+OK\r\n")
                print("list", flush=True)
                since, lines, sent = time.monotonic(), 0, 0
                try:
                    while time.monotonic() - since < 150:
                        data = b"%d 100\r\n" % (lines + 1)
                        s.sendall(data)
                        lines, sent = lines + 1, sent + len(data)
                        if lines % 1000 == 0:
                            print("after %.1f s, %d lines, %d bytes" % (time.monotonic() - since, lines, sent),
                                  flush=True)
                        time.sleep(0.01)
                except OSError:
                    pass
                print("dropped after %.1f s, %d lines, %d bytes" % (time.monotonic() - since, lines, sent),
                      flush=True)
                break
    except OSError:
        pass
    s.close()
"""


@pytest.mark.parametrize("count", ["3", "99999999"], ids=["more-lines-than-stat", "past-the-reply-time"])
def test_a_pop3_list_answer_without_end_holds_up_no_event_mail(daemon, root, net, mailserver, tmp_path, count):
    # The LIST answer goes on for ever. With fewer messages announced by STAT than lines
    # come, the server is dropped at the first line too many; with more than can come,
    # at the answer's time limit (60 s). The event mail that came meanwhile goes out.
    server = mailserver()
    log = tmp_path / "pop3.log"
    with open(log, "w") as out:
        peer = subprocess.Popen(["ip", "netns", "exec", net.client, sys.executable, "-c", HOSTILE_POP3,
                                 net.client_addr, "110", count], stdout=out, stderr=subprocess.STDOUT)
    try:
        daemon.wait_for(lambda: "ready" in log.read_text(), what="the POP3 peer")
        start(daemon, root, mail_params(net, auth=False) + pop3_params(net), product="p295_display")
        server.wait_mails(daemon, 1)
        daemon.wait_for(lambda: "list" in log.read_text(), timeout=60, what="the poll reading the list")
        since = time.monotonic()
        daemon.simctl("power-input", "1", "off")
        try:
            mail = server.wait_mails(daemon, 2, timeout=120)[1]["data"]
        except AssertionError:
            raise AssertionError("no event mail; the POP3 peer: " + log.read_text()[-300:])
        took = time.monotonic() - since
        assert "Subject: qmr QMR-0295C3: Power supply\r\n" in mail
        dropped = re.search(r"dropped after ([\d.]+) s, (\d+) lines", log.read_text())
        assert dropped, log.read_text()
        print("event mail after %.1f s; the list %s" % (took, dropped.group(0)))
        if count == "3":
            assert int(dropped.group(2)) < 50, log.read_text()
        assert "quit" not in log.read_text(), "a server dropped gets no QUIT"
    finally:
        peer.kill()
        peer.wait()


HOSTILE_SMTP = r"""
import socket, sys, threading, time
address, port, good = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
listener = socket.create_server((address, port))
print("ready", flush=True)


def pump(a, b):
    try:
        while True:
            data = a.recv(65536)
            if not data:
                break
            b.sendall(data)
    except OSError:
        pass
    for s in (a, b):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


first = True
while True:
    s, _ = listener.accept()
    if not first:
        # Every later session goes to the good server.
        g = socket.create_connection((address, good))
        threading.Thread(target=pump, args=(s, g), daemon=True).start()
        threading.Thread(target=pump, args=(g, s), daemon=True).start()
        continue
    first = False
    # A greeting line that never ends: bytes without a line feed, as fast as they go.
    print("greeting", flush=True)
    since, sent = time.monotonic(), 0
    try:
        s.sendall(b"220 ")
        while time.monotonic() - since < 150:
            s.sendall(b"x" * 65536)
            sent += 65536
            if sent % (64 << 20) == 0:
                print("after %.1f s, %d bytes" % (time.monotonic() - since, sent), flush=True)
    except OSError:
        pass
    print("dropped after %.1f s, %d bytes" % (time.monotonic() - since, sent), flush=True)
    s.close()
"""


def test_an_smtp_greeting_without_end_holds_up_no_event_mail(daemon, root, net, mailserver, tmp_path):
    # The restart mail meets a greeting line that never ends: the server is dropped once
    # the reply passes its byte limit, and the event mail after it goes out through the
    # next session.
    server = mailserver()
    log = tmp_path / "smtp.log"
    with open(log, "w") as out:
        peer = subprocess.Popen(["ip", "netns", "exec", net.client, sys.executable, "-c", HOSTILE_SMTP,
                                 net.client_addr, "2600", str(SMTP_PORT)], stdout=out, stderr=subprocess.STDOUT)
    try:
        daemon.wait_for(lambda: "ready" in log.read_text(), what="the SMTP peer")
        params = mail_params(net, auth=False).replace("smtp_port = %d" % SMTP_PORT, "smtp_port = 2600")
        start(daemon, root, params, product="p295_display")
        daemon.wait_for(lambda: "greeting" in log.read_text(), timeout=60, what="the restart mail's session")
        since = time.monotonic()
        daemon.simctl("power-input", "1", "off")
        try:
            mails = server.wait_mails(daemon, 1, timeout=60)
        except AssertionError:
            raise AssertionError("no event mail; the SMTP peer: " + log.read_text()[-300:])
        took = time.monotonic() - since
        assert "Subject: qmr QMR-0295C3: Power supply\r\n" in mails[0]["data"]
        dropped = re.search(r"dropped after ([\d.]+) s, (\d+) bytes", log.read_text())
        assert dropped and int(dropped.group(2)) < 16 * 1024 * 1024, log.read_text()
        print("event mail after %.1f s; the greeting %s" % (took, dropped.group(0)))
    finally:
        peer.kill()
        peer.wait()


class TrapReceiver:
    """snmptrapd in the client namespace on one address, logging numerically."""

    def __init__(self, net, address, engine_id=None):
        self.dir = tempfile.mkdtemp(prefix="qmr-trapd-")
        self.log = os.path.join(self.dir, "traps.log")
        conf = os.path.join(self.dir, "snmptrapd.conf")
        with open(conf, "w") as f:
            f.write("disableAuthorization yes\n")
            if engine_id:
                f.write("createUser -e 0x%s Admin SHA adminpass1 AES privpass12\n" % engine_id)
        env = dict(os.environ, MIBS="", SNMP_PERSISTENT_DIR=self.dir, HOME=self.dir)
        self.proc = subprocess.Popen(
            ["ip", "netns", "exec", net.client, "snmptrapd", "-f", "-C", "-c", conf, "-Lf", self.log, "-On",
             "udp:%s:162" % address], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
        try:
            net.wait_listening(self.proc, 162)
        except BaseException:
            self.close()
            raise

    def text(self):
        if not os.path.exists(self.log):
            return ""
        with open(self.log, errors="replace") as f:
            return f.read()

    def close(self):
        self.proc.kill()
        self.proc.wait()
        subprocess.run(["rm", "-rf", self.dir])


LINK_UP = ".1.3.6.1.4.1.32473.2.51.2 = INTEGER: 1\t"


def check_trap_log(text, version, device_addr, early):
    """One restart trap and one trap of the link's return, in the receiver's version,
    after the early link traps counted before the link went down."""
    ent = ".1.3.6.1.4.1.32473.2.51"
    cold = "Cold Start" if version == "v1" else "OID: .1.3.6.1.6.3.1.1.5.1"
    assert text.count(cold) == 1, text
    assert text.count(LINK_UP) == early + 1, text
    # The link going down may be lost on the way (the trap has to cross that link).
    mark = ent + ".1 = INTEGER: 17" if version == "v1" else "OID: " + ent + ".1"
    assert early + 1 <= text.count(mark) <= early + 2, text
    if version == "v1":
        assert "Enterprise Specific Trap (51)" in text and ent + " " in text.replace(ent + ".", "")
        assert "OID: " + ent not in text, "no SNMPv2 form"
    else:
        assert ent + ".1 = INTEGER" not in text
        assert "Timeticks" in text
        assert ".1.3.6.1.6.3.18.1.3.0 = IpAddress: " + device_addr in text


def trap_targets(net, versions, receivers):
    """Trap target n (1, 2) of the given version with a receiver on the client's address
    .n+1 of the test network, appended to receivers as (version, receiver); returns the
    parameter lines (SNMPv3 targets use the administrator's user)."""
    # The agent's engine ID: the text "KVX" and the last three MAC bytes.
    engine = "80001f8804" + "KVX123456".encode().hex()
    params = "admin_hash = sha\nadmin_pwd = adminpass1\nadmin_cipher = aes\nadmin_passphrase = privpass12\n"
    for n, version in enumerate(versions, 1):
        address = "%s.%d" % (net.subnet, n + 1)
        if address != net.client_addr:
            net.run_client("ip", "addr", "add", address + "/24", "dev", "eth0")
        receivers.append((version, TrapReceiver(net, address, engine if version == "v3" else None)))
        params += "trapversion_%d = %s\ntrapto_%d = %s\ntrapcommu_%d = trapper\n" % (n, version, n, address, n)
    return params


@pytest.mark.parametrize("versions", [("v1",), ("v3",), ("v1", "v3")], ids=["v1", "v3", "v1-and-v3"])
def test_one_trap_per_link_change_in_the_receivers_version(daemon, root, net, versions):
    receivers = []
    try:
        start(daemon, root, trap_targets(net, versions, receivers))
        for version, receiver in receivers:
            cold = "Cold Start" if version == "v1" else "OID: .1.3.6.1.6.3.1.1.5.1"
            daemon.wait_for(lambda: cold in receiver.text(), what="the restart trap")
        # The first supervision block compares the link with the flags a product starts
        # from and reports a difference as a change: when the notification task is ready
        # by then, a link trap follows the restart trap. It is counted apart.
        time.sleep(1.5)
        early = [receiver.text().count(LINK_UP) for _, receiver in receivers]
        assert all(n <= 1 for n in early), [r.text() for _, r in receivers]
        net.set_link(False)
        daemon.wait_for(lambda: "network link is down" in root.moni_text(), what="the link watch")
        net.set_link(True)
        for (_, receiver), n in zip(receivers, early):
            daemon.wait_for(lambda: receiver.text().count(LINK_UP) > n, 60, what="the link trap")
        # Time for a duplicate to arrive.
        time.sleep(1.5)
        for (version, receiver), n in zip(receivers, early):
            check_trap_log(receiver.text(), version, net.device_addr, n)
        if len(receivers) > 1:
            # After the agent has read its configuration again, an SNMPv1 trap still
            # reaches the SNMPv1 receiver once and the other one not at all.
            assert daemon.simctl("post", "NET-SNMPD", "0x4000")[0]
            daemon.wait_output("restarted")
            assert daemon.simctl("trap", "6", "52")[0]
            daemon.wait_for(lambda: "Enterprise Specific Trap (52)" in receivers[0][1].text(), what="the trap")
            time.sleep(1.5)
            assert receivers[0][1].text().count("Enterprise Specific Trap (52)") == 1
            assert ".0.52" not in receivers[1][1].text()
    finally:
        for _, receiver in receivers:
            receiver.close()


# What each receiver logs per notification: the restart (SNMPv1 coldStart, or the SNMPv3
# notification of that OID) and one ring event (ENT.2.51.1 in either version).
NOTIFICATIONS = {
    "v1": re.compile(r"Cold Start|\.1\.3\.6\.1\.4\.1\.32473\.2\.51\.1 = INTEGER: \d+\t"),
    "v3": re.compile(r"= OID: \.1\.3\.6\.1\.(?:6\.3\.1\.1\.5\.1|4\.1\.32473\.2\.51\.1)\s"),
    "---": re.compile(r"TRAP|OID"),
}


class TrapDatagrams:
    """tcpdump in the client namespace: the UDP datagrams that reach port 162 of an
    address, whatever a receiver there makes of them (one per notification: traps are
    not acknowledged, and their sender needs no discovery)."""

    def __init__(self, net):
        from conftest import start_tcpdump
        self.proc = start_tcpdump(net.client, "--immediate-mode", "-i", "eth0", "udp and dst port 162")
        self.lines = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line)

    def count(self, address):
        return sum(" > %s.162:" % address in line for line in list(self.lines))

    def close(self):
        self.proc.kill()
        self.proc.wait()


def trap_counters(daemon):
    """The trap counters of both targets on the notification page."""
    from webutil import curl
    status, _, body = curl(daemon, "/device/notify.html")
    found = re.findall(r"Receiver \d: mails sent / failed / traps</th><td>\d+ / \d+ / (-?\d+)</td>", body)
    assert status == "HTTP/1.1 200 OK" and len(found) == 2, (status, body[:300])
    return [int(n) for n in found]


@pytest.mark.parametrize("versions,settings,second_sent", [
    (("v1", "v3"), "", True),
    (("v1", "v1"), "", True),
    (("v1", "---"), "", False),
    # Target 2 gets no line in the agent's configuration, so it is sent nothing: a
    # community the SNMPv1 line cannot hold, or administrator credentials the SNMPv3 line
    # cannot quote.
    (("v1", "v1"), "trapcommu_2 = a b\n", False),
    (("v1", "v1"), "trapcommu_2 = it's\n", False),
    (("v1", "v3"), "admin_pwd = pass'word1\n", False),
    (("v1", "v3"), "admin_name = Ad min\n", False),
    # The SNMPv3 line is written, but the agent refuses it: a pass phrase below the
    # minimum length of 8.
    (("v1", "v3"), "admin_pwd =\n", False),
    (("v1", "v3"), "admin_passphrase = privpas\n", False),
    # SNMPv3 targets use the administrator's user whether or not SNMPv3 is on and the
    # user has rights.
    (("v1", "v3"), "snmpv3 = off\n", True),
    (("v1", "v3"), "admin_rights = ---\n", True),
], ids=["v1-v3", "v1-v1", "v1-none", "v1-community-with-blank", "v1-community-with-quote",
        "v3-password-with-quote", "v3-name-with-blank", "v3-no-password", "v3-short-passphrase",
        "v3-snmpv3-off", "v3-admin-without-rights"])
def test_each_targets_trap_counter_counts_what_it_was_sent(daemon, root, net, versions, settings, second_sent):
    """Both trap targets with a receiver each: a target's counter on the notification page
    is the number of datagrams that reached its address, the restart and a USB event
    alike; where the daemon's credentials are the receiver's, the receiver reads each."""
    receivers = []
    datagrams = TrapDatagrams(net)
    try:
        params = trap_targets(net, versions, receivers) + settings
        if "snmpv3 = off" in settings:
            # Without SNMPv3 no engine ID is configured and the agent keeps the one its
            # persistent state holds: the receiver's.
            os.makedirs(root.file("/etc/net-snmp"), exist_ok=True)
            with open(root.file("/etc/net-snmp/snmpd.conf"), "w") as f:
                f.write("oldEngineID 0x80001f8804%s\n" % "KVX123456".encode().hex())
        start(daemon, root, params)
        addresses = ["%s.%d" % (net.subnet, n + 1) for n in range(1, 3)]

        def sent():
            return [datagrams.count(a) for a in addresses]

        daemon.wait_for(lambda: sent()[0] >= 1, timeout=60, what="the restart notification")
        assert daemon.simctl("usb", "plug", "port:1", "loopback")[0]
        daemon.wait_for(lambda: sent()[0] >= 2, timeout=60, what="the USB notification")
        if second_sent:
            daemon.wait_for(lambda: sent()[1] >= 2, timeout=60, what="target 2's notifications")
        # An early link event may add one more to both; counters and datagrams agree.
        daemon.wait_for(lambda: trap_counters(daemon) == sent(), what="the counters")
        if not second_sent:
            assert sent()[1] == 0
        for (version, receiver), n in zip(receivers, sent()):
            daemon.wait_for(lambda: len(NOTIFICATIONS[version].findall(receiver.text())) == n,
                            what="the receiver's reading of each datagram")
    finally:
        datagrams.close()
        for _, receiver in receivers:
            receiver.close()


def test_no_trap_is_counted_while_no_agent_takes_it(daemon, root, net, mailserver):
    """UDP port 161 is taken, so the SNMP agent cannot start: no notification leaves and
    no trap counter counts one. The restart mail follows the restart's traps."""
    server = mailserver()
    taken = subprocess.Popen(["ip", "netns", "exec", net.device, sys.executable, "-c",
                              "import socket,time\ns=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                              "s.bind(('',161))\nprint('ready',flush=True)\ntime.sleep(600)\n"],
                             stdout=subprocess.PIPE, text=True)
    receivers = []
    datagrams = TrapDatagrams(net)
    try:
        assert taken.stdout.readline().strip() == "ready"
        start(daemon, root, trap_targets(net, ("v1", "v3"), receivers) + mail_params(net))
        daemon.wait_output("Server Exiting with code 1")
        server.wait_mails(daemon, 1)
        assert trap_counters(daemon) == [0, 0]
        assert [datagrams.count("%s.%d" % (net.subnet, n)) for n in (2, 3)] == [0, 0]
    finally:
        datagrams.close()
        for _, receiver in receivers:
            receiver.close()
        taken.kill()
        taken.wait()


ENT_VAR = r"\.1\.3\.6\.1\.4\.1\.32473\.2\.51\."


def usb_events_read(receiver):
    """The USB attach (A) and detach (D) notifications a receiver read, in the order it read
    them, each with the device's serial: ["AS01", "DS01", ...]."""
    found = re.findall(ENT_VAR + r'3 = STRING: "device (attached|detached)".*?' + ENT_VAR +
                       r'8 = STRING: "([^"]*)"', receiver.text(), re.S)
    return [("A" if kind == "attached" else "D") + serial for kind, serial in found]


def test_notifications_that_waited_for_a_held_agent_leave_in_event_order(daemon, root, net):
    """The agent's thread is held while a device is plugged into port 1 and unplugged
    sixteen times: its queue takes the first events, the rest wait in the ring, which a
    device left on port 2 has moved on from slot 0 so that they wrap. Released, the agent
    sends them all; each receiver reads every attach and detach once, in the order they
    happened, and ends knowing the device is unplugged. A rewrite of the agent's
    configuration held with it resets the counters before any of them leaves: each
    target's counter then counts every one of them."""
    receivers = []
    try:
        # Both versions: each notification is two requests, so the agent's queue of 32 takes
        # 16 and the other 16 wait in the ring. The log's USB port lines (moniflags 8) tell
        # when the USB server has seen each step; its status lines (2), when the first look
        # at the link after the start has been made.
        start(daemon, root, trap_targets(net, ("v1", "v3"), receivers) + "trapusb = on\nmoniflags = 11\n")
        # The notification task records events once it is active, which its restart
        # notification shows: a device plugged before would go unreported.
        for version, receiver in receivers:
            cold = "Cold Start" if version == "v1" else "OID: .1.3.6.1.6.3.1.1.5.1"
            daemon.wait_for(lambda: cold in receiver.text(), what="the restart trap")
        # That first look reports the link as changed (this board's reading differs from
        # the state assumed before it): an event that, coming while the agent is held,
        # would take a place of the queue or the ring. The trap of port 2's device, which
        # leaves after it, shows it gone.
        daemon.wait_for(lambda: "network link is up" in root.moni_text(), what="the first look at the link")
        ok, lines = daemon.simctl("usb", "plug", "port:2", "loopback", "serial=P2")
        assert ok, lines
        for _, receiver in receivers:
            daemon.wait_for(lambda: usb_events_read(receiver) == ["AP2"], timeout=60, what="the port 2 trap")
        held = HeldThread(daemon, "NET-SNMPD")
        try:
            with daemon.control() as control:
                # The rewrite comes first in the agent's messages, before what it will send.
                assert control.ask("post NET-SNMPD 0x4000")[0]
                for n in range(1, 17):
                    serial = "S%02d" % n
                    ok, lines = control.ask("usb plug port:1 loopback serial=" + serial)
                    assert ok, lines
                    # Each step is seen before the next, so the ring holds them in order.
                    daemon.wait_for(lambda: "/ %s) has been connected" % serial in root.moni_text(),
                                    what="the attach of " + serial)
                    assert control.ask("usb unplug " + lines[-1].split()[0])[0]
                    daemon.wait_for(lambda: "/ %s) has been disconnected" % serial in root.moni_text(),
                                    what="the detach of " + serial)
        finally:
            held.release()
        expected = ["AP2"] + [kind + "S%02d" % n for n in range(1, 17) for kind in "AD"]
        for _, receiver in receivers:
            daemon.wait_for(lambda: len(usb_events_read(receiver)) >= len(expected), timeout=60,
                            what="the notifications that waited")
        for version, receiver in receivers:
            read = usb_events_read(receiver)
            assert read == expected, (version, read)
            assert read[-1] == "DS16", "the receiver knows the device is unplugged"
        daemon.wait_for(lambda: trap_counters(daemon) == [32, 32], what="the counters of the 32 events")
        # Held and released, the agent's thread lets the daemon stop in order.
        assert daemon.stop() == 0, daemon.output()
        assert "ERROR: AddressSanitizer" not in daemon.output() and "runtime error" not in daemon.output()
    finally:
        for _, receiver in receivers:
            receiver.close()


def relay_line(daemon):
    """Line 29 of the board: switched on while the relay is off."""
    ok, lines = daemon.simctl("board")
    value = int(next(l for l in lines if l.startswith("board_lines")).split()[1], 16)
    return bool(value & (1 << 29))


@pytest.mark.parametrize("product,ctrl,setting,expected", [
    ("p287_4port", "eve", "relay_eve_net = netoff", [False, False]),
    ("p287_4port", "stat", "relay_stat_net = netoff", [False, True]),
    ("p305_2port", "eve", "relay_eve_net = netoff", None),
], ids=["p287-event-latches", "p287-status-toggles", "p305-no-relay"])
def test_link_changes_drive_the_relay(daemon, root, net, product, ctrl, setting, expected):
    import shutil
    from conftest import FIXTURES
    shutil.copy(os.path.join(FIXTURES, "products", product), root.file("/proc/product_params"))
    with open(root.file("/etc/params.dat"), "a") as f:
        f.write("relay_ctrl = %s\n%s\n" % (ctrl, setting))
    daemon.start()
    daemon.wait_output("alive on eth0")
    # The start waits for the link before it goes on to the DHCP client, the USB server
    # and the link watch: the link is pulled once it is past that wait.
    daemon.wait_for(lambda: usb_env.listening(daemon, usb_env.PLAIN_PORT), what="the USB server")
    before = relay_line(daemon)
    seen = []
    for up, text in ((False, "network link is down"), (True, "network link is up")):
        # The start may have logged the link already: the line that counts is a new one.
        known = root.moni_text().count(text)
        net.set_link(up)
        daemon.wait_for(lambda: root.moni_text().count(text) > known, what=text)
        seen.append(relay_line(daemon))
    if expected is None:
        assert seen == [before, before], "a product without relay never touches line 29"
    else:
        assert seen == expected


def test_power_input_failure_switches_the_relay(daemon, root, net):
    with open(root.file("/etc/params.dat"), "a") as f:
        f.write("relay_ctrl = eve\nrelay_eve_1pwr = pwroff\n")
    daemon.start()
    daemon.wait_output("alive on eth0")
    daemon.simctl("power-input", "1", "off")
    daemon.wait_for(lambda: not relay_line(daemon), what="the relay switched on")
