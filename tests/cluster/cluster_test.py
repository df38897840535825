#!/usr/bin/env python3
"""The three-host topology of deploy/cluster under load, with one host lost.

Builds the cluster (deploy/cluster up) in namespaces of its own and, from the
outside client's namespace, over TLS through the load balancer:
- checks who may reach what: the crews' pages open, the board only with the
  login, the hosts' port 3333 closed to the outside, the secrets kept;
- measures submissions per second with one, two and three hosts serving;
- sends the kill run's submissions from 50 clients while one host is
  SIGKILLed (database and service) and later started again;
then checks every node's rows against every answer, and the board through
the balancer against the nodes' order. Figures are printed as
"figure NAME VALUE" lines for docs/deployment.md.

Needs root. QM_CLUSTER_SUBMISSIONS (default 2000) sets the size of the kill
run, QM_CLUSTER_RATE_SECONDS (default 5) the length of each rate phase.
"""
import argparse
import base64
import collections
import ctypes
import http.client
import os
import re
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
BALANCER = "10.77.2.1"
HOSTS = {"h1": "10.77.1.11", "h2": "10.77.1.12", "h3": "10.77.1.13"}
LOST = "h2"
CLIENTS = 50
ANSWER_TIMEOUT = 90         # seconds per request; the balancer gives up on a host after 60
REJOIN_TIMEOUT = 300        # seconds for the lost host to be back in the balancer's rotation
SETTLE_TIMEOUT = 120        # seconds for every node to hold the same rows
RESTART_DELAY = 1.0         # seconds, after the others have dropped it, before the host starts again
LOSS_TIMEOUT = 120          # seconds for the others to drop the lost node from the cluster
PACE = 150                  # submissions per second released during the kill run
BURST_WAIT = 2.0            # seconds to catch the host holding a submission before it is killed
CLONE_NEWNET = 0x40000000


def env_int(name, default, low, high):
    value = int(os.environ.get(name, default))
    return max(low, min(high, value))


SUBMISSIONS = env_int("QM_CLUSTER_SUBMISSIONS", 2000, 200, 200000)
RATE_SECONDS = env_int("QM_CLUSTER_RATE_SECONDS", 5, 1, 600)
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

    def admin(self, command):
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(10)
            s.connect(os.path.join(self.dir, "lb", "admin.sock"))
            s.sendall(command.encode() + b"\n")
            out = b""
            while chunk := s.recv(65536):
                out += chunk
        return out.decode()

    def sessions(self, host):
        """Requests the balancer has under way on host."""
        for line in self.admin("show stat").splitlines():
            f = line.split(",")
            if len(f) > 4 and f[0] == "services" and f[1] == host:
                return int(f[4] or 0)
        return 0

    def kill(self, host):
        """SIGKILL to host's service and database at once (deploy/cluster kill
        does the same, a shell's start-up later)."""
        for name in ("service.launch", "mysqld.launch"):
            with open(os.path.join(self.dir, host, name)) as f:
                os.killpg(int(f.read()), signal.SIGKILL)

    def serving(self):
        """Hosts the balancer sends to: operational state 2 and not in maintenance."""
        up = set()
        for line in self.admin("show servers state services").splitlines()[2:]:
            f = line.split()
            if len(f) > 6 and f[5] == "2" and int(f[6]) & 0x01 == 0:
                up.add(f[3])
        return up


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


class Client:
    """One crew's browser: a keep-alive TLS connection to the balancer."""

    def __init__(self, context):
        self.context = context
        self.conn = None

    def request(self, method, path, body=None, headers=None):
        if self.conn is None:
            self.conn = http.client.HTTPSConnection(BALANCER, 443, context=self.context, timeout=ANSWER_TIMEOUT)
        try:
            self.conn.request(method, path, body=body, headers=headers or {})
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


def form(marker):
    return urllib.parse.urlencode({
        "medical-or-trauma": "Medical", "age": "67", "sex": "Male", "nhs-number": "943 476 5919",
        "heart-rate": "96", "respiratory-rate": "18", "oxygen-saturation": "97", "gcs": "15",
        "blood-pressure": "135/85", "eta": "9 min", "interventions": "aspirin 300mg", "background": marker})


