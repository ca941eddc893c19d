"""Fixtures: tmsim as the terminal on every transport, started with its
readiness handshake and stopped by its own handle.

TMSIM_PROGRAM names the simulator (default: build/tmsim/tmsim of this
checkout); TR750VIADEV_LIBRARY the library, as for the package itself.
"""

from __future__ import annotations

import os
import selectors
import subprocess
from dataclasses import dataclass
from pathlib import Path
from typing import Callable, Iterator, List

import pytest

REPO = Path(__file__).resolve().parents[2]
TMSIM = os.environ.get("TMSIM_PROGRAM", str(REPO / "build" / "tmsim" / "tmsim"))

# The area that --write-command 60:61 lets a test write and read back: large
# enough for several blocks on every link.
WRITE_AREA, READ_AREA = 60, 61


class Simulator:
    """One tmsim process; `ready` is the words of its ready line."""

    def __init__(self, *args: str) -> None:
        self.process = subprocess.Popen([TMSIM, *args], stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE)
        self.ready = self._ready_line(10.0).split()
        if self.ready[:1] != ["ready"]:
            self.stop()
            raise RuntimeError(f"tmsim {' '.join(args)} did not start: "
                               f"{self.process.stderr.read().decode()}")

    def _ready_line(self, limit_s: float) -> str:
        line = b""
        with selectors.DefaultSelector() as selector:
            selector.register(self.process.stdout, selectors.EVENT_READ)
            while not line.endswith(b"\n"):
                if not selector.select(limit_s):
                    return ""
                byte = os.read(self.process.stdout.fileno(), 1)
                if not byte:
                    return ""
                line += byte
        return line.decode()

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.terminate()
        self.process.wait(10)
        self.process.stdout.close()
        self.process.stderr.close()


@pytest.fixture
def simulator() -> Iterator[Callable[..., Simulator]]:
    """Starts tmsim with the given arguments; every one started is stopped at
    the test's end."""
    started: List[Simulator] = []

    def start(*args: str) -> Simulator:
        sim = Simulator(*args)
        started.append(sim)
        return sim

    yield start
    for sim in started:
        sim.stop()


@dataclass
class Transport:
    """How to reach the terminal on one transport: the link string, after
    the simulator was started with `faults`."""

    name: str
    start: Callable[..., str]


@pytest.fixture
def places(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> Path:
    """A port database and drive list of this test's own."""
    monkeypatch.setenv("DEVLINK_PORTS_FILE", str(tmp_path / "ports.ini"))
    monkeypatch.setenv("DEVLINK_UMS_DRIVES", str(tmp_path / "terminal.img"))
    return tmp_path


def _start_net(simulator: Callable[..., Simulator], kind: str,
               faults: tuple) -> str:
    sim = simulator(*faults, "net", "--port", "0", f"--{kind}")
    return f"{kind}:127.0.0.1:{sim.ready[2]}"


def _start_serial(simulator: Callable[..., Simulator], places: Path,
                  faults: tuple) -> str:
    sim = simulator(*faults, "serial", "--baud", "115200")
    return "com:" + sim.ready[2][len("COM"):]


def _start_ums(simulator: Callable[..., Simulator], places: Path,
               faults: tuple) -> str:
    simulator(*faults, "ums", "--image", str(places / "terminal.img"), "--create")
    return "ums"


TRANSPORTS = ["tcp", "udp", "serial", "ums"]


@pytest.fixture(params=TRANSPORTS)
def transport(request: pytest.FixtureRequest,
              simulator: Callable[..., Simulator], places: Path) -> Transport:
    """Each transport in turn: start(*faults) starts the terminal with the
    scripted faults (tmsim's options ahead of the transport) and returns its
    link string."""
    name = request.param
    common = (f"--write-command={WRITE_AREA}:{READ_AREA}",)

    def start(*faults: str) -> str:
        if name in ("tcp", "udp"):
            return _start_net(simulator, name, common + faults)
        if name == "serial":
            return _start_serial(simulator, places, common + faults)
        return _start_ums(simulator, places, common + faults)

    return Transport(name, start)
