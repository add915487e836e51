"""The administrator's login while the account's password is guessed from many addresses at
once, over the login page and over SNMPv3, with and without a typo of his own, and while
a guesser keeps coming from fresh addresses."""
import contextlib
import json
import os
import select
import subprocess
import threading
import time

import pytest

from snmpv3_manager import REPORT, RESPONSE, SYS_NAME, WRONG_DIGESTS, Answer, UsmManager, get_request, localised_key
from webutil import ADMIN_PWD, LOGIN_GUESS, USER_PWD, curl, start_web

ADMIN_PHRASE = "secret-phrase-1"

GUESSERS = r"""
import json, socket, sys, threading, time
host, sources, threads = sys.argv[1], sys.argv[2].split(","), int(sys.argv[3])
stop = threading.Event()
counts = {"checked": 0, "refused": 0, "other": 0}
lock = threading.Lock()

""" + LOGIN_GUESS + r"""

def guesser(k):
    # Each guesser goes round its own share of the addresses, one guess after another.
    mine, n = sources[k::threads], 0
    while not stop.is_set():
        guess(mine[n % len(mine)], n)
        n += 1

def feeder(fresh):
    # One guess from an address never seen before every 0.8 s.
    for n, source in enumerate(fresh):
        if stop.wait(0.8):
            break
        threading.Thread(target=guess, args=(source, n), daemon=True).start()

workers = [threading.Thread(target=guesser, args=(k,), daemon=True) for k in range(threads)]
if len(sys.argv) > 4:
    workers.append(threading.Thread(target=feeder, args=(sys.argv[4].split(","),), daemon=True))
for t in workers:
    t.start()
print("ready", flush=True)
sys.stdin.read()  # until the test closes it
stop.set()
for t in workers:
    t.join()
time.sleep(1)
print(json.dumps(counts), flush=True)
"""

# Wrong SNMPv3 digests for the administrator's user, back to back, going round its
# addresses.
SNMP_GUESSER = r"""
n=0
set -- "$1" "$2" $3
stop=$1 host=$2
shift 2
while [ ! -e "$stop" ]; do
    for a in "$@"; do
        n=$((n+1))
        snmpget -v3 -l authNoPriv -u Admin -a MD5 -A "wrong-pass-$a-$n" -t 0.3 -r 0 -On --clientaddr="$a" "$host" \
            1.3.6.1.2.1.1.5.0 >/dev/null 2>&1
    done
done
"""


def admin_login(daemon, pwd):
    """The administrator's login from his own address: (seconds, answered with a session)."""
    start = time.monotonic()
    status, h, body = curl(daemon, "/index.html", "--max-time", "30", "-d", "action=set&name=Admin&pwd=%s" % pwd)
    took = time.monotonic() - start
    return took, status == "HTTP/1.1 302 Moved Temporarily" and "SessKey=" in h.get("set-cookie", [""])[0], body


