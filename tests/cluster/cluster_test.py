#!/usr/bin/env python3
"""The three-host topology of deploy/cluster under load, with failures.

Builds the cluster (deploy/cluster up) in namespaces of its own: three hosts
behind two balancers that share one floating address by VRRP. From the
outside client's namespace, over TLS to the floating address:
- checks who may reach what: the crews' pages open, the board only with the
  login, nothing but the floating address's HTTPS port reachable from the
  outside, the hosts' ports closed to all but the balancers, the secrets kept;
- measures submissions per second with one, two and three hosts serving;
- the kill run: 50 clients send 2,000 alerts while the balancer holding the
  floating address dies (its processes killed, its links cut) and later a
  host is SIGKILLed (database, service, checker) and started again;
then checks every node's rows against every answer, and the board from
every host against the nodes' order. Figures are printed as
"figure NAME VALUE" lines for docs/deployment.md.

Each load client is a crew's outbox: every alert carries a delivery key of
its own and the time it was queued, and an alert that met a network error,
an unknown outcome or a "NOT stored" page is sent again with the same key and
the same values until it is answered stored. A service that keeps receipts
(it creates the table `AlertReceipt`) stores such a resend once, so the test
then demands exactly one row for every alert; a service without them ignores
the two fields, and a resend of an alert the cluster had committed before the
answer was lost is a second row: the test counts those as duplicates and
demands only that each has a lost answer to explain it.

With QM_CLUSTER_LONG=1 the runs that take longer follow, each 2,000 alerts
from 50 clients (figures in docs/deployment.md): a host's node cut from the
others by nftables, the rolling restart (deploy/cluster restart) under load,
and the stall the cluster's timeouts tolerate, by delaying one host's link and by
stopping its node's process for a moment.

Needs root. QM_CLUSTER_SUBMISSIONS (default 2000) sets the size of each run,
QM_CLUSTER_RATE_SECONDS (default 5) the length of each rate phase.
"""
import argparse
import base64
import collections
import ctypes
import http.client
import os
import re
import secrets as tokens
import shutil
import signal
import socket
import ssl
import stat
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CLUSTER = os.path.join(ROOT, "deploy", "cluster")
VIP = "10.77.2.1"
BALANCERS = {"lb1": ("10.77.1.1", "10.77.2.2"), "lb2": ("10.77.1.2", "10.77.2.3")}
HOSTS = {"h1": "10.77.1.11", "h2": "10.77.1.12", "h3": "10.77.1.13"}
LOST = "h2"
CUT = "h3"
CLIENTS = 50
ANSWER_TIMEOUT = 90         # seconds per request; the balancer gives up on a host after 60
RESEND_LIMIT = 120          # seconds an outbox keeps sending one alert
RESEND_PAUSE = 0.1          # seconds before sending again after a refusal (not after a cut connection)
REJOIN_TIMEOUT = 300        # seconds for a host to be back in the balancers' rotation
SETTLE_TIMEOUT = 120        # seconds for every node to hold the same rows
RESTART_DELAY = 1.0         # seconds, after the others have dropped it, before the host starts again
LOSS_TIMEOUT = 120          # seconds for the others to drop the lost node from the cluster
FAILOVER_TIMEOUT = 30       # seconds for the other balancer to take the floating address
PACE = 150                  # submissions per second released during a run
ROUND_PACE = 50             # the same during the rolling restart, which takes longer
BURST_WAIT = 2.0            # seconds to catch the host holding a submission before it is killed
CUT_HOLD = 3.0              # seconds a node stays cut off once the balancers have taken it out
DELAYS_MS = (250, 500, 600, 700, 1000)  # one host's link delayed by each, in turn
DELAY_HOLD = 6.0            # seconds each delay is held
STALLS_MS = (500, 800, 1100, 1500)  # the node's process stopped for each, in turn
DELAY_PACE = 25             # submissions per second meanwhile, so that the load lasts all delays
# The outbox's TCP keepalive: a connection whose balancer died (the floating
# address moved on) is found dead by a probe the new holder resets, instead
# of waiting out the answer time-out with nothing sent.
KEEPALIVE = (1, 1, 2)       # idle seconds, seconds between probes, probes
CLONE_NEWNET = 0x40000000
# What the balancer adds to every answer that lacks it.
POLICY = "default-src 'self'; object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'"
ADDED = {"content-security-policy": POLICY, "x-frame-options": "DENY", "x-content-type-options": "nosniff",
         "strict-transport-security": "max-age=31536000"}


def env_int(name, default, low, high):
    value = int(os.environ.get(name, default))
    return max(low, min(high, value))


SUBMISSIONS = env_int("QM_CLUSTER_SUBMISSIONS", 2000, 400, 200000)
RATE_SECONDS = env_int("QM_CLUSTER_RATE_SECONDS", 5, 1, 600)
LONG = os.environ.get("QM_CLUSTER_LONG", "") not in ("", "0")
WRK_SCRIPT = os.path.join(ROOT, "tests", "cluster", "submit.lua")

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAILED:", what, flush=True)
    return condition


def figure(name, value):
    print(f"figure {name} {value}", flush=True)


def eventually(predicate, timeout, interval=0.2):
    deadline = time.monotonic() + timeout
    while True:
        if predicate():
            return True
        if time.monotonic() >= deadline:
            return False
        time.sleep(interval)


