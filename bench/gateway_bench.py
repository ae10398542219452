#!/usr/bin/env python3
"""GET /qel-api/gateway/msp/attitude through the gateway against the direct
gRPC call GetAttitude on the same stack: the observer, configuration and MSP
services, the navigation and vision stand-ins and gateway_runtime(), each in
its own interpreter as the main job runs them, over the fake flight
controller. Everything runs on loopback inside a private network namespace
(the script re-runs itself under `unshare -n`; root needed).

At each concurrency (1, 8 and 64 requests in flight) the three loads take
turns in short bursts, so that a change in the machine's load weighs on all
alike:
- HTTP/1.1 keep-alive: h2load --h1, one connection per request in flight;
- h2c: h2load, one connection carrying every request in flight as streams
  (as the gRPC client does);
- direct gRPC: qel_grpc_attitude_bench port 50051, blocking callers over one
  channel.
Prints requests per second and p99 latency of each, the ratios to direct
gRPC (target: at least 0.6 at every level), and the gateway's resident
memory idle and after 10^5 more requests. Builds nothing: run it after the
build (QEL_BUILD_DIR, default build/).

    bench/gateway_bench.py [--seconds S] [--rounds R]
"""

from __future__ import annotations

import argparse
import math
import os
import re
import shlex
import shutil
import socket
import subprocess
import sys
import tempfile
from pathlib import Path

REPO_DIR = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO_DIR / "tests" / "py"))

from conftest import BUILD_DIR, GATEWAY_PORT, MSP_PORT, FakeFcProcess, ProcessGroup, start_gateway_stack  # noqa: E402

URL = f"http://[::1]:{GATEWAY_PORT}/qel-api/gateway/msp/attitude"
GRPC_BENCH = BUILD_DIR / "bench" / "qel_grpc_attitude_bench"
LEVELS = (1, 8, 64)
TARGET = 0.6
MEMORY_REQUESTS = 100_000


def in_private_namespace() -> bool:
    """Only a loopback interface: no traffic can leave."""
    return [name for _, name in socket.if_nameindex()] == ["lo"]