def test_the_administrator_logs_in_while_many_addresses_guess_over_web_and_snmp(daemon, tmp_path):
    # 16 web guessers over 160 addresses, SNMPv3 wrong digests from 30 more, and a guess
    # from a fresh address every 0.8 s: the administrator, from the address he logs in
    # from, gets in every time, whether he first mistypes his password or not, while the guessers together are checked no faster than the
    # account allows.
    start_web(daemon, logins=True, admin_hash="md5", admin_cipher="---")
    daemon.wait_output("NET-SNMP version", timeout=60)
    took, ok, body = admin_login(daemon, ADMIN_PWD)
    assert ok, body[-2000:]
    subnet = daemon.net.subnet
    addresses = ["%s.%d" % (subnet, n) for n in range(10, 250)]
    batch = "".join("addr add %s/24 dev eth0\n" % a for a in addresses)
    subprocess.run(["ip", "-n", daemon.net.client, "-batch", "-"], input=batch, text=True, check=True)
    web, snmp, fresh = addresses[:160], addresses[160:190], addresses[190:]
    stop = tmp_path / "stop"
    state = tmp_path / "snmp"
    state.mkdir()
    env_snmp = ["env", "MIBS=", "SNMP_PERSISTENT_DIR=%s" % state, "HOME=%s" % state]
    snmp_guessers = [subprocess.Popen(["ip", "netns", "exec", daemon.net.client, *env_snmp, "bash", "-c",
                                       SNMP_GUESSER, "guesser", str(stop), daemon.net.device_addr,
                                       " ".join(snmp[k::4])])
                     for k in range(4)]
    guessers = subprocess.Popen(["ip", "netns", "exec", daemon.net.client, "/usr/bin/python3", "-c", GUESSERS,
                                 daemon.net.device_addr, ",".join(web), "16", ",".join(fresh)],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    logins = []
    try:
        assert guessers.stdout.readline().strip() == "ready"
        started = time.monotonic()
        time.sleep(4)
        for n in range(12):
            typo = n % 2 == 1
            if typo:
                _, ok, _ = admin_login(daemon, ADMIN_PWD + "x")
                assert not ok
            took, ok, body = admin_login(daemon, ADMIN_PWD)
            logins.append((typo, round(took, 2), ok))
            time.sleep(2)
        seconds = time.monotonic() - started
        stop.touch()
        counts = json.loads(guessers.communicate(timeout=60)[0].strip().splitlines()[-1])
    finally:
        stop.touch()
        if guessers.poll() is None:
            guessers.kill()
            guessers.wait()
        for g in snmp_guessers:
            g.wait(timeout=30)
    print("logins (after a typo, seconds, in):", logins, "guesses over %.0f s:" % seconds, counts)
    # Every login is taken (the times printed above are the machine's load as much as
    # the daemon's: the login itself waits for no one).
    assert all(ok for _, _, ok in logins), logins
    # The guessers' web guesses: the budget, then one a second for each kind of address
    # (the SNMP guesses share those turns).
    assert counts["checked"] <= 10 + 2 * seconds + 10, counts
    assert counts["refused"] > counts["checked"], counts


def admin_snmpget(net, state, password, hash_="MD5", cipher=None, timeout="1", retries="2", source=None):
    """net-snmp's snmpget of sysName.0 as the administrator from the client's own address
    (or the source given): (answered, what the tool wrote on its standard error)."""
    level = ["-l", "authNoPriv"] if cipher is None else ["-l", "authPriv", "-x", cipher, "-X", ADMIN_PHRASE]
    more = ["--clientaddr=" + source] if source else []
    env = dict(os.environ, MIBS="", SNMP_PERSISTENT_DIR=state, HOME=state)
    r = subprocess.run(["ip", "netns", "exec", net.client, "snmpget", "-v3", *level, "-u", "Admin", "-a", hash_,
                        "-A", password, "-On", "-t", timeout, "-r", retries, *more, net.device_addr, SYS_NAME],
                       capture_output=True, text=True, env=env, timeout=120)
    return r.returncode == 0 and "QMR-0287A1" in r.stdout, r.stderr


class Flood:
    """Wrong SNMPv3 digests for the user (the administrator's unless told) from the
    managers in turn, per_second in all (the requests are crafted, with the agent's engine
    ID and time), and the answers each manager gets to them, by its address."""

    def __init__(self, managers, per_second, user=b"Admin"):
        self.managers, self.per_second, self.user = managers, per_second, user
        first = managers[0]
        first.discover()
        self.first = first
        self.key = localised_key("md5", "wrong-guess-1", first.engine)
        self.sent = 0
        self.answered = {m.source: 0 for m in managers}
        self.stop = threading.Event()
        self.threads = [threading.Thread(target=self.send), threading.Thread(target=self.receive)]

    def __enter__(self):
        for t in self.threads:
            t.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        for t in self.threads:
            t.join()

    def send(self):
        f = self.first
        start = time.monotonic()
        while not self.stop.is_set():
            m = self.managers[self.sent % len(self.managers)]
            now = f.time + int(time.monotonic() - f.at)
            m.sock.sendto(get_request(self.user, f.engine, f.boots, now, 5000 + self.sent, self.key), m.agent)
            self.sent += 1
            pause = start + self.sent / self.per_second - time.monotonic()
            if pause > 0:
                time.sleep(pause)

    def receive(self):
        by_socket = {m.sock: m for m in self.managers}
        while not self.stop.is_set():
            for sock in select.select(list(by_socket), [], [], 0.2)[0]:
                answer = Answer(sock.recvfrom(65535)[0])
                if answer.pdu_type == REPORT and answer.vars and answer.vars[0][0] == WRONG_DIGESTS:
                    self.answered[by_socket[sock].source] += 1


def test_the_administrator_is_answered_over_snmpv3_while_many_addresses_guess(daemon, tmp_path):
    # 50 wrong SNMPv3 passwords a second for the administrator's user from 239 other
    # addresses in turn: the administrator, from the address his requests were answered
    # at before the guessing began, gets his answers throughout, also right after a typo
    # of his own, as on the login page. (The guessers' requests are crafted; his are
    # net-snmp's snmpget, which asks for the engine's time first and retries after 1 s.)
    start_web(daemon, admin_pwd=ADMIN_PWD, admin_hash="md5", admin_cipher="---")
    daemon.wait_output("NET-SNMP version", timeout=60)
    net = daemon.net
    state = str(tmp_path)

    def owner_get(password):
        return admin_snmpget(net, state, password)[0]

    assert owner_get(ADMIN_PWD)
    addresses = ["%s.%d" % (net.subnet, n) for n in range(11, 250)]
    batch = "".join("addr add %s/24 dev eth0\n" % a for a in addresses)
    subprocess.run(["ip", "-n", net.client, "-batch", "-"], input=batch, text=True, check=True)
    guessers = [UsmManager(net.client, a, net.device_addr) for a in addresses]
    answered = []
    try:
        with Flood(guessers, 50) as flood:
            time.sleep(3)
            for n in range(6):
                if n % 2 == 1:
                    assert not owner_get(ADMIN_PWD + "x")
                answered.append(owner_get(ADMIN_PWD))
                time.sleep(1)
    finally:
        for g in guessers:
            g.close()
    print("answered:", answered, "guesses sent:", flood.sent)
    assert all(answered), answered


@pytest.mark.parametrize("hash_,cipher", [("MD5", None), ("SHA", "AES")], ids=["md5", "sha-aes"])
def test_from_the_administrators_address_only_a_proven_password_is_checked_over_snmpv3(daemon, tmp_path, hash_,
                                                                                        cipher):
    # UDP source addresses can be forged, so the address the administrator's requests
    # were answered at lets a request past the account's turns only when its digest
    # proves his key. net-snmp's snmpget from there: the right password is answered, a
    # wrong one gets no answer at all (not the wrong-digest report) and is no failed
    # login, however often it comes, and the right one is answered at once after it.
    # From another address a wrong password is answered and counted, as before.
    start_web(daemon, admin_pwd=ADMIN_PWD, admin_hash=hash_.lower(), admin_cipher=(cipher or "---").lower(),
              admin_passphrase=ADMIN_PHRASE)
    daemon.wait_output("NET-SNMP version", timeout=60)
    net = daemon.net
    state = str(tmp_path)
    other = net.add_client_addresses([net.subnet + ".3"], neighbours=True)[0]

    def get(password, timeout="1", retries="2", source=None):
        return admin_snmpget(net, state, password, hash_, cipher, timeout, retries, source)

    answered, err = get(ADMIN_PWD)
    assert answered, err
    for n in range(3):
        answered, err = get("wrong-pass-%d" % n, timeout="2", retries="0")
        assert not answered and "Timeout" in err and "Authentication failure" not in err, err
        answered, err = get(ADMIN_PWD, retries="0")
        assert answered, err
    answered, err = get("wrong-pass-9", timeout="2", retries="0", source=other)
    assert not answered and "Authentication failure" in err, err
    line = "Failed login: incorrect password for SNMPv3 user Admin from %s."
    daemon.wait_for(lambda: (line % other) in daemon.root.moni_text(), what="the failed login of " + other)
    assert (line % net.client_addr) not in daemon.root.moni_text()


@contextlib.contextmanager
def guessing_beside_and_at(net):
    """A guessing flood for the administrator's user from 40 addresses, and as many wrong
    guesses with the administrator's own address as their source (forged, or from a
    guesser behind that address), each address a guess every half second; yields the
    flood and the 40 addresses once it has run 3 s."""
    addresses = net.add_client_addresses(["%s.%d" % (net.subnet, n) for n in range(11, 51)], neighbours=True)
    guessers = [UsmManager(net.client, a, net.device_addr) for a in [net.client_addr] + addresses]
    try:
        with Flood(guessers, 2 * len(guessers)) as flood:
            time.sleep(3)
            yield flood, addresses
    finally:
        for g in guessers:
            g.close()


def owner_polls(net, state, count=20):
    """The administrator's snmpget from his own address once a second: whether each was
    answered. Each datagram gets 3 s for its answer and is sent up to twice more, as a
    manager does over UDP: while the agent's thread waits seconds for a CPU of a loaded
    machine, the flood fills its socket's receive queue, and the kernel drops his request
    with the guesses, or the agent reads it behind them after the 3 s. A request the agent
    refuses him is refused each time it comes."""
    polls = []
    for _ in range(count):
        polls.append(admin_snmpget(net, state, ADMIN_PWD, timeout="3", retries="2")[0])
        time.sleep(1)
    return polls


def test_the_administrator_is_answered_over_snmpv3_while_his_address_guesses_too(daemon, tmp_path):
    # During the flood of guesses beside and at his address he polls over SNMPv3 from
    # there every second and gets his answers, since those guesses prove no key and cost
    # his address nothing. Then he logs in on the login page from there every 2 s: his
    # logins do not let the guesses from his address past the account's turns, which get
    # no more answers than those of any other address.
    start_web(daemon, logins=True, admin_hash="md5", admin_cipher="---")
    daemon.wait_output("NET-SNMP version", timeout=60)
    net = daemon.net
    state = str(tmp_path)
    assert admin_snmpget(net, state, ADMIN_PWD)[0]
    logins = []
    with guessing_beside_and_at(net) as (flood, addresses):
        polls = owner_polls(net, state)
        before = dict(flood.answered)
        for n in range(10):
            logins.append(admin_login(daemon, ADMIN_PWD)[1])
            time.sleep(2)
        answered = {a: flood.answered[a] - before[a] for a in before}
    at_owner = answered[net.client_addr]
    others = [answered[a] for a in addresses]
    print("owner answered %d of %d;" % (sum(polls), len(polls)), "logins:", logins, "guesses sent:", flood.sent,
          "answered while he logged in, from his address:", at_owner, "from the others:", others,
          "before:", before)
    assert sum(polls) >= 18, polls
    assert all(logins), logins
    # The guessers were checked (the account's budget at least), and the guesses from his
    # address no more than those of another address.
    assert sum(before.values()) >= 1, before
    assert at_owner <= max(others), (at_owner, others)


def test_wrong_guesses_for_another_user_sent_from_the_administrators_address_leave_him_his_answers(
        daemon, tmp_path):
    # During the same flood, 4 wrong guesses a second for the other SNMPv3 user (whose
    # password is set) with the administrator's address as their source. They are that
    # user's failed logins and are answered and counted as any; they do not hold back his
    # address: the engine discovery every net-snmp tool sends first is answered there, and
    # so is each of his polls.
    start_web(daemon, logins=True, admin_hash="md5", admin_cipher="---")
    daemon.wait_output("NET-SNMP version", timeout=60)
    net = daemon.net
    state = str(tmp_path)
    assert admin_snmpget(net, state, ADMIN_PWD)[0]
    forger = UsmManager(net.client, net.client_addr, net.device_addr)
    try:
        with guessing_beside_and_at(net) as (flood, _), Flood([forger], 4, user=b"User") as forged:
            polls = owner_polls(net, state)
    finally:
        forger.close()
    print("owner answered %d of %d;" % (sum(polls), len(polls)), "forged guesses sent:", forged.sent,
          "answered:", forged.answered[net.client_addr], "his own address's guesses answered:",
          flood.answered[net.client_addr])
    assert forged.answered[net.client_addr] >= 1, "the other user's wrong guesses were not checked"
    assert sum(polls) >= 18, polls
    assert flood.answered[net.client_addr] == 0


@pytest.mark.parametrize("others", ["copies-of-his-request", "logins-of-the-other-user"])
def test_logins_from_other_addresses_leave_the_administrator_his_address_over_snmpv3(daemon, tmp_path, others):
    # Before the flood, 40 other addresses send copies of a request the administrator
    # sent from his address (captured, and replayed within the engine's time window), or
    # the other SNMPv3 user logs in rightly from 33 other addresses. The copies are
    # answered as the protocol has it, but they are no new logins, and the other user's
    # logins are remembered beside his: his address stays his, where a wrong guess gets
    # no answer, and during the flood his polls from there are answered.
    start_web(daemon, logins=True, admin_hash="md5", admin_cipher="---")
    daemon.wait_output("NET-SNMP version", timeout=60)
    net = daemon.net
    state = str(tmp_path)
    assert admin_snmpget(net, state, ADMIN_PWD)[0]
    sources = net.add_client_addresses(["%s.%d" % (net.subnet, n) for n in range(51, 91)], neighbours=True)
    managers = [UsmManager(net.client, a, net.device_addr) for a in sources]
    owner = UsmManager(net.client, net.client_addr, net.device_addr)
    try:
        owner.discover()
        if others == "copies-of-his-request":
            key = localised_key("md5", ADMIN_PWD, owner.engine)
            now = owner.time + int(time.monotonic() - owner.at)
            request = get_request(b"Admin", owner.engine, owner.boots, now, 77001, key)
            answer = owner.exchange([request], [77001]).get(77001)
            assert answer is not None and answer.pdu_type == RESPONSE
            copies = [m.exchange([request], [77001]).get(77001) for m in managers]
            assert all(a is not None and a.pdu_type == RESPONSE for a in copies), copies
        else:
            for m in managers[:33]:
                answer = m.get(b"User", USER_PWD)
                assert answer is not None and answer.pdu_type == RESPONSE, m.source
        wrong_answered = owner.get(b"Admin", "wrong-pass-1", wait=2.0) is not None
        with guessing_beside_and_at(net) as (flood, _):
            polls = owner_polls(net, state)
    finally:
        owner.close()
        for m in managers:
            m.close()
    print("owner answered %d of %d;" % (sum(polls), len(polls)), "a wrong guess from his address answered before:",
          wrong_answered, "during:", flood.answered[net.client_addr])
    assert sum(polls) >= 18, polls
    assert not wrong_answered and flood.answered[net.client_addr] == 0