class Cluster:
    def __init__(self, binary):
        self.dir = tempfile.mkdtemp(prefix="qm-cluster.")
        os.rmdir(self.dir)  # deploy/cluster makes it, with its own mode
        self.name = f"qmc{os.getpid()}"
        self.binary = binary
        self.up_output = ""

    def run(self, *args, timeout=600):
        return subprocess.run([CLUSTER, *args, "--dir", self.dir], capture_output=True, text=True,
                              timeout=timeout)

    def up(self):
        done = subprocess.run([CLUSTER, "up", "--dir", self.dir, "--name", self.name, "--binary", self.binary],
                              capture_output=True, text=True, timeout=600)
        self.up_output = done.stdout + done.stderr
        if done.returncode != 0:
            raise RuntimeError("deploy/cluster up failed:\n" + self.up_output)

    def secret(self, name):
        with open(os.path.join(self.dir, "secrets", name)) as f:
            return f.read().strip()

    def namespaces(self):
        listed = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
        return [line.split()[0] for line in listed.splitlines() if line.startswith(self.name + "-")]

    def pids(self):
        pids = []
        for ns in self.namespaces():
            out = subprocess.run(["ip", "netns", "pids", ns], capture_output=True, text=True).stdout
            pids += [int(p) for p in out.split()]
        return pids

    def in_ns(self, where, *command, timeout=60):
        return subprocess.run(["ip", "netns", "exec", f"{self.name}-{where}", *command], capture_output=True,
                              text=True, timeout=timeout)

    def sql(self, host, statement):
        return subprocess.run(
            ["mariadb", "--no-defaults", f"--socket={self.dir}/{host}/mysqld.sock", "-uroot", "--batch",
             "--skip-column-names", "quillmarsh", "-e", statement],
            capture_output=True, text=True, timeout=120)

    def status(self, host, variable):
        done = self.sql(host, f"SHOW STATUS LIKE '{variable}'")
        return done.stdout.split("\t")[1].strip() if done.returncode == 0 and "\t" in done.stdout else ""

    def rows(self, host):
        """(Id, BackgroundInfo) of every row, in the order the board's query returns them."""
        done = self.sql(host, "SELECT * FROM Alert;")
        if done.returncode != 0:
            return None
        rows = []
        for line in done.stdout.splitlines():
            cols = line.split("\t")
            rows.append((int(cols[0]), cols[-1]))
        return rows

    def keeps_receipts(self):
        """Whether the service creates its receipts table beside Alert."""
        done = self.sql("h1", "SHOW TABLES LIKE 'AlertReceipt'")
        return done.returncode == 0 and done.stdout.strip() == "AlertReceipt"

    def admin(self, lb, command):
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(10)
            s.connect(os.path.join(self.dir, lb, "admin.sock"))
            s.sendall(command.encode() + b"\n")
            out = b""
            while chunk := s.recv(65536):
                out += chunk
        return out.decode()

    def balancer_alive(self, lb):
        try:
            with open(os.path.join(self.dir, lb, "haproxy.launch")) as f:
                return alive(int(f.read()))
        except (FileNotFoundError, ValueError):
            return False

    def kill_balancer(self, lb):
        """As when its machine dies: links cut, then its processes SIGKILLed
        (deploy/cluster kill lbN does the same, a shell's start-up later)."""
        for link in ("outside", "private"):
            subprocess.run(["ip", "-n", f"{self.name}-{lb}", "link", "set", link, "down"], check=True)
        for name in ("keepalived.launch", "haproxy.launch"):
            with open(os.path.join(self.dir, lb, name)) as f:
                os.killpg(int(f.read()), signal.SIGKILL)

    def live_balancers(self):
        return [lb for lb in BALANCERS if self.balancer_alive(lb)]

    def holder(self):
        """The live balancer holding the floating address, or None (a dead
        one keeps the address on its cut links)."""
        for lb in self.live_balancers():
            out = self.in_ns(lb, "ip", "-o", "addr", "show", "dev", "outside").stdout
            if f" {VIP}/" in out:
                return lb
        return None

    def sessions(self, lb, host):
        """Requests balancer lb has under way on host."""
        for line in self.admin(lb, "show stat").splitlines():
            f = line.split(",")
            if len(f) > 4 and f[0] == "services" and f[1] == host:
                return int(f[4] or 0)
        return 0

    def kill(self, host):
        """SIGKILL to host's service, database and checker at once (deploy/cluster
        kill does the same, a shell's start-up later)."""
        for name in ("service.launch", "mysqld.launch", "check.launch"):
            with open(os.path.join(self.dir, host, name)) as f:
                os.killpg(int(f.read()), signal.SIGKILL)

    def serving(self, lb):
        """Hosts balancer lb sends to: operational state 2 and not in maintenance or draining."""
        up = set()
        try:
            listed = self.admin(lb, "show servers state services").splitlines()[2:]
        except OSError:
            return up
        for line in listed:
            f = line.split()
            if len(f) > 6 and f[5] == "2" and int(f[6]) & 0x3d == 0:
                up.add(f[3])
        return up

    def serving_everywhere(self):
        """Hosts that every live balancer sends to."""
        sets = [self.serving(lb) for lb in self.live_balancers()]
        return set.intersection(*sets) if sets else set()

    def set_state(self, host, state):
        for lb in self.live_balancers():
            self.admin(lb, f"set server services/{host} state {state}")


def alive(pid):
    """A killed process stays a zombie until init reaps it (up to 2 s here)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, ProcessLookupError):
        return False


def start_time(pid):
    """When pid started, telling a process from a later one that reuses its number."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[19]
    except (FileNotFoundError, ProcessLookupError):
        return None


def enter_namespace(path):
    # Threads started afterwards inherit the namespace from this one.
    libc = ctypes.CDLL(None, use_errno=True)
    fd = os.open(path, os.O_RDONLY)
    try:
        if libc.setns(fd, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns " + path)
    finally:
        os.close(fd)


class Connection(http.client.HTTPSConnection):
    def connect(self):
        super().connect()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_KEEPALIVE, 1)
        idle, interval, count = KEEPALIVE
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_KEEPIDLE, idle)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_KEEPINTVL, interval)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_KEEPCNT, count)


class Client:
    """One crew's browser: a keep-alive TLS connection to the floating address."""

    def __init__(self, context):
        self.context = context
        self.conn = None
        self.certificate = None

    def request(self, method, path, body=None, headers=None):
        if self.conn is None:
            self.conn = Connection(VIP, 443, context=self.context, timeout=ANSWER_TIMEOUT)
        try:
            self.conn.request(method, path, body=body, headers=headers or {})
            self.certificate = self.conn.sock.getpeercert(binary_form=True)
            r = self.conn.getresponse()
            data = r.read()
            if r.will_close:
                self.close()
            return r.status, {k.lower(): v for k, v in r.getheaders()}, data
        except (OSError, http.client.HTTPException) as e:
            self.close()
            return None, {}, repr(e).encode()

    def close(self):
        if self.conn is not None:
            self.conn.close()
            self.conn = None


FORM_HEADERS = {"Content-Type": "application/x-www-form-urlencoded"}


class Alert:
    """One alert in a crew's outbox, and what became of it."""
    __slots__ = ("marker", "key", "queued_at", "client", "started", "seconds", "attempts", "kind", "served", "raw")

    def __init__(self, marker):
        self.marker = marker
        # 16-64 of A-Z a-z 0-9 -: the marker and a random tail, unique across runs.
        self.key = f"{marker}-{tokens.token_hex(8)}"
        self.queued_at = None
        self.attempts = []   # (kind, served, started, seconds) of every send

    def form(self):
        return urllib.parse.urlencode({
            "medical-or-trauma": "Medical", "age": "67", "sex": "Male", "nhs-number": "943 476 5919",
            "heart-rate": "96", "respiratory-rate": "18", "oxygen-saturation": "97", "gcs": "15",
            "blood-pressure": "135/85", "eta": "9 min", "interventions": "aspirin 300mg",
            "background": self.marker, "delivery-key": self.key, "queued-at": str(self.queued_at)})