class Tally:
    """Requests and latencies of one load at one level, over its bursts."""

    def __init__(self):
        self.done = 0
        self.failed = 0
        self.seconds = 0.0
        self.latencies_us: list[float] = []
        self.p99_bursts: list[float] = []  # when only a p99 per burst is known

    def rate(self) -> float:
        return self.done / self.seconds if self.seconds else 0.0

    def p99_us(self) -> float:
        if self.latencies_us:
            ordered = sorted(self.latencies_us)
            return ordered[min(len(ordered) - 1, len(ordered) * 99 // 100)]
        return max(self.p99_bursts, default=0.0)


def h2load(args: list[str], log: Path) -> tuple[int, int, float, list[float]]:
    """Runs h2load; returns (succeeded, failed, seconds, latencies in µs)."""
    # h2load names an IPv6 host without its brackets ("::1:50061"), which
    # the gateway refuses as a foreign host: the authority is given as it
    # should read.
    done = subprocess.run(["h2load", f"--log-file={log}", "-H", f":authority: [::1]:{GATEWAY_PORT}", *args, URL],
                          capture_output=True, text=True, timeout=600)
    if done.returncode != 0:
        raise SystemExit(f"h2load failed:\n{done.stdout}{done.stderr}")
    seconds = float(re.search(r"finished in ([\d.]+)(m?s)", done.stdout).group(1))
    if re.search(r"finished in [\d.]+ms", done.stdout):
        seconds /= 1000
    counts = re.search(r"requests: \d+ total, \d+ started, \d+ done, (\d+) succeeded, (\d+) failed, (\d+) errored",
                       done.stdout)
    succeeded, failed, errored = (int(x) for x in counts.groups())
    latencies = [float(line.split("\t")[2]) for line in log.read_text().splitlines() if line]
    log.unlink()
    return succeeded, failed + errored, seconds, latencies


def http_burst(tally: Tally, level: int, seconds: float, http1: bool, log: Path) -> None:
    if http1:
        args = ["--h1", "-c", str(level), "-m", "1"]
    else:
        args = ["-c", "1", "-m", str(level)]
    args += ["-t", "1", "-D", f"{int(seconds * 1000)}ms", "--warm-up-time=200ms"]
    succeeded, failed, took, latencies = h2load(args, log)
    tally.done += succeeded
    tally.failed += failed
    tally.seconds += took
    tally.latencies_us += latencies


def grpc_burst(tally: Tally, level: int, seconds: float) -> None:
    done = subprocess.run([str(GRPC_BENCH), "port", str(MSP_PORT), str(level), str(int(seconds * 1000))],
                          capture_output=True, text=True, timeout=600)
    m = re.search(r"calls (\d+) seconds ([\d.]+) rate [\d.]+ p99_us ([\d.]+) failures (\d+)", done.stdout)
    if not m:
        raise SystemExit(f"{GRPC_BENCH} failed:\n{done.stdout}{done.stderr}")
    tally.done += int(m.group(1))
    tally.seconds += float(m.group(2))
    tally.p99_bursts.append(float(m.group(3)))
    tally.failed += int(m.group(4))


def resident_kib(pid: int) -> dict[str, int]:
    status = Path(f"/proc/{pid}/status").read_text()
    return {key: int(re.search(rf"^{key}:\s+(\d+) kB", status, re.M).group(1)) for key in ("VmRSS", "VmHWM")}


def run(seconds: float, rounds: int) -> None:
    for tool in ("h2load",):
        if not shutil.which(tool):
            raise SystemExit(f"{tool} is not installed (Debian package nghttp2-client)")
    if not GRPC_BENCH.exists():
        raise SystemExit(f"{GRPC_BENCH} is not built")

    load_before = os.getloadavg()
    group = ProcessGroup()
    work = Path(tempfile.mkdtemp(prefix="qel_gateway_bench_"))
    try:
        fc = group.add(FakeFcProcess())
        gateway = start_gateway_stack(group, fc, work)
        # The first request connects the gateway's channel; idle is after it.
        subprocess.run(["curl", "-sS", "-g", "-o", "/dev/null", URL], check=True, timeout=30)
        idle = resident_kib(gateway.proc.pid)

        print(f"GET {URL} against gRPC GetAttitude on [::1]:{MSP_PORT}; {rounds} alternating bursts of {seconds} s "
              f"per load and level; {os.cpu_count()} CPUs, load average {load_before[0]:.1f} before")
        print(f"{'in flight':>9} {'HTTP/1.1/s':>11} {'p99 us':>8} {'h2c/s':>9} {'p99 us':>8} {'gRPC/s':>9} "
              f"{'p99 us':>8} {'h1/gRPC':>8} {'h2c/gRPC':>9}")
        met = True
        for level in LEVELS:
            h1, h2c, direct = Tally(), Tally(), Tally()
            loads = [lambda: http_burst(h1, level, seconds, True, work / "h2load.log"),
                     lambda: http_burst(h2c, level, seconds, False, work / "h2load.log"),
                     lambda: grpc_burst(direct, level, seconds)]
            for r in range(rounds):
                for load in loads[r % 3:] + loads[:r % 3]:
                    load()
            ratios = [t.rate() / direct.rate() if direct.rate() else 0.0 for t in (h1, h2c)]
            met = met and min(ratios) >= TARGET
            print(f"{level:>9} {h1.rate():>11.0f} {h1.p99_us():>8.0f} {h2c.rate():>9.0f} {h2c.p99_us():>8.0f} "
                  f"{direct.rate():>9.0f} {direct.p99_us():>8.0f} {ratios[0]:>8.2f} {ratios[1]:>9.2f}")
            if h1.failed or h2c.failed or direct.failed:
                print(f"{'':>9} failures: HTTP/1.1 {h1.failed}, h2c {h2c.failed}, gRPC {direct.failed}")
        print(f"target (gateway >= {TARGET} x direct gRPC at every level): {'met' if met else 'NOT met'}")

        before = resident_kib(gateway.proc.pid)
        half = MEMORY_REQUESTS // 2
        for args in (["--h1", "-c", "8", "-m", "1"], ["-c", "8", "-m", "1"]):
            succeeded, failed, _, _ = h2load(["-n", str(half), "-t", "1", *args], work / "h2load.log")
            if failed or succeeded != half:
                print(f"memory load: {succeeded} of {half} succeeded, {failed} failed")
        after = resident_kib(gateway.proc.pid)
        print(f"gateway resident memory: idle {idle['VmRSS'] / 1024:.1f} MiB; after the loads above "
              f"{before['VmRSS'] / 1024:.1f} MiB; after {MEMORY_REQUESTS} more requests (HTTP/1.1 and h2c, 8 "
              f"connections) {after['VmRSS'] / 1024:.1f} MiB (peak {after['VmHWM'] / 1024:.1f} MiB)")
        print(f"load average after: {os.getloadavg()[0]:.1f}")
    finally:
        group.stop()
        shutil.rmtree(work, ignore_errors=True)


def positive(kind):
    """An argparse type: a finite number of `kind` above 0. Anything else (a
    count of 0 runs nothing yet would report figures; an endless burst is no
    bounded load) ends the command line with the usage on stderr and status
    2."""
    def parse(text: str):
        value = kind(text)
        if not (value > 0 and math.isfinite(value)):
            raise ValueError(text)
        return value
    parse.__name__ = f"positive {kind.__name__}"
    return parse


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=positive(float), default=1.0, help="length of one burst")
    parser.add_argument("--rounds", type=positive(int), default=3, help="bursts per load and level")
    args = parser.parse_args()
    if not in_private_namespace():
        # The stack binds the address table's fixed ports: never on the
        # shared network, and nothing may leave loopback.
        inner = "ip link set lo up && exec " + shlex.join([sys.executable, str(Path(__file__).resolve()), *sys.argv[1:]])
        os.execvp("unshare", ["unshare", "-n", "sh", "-c", inner])
    run(args.seconds, args.rounds)


if __name__ == "__main__":
    main()