FORM_HEADERS = {"Content-Type": "application/x-www-form-urlencoded"}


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
    if status is None and b"RemoteDisconnected" in body:
        return "cut_off"         # the balancer closed the kept-alive connection without an answer
    return "other"


class Outcome:
    __slots__ = ("marker", "client", "started", "seconds", "status", "kind", "served", "raw")


def submit_all(context, markers, gate=None, t0=None):
    """Sends each marker once from CLIENTS threads; gate, when given, releases
    one submission per acquire."""
    t0 = t0 or time.monotonic()
    outcomes = [None] * len(markers)
    next_index = [0]
    lock = threading.Lock()

    def client_loop(number):
        client = Client(context)
        while True:
            if gate is not None:
                gate.acquire()
            with lock:
                i = next_index[0]
                next_index[0] += 1
            if i >= len(markers):
                break
            o = Outcome()
            o.marker, o.client = markers[i], number
            o.started = time.monotonic() - t0
            status, headers, body = client.request("POST", "/paramedicForm", form(o.marker), FORM_HEADERS)
            o.seconds = time.monotonic() - t0 - o.started
            o.status, o.kind, o.served = status, classify(status, headers, body), headers.get("x-served-by", "")
            o.raw = body[:200]
            outcomes[i] = o
        client.close()

    threads = [threading.Thread(target=client_loop, args=(n,)) for n in range(CLIENTS)]
    for t in threads:
        t.start()
    return threads, outcomes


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

    # From outside, the hosts answer nothing on the service's port or the
    # database's, although they are routed: a listener on another port of
    # the same host is reachable (the control).
    control = subprocess.Popen(
        ["ip", "netns", "exec", f"{cluster.name}-h1", "python3", "-c",
         "import socket,sys\ns=socket.create_server(('0.0.0.0',3999))\nprint('ready',flush=True)\n"
         "s.settimeout(20)\nc,_=s.accept()\nc.close()"], stdout=subprocess.PIPE, text=True)
    try:
        control.stdout.readline()
        with socket.create_connection((HOSTS["h1"], 3999), timeout=5):
            pass
        reached = True
    except OSError:
        reached = False
    finally:
        control.wait(timeout=30)
    check(reached, "the outside reaches an open port of a host (routing works)")
    for host, address in HOSTS.items():
        for port in (3333, 3306, 4567):
            try:
                with socket.create_connection((address, port), timeout=5):
                    outcome = "connected"
            except ConnectionRefusedError:
                outcome = "refused"
            except OSError as e:
                outcome = repr(e)
            check(outcome == "refused", f"outside to {host}:{port}: expected refused, got {outcome}")
    try:
        with socket.create_connection((BALANCER, 80), timeout=5):
            plain = "connected"
    except ConnectionRefusedError:
        plain = "refused"
    check(plain == "refused", "no plain HTTP on the balancer")

    # The secrets: made at start, 0600, never printed, the balancer holding
    # only a hash of the board password, no process carrying the database
    # password on its command line.
    secrets = os.path.join(cluster.dir, "secrets")
    check(stat.S_IMODE(os.stat(secrets).st_mode) == 0o700, "secrets directory is 0700")
    for name in ("db-password", "board-password", "ca.key", "lb.key", "lb.pem"):
        check(stat.S_IMODE(os.stat(os.path.join(secrets, name)).st_mode) == 0o600, f"{name} is 0600")
    db_password = cluster.secret("db-password")
    check(len(db_password) >= 20 and len(password) >= 20, "generated secrets are long")
    check(db_password not in cluster.up_output and password not in cluster.up_output, "up prints no secret")
    with open(os.path.join(cluster.dir, "lb", "haproxy.cfg")) as f:
        config = f.read()
    check(password not in config and f"user {user} password $6$" in config, "HAProxy holds a SHA-512 crypt hash only")
    for pid in cluster.pids():
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                check(db_password.encode() not in f.read(), f"process {pid} has no password in its arguments")
        except FileNotFoundError:
            pass


