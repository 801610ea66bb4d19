#!/usr/bin/env python3
"""HTTP/3 throughput and connection-rate figures on 127.0.0.1.

Two measurements per client/server pair, each over --rounds rounds:
  - bulk: one GET of a 200 MB file, body discarded (client -q);
  - small: 50 sequential GETs of a 1 kB file, a new connection each.
Prints the median wall time, the client's CPU time (user + system, from the
child's rusage) and the server's CPU time over the same span (from /proc).

    bench/h3/run.py                 # every pair that has its programs
    bench/h3/run.py --rounds 3 --pair ngtcp2

Build nothing here: the ngtcp2 programs come from scripts/install-deps.sh.
"""
import argparse
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "interop"))
import run as interop  # noqa: E402  (loopback plumbing shared with the interop matrix)

BULK_SIZE = 200 * 1000 * 1000
SMALL_SIZE = 1000
SMALL_GETS = 50
CLK_TCK = os.sysconf("SC_CLK_TCK")


# A pair: how to start its server on a port and document root, and the client
# command that GETs one URL and discards the body. The client must exit 0
# once the response is complete.
def ngtcp2_server(bin_, port, key, cert, root):
    return [bin_, "-q", "-d", root, interop.ADDR, str(port), key, cert]


def ngtcp2_client(bin_, port, url):
    return [bin_, "-q", "--exit-on-all-streams-close", interop.ADDR, str(port), url]


PAIRS = {
    "ngtcp2": {"server_bin": "gtlsserver", "client_bin": "gtlsclient",
               "server": ngtcp2_server, "client": ngtcp2_client},
    # ---- SLOT: kavri's pair (kvr-h3-server / kvr-h3-client) ----------------
    # Fill in once the example programs exist, e.g.
    # "kavri": {"server_bin": "build/release/examples/kvr-h3-server",
    #           "client_bin": "build/release/examples/kvr-h3-client",
    #           "server": kavri_server, "client": kavri_client},
    # and mixed pairs (kavri client against gtlsserver, and the reverse).
}


def proc_cpu(pid):
    """User + system seconds the process has used so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def timed_client(argv):
    """Wall seconds and CPU seconds of one client run; raises when it fails."""
    t0 = time.monotonic()
    p = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    _, status, ru = os.wait4(p.pid, 0)
    wall = time.monotonic() - t0
    p.returncode = os.waitstatus_to_exitcode(status)
    if p.returncode != 0:
        raise RuntimeError(f"client exited {p.returncode}: {' '.join(argv)}")
    return wall, ru.ru_utime + ru.ru_stime


def bench_pair(name, pair, rounds, work):
    sbin, cbin = interop.find_bin(pair["server_bin"]), interop.find_bin(pair["client_bin"])
    key, cert = interop.make_cert(work)
    root = os.path.join(work, "www")
    os.makedirs(root, exist_ok=True)
    interop.write_random(os.path.join(root, "bulk"), BULK_SIZE)
    interop.write_random(os.path.join(root, "small"), SMALL_SIZE)
    port = interop.free_udp_port()
    srv = interop.start_server(pair["server"](sbin, port, key, cert, root), os.path.join(work, "server.log"), port)
    try:
        url = f"https://{interop.ADDR}:{port}/"
        bulk, small = [], []
        for _ in range(rounds):
            s0 = proc_cpu(srv.pid)
            wall, cpu = timed_client(pair["client"](cbin, port, url + "bulk"))
            bulk.append((wall, cpu, proc_cpu(srv.pid) - s0))
        for _ in range(rounds):
            s0 = proc_cpu(srv.pid)
            t0, cpu = time.monotonic(), 0.0
            for _ in range(SMALL_GETS):
                cpu += timed_client(pair["client"](cbin, port, url + "small"))[1]
            small.append((time.monotonic() - t0, cpu, proc_cpu(srv.pid) - s0))
    finally:
        interop.stop_server(srv, signal.SIGINT)

    def med(rows, i):
        return statistics.median(r[i] for r in rows)

    w = med(bulk, 0)
    print(f"{name}: bulk 200 MB GET, {rounds} rounds: median wall {w:.3f} s ({BULK_SIZE * 8 / w / 1e9:.2f} Gbit/s), "
          f"client CPU {med(bulk, 1):.3f} s, server CPU {med(bulk, 2):.3f} s"
          f"  [walls {', '.join(f'{r[0]:.3f}' for r in bulk)}]")
    w = med(small, 0)
    print(f"{name}: {SMALL_GETS} sequential 1 kB GETs (a connection each), {rounds} rounds: median wall {w:.3f} s "
          f"({w / SMALL_GETS * 1000:.2f} ms per GET), client CPU {med(small, 1):.3f} s, server CPU {med(small, 2):.3f} s")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--pair", action="append", choices=PAIRS, help="only this pair (repeatable)")
    args = ap.parse_args()
    # The bulk run needs big socket buffers to be meaningful; say what they are.
    with open("/proc/sys/net/core/rmem_max") as f:
        print(f"net.core.rmem_max={f.read().strip()}, {os.cpu_count()} CPUs, load {os.getloadavg()[0]:.1f}")
    for name in args.pair or PAIRS:
        with tempfile.TemporaryDirectory(prefix="kavri-h3bench-") as work:
            bench_pair(name, PAIRS[name], args.rounds, work)
    return 0


if __name__ == "__main__":
    sys.exit(main())