def classify(status, headers, body):
    """What the crew was told."""
    served = headers.get("x-served-by", "")
    if status == 302 and headers.get("location") == "/paramedic":
        return "stored"
    if status in (500, 503) and served in HOSTS and "location" not in headers and b"was NOT stored" in body:
        return "not_stored"      # the service's own page: the database refused
    if status == 503 and served == "<NOSRV>" and b"was NOT stored" in body:
        return "no_host"         # the balancer had no host to send it to
    if status in (502, 504) and b"may NOT have been stored" in body:
        return "in_flight"       # the host failed while holding it
    if status is None:
        return "network"         # no answer: the connection was closed, reset or refused
    return "other"


# What the outbox sends again: everything but a stored answer and an answer
# it cannot make sense of (which the test reports).
RESENT = {"not_stored", "no_host", "in_flight", "network"}


def send(client, alert, t0):
    """Sends alert until it is answered stored (or the outbox gives up)."""
    alert.queued_at = int(time.time() * 1000)
    alert.started = time.monotonic() - t0
    while True:
        began = time.monotonic() - t0
        status, headers, body = client.request("POST", "/paramedicForm", alert.form(), FORM_HEADERS)
        kind, served = classify(status, headers, body), headers.get("x-served-by", "")
        alert.attempts.append((kind, served, began, time.monotonic() - t0 - began))
        alert.kind, alert.served, alert.raw = kind, served, body[:200]
        if kind not in RESENT or time.monotonic() - t0 - alert.started > RESEND_LIMIT:
            break
        if kind != "network":
            time.sleep(RESEND_PAUSE)
    alert.seconds = time.monotonic() - t0 - alert.started


def submit_all(context, alerts, gate, t0):
    """Sends each alert from CLIENTS threads; gate releases one alert per acquire."""
    next_index = [0]
    lock = threading.Lock()
    certificates = set()

    def client_loop(number):
        client = Client(context)
        while True:
            gate.acquire()
            with lock:
                i = next_index[0]
                next_index[0] += 1
            if i >= len(alerts):
                break
            alerts[i].client = number
            send(client, alerts[i], t0)
            if client.certificate:
                with lock:
                    certificates.add(client.certificate)
        client.close()

    threads = [threading.Thread(target=client_loop, args=(n,)) for n in range(CLIENTS)]
    for t in threads:
        t.start()
    return threads, certificates


class Release:
    """Lets submissions go at a pace: one every 1/pace s from t0, late ones at
    once; without catch_up, late ones are not made up for (the pace goes on
    from each call)."""

    def __init__(self, gate, t0, pace, catch_up=True):
        self.gate, self.pace, self.released, self.catch_up = gate, pace, 0, catch_up
        self.next = t0

    def upto(self, n, until=None):
        if not self.catch_up:
            self.next = max(self.next, time.monotonic())
        while self.released < n and (until is None or not until()):
            time.sleep(max(0.0, self.next - time.monotonic()))
            self.gate.release()
            self.released += 1
            self.next += 1 / self.pace

    def burst(self, n):
        self.gate.release(n)
        self.released += n
        self.next += n / self.pace

    def finish(self, total):
        self.upto(total)
        self.gate.release(CLIENTS)  # lets every client see the end


def connect_outcome(address, port, timeout=3):
    try:
        with socket.create_connection((address, port), timeout=timeout):
            return "connected"
    except ConnectionRefusedError:
        return "refused"
    except OSError as e:
        return "unreachable" if e.errno in (101, 113) else repr(e)  # ENETUNREACH, EHOSTUNREACH


