"""1000 command exchanges over TCP on loopback, from Python and from a C++
host, against one tmsim in the same run.

Usage (from the repository's root, after a build):
    python3 python/bench/command_bench.py [--build build] [--rounds 5]

Each round runs the C++ host (build/bench/command_loop), then the same loop
in Python; the best and the median rounds of each are compared. Prints both
figures and how much longer Python took.

Everything runs on one core (--cpu, inherited by tmsim and the C++ host): on
a small virtual machine a ping-pong between two cores measures mostly how
fast an idle core wakes up, for both alike (as net_bench in bench/ notes).
"""

from __future__ import annotations

import argparse
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "python" / "src"))

COUNT = 1000


def python_loop(port: int) -> float:
    import tr750viadev

    with tr750viadev.Terminal(f"tcp:127.0.0.1:{port}") as terminal:
        start = time.perf_counter()
        for _ in range(COUNT):
            terminal.command(129)
        return (time.perf_counter() - start) * 1000


def cpp_loop(program: Path, port: int) -> float:
    out = subprocess.run([str(program), str(port), str(COUNT)], check=True,
                         capture_output=True, text=True).stdout
    return float(out.split()[3])


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=str(REPO / "build"))
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--cpu", type=int, default=0,
                        help="the core to run on; -1 leaves the affinity alone")
    options = parser.parse_args()
    if options.cpu >= 0:
        os.sched_setaffinity(0, {options.cpu})
    build = Path(options.build)
    os.environ.setdefault("TR750VIADEV_LIBRARY",
                          str(build / "devlink" / "libTR750ViaDev.so.1"))
    sim = subprocess.Popen([str(build / "tmsim" / "tmsim"), "net", "--port", "0",
                            "--tcp"], stdout=subprocess.PIPE, text=True)
    try:
        ready = sim.stdout.readline().split()
        if ready[:2] != ["ready", "net"]:
            print("tmsim did not start", file=sys.stderr)
            return 1
        port = int(ready[2])
        cpp, python = [], []
        for _ in range(options.rounds):
            cpp.append(cpp_loop(build / "bench" / "command_loop", port))
            python.append(python_loop(port))
    finally:
        sim.terminate()
        sim.wait()
    for name, rounds in (("C++ host", cpp), ("Python", python)):
        print(f"{name + ':':9} {COUNT} exchanges: best {min(rounds):.1f} ms, median "
              f"{statistics.median(rounds):.1f} ms; rounds "
              + ", ".join(f"{t:.0f}" for t in rounds))
    for name, pick in (("best", min), ("median", statistics.median)):
        print(f"Python takes {100 * (pick(python) / pick(cpp) - 1):+.1f}% against the C++ "
              f"host ({name} rounds)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