def rate_phases(cluster):
    """Submissions per second with one, two and three hosts serving, from
    wrk (the test's own clients are slower than the cluster). Returns the
    markers' prefixes with what wrk counted."""
    phases, rates = {}, {}
    for count in (1, 2, 3):
        serving = [f"h{n}" for n in range(1, count + 1)]
        for host in HOSTS:
            cluster.admin(f"set server services/{host} state {'ready' if host in serving else 'maint'}")
        check(eventually(lambda: cluster.serving() == set(serving), 30), f"balancer serves {serving}")
        prefix = f"rate{count}"
        done = subprocess.run(
            ["wrk", "-t", "4", "-c", str(CLIENTS), "-d", f"{RATE_SECONDS}s", "-s", WRK_SCRIPT,
             f"https://{BALANCER}/paramedicForm", "--", prefix],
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
        cluster.admin(f"set server services/{host} state ready")
    check(eventually(lambda: cluster.serving() == set(HOSTS), 30), "balancer serves all three again")
    return phases


def kill_run(cluster, context):
    markers = [f"kill-{i}" for i in range(SUBMISSIONS)]
    kill_after, hold_back = SUBMISSIONS // 4, SUBMISSIONS // 5
    gate = threading.Semaphore(0)
    t0 = time.monotonic()
    threads, outcomes = submit_all(context, markers, gate, t0)
    events = {}

    released = 0

    def release(upto):
        # One submission every 1/PACE s from the start; late ones at once.
        nonlocal released
        while released < upto:
            time.sleep(max(0.0, t0 + released / PACE - time.monotonic()))
            gate.release()
            released += 1

    release(kill_after)
    # The host dies under a burst, while it holds a submission if it can be
    # caught doing so: its service first, so what it held is answered by
    # the balancer, then its database.
    gate.release(CLIENTS)
    released += CLIENTS
    eventually(lambda: cluster.sessions(LOST) > 0, BURST_WAIT, 0.0005)
    events["lost"] = time.monotonic() - t0
    cluster.kill(LOST)
    events["killed"] = time.monotonic() - t0
    restart = {}

    # The host is started again once the others have dropped its node (the
    # cluster forgets a silent node after several seconds; a node back
    # before that is turned away and waits). Submissions go on meanwhile.
    def restart_host():
        survivors = [h for h in HOSTS if h != LOST]
        out_of_rotation = eventually(lambda: LOST not in cluster.serving(), LOSS_TIMEOUT, 0.05)
        events["out_of_rotation"] = time.monotonic() - t0
        dropped = eventually(lambda: all(cluster.status(h, "wsrep_cluster_size") == "2" for h in survivors),
                             LOSS_TIMEOUT, 0.05)
        events["dropped"] = time.monotonic() - t0
        check(out_of_rotation and dropped, "the balancer and the cluster drop the lost host")
        time.sleep(RESTART_DELAY)
        events["restart"] = time.monotonic() - t0
        restart["done"] = cluster.run("start", LOST)
        events["synced"] = time.monotonic() - t0
    restarter = threading.Thread(target=restart_host)
    restarter.start()
    release(SUBMISSIONS - hold_back)
    # The rest waits until the host is back in the balancer's rotation, so
    # it serves again within the run.
    back = eventually(lambda: LOST in cluster.serving(), REJOIN_TIMEOUT)
    events["serving"] = time.monotonic() - t0
    check(back, f"{LOST} is back in the balancer's rotation")
    release(SUBMISSIONS)
    gate.release(CLIENTS)  # lets every client see the end
    for t in threads:
        t.join()
    restarter.join()
    check(restart["done"].returncode == 0, "deploy/cluster start: " + restart["done"].stderr)
    return outcomes, events


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--logs", help="where to keep the cluster's logs when a check fails")
    args = parser.parse_args()
    if os.geteuid() != 0:
        print("the cluster test needs root (network namespaces, nftables)")
        return 77

    cluster = Cluster(args.binary)
    home = f"/proc/self/fd/{os.open('/proc/thread-self/ns/net', os.O_RDONLY)}"  # where this test began
    begin = time.monotonic()
    try:
        cluster.up()
        figure("up_seconds", f"{time.monotonic() - begin:.1f}")
        context = ssl.create_default_context(cafile=os.path.join(cluster.dir, "secrets", "ca.crt"))
        enter_namespace(f"/run/netns/{cluster.name}-out")
        check(eventually(lambda: cluster.serving() == set(HOSTS), 30), "the balancer serves all three hosts")
        check_access(cluster, context)
        rate_counts = rate_phases(cluster)
        kill_outcomes, events = kill_run(cluster, context)
        check_rows(cluster, rate_counts, kill_outcomes, events)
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
        left = [p for p in pids if p[1] is not None and start_time(p[0]) == p[1]]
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


def check_rows(cluster, rate_counts, kill_outcomes, events):
    for name, value in events.items():
        figure(f"kill_run_{name}_at_seconds", f"{value:.2f}")
    figure("balancer_drops_host_seconds", f"{events['out_of_rotation'] - events['lost']:.2f}")
    figure("cluster_drops_node_seconds", f"{events['dropped'] - events['lost']:.2f}")
    figure("rejoin_seconds", f"{events['synced'] - events['restart']:.2f}")
    figure("rejoin_to_serving_seconds", f"{events['serving'] - events['restart']:.2f}")
    with open(os.path.join(cluster.dir, LOST, "error.log")) as f:
        log = f.read()
    last_start = log.split("Starting MariaDB")[-1]
    figure("rejoin_transfer", "IST" if "IST received" in last_start else "SST" if "SST received" in last_start
           else "unknown")

    agreed, rows = settled_rows(cluster)
    check(agreed, "every node holds the same rows, the restarted one included")
    table = rows["h1"] or []
    ids = [i for i, _ in table]
    check(len(ids) == len(set(ids)), "Ids are unique")
    check(ids == sorted(ids), "the board's query returns rows in Id order")
    by_marker = collections.defaultdict(list)
    for row_id, marker in table:
        by_marker[marker].append(row_id)

    counts = collections.Counter()
    explained_rows = 0
    all_outcomes = kill_outcomes
    for o in all_outcomes:
        if o is None:
            check(False, "a submission was never sent")
            continue
        n = len(by_marker.get(o.marker, []))
        counts[o.kind] += 1
        if o.kind == "stored":
            check(n == 1, f"{o.marker} was answered stored and has {n} rows")
        elif o.kind in ("not_stored", "no_host"):
            check(n == 0, f"{o.marker} was answered NOT stored ({o.status} from {o.served}) and has {n} rows")
        elif o.kind == "in_flight":
            # The lost host held it when it died; the cluster may have
            # committed it first. The crew was told it may be missing.
            check(n <= 1, f"{o.marker} has {n} rows")
            check(o.served == LOST and o.started < events["serving"],
                  f"{o.marker}: {o.status} from {o.served} at {o.started:.2f} s, not the lost host")
            explained_rows += n
            counts["in_flight_with_row"] += n
        elif o.kind == "cut_off":
            # HAProxy's answer to a host lost under a request on a kept-alive
            # connection: no answer at all. Only a request under way on the
            # lost host may meet it: one answered after the kill, sent
            # before the balancer took the host out.
            check(n <= 1, f"{o.marker} has {n} rows")
            check(o.started < events["out_of_rotation"] and o.started + o.seconds >= events["lost"],
                  f"{o.marker}: cut off at {o.started:.3f}+{o.seconds:.3f} s, not while the host was lost")
            counts["cut_off_sent_after_kill"] += o.started >= events["killed"]
            explained_rows += n
            counts["cut_off_with_row"] += n
        else:
            check(False, f"{o.marker} got neither stored nor a NOT stored page: {o.status} {o.raw!r}")
    # Each NOT stored answer of a host is one of the error lines its service
    # printed, in the database's words.
    for host in HOSTS:
        lines = service_errors(cluster, host)
        refused = sum(o.kind == "not_stored" and o.served == host for o in all_outcomes if o)
        check(refused <= sum(lines.values()), f"{host}: {refused} NOT stored answers, error lines {dict(lines)}")
        for line, n in lines.items():
            figure(f"service_{host}_error_line x{n}", line)
    sent = {o.marker for o in all_outcomes if o}
    kill_rows = {m: v for m, v in by_marker.items() if not m.startswith("rate")}
    check(set(kill_rows) <= sent, "every row belongs to a submission of this test")
    check(sum(len(v) for v in kill_rows.values()) == counts["stored"] + explained_rows,
          "rows are the stored answers and the explained in-flight ones, nothing else")
    # wrk counts answers, not markers: each of its redirects has a row, and
    # a row more is a request cut off when wrk stopped.
    for prefix, (wrk_sent, wrk_stored) in rate_counts.items():
        mine = [v for m, v in by_marker.items() if m.startswith(prefix + "-")]
        check(all(len(v) == 1 for v in mine), f"{prefix}: every marker stored once")
        check(wrk_stored <= len(mine) <= min(wrk_sent, wrk_stored + CLIENTS),
              f"{prefix}: {len(mine)} rows for {wrk_stored} redirects of {wrk_sent} sent")

    # The kill run really lost a host and got it back.
    lost_window = [o for o in kill_outcomes
                   if o and o.started + o.seconds >= events["lost"] and o.started < events["serving"]]
    after = [o for o in kill_outcomes if o and o.started >= events["serving"]]
    check(len(lost_window) > 0 and len(after) > 0, "submissions ran while the host was lost and after")
    check(all(o.kind == "stored" for o in after), "everything sent after the host was back is stored")
    check(any(o.served == LOST and o.kind == "stored" for o in after), "the restarted host stores submissions")
    for kind in ("stored", "not_stored", "no_host", "in_flight", "in_flight_with_row", "cut_off",
                 "cut_off_with_row", "cut_off_sent_after_kill", "other"):
        figure(f"answers_{kind}", counts[kind])
    kill_answers = [o for o in kill_outcomes if o]
    figure("kill_run_submissions", len(kill_answers))
    figure("longest_answer_while_lost_seconds", f"{max((o.seconds for o in lost_window), default=0):.2f}")
    figure("longest_answer_otherwise_seconds",
           f"{max((o.seconds for o in kill_answers if o not in lost_window), default=0):.2f}")
    figure("answers_over_1s_while_lost", sum(o.seconds > 1 for o in lost_window))
    for host in HOSTS:
        figure(f"kill_run_stored_by_{host}", sum(o.kind == "stored" and o.served == host for o in kill_answers))

    # Auto-increment offsets: with three nodes, each node's Ids step by 3
    # from an offset of its own, so one host's rows share a residue and the
    # Ids of one host alone are not consecutive.
    id_of = {m: v[0] for m, v in by_marker.items() if len(v) == 1}
    residues = {}
    before_loss = [o for o in kill_outcomes if o and o.kind == "stored" and o.started + o.seconds < events["lost"]]
    for host in HOSTS:
        mine = sorted(id_of[o.marker] for o in before_loss if o.served == host)
        residues[host] = {i % 3 for i in mine}
        check(len(residues[host]) == 1, f"{host}'s Ids share one offset modulo 3: {sorted(residues[host])[:5]}")
    check(len(set().union(*residues.values())) == 3, f"the three nodes have different offsets: {residues}")
    one_host = sorted(v[0] for m, v in by_marker.items() if m.startswith("rate1-"))
    steps = collections.Counter(b - a for a, b in zip(one_host, one_host[1:]))
    # An insert the node gave up (a refused or rolled-back one) uses its Id
    # up too, so a gap may be any multiple of 3; most are exactly 3.
    check(all(step % 3 == 0 for step in steps) and steps[3] >= 0.9 * sum(steps.values()),
          f"one node alone writes Ids 3 apart, or a multiple of 3 past an Id given up: {dict(steps)}")
    # What the board shows as newest is the highest Id, which is not always
    # the last one stored: count the pairs of one client's successive
    # submissions (the second sent after the first was answered) whose Ids
    # ran backwards.
    backwards = 0
    pairs = 0
    last = {}
    for o in sorted((o for o in kill_outcomes if o and o.marker in id_of), key=lambda o: o.started):
        if o.client in last:
            pairs += 1
            backwards += id_of[o.marker] < id_of[last[o.client].marker]
        last[o.client] = o
    figure("successive_pairs_with_lower_id", f"{backwards} of {pairs}")
    figure("rows_total", len(table))
    figure("id_span_to_rows_ratio", f"{(max(ids) - min(ids) + 1) / max(1, len(ids)):.2f}")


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
