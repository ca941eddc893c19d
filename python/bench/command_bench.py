"""1000 command exchanges over TCP on loopback, from Python and from a C++
host, against one tmsim in the same run.

Usage (from the repository's root, after a build):
    python3 python/bench/command_bench.py [--build build] [--rounds 5]

Each round runs the C++ host (build/bench/command_loop), then the same loop
in Python; the best round of each is compared. Prints both figures and how
much longer Python took.
"""

from __future__ import annotations

import argparse
import os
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
    parser.add_argument("--rounds", type=int, default=5)
    options = parser.parse_args()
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
    best_cpp, best_python = min(cpp), min(python)
    print(f"C++ host: {COUNT} exchanges in {best_cpp:.1f} ms "
          f"({best_cpp * 1000 / COUNT:.1f} us each), rounds "
          + ", ".join(f"{t:.0f}" for t in cpp))
    print(f"Python:   {COUNT} exchanges in {best_python:.1f} ms "
          f"({best_python * 1000 / COUNT:.1f} us each), rounds "
          + ", ".join(f"{t:.0f}" for t in python))
    print(f"Python takes {100 * (best_python / best_cpp - 1):+.1f}% "
          "against the C++ host (best rounds)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
