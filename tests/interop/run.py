#!/usr/bin/env python3
"""HTTP/3 interop matrix between two example programs on 127.0.0.1.

Each case gets a throwaway certificate, a free port and a fresh document
root; the server is started, the client fetches (or posts) over loopback, and
the case passes when:
  - every fetched body has the SHA-256 of the file it was served from,
  - the client exited 0 and the server was still up and stopped cleanly,
  - each side's log holds its success marker and the markers of the case's
    feature (Retry seen, key update done, 0-RTT accepted, ...).

    tests/interop/run.py                      # ngtcp2 <-> ngtcp2, every case
    tests/interop/run.py --client kavri --server ngtcp2 --case get-10MB
    tests/interop/run.py --list

Python 3 standard library only. Nothing binds outside 127.0.0.1.
"""
import argparse
import hashlib
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

ADDR = "127.0.0.1"
CHACHA_ONLY = "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+CHACHA20-POLY1305"
LOSS = "0.05"  # per direction and side

# ---- the cases ------------------------------------------------------------
# files: name -> size served from the document root; get: the paths the client
# asks for, in order; features: what else the case turns on (see the adapters).
CASES = [
    {"name": "get-1B", "files": {"f1": 1}, "get": ["f1"], "features": []},
    {"name": "get-100kB", "files": {"f100k": 100_000}, "get": ["f100k"], "features": []},
    {"name": "get-10MB", "files": {"f10m": 10_000_000}, "get": ["f10m"], "features": []},
    {"name": "parallel-20", "files": {f"p{i:02}": 10_000 + i for i in range(20)},
     "get": [f"p{i:02}" for i in range(20)], "features": []},
    {"name": "post", "files": {"f1": 1}, "get": ["f1"], "features": ["post"], "upload": 300_000},
    {"name": "resume-0rtt", "files": {"f1": 1, "f100k": 100_000}, "get": ["f100k"],
     "features": ["resume"], "first_get": ["f1"]},
    {"name": "draft-29", "files": {"f100k": 100_000}, "get": ["f100k"], "features": ["draft29"]},
    {"name": "retry", "files": {"f100k": 100_000}, "get": ["f100k"], "features": ["retry"]},
    {"name": "key-update", "files": {"f10m": 10_000_000}, "get": ["f10m"], "features": ["keyupdate"]},
    {"name": "chacha20", "files": {"f100k": 100_000}, "get": ["f100k"], "features": ["chacha20"]},
    {"name": "loss", "files": {"f1m": 1_000_000}, "get": ["f1m"], "features": ["loss"]},
]


# ---- the programs ---------------------------------------------------------
# An adapter turns a case into a command line for one role and knows what
# that program writes to its log. Contract for a client: it fetches every URL
# given, saves each body as <download dir>/<last path component>, and exits 0
# once all are done. Contract for a server: it serves <root>, keeps running
# until the stop signal, then exits with stop_code.
class Ngtcp2:
    """Debian's ngtcp2 examples (gtlsclient / gtlsserver, 0.12)."""
    client_bin = "gtlsclient"
    server_bin = "gtlsserver"
    stop_signal = signal.SIGINT
    stop_code = 0
    client_markers = ["QUIC handshake has completed"]
    server_markers = ["QUIC handshake has completed"]
    # feature -> (client must log, server must log); for "resume" these hold
    # for the second, resumed connection.
    feature_markers = {
        "draft29": ([r"version=0xff00001d"], [r"version=0xff00001d"]),
        "retry": ([r"pkt rx .*type=Retry"], [r"Sending Retry packet", r"Verifying Retry token"]),
        "keyupdate": ([r"Initiate key update"], [r"pkt rx .*type=1RTT k=1"]),
        "chacha20": ([r"Negotiated cipher suite is CHACHA20-POLY1305"],
                     [r"Negotiated cipher suite is CHACHA20-POLY1305"]),
        "loss": ([r"Simulated (incoming|outgoing) packet loss"], [r"Simulated (incoming|outgoing) packet loss"]),
        "resume": ([r"pkt tx .*type=0RTT"], [r"frm rx .* 0RTT STREAM"]),
    }
    # Must not appear: the server refused the early data.
    client_refusals = {"resume": [r"Early data was rejected"]}

    @staticmethod
    def both_sides(f):
        """Flags both programs spell alike."""
        argv = []
        if "chacha20" in f:
            argv.append("--ciphers=" + CHACHA_ONLY)
        if "loss" in f:
            argv += ["-t", LOSS, "-r", LOSS]
        return argv

    def server_argv(self, bin_, case, port, key, cert, root):
        f = case["features"]
        argv = [bin_, "--no-quic-dump", "-d", root]
        if "post" not in f:
            # The body dump is what reports a request body's size.
            argv.append("--no-http-dump")
        if "retry" in f:
            argv.append("-V")
        return argv + self.both_sides(f) + [ADDR, str(port), key, cert]

    def client_argv(self, bin_, case, port, urls, dl, state, upload):
        f = case["features"]
        argv = [bin_, "--no-quic-dump", "--no-http-dump", "--exit-on-all-streams-close", "--download", dl]
        if "draft29" in f:
            argv += ["-v", "0xff00001d"]
        if "keyupdate" in f:
            argv.append("--key-update=1ms")
        argv += self.both_sides(f)
        if "resume" in f:
            argv += ["--session-file=" + os.path.join(state, "session.pem"),
                     "--tp-file=" + os.path.join(state, "tp.txt")]
        if upload:
            argv += ["-m", "POST", "-d", upload]
        return argv + [ADDR, str(port)] + urls

    def server_upload_bytes(self, log):
        """Request-body bytes the server reports having received."""
        return sum(int(n) for n in re.findall(r"http: stream 0x[0-9a-f]+ body (\d+) bytes", log))


