"""The administrator's login while the account's password is guessed from many addresses at
once, over the login page and over SNMPv3, with and without a typo of his own, and while
a guesser keeps coming from fresh addresses."""
import json
import os
import subprocess
import threading
import time

from snmpv3_manager import UsmManager, get_request, localised_key
from webutil import ADMIN_PWD, LOGIN_GUESS, curl, start_web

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
    env = dict(os.environ, MIBS="", SNMP_PERSISTENT_DIR=state, HOME=state)

    def owner_get(password):
        r = subprocess.run(["ip", "netns", "exec", net.client, "snmpget", "-v3", "-l", "authNoPriv", "-u", "Admin",
                            "-a", "MD5", "-A", password, "-On", "-t", "1", "-r", "2", net.device_addr,
                            "1.3.6.1.2.1.1.5.0"], capture_output=True, text=True, env=env, timeout=60)
        return r.returncode == 0 and "QMR-0287A1" in r.stdout

    assert owner_get(ADMIN_PWD)
    addresses = ["%s.%d" % (net.subnet, n) for n in range(11, 250)]
    batch = "".join("addr add %s/24 dev eth0\n" % a for a in addresses)
    subprocess.run(["ip", "-n", net.client, "-batch", "-"], input=batch, text=True, check=True)
    guessers = [UsmManager(net.client, a, net.device_addr) for a in addresses]
    first = guessers[0]
    first.discover()
    key = localised_key("md5", "wrong-guess-1", first.engine)
    stop = threading.Event()
    sent = [0]

    def flood():
        start = time.monotonic()
        while not stop.is_set():
            g = guessers[sent[0] % len(guessers)]
            now = first.time + int(time.monotonic() - first.at)
            g.sock.sendto(get_request(b"Admin", first.engine, first.boots, now, 5000 + sent[0], key), g.agent)
            sent[0] += 1
            pause = start + sent[0] / 50 - time.monotonic()
            if pause > 0:
                time.sleep(pause)

    answered = []
    thread = threading.Thread(target=flood)
    thread.start()
    try:
        time.sleep(3)
        for n in range(6):
            if n % 2 == 1:
                assert not owner_get(ADMIN_PWD + "x")
            answered.append(owner_get(ADMIN_PWD))
            time.sleep(1)
    finally:
        stop.set()
        thread.join()
        for g in guessers:
            g.close()
    print("answered:", answered, "guesses sent:", sent[0])
    assert all(answered), answered
