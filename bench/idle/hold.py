"""Holds N keep-alive connections to a server, each after one answered GET,
and reports the server's resident memory per connection and how long a
fresh client's GET / takes while they are held, against the same without.

    hold.py PORT PATH N PID[,PID...]
"""
import socket
import sys
import time


def rss_kib(pids):
    total = 0
    for pid in pids:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    total += int(line.split()[1])
    return total


def rss_split_kib(pid, stack_kib=128):
    """(KiB resident in mappings of stack_kib, KiB resident in the rest)."""
    stacks = rest = 0
    size = 0
    with open(f"/proc/{pid}/smaps") as smaps:
        for line in smaps:
            first = line.split()[0]
            if "-" in first and not first.endswith(":"):
                low, high = (int(x, 16) for x in first.split("-"))
                size = (high - low) // 1024
            elif first == "Rss:":
                if size == stack_kib:
                    stacks += int(line.split()[1])
                else:
                    rest += int(line.split()[1])
    return stacks, rest


def get(port, path, conn=None):
    """One GET on conn (or a new connection); returns the seconds it took."""
    own = conn is None
    start = time.perf_counter()
    if own:
        conn = socket.create_connection(("127.0.0.1", port))
    conn.sendall(f"GET {path} HTTP/1.1\r\nHost: localhost\r\n\r\n".encode())
    data = b""
    while b"\r\n\r\n" not in data:
        more = conn.recv(65536)
        if not more:
            raise ConnectionError("closed before the answer")
        data += more
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(body) < length:
        more = conn.recv(65536)
        if not more:
            raise ConnectionError("closed in the body")
        body += more
    took = time.perf_counter() - start
    if own:
        conn.close()
    return took


def fresh_p99(port, path, runs=200):
    times = sorted(get(port, path) for _ in range(runs))
    return times[int(len(times) * 0.99) - 1]


def main():
    port, path, n = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
    pids = [int(p) for p in sys.argv[4].split(",")]
    unloaded = fresh_p99(port, path)
    before = rss_kib(pids)
    held = []
    start = time.perf_counter()
    for _ in range(n):
        conn = socket.create_connection(("127.0.0.1", port))
        get(port, path, conn)
        held.append(conn)
    opened = time.perf_counter() - start
    time.sleep(2)
    after = rss_kib(pids)
    loaded = fresh_p99(port, path)
    stacks, rest = rss_split_kib(pids[0])
    print(f"resident of {pids[0]}: {stacks} KiB in 128 KiB mappings (fiber stacks), {rest} KiB elsewhere",
          file=sys.stderr)
    print(f"{n} {opened:.1f} {before} {after} {(after - before) / n:.2f} {unloaded * 1000:.3f} {loaded * 1000:.3f}")
    for conn in held:
        conn.close()


main()