class Kavri:
    # ---- SLOT: kavri's kvr-h3-client / kvr-h3-server ----------------------
    # To be filled once the example programs exist: binaries (build/release/
    # examples/...), their flags for each feature, their log markers, the
    # stop signal and how the server reports request-body bytes. Until then
    # choosing this adapter fails at once.
    client_bin = "kvr-h3-client"
    server_bin = "kvr-h3-server"

    def __init__(self):
        sys.exit("run.py: the kavri adapter is not written yet (see the SLOT in tests/interop/run.py)")


ADAPTERS = {"ngtcp2": Ngtcp2, "kavri": Kavri}


# ---- plumbing -------------------------------------------------------------
def find_bin(name):
    # gtlsserver lives in /usr/sbin, which a normal user's PATH may lack.
    path = shutil.which(name) or shutil.which(name, path="/usr/sbin:/sbin")
    if not path:
        sys.exit(f"run.py: {name} not found (scripts/install-deps.sh installs the ngtcp2 programs)")
    return path


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind((ADDR, 0))
        return s.getsockname()[1]


def port_bound(port):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        try:
            s.bind((ADDR, port))
        except OSError:
            return True
    return False


def make_cert(d):
    key, cert = os.path.join(d, "key.pem"), os.path.join(d, "cert.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return key, cert


def write_random(path, size):
    with open(path, "wb") as f:
        left = size
        while left:
            n = min(left, 1 << 20)
            f.write(os.urandom(n))
            left -= n


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def read_log(path):
    with open(path, "rb") as f:
        return f.read().decode("utf-8", "replace")


def missing_markers(log, patterns):
    return [p for p in patterns if not re.search(p, log)]


class Failure(Exception):
    pass


def start_server(argv, log_path, port):
    """Starts the server and waits until it holds its port."""
    with open(log_path, "wb") as log:
        srv = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    deadline = time.monotonic() + 5
    while not port_bound(port):
        if srv.poll() is not None or time.monotonic() > deadline:
            stop_server(srv, signal.SIGKILL)
            raise Failure(f"server did not bind its port within 5 s (exit {srv.returncode}, log {log_path})")
        time.sleep(0.02)
    return srv


def stop_server(srv, sig):
    """Sends sig and waits; False when the server had to be killed."""
    if srv.poll() is not None:
        return True
    srv.send_signal(sig)
    try:
        srv.wait(5)
        return True
    except subprocess.TimeoutExpired:
        srv.kill()
        srv.wait()
        return False


def run_client(argv, log_path, timeout):
    with open(log_path, "wb") as log:
        try:
            p = subprocess.run(argv, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, timeout=timeout)
        except subprocess.TimeoutExpired:
            raise Failure(f"client still running after {timeout} s (log {log_path})")
    if p.returncode != 0:
        raise Failure(f"client exited {p.returncode} (log {log_path})")


def run_case(case, client, server, bins, work, timeout):
    root, dl, state = (os.path.join(work, d) for d in ("www", "dl", "state"))
    for d in (root, dl, state):
        os.makedirs(d)
    key, cert = make_cert(work)
    for name, size in case["files"].items():
        write_random(os.path.join(root, name), size)
    upload = None
    if "post" in case["features"]:
        upload = os.path.join(work, "upload.bin")
        write_random(upload, case["upload"])

    port = free_udp_port()
    srv_log = os.path.join(work, "server.log")
    srv = start_server(server.server_argv(bins["server"], case, port, key, cert, root), srv_log, port)
    try:
        def urls(paths):
            return [f"https://{ADDR}:{port}/{p}" for p in paths]

        if "resume" in case["features"]:
            # First connection only fetches the session ticket and parameters.
            first_log = os.path.join(work, "client-first.log")
            run_client(client.client_argv(bins["client"], case, port, urls(case["first_get"]), dl, state, None),
                       first_log, timeout)
            if not os.listdir(state):
                raise Failure("first connection saved no session state")
        cli_log = os.path.join(work, "client.log")
        run_client(client.client_argv(bins["client"], case, port, urls(case["get"]), dl, state, upload),
                   cli_log, timeout)

        for name in case["get"]:
            got = os.path.join(dl, name)
            if not os.path.exists(got):
                raise Failure(f"{name}: not downloaded")
            if sha256(got) != sha256(os.path.join(root, name)):
                raise Failure(f"{name}: SHA-256 differs from the served file")

        if srv.poll() is not None:
            raise Failure(f"server exited {srv.returncode} during the case (log {srv_log})")
    finally:
        stopped = stop_server(srv, server.stop_signal)
    if not stopped:
        raise Failure("server did not stop within 5 s of its stop signal")
    if srv.returncode != server.stop_code:
        raise Failure(f"server exited {srv.returncode} on its stop signal, not {server.stop_code}")

    cli_text, srv_text = read_log(cli_log), read_log(srv_log)
    want_c, want_s = list(client.client_markers), list(server.server_markers)
    for f in case["features"]:
        want_c += client.feature_markers.get(f, ([], []))[0]
        want_s += server.feature_markers.get(f, ([], []))[1]
    for side, text, want in (("client", cli_text, want_c), ("server", srv_text, want_s)):
        gone = missing_markers(text, want)
        if gone:
            raise Failure(f"{side} log lacks {gone}")
    for f in case["features"]:
        for p in client.client_refusals.get(f, []):
            if re.search(p, cli_text):
                raise Failure(f"client log has {p!r}")
    if upload:
        got = server.server_upload_bytes(srv_text)
        if got != case["upload"]:
            raise Failure(f"server received {got} request-body bytes, not {case['upload']}")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--client", default="ngtcp2", choices=ADAPTERS)
    ap.add_argument("--server", default="ngtcp2", choices=ADAPTERS)
    ap.add_argument("--client-bin", help="path of the client program (default: the adapter's, on PATH)")
    ap.add_argument("--server-bin", help="path of the server program")
    ap.add_argument("--case", action="append", help="run only this case (repeatable)")
    ap.add_argument("--list", action="store_true", help="list the cases and exit")
    ap.add_argument("--keep", action="store_true", help="keep every case's folder (logs, files), not only failed ones")
    ap.add_argument("--timeout", type=float, default=60, help="seconds one client run may take")
    args = ap.parse_args()

    if args.list:
        for c in CASES:
            print(c["name"], " ".join(c["features"]))
        return 0
    cases = CASES
    if args.case:
        known = {c["name"] for c in CASES}
        bad = [n for n in args.case if n not in known]
        if bad:
            sys.exit(f"run.py: unknown case {bad}; --list shows them")
        cases = [c for c in CASES if c["name"] in args.case]

    client, server = ADAPTERS[args.client](), ADAPTERS[args.server]()
    bins = {"client": args.client_bin or find_bin(client.client_bin),
            "server": args.server_bin or find_bin(server.server_bin)}
    top = tempfile.mkdtemp(prefix="kavri-interop-")
    passed = failed = 0
    t_all = time.monotonic()
    for case in cases:
        work = os.path.join(top, case["name"])
        os.makedirs(work)
        t0 = time.monotonic()
        try:
            run_case(case, client, server, bins, work, args.timeout)
        except (Failure, subprocess.CalledProcessError, OSError) as e:
            failed += 1
            print(f"FAIL {case['name']} ({args.client} -> {args.server}): {e}  [{work}]", flush=True)
            continue
        passed += 1
        print(f"PASS {case['name']} ({args.client} -> {args.server}) {time.monotonic() - t0:.1f} s", flush=True)
        if not args.keep:
            shutil.rmtree(work)
    if not failed and not args.keep:
        shutil.rmtree(top)
    print(f"matrix took {time.monotonic() - t_all:.1f} s")
    print(f"interop: {passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