def round_trip_ms(address, port, times=3):
    """The median time of a TCP handshake or its refusal (one round trip), in ms."""
    seconds = []
    for _ in range(times):
        began = time.monotonic()
        try:
            socket.create_connection((address, port), timeout=30).close()
        except ConnectionRefusedError:
            pass
        seconds.append(time.monotonic() - began)
    return sorted(seconds)[len(seconds) // 2] * 1000


def connect_from(cluster, where, address, port):
    """connect_outcome from inside another namespace of the cluster."""
    done = cluster.in_ns(where, sys.executable, os.path.abspath(__file__), "--connect", address, str(port))
    return done.stdout.strip() or done.stderr.strip()


def check_access(cluster, context):
    user, password = cluster.secret("board-user"), cluster.secret("board-password")
    good = "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()
    wrong = "Basic " + base64.b64encode(f"{user}:{password}x".encode()).decode()
    logins = {None: "no login", wrong: "a wrong login", good: "the login"}
    cases = [  # path, Authorization, status, text the page holds
        ("/", None, 200, b"<html"), ("/paramedic", None, 200, b"/paramedicForm"),
        ("/styles/site.css", None, 200, b"{"), ("/images/mark.svg", None, 200, b"<svg"),
        ("/er", None, 401, b""), ("/er", wrong, 401, b""), ("/%65r", None, 401, b""),
        ("//er", None, 401, b""), ("/er/../er", None, 401, b""), ("/styles/../er", None, 401, b""),
        ("/styles/%2e%2e/er", None, 401, b""), ("/er?x=1", None, 401, b""),
        ("/er", good, 200, b"<title>ED board"),
    ]
    client = Client(context)
    for path, auth, status, text in cases:
        got, headers, body = client.request("GET", path, headers={"Authorization": auth} if auth else {})
        check(got == status and text in body, f"GET {path} with {logins[auth]}: expected {status}, got {got}")
        if status == 401:
            check(headers.get("www-authenticate", "").startswith("Basic"), f"GET {path}: 401 asks for basic auth")
    client.close()
    check_headers(context, good)

    # From the outside only the floating address's HTTPS port answers: not
    # its plain HTTP, not the balancers' own addresses, and the private
    # network is not routed at all.
    check(connect_outcome(VIP, 443) == "connected", "the floating address answers on 443")
    check(connect_outcome(VIP, 80) == "refused", "no plain HTTP on the floating address")
    for lb, (_, public) in BALANCERS.items():
        for port in (443, 80, 8404):
            outcome = connect_outcome(public, port)
            check(outcome == "refused", f"outside to {lb}'s own {public}:{port}: expected refused, got {outcome}")
    for address in [a for a, _ in BALANCERS.values()] + list(HOSTS.values()):
        outcome = connect_outcome(address, 3333)
        check(outcome == "unreachable", f"outside to {address}:3333: expected unreachable, got {outcome}")
    # On the private network a host's service and checker take the
    # balancers only; the replication port takes the other hosts (the
    # control: the rule, not a missing listener, refuses the service).
    for port, expected in ((3333, "refused"), (3334, "refused"), (3306, "refused"), (4567, "connected")):
        outcome = connect_from(cluster, "h1", HOSTS["h2"], port)
        check(outcome == expected, f"h1 to h2:{port}: expected {expected}, got {outcome}")
    for port in (3333, 3334):
        outcome = connect_from(cluster, "lb2", HOSTS["h3"], port)
        check(outcome == "connected", f"lb2 to h3:{port}: expected connected, got {outcome}")

    # The secrets: made at start, 0600, never printed, the balancers holding
    # only a hash of the board password, no process carrying the database
    # password on its command line.
    secrets = os.path.join(cluster.dir, "secrets")
    check(stat.S_IMODE(os.stat(secrets).st_mode) == 0o700, "secrets directory is 0700")
    for name in ("db-password", "board-password", "ca.key", "lb.key", "lb.pem"):
        check(stat.S_IMODE(os.stat(os.path.join(secrets, name)).st_mode) == 0o600, f"{name} is 0600")
    db_password = cluster.secret("db-password")
    check(len(db_password) >= 20 and len(password) >= 20, "generated secrets are long")
    check(db_password not in cluster.up_output and password not in cluster.up_output, "up prints no secret")
    for lb in BALANCERS:
        for name in ("haproxy.cfg", "keepalived.conf"):
            path = os.path.join(cluster.dir, lb, name)
            check(stat.S_IMODE(os.stat(path).st_mode) & 0o077 == 0, f"{lb}/{name} is readable by root only")
            with open(path) as f:
                config = f.read()
            check(password not in config and db_password not in config, f"{lb}/{name} holds no password")
        with open(os.path.join(cluster.dir, lb, "haproxy.cfg")) as f:
            check(f"user {user} password $6$" in f.read(), f"{lb}'s HAProxy holds a SHA-512 crypt hash")
        # keepalived disables a check it deems unsafe and would then keep the
        # address on a balancer whose HAProxy is dead.
        with open(os.path.join(cluster.dir, lb, "keepalived.log")) as f:
            log = f.read()
        check("VRRP_Script(haproxy_serves) succeeded" in log and "Unsafe" not in log and "Disabling" not in log,
              f"{lb}'s keepalived runs its check of HAProxy")
    # The services' login reads, inserts and deletes in its database only.
    grants = cluster.sql("h1", "SHOW GRANTS FOR 'root'@'127.0.0.1'").stdout
    check("GRANT USAGE ON *.*" in grants and "GRANT SELECT, INSERT, DELETE ON `quillmarsh`.*" in grants
          and "CREATE" not in grants and "ALL PRIVILEGES" not in grants,
          "the services' login may select, insert and delete in its database only")
    for pid in cluster.pids():
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                arguments = f.read()
            check(db_password.encode() not in arguments and password.encode() not in arguments,
                  f"process {pid} has no password in its arguments")
        except FileNotFoundError:
            pass


def check_headers(context, login):
    """The headers of each page as the balancer sends it: its own additions
    once each, no-store where patient data or a NOT stored answer is, and
    the worker's scope header on the worker alone."""
    refused = urllib.parse.urlencode({"eta": "5 min", "delivery-key": "bad"})
    cases = [  # method, path, login, body, status, Cache-Control
        ("GET", "/", None, None, 200, None), ("GET", "/paramedic", None, None, 200, None),
        # HAProxy's own request for the login holds nothing and comes with no-cache.
        ("GET", "/er", login, None, 200, "no-store"), ("GET", "/er", None, None, 401, "no-cache"),
        ("GET", "/%65r", login, None, 200, "no-store"),
        ("POST", "/paramedicForm", None, refused, 400, "no-store"),
        ("GET", "/styles/sw.js", None, None, 200, None), ("GET", "/styles/manifest.json", None, None, 200, None),
        ("GET", "/images/mark.svg", None, None, 200, None), ("GET", "/styles/none.css", None, None, 404, None),
    ]
    for method, path, auth, body, status, cache in cases:
        headers = dict(FORM_HEADERS) if body else {}
        if auth:
            headers["Authorization"] = auth
        conn = http.client.HTTPSConnection(VIP, 443, context=context, timeout=ANSWER_TIMEOUT)
        try:
            conn.request(method, path, body=body, headers=headers)
            answer = conn.getresponse()
            answer.read()
        finally:
            conn.close()
        what = f"{method} {path}{' with the login' if auth else ''}"
        check(answer.status == status, f"{what}: expected {status}, got {answer.status}")
        for name, value in ADDED.items():
            got = answer.headers.get_all(name) or []
            check(got == [value], f"{what}: {name} {got}")
        got = answer.headers.get_all("cache-control") or []
        check(got == ([cache] if cache else []), f"{what}: cache-control {got}, expected {cache}")
        got = answer.headers.get_all("service-worker-allowed") or []
        check(got == (["/"] if path == "/styles/sw.js" else []), f"{what}: service-worker-allowed {got}")


def rate_phases(cluster):
    """Submissions per second with one, two and three hosts serving, from
    wrk (the test's own clients are slower than the cluster). Returns the
    markers' prefixes with what wrk counted."""
    phases, rates = {}, {}
    for count in (1, 2, 3):
        serving = [f"h{n}" for n in range(1, count + 1)]
        for host in HOSTS:
            cluster.set_state(host, "ready" if host in serving else "maint")
        check(eventually(lambda: cluster.serving_everywhere() == set(serving), 30), f"balancers serve {serving}")
        prefix = f"rate{count}"
        done = subprocess.run(
            ["wrk", "-t", "4", "-c", str(CLIENTS), "-d", f"{RATE_SECONDS}s", "-s", WRK_SCRIPT,
             f"https://{VIP}/paramedicForm", "--", prefix],
            capture_output=True, text=True, timeout=RATE_SECONDS + 120)
        counted = re.search(r"sent (\d+) stored (\d+)", done.stdout)
        per_second = re.search(r"Requests/sec:\s+([\d.]+)", done.stdout)
        if not check(done.returncode == 0 and counted and per_second, f"wrk ran: {done.stdout} {done.stderr}"):
            continue
        sent, stored = int(counted.group(1)), int(counted.group(2))
        non_redirect = re.search(r"Non-2xx or 3xx responses: (\d+)", done.stdout)
        check(stored > 0 and not non_redirect, f"with {count} host(s) serving every answer was the redirect: "
              f"{done.stdout}")
        phases[prefix] = (sent, stored)
        rates[count] = float(per_second.group(1))
        figure(f"rate_{count}_hosts_per_second", f"{rates[count]:.0f}")
    for count in (2, 3):
        if count in rates and 1 in rates:
            figure(f"rate_{count}_hosts_to_1_host_ratio", f"{rates[count] / rates[1]:.2f}")
    for host in HOSTS:
        cluster.set_state(host, "ready")
    check(eventually(lambda: cluster.serving_everywhere() == set(HOSTS), 30), "balancers serve all three again")
    return phases


def new_alerts(run):
    return [Alert(f"{run}-{i:05d}") for i in range(SUBMISSIONS)]


def kill_host_under_burst(cluster, release, t0, events, prefix):
    """Kills LOST while the balancer holding the address has a request under
    way on it, if it can be caught doing so: its service first, so what it
    held is answered by the balancer, then its database and checker."""
    release.burst(CLIENTS)
    active = cluster.holder()
    eventually(lambda: cluster.sessions(active, LOST) > 0, BURST_WAIT, 0.0005)
    events[f"{prefix}lost"] = time.monotonic() - t0
    cluster.kill(LOST)
    events[f"{prefix}killed"] = time.monotonic() - t0


def restart_lost(cluster, t0, events, result):
    """Starts LOST again once the balancers and the other nodes dropped it (a
    node back before the others forgot it is turned away and waits)."""
    survivors = [h for h in HOSTS if h != LOST]
    out = eventually(lambda: LOST not in cluster.serving_everywhere() and
                     all(LOST not in cluster.serving(lb) for lb in cluster.live_balancers()), LOSS_TIMEOUT, 0.02)
    events["host_out_of_rotation"] = time.monotonic() - t0
    dropped = eventually(lambda: all(cluster.status(h, "wsrep_cluster_size") == "2" for h in survivors),
                         LOSS_TIMEOUT, 0.02)
    events["host_dropped"] = time.monotonic() - t0
    check(out and dropped, "the balancers and the cluster drop the lost host")
    time.sleep(RESTART_DELAY)
    events["host_restart"] = time.monotonic() - t0
    result["done"] = cluster.run("start", LOST)
    events["host_synced"] = time.monotonic() - t0


def kill_run(cluster, context):
    """The balancer holding the address dies, later a host; both come back."""
    alerts = new_alerts("kill")
    gate = threading.Semaphore(0)
    t0 = time.monotonic()
    threads, certificates = submit_all(context, alerts, gate, t0)
    release = Release(gate, t0, PACE)
    events = {}

    release.upto(SUBMISSIONS // 5)
    first = cluster.holder()
    check(first in BALANCERS, f"a balancer holds the floating address: {first}")
    other = next(lb for lb in BALANCERS if lb != first)
    events["balancer_lost"] = time.monotonic() - t0
    cluster.kill_balancer(first)
    events["balancer_killed"] = time.monotonic() - t0
    moved = [False]

    def watch_address():
        moved[0] = eventually(lambda: cluster.holder() == other, FAILOVER_TIMEOUT, 0.02)
        events["address_moved"] = time.monotonic() - t0
    watcher = threading.Thread(target=watch_address)
    watcher.start()
    release.upto(SUBMISSIONS // 2, until=lambda: not watcher.is_alive())
    watcher.join()
    check(moved[0], f"the floating address moved from {first} to {other}")

    # The dead balancer comes back as the backup: the address stays put.
    def start_balancer():
        started = cluster.run("start", first)
        check(started.returncode == 0, "deploy/cluster start " + first + ": " + started.stderr)
        check(eventually(lambda: cluster.serving(first) == set(HOSTS), 30), f"{first} serves all three hosts again")
        events["balancer_back"] = time.monotonic() - t0
    starter = threading.Thread(target=start_balancer)
    starter.start()
    release.upto(SUBMISSIONS // 2)
    starter.join()

    kill_host_under_burst(cluster, release, t0, events, "host_")
    restart = {}
    restarter = threading.Thread(target=restart_lost, args=(cluster, t0, events, restart))
    restarter.start()
    release.upto(SUBMISSIONS - SUBMISSIONS // 5)
    # The rest waits until the host is back in both balancers' rotation, so
    # it serves again within the run.
    back = eventually(lambda: "host_synced" in events and LOST in cluster.serving_everywhere(), REJOIN_TIMEOUT)
    events["host_serving"] = time.monotonic() - t0
    check(back, f"{LOST} is back in the balancers' rotation")
    release.finish(SUBMISSIONS)
    for t in threads:
        t.join()
    restarter.join()
    check(restart["done"].returncode == 0, "deploy/cluster start: " + restart["done"].stderr)
    check(cluster.holder() == other, f"{other} still holds the address after {first} came back")
    check(len(certificates) == 1, f"both balancers serve the same certificate ({len(certificates)} seen)")
    events["end"] = time.monotonic() - t0
    return alerts, events


def run_alerts(cluster, context, run, pace, script, catch_up=True):
    """Sends a run's alerts while script(release, t0, events) makes its
    failure; returns the alerts and the events' times."""
    alerts = new_alerts(run)
    gate = threading.Semaphore(0)
    t0 = time.monotonic()
    threads, _ = submit_all(context, alerts, gate, t0)
    release = Release(gate, t0, pace, catch_up)
    events = {}
    try:
        script(release, t0, events)
    finally:
        release.finish(SUBMISSIONS)
        for t in threads:
            t.join()
    events["end"] = time.monotonic() - t0
    return alerts, events


def partition_run(cluster, context):
    """CUT's node cut from the other two by nftables, then mended."""
    survivors = [h for h in HOSTS if h != CUT]

    def script(release, t0, events):
        release.upto(SUBMISSIONS // 4)
        events["cut"] = time.monotonic() - t0
        done = cluster.run("cut", CUT)
        check(done.returncode == 0, "deploy/cluster cut: " + done.stderr)
        events["cut_applied"] = time.monotonic() - t0
        seen = {}

        def watch():
            while len(seen) < 3 and time.monotonic() - t0 - events["cut"] < LOSS_TIMEOUT:
                now = time.monotonic() - t0
                if "out" not in seen and all(CUT not in cluster.serving(lb) for lb in cluster.live_balancers()):
                    seen["out"] = now
                if "alone" not in seen and cluster.status(CUT, "wsrep_ready") == "OFF":
                    seen["alone"] = now
                if "dropped" not in seen and all(cluster.status(h, "wsrep_cluster_size") == "2"
                                                 for h in survivors):
                    seen["dropped"] = now
                time.sleep(0.02)
        watcher = threading.Thread(target=watch)
        watcher.start()
        release.upto(SUBMISSIONS // 2, until=lambda: not watcher.is_alive())
        watcher.join()
        check(len(seen) == 3, f"the cut node leaves the rotation and the primary component: {seen}")
        events.update({f"cut_{k}": v for k, v in seen.items()})
        hold = time.monotonic() + CUT_HOLD
        release.upto(SUBMISSIONS // 2, until=lambda: time.monotonic() >= hold)
        time.sleep(max(0.0, hold - time.monotonic()))
        events["mended"] = time.monotonic() - t0
        done = cluster.run("mend", CUT)
        check(done.returncode == 0, "deploy/cluster mend: " + done.stderr)
        back = [False]

        def rejoin():
            back[0] = eventually(lambda: CUT in cluster.serving_everywhere() and
                                 cluster.status(CUT, "wsrep_local_state_comment") == "Synced", REJOIN_TIMEOUT, 0.1)
            events["cut_serving"] = time.monotonic() - t0
        waiter = threading.Thread(target=rejoin)
        waiter.start()
        release.upto(SUBMISSIONS - SUBMISSIONS // 5, until=lambda: not waiter.is_alive())
        waiter.join()
        check(back[0], f"{CUT} rejoins and is back in rotation once mended")

    return run_alerts(cluster, context, "cut", PACE, script)


def round_run(cluster, context):
    """deploy/cluster restart under load: every host drained and restarted in turn."""
    def script(release, t0, events):
        release.upto(SUBMISSIONS // 10)
        events["round"] = time.monotonic() - t0
        result = {}
        runner = threading.Thread(target=lambda: result.update(done=cluster.run("restart", timeout=1800)))
        runner.start()
        release.upto(SUBMISSIONS, until=lambda: not runner.is_alive())
        runner.join()
        events["round_done"] = time.monotonic() - t0
        done = result["done"]
        check(done.returncode == 0, "deploy/cluster restart: " + done.stdout + done.stderr)
        check(release.released < SUBMISSIONS, "the load lasted the whole round")
        check(eventually(lambda: cluster.serving_everywhere() == set(HOSTS), 30),
              "every host is back in rotation after the round")
        for line in done.stdout.splitlines():
            print("  " + line, flush=True)

    return run_alerts(cluster, context, "round", ROUND_PACE, script)


def delay_run(cluster, context):
    """CUT's link delayed by each of DELAYS_MS in turn, then its node's process
    stopped for each of STALLS_MS: whether the others drop the node, the round
    trip, and what the crews wait."""
    def script(release, t0, events):
        pace_until = lambda moment: release.upto(SUBMISSIONS, until=lambda: time.monotonic() >= moment)
        for ms in DELAYS_MS:
            done = cluster.run("delay", CUT, str(ms))
            check(done.returncode == 0, f"deploy/cluster delay {ms}: {done.stderr}")
            events[f"delay_{ms}"] = time.monotonic() - t0
            end = time.monotonic() + DELAY_HOLD
            dropped = [None]

            def watch():
                while time.monotonic() < end:
                    if cluster.status("h1", "wsrep_cluster_size") not in ("3", ""):
                        dropped[0] = time.monotonic() - t0
                        return
                    time.sleep(0.05)

            def measure():
                rtt = cluster.in_ns("h1", sys.executable, os.path.abspath(__file__), "--rtt", HOSTS[CUT], "3306")
                figure(f"delay_{ms}ms_round_trip_ms", rtt.stdout.strip() or rtt.stderr.strip())
            # The submissions go on meanwhile: both wait on threads of their own.
            helpers = [threading.Thread(target=watch), threading.Thread(target=measure)]
            for t in helpers:
                t.start()
            pace_until(end)
            for t in helpers:
                t.join()
            figure(f"delay_{ms}ms_node_dropped", "yes" if dropped[0] is not None else "no")
            events[f"undelay_{ms}"] = time.monotonic() - t0
            done = cluster.run("undelay", CUT)
            check(done.returncode == 0, f"deploy/cluster undelay: {done.stderr}")
            back = eventually(lambda: CUT in cluster.serving_everywhere() and
                              all(cluster.status(h, "wsrep_cluster_size") == "3" for h in HOSTS), REJOIN_TIMEOUT, 0.1)
            check(back, f"{CUT} is back in the cluster and in rotation after a {ms} ms delay")
            events[f"delay_{ms}_back"] = time.monotonic() - t0
            pace_until(time.monotonic() + 1.0)

        # A stall of the node itself: its process stopped, then continued.
        with open(os.path.join(cluster.dir, CUT, "mysqld.launch")) as f:
            group = int(f.read())
        for ms in STALLS_MS:
            events[f"stall_{ms}"] = time.monotonic() - t0
            os.killpg(group, signal.SIGSTOP)
            pace_until(time.monotonic() + ms / 1000)
            os.killpg(group, signal.SIGCONT)
            events[f"unstall_{ms}"] = time.monotonic() - t0
            dropped = eventually(lambda: cluster.status("h1", "wsrep_cluster_size") not in ("3", ""), 2.0, 0.05)
            figure(f"stall_{ms}ms_node_dropped", "yes" if dropped else "no")
            back = eventually(lambda: CUT in cluster.serving_everywhere() and
                              all(cluster.status(h, "wsrep_cluster_size") == "3" for h in HOSTS), REJOIN_TIMEOUT, 0.1)
            check(back, f"{CUT} is back in the cluster and in rotation after a {ms} ms stall")
            pace_until(time.monotonic() + 1.0)

    return run_alerts(cluster, context, "delay", DELAY_PACE, script, catch_up=False)


def under_way(alerts, start, end):
    return sum(1 for a in alerts if a.attempts and a.started <= end and a.started + a.seconds >= start)


def longest(alerts, start, end):
    """The longest wait of an alert under way at any moment in [start, end]."""
    return max((a.seconds for a in alerts if a.attempts and a.started <= end and a.started + a.seconds >= start),
               default=0.0)


def check_alerts(label, alerts, by_marker, receipts, clean=False):
    """Every alert against the rows: stored at last, and exactly once where
    the service keeps receipts; a second row only for an alert whose answer
    was lost at least once."""
    counts = collections.Counter()
    duplicates = 0
    for a in alerts:
        if not a.attempts:
            check(False, f"{label}: {a.marker} was never sent")
            continue
        n = len(by_marker.get(a.marker, []))
        for kind, served, _, _ in a.attempts:
            counts[kind] += 1
        counts["resent"] += len(a.attempts) > 1
        kinds = [f"{k} from {s or '-'}" for k, s, _, _ in a.attempts]
        if not check(a.kind == "stored", f"{label}: {a.marker} ended {kinds}: {a.raw!r}"):
            continue
        check(n >= 1, f"{label}: {a.marker} was answered stored and has no row")
        if n > 1:
            duplicates += n - 1
            lost = sum(k in ("network", "in_flight", "not_stored") for k, _, _, _ in a.attempts[:-1])
            check(n <= lost + 1, f"{label}: {a.marker} has {n} rows but lost only {lost} answers: {kinds}")
        if receipts:
            check(n == 1, f"{label}: {a.marker} has {n} rows although the service keeps receipts: {kinds}")
        if clean:
            check(len(a.attempts) == 1, f"{label}: {a.marker} was answered {kinds}")
    for kind in ("stored", "not_stored", "no_host", "in_flight", "network", "other", "resent"):
        figure(f"{label}_answers_{kind}", counts[kind])
    figure(f"{label}_duplicate_rows", duplicates)
    figure(f"{label}_longest_wait_seconds", f"{max((a.seconds for a in alerts if a.attempts), default=0):.2f}")
    return counts


def check_rows(cluster, runs, rate_counts, receipts):
    """runs: (label, alerts, clean) of every run, all checked against the
    nodes once they agree."""
    agreed, rows = settled_rows(cluster)
    check(agreed, "every node holds the same rows, the restarted ones included")
    table = rows["h1"] or []
    ids = [i for i, _ in table]
    check(len(ids) == len(set(ids)), "Ids are unique")
    check(ids == sorted(ids), "the board's query returns rows in Id order")
    by_marker = collections.defaultdict(list)
    for row_id, marker in table:
        by_marker[marker].append(row_id)

    all_alerts = []
    for label, alerts, clean in runs:
        check_alerts(label, alerts, by_marker, receipts, clean)
        all_alerts += alerts
    sent = {a.marker for a in all_alerts}
    test_rows = {m: v for m, v in by_marker.items() if not m.startswith("rate")}
    check(set(test_rows) <= sent, "every row belongs to a submission of this test")

    # Each NOT stored answer of a host is one of the error lines its service
    # printed, in the database's words.
    for host in HOSTS:
        lines = service_errors(cluster, host)
        refused = sum(k == "not_stored" and s == host for a in all_alerts for k, s, _, _ in a.attempts)
        check(refused <= sum(lines.values()), f"{host}: {refused} NOT stored answers, error lines {dict(lines)}")
        for line, n in lines.items():
            figure(f"service_{host}_error_line x{n}", line)
    # wrk counts answers, not markers: each of its redirects has a row, and
    # a row more is a request cut off when wrk stopped.
    for prefix, (wrk_sent, wrk_stored) in rate_counts.items():
        mine = [v for m, v in by_marker.items() if m.startswith(prefix + "-")]
        check(all(len(v) == 1 for v in mine), f"{prefix}: every marker stored once")
        check(wrk_stored <= len(mine) <= min(wrk_sent, wrk_stored + CLIENTS),
              f"{prefix}: {len(mine)} rows for {wrk_stored} redirects of {wrk_sent} sent")

    # Fixed auto-increment offsets: host hN's Ids leave N modulo 3, whoever
    # else is in the cluster at the time; the nodes' Ids never collide. Only
    # alerts stored at their first send tell which host wrote the row: a
    # resend is answered from its receipt by whichever host it reached.
    for host in HOSTS:
        mine = [by_marker[a.marker][0] for a in all_alerts
                if len(a.attempts) == 1 and a.kind == "stored" and a.served == host
                and len(by_marker.get(a.marker, [])) == 1]
        residues = {i % 3 for i in mine}
        check(residues == {int(host[1:]) % 3}, f"{host}'s Ids all leave {int(host[1:]) % 3} modulo 3: {residues}")
    # A resent alert's row tells by its Id which host wrote it: when every
    # earlier send to that host was answered "NOT stored" and the last
    # answer came from another, the cluster had kept an alert the crew was
    # told was not stored (safe with receipts: the resend finds it).
    writer = {int(h[1:]) % 3: h for h in HOSTS}
    kept = 0
    for a in all_alerts:
        ids = by_marker.get(a.marker, [])
        if len(a.attempts) > 1 and len(ids) == 1:
            host = writer[ids[0] % 3]
            earlier = [k for k, s, _, _ in a.attempts[:-1] if s == host]
            kept += bool(earlier) and all(k == "not_stored" for k in earlier) and a.attempts[-1][1] != host
    figure("answered_not_stored_yet_kept", kept)
    # What the board shows as newest is the highest Id, which is not always
    # the last one stored: count the pairs of one client's successive
    # submissions (the second sent after the first was answered) whose Ids
    # ran backwards.
    id_of = {m: v[0] for m, v in by_marker.items() if len(v) == 1}
    backwards = pairs = 0
    for label, alerts, _ in runs:
        last = {}
        for a in sorted((a for a in alerts if a.attempts and a.marker in id_of), key=lambda a: a.started):
            if a.client in last:
                pairs += 1
                backwards += id_of[a.marker] < id_of[last[a.client].marker]
            last[a.client] = a
    figure("successive_pairs_with_lower_id", f"{backwards} of {pairs}")
    figure("rows_total", len(table))
    figure("id_span_to_rows_ratio", f"{(max(ids) - min(ids) + 1) / max(1, len(ids)):.2f}")


def kill_figures(alerts, events):
    for name, value in events.items():
        figure(f"kill_run_{name}_at_seconds", f"{value:.2f}")
    figure("balancer_kill_to_address_moved_seconds", f"{events['address_moved'] - events['balancer_lost']:.2f}")
    figure("balancer_kill_longest_wait_seconds (goal 3)",
           f"{longest(alerts, events['balancer_lost'], events['address_moved']):.2f}")
    figure("balancer_kill_alerts_under_way", under_way(alerts, events['balancer_lost'], events['address_moved']))
    figure("host_kill_to_out_of_rotation_seconds", f"{events['host_out_of_rotation'] - events['host_lost']:.2f}")
    figure("host_kill_to_cluster_drop_seconds", f"{events['host_dropped'] - events['host_lost']:.2f}")
    figure("host_kill_longest_wait_seconds (goal 2)",
           f"{longest(alerts, events['host_lost'], events['host_dropped']):.2f}")
    figure("host_kill_alerts_under_way", under_way(alerts, events['host_lost'], events['host_dropped']))
    figure("rejoin_seconds", f"{events['host_synced'] - events['host_restart']:.2f}")
    figure("rejoin_to_serving_seconds", f"{events['host_serving'] - events['host_restart']:.2f}")
    quiet = [a.seconds for a in alerts if a.attempts and
             (a.started + a.seconds < events["balancer_lost"] or a.started > events["host_serving"])]
    figure("longest_wait_before_and_after_seconds", f"{max(quiet, default=0):.2f}")
    # The run really went through both losses.
    after = [a for a in alerts if a.attempts and a.started >= events["host_serving"]]
    check(under_way(alerts, events["balancer_lost"], events["address_moved"]) > 0 and
          under_way(alerts, events["host_lost"], events["host_dropped"]) > 0 and after,
          "submissions ran while the balancer and the host were lost, and after")
    check(any(a.served == LOST and a.kind == "stored" for a in after), "the restarted host stores submissions")


def partition_figures(alerts, events):
    for name, value in events.items():
        figure(f"cut_run_{name}_at_seconds", f"{value:.2f}")
    figure("cut_to_out_of_rotation_seconds (goal 2)", f"{events['cut_out'] - events['cut_applied']:.2f}")
    figure("cut_to_non_primary_seconds", f"{events['cut_alone'] - events['cut_applied']:.2f}")
    figure("cut_to_others_drop_it_seconds", f"{events['cut_dropped'] - events['cut_applied']:.2f}")
    figure("cut_longest_wait_seconds", f"{longest(alerts, events['cut'], events['cut_out']):.2f}")
    figure("mend_to_serving_seconds", f"{events['cut_serving'] - events['mended']:.2f}")


def round_figures(alerts, events):
    figure("round_seconds", f"{events['round_done'] - events['round']:.2f}")
    figure("round_longest_wait_seconds", f"{longest(alerts, events['round'], events['round_done']):.2f}")


def delay_figures(alerts, events):
    # Alerts sent while the delay held: one sent just before a delay ends can
    # wait into the next, which is close behind when the node was kept.
    for ms in DELAYS_MS:
        if f"delay_{ms}" in events and f"undelay_{ms}" in events:
            start, end = events[f"delay_{ms}"], events[f"undelay_{ms}"]
            waits = [a.seconds for a in alerts if a.attempts and start <= a.started <= end]
            figure(f"delay_{ms}ms_alerts_sent", len(waits))
            figure(f"delay_{ms}ms_longest_wait_seconds", f"{max(waits, default=0):.2f}")
    for ms in STALLS_MS:
        if f"stall_{ms}" in events:
            figure(f"stall_{ms}ms_longest_wait_seconds",
                   f"{longest(alerts, events[f'stall_{ms}'], events[f'unstall_{ms}']):.2f}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary")
    parser.add_argument("--logs", help="where to keep the cluster's logs when a check fails")
    # ADDRESS PORT, run from another of the cluster's namespaces.
    parser.add_argument("--connect", nargs=2, help=argparse.SUPPRESS)
    parser.add_argument("--rtt", nargs=2, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.connect:
        print(connect_outcome(args.connect[0], int(args.connect[1])))
        return 0
    if args.rtt:
        print(f"{round_trip_ms(args.rtt[0], int(args.rtt[1])):.0f}")
        return 0
    if not args.binary:
        parser.error("--binary is needed")
    if os.geteuid() != 0:
        print("the cluster test needs root (network namespaces, nftables)")
        return 77

    cluster = Cluster(args.binary)
    home = f"/proc/self/fd/{os.open('/proc/thread-self/ns/net', os.O_RDONLY)}"  # where this test began
    begin = time.monotonic()
    try:
        cluster.up()
        figure("up_seconds", f"{time.monotonic() - begin:.1f}")
        receipts = cluster.keeps_receipts()
        figure("service_keeps_receipts", "yes (0 duplicates demanded)" if receipts else "no (duplicates counted)")
        context = ssl.create_default_context(cafile=os.path.join(cluster.dir, "secrets", "ca.crt"))
        enter_namespace(f"/run/netns/{cluster.name}-out")
        check(eventually(lambda: cluster.serving_everywhere() == set(HOSTS) and len(cluster.live_balancers()) == 2,
                         30), "both balancers serve all three hosts")
        check_access(cluster, context)
        rate_counts = rate_phases(cluster)
        alerts, events = kill_run(cluster, context)
        kill_figures(alerts, events)
        runs = [("kill", alerts, False)]
        figure("ci_part_seconds", f"{time.monotonic() - begin:.1f}")
        if LONG:
            alerts, events = partition_run(cluster, context)
            partition_figures(alerts, events)
            runs.append(("cut", alerts, False))
            alerts, events = round_run(cluster, context)
            round_figures(alerts, events)
            runs.append(("round", alerts, True))
            alerts, events = delay_run(cluster, context)
            delay_figures(alerts, events)
            runs.append(("delay", alerts, False))
        check_rows(cluster, runs, rate_counts, receipts)
        check_board(cluster, context)
    finally:
        # Back out of the client's namespace: down ends whatever runs there.
        enter_namespace(home)
        if (failures or sys.exc_info()[0]) and args.logs and os.path.isdir(cluster.dir):
            keep_logs(cluster.dir, args.logs)
        pids = [(pid, start_time(pid)) for pid in cluster.pids()]
        down = cluster.run("down")
        print(down.stdout.strip())
        check(down.returncode == 0, "deploy/cluster down: " + down.stderr)
        check(not cluster.namespaces(), "down removes every namespace")
        check(not os.path.exists(cluster.dir), "down removes the state directory")
        left = [p for p in pids if p[1] is not None and alive(p[0]) and start_time(p[0]) == p[1]]
        check(not left, f"down ends every process: {left}")
        figure("test_seconds", f"{time.monotonic() - begin:.1f}")
    if failures:
        print(f"{len(failures)} check(s) failed")
        return 1
    print("all checks passed")
    return 0


def keep_logs(source, target):
    shutil.rmtree(target, ignore_errors=True)
    for base, _, files in os.walk(source):
        for name in files:
            if name.endswith((".log", ".out")):
                rel = os.path.relpath(os.path.join(base, name), source)
                os.makedirs(os.path.dirname(os.path.join(target, rel)), exist_ok=True)
                shutil.copy(os.path.join(base, name), os.path.join(target, rel))
    print("cluster logs kept in", target)


def settled_rows(cluster):
    """Every node's rows once they agree; None for a node that cannot be read."""
    result = {}

    def agree():
        for host in HOSTS:
            result[host] = cluster.rows(host)
        return all(r is not None for r in result.values()) and \
            len({tuple(r) for r in result.values()}) == 1
    agreed = eventually(agree, SETTLE_TIMEOUT, 1.0)
    return agreed, result


def service_errors(cluster, host):
    with open(os.path.join(cluster.dir, host, "service.log")) as f:
        return collections.Counter(
            line for line in f.read().splitlines()
            if line not in ("Connected to database", "Serving") and not line.startswith("--- started"))


def check_board(cluster, context):
    """The board is the same from every host, newest (highest Id) first."""
    user, password = cluster.secret("board-user"), cluster.secret("board-password")
    auth = {"Authorization": "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()}
    boards = collections.defaultdict(list)
    client = Client(context)
    for _ in range(3 * len(HOSTS)):
        begin = time.monotonic()
        status, headers, body = client.request("GET", "/er", headers=auth)
        seconds = time.monotonic() - begin
        check(status == 200, f"board answered {status}")
        boards[headers.get("x-served-by")].append(body)
    client.close()
    check(set(boards) == set(HOSTS), f"each host served the board: {sorted(boards)}")
    bodies = {b for served in boards.values() for b in served}
    check(len(bodies) == 1, "the board is identical whichever host answers")
    body = next(iter(bodies))
    shown = [int(i) for i in re.findall(rb'<span class="alert-id">Alert (\d+)</span>', body)]
    table = cluster.rows("h1") or []
    check(shown == [i for i, _ in reversed(table)], "the board lists the rows in reverse of the query's order")
    check(shown == sorted(shown, reverse=True), "the board lists the highest Id first")
    figure("board_rows", len(shown))
    figure("board_bytes", len(body))
    figure("board_last_fetch_seconds", f"{seconds:.2f}")


if __name__ == "__main__":
    sys.exit(main())
