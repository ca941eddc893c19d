"""Why a call failed, stopping a call from another thread, and the frames on
the wire, on each transport against tmsim."""

from __future__ import annotations

import errno
import fcntl
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path
from typing import Callable, Iterator, List, Optional

import pytest

import tr750viadev
from conftest import REPO, Simulator, Transport
from tr750viadev import (CancelledError, Cause, ConnectError, Frame, Result,
                         TerminalError)

# A cancel ends the running operation within this many milliseconds.
CANCEL_LIMIT_MS = 50


def free_tcp_port() -> int:
    """A port of 127.0.0.1 that nothing listens on (bound, then released)."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


# ---- causes ----

def test_a_refused_tcp_port() -> None:
    with pytest.raises(ConnectError) as failed:
        tr750viadev.Terminal(f"tcp:127.0.0.1:{free_tcp_port()}")
    assert failed.value.result == Result.ERR_CONNECT
    assert failed.value.cause == Cause.REFUSED
    assert failed.value.errno == errno.ECONNREFUSED
    assert failed.value.message


def test_a_missing_serial_port(places: Path) -> None:
    missing = places / "no-such-tty"
    (places / "ports.ini").write_text(f"[Devices]\nCOM9={missing}\n")
    with pytest.raises(ConnectError) as failed:
        tr750viadev.Terminal("com:9,9600")
    assert failed.value.cause == Cause.ABSENT


def _hold(path: str) -> int:
    held = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
    return held


@pytest.mark.parametrize("kind", ["serial", "ums"])
def test_a_port_or_disk_another_program_holds(
        kind: str, simulator: Callable[..., Simulator], places: Path) -> None:
    if kind == "serial":
        sim = simulator("serial")
        link, path = "com:" + sim.ready[2][3:], sim.ready[3]
    else:
        image = places / "terminal.img"
        simulator("ums", "--image", str(image), "--create")
        link, path = "ums", str(image)
    held = _hold(path)
    try:
        with pytest.raises(ConnectError) as failed:
            tr750viadev.Terminal(link)
    finally:
        os.close(held)
    assert failed.value.cause == Cause.BUSY
    assert failed.value.where == path


@pytest.fixture
def open_folder() -> Iterator[Path]:
    """A folder every user may enter (pytest's own are its owner's only)."""
    folder = Path(tempfile.mkdtemp(prefix="tr750viadev-"))
    folder.chmod(0o755)
    yield folder
    shutil.rmtree(folder)


def run_unprivileged(script: str) -> subprocess.CompletedProcess:
    """Runs Python code with this package as a user whom file modes bind:
    this one, or, for root, the user nobody."""
    command = [sys.executable, "-c", script]
    if os.geteuid() == 0:
        command = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] + command
    environment = dict(os.environ, PYTHONPATH=str(REPO / "python" / "src"))
    environment.pop("XDG_RUNTIME_DIR", None)  # root's; nobody's lock goes to /dev/shm
    return subprocess.run(command, capture_output=True, text=True, env=environment,
                          timeout=60)


def test_a_disk_image_this_user_may_not_open(
        simulator: Callable[..., Simulator], open_folder: Path,
        monkeypatch: pytest.MonkeyPatch) -> None:
    if os.geteuid() == 0 and shutil.which("setpriv") is None:
        pytest.skip("setpriv is needed to run as another user")
    if run_unprivileged("import tr750viadev; tr750viadev.library_version()").returncode:
        pytest.skip("the user nobody cannot load the package and library from this checkout")
    image = open_folder / "terminal.img"
    monkeypatch.setenv("DEVLINK_UMS_DRIVES", str(image))
    simulator("ums", "--image", str(image), "--create")
    image.chmod(0o600 if os.geteuid() == 0 else 0)
    script = ("import tr750viadev\n"
              "try:\n"
              "    tr750viadev.Terminal('ums')\n"
              "except tr750viadev.ConnectError as e:\n"
              "    print(int(e.cause), e.errno, e.where)\n")
    out = run_unprivileged(script)
    assert out.stdout.split() == [str(int(Cause.PERMISSION_DENIED)), str(errno.EACCES),
                                  str(image)], out.stderr


@pytest.mark.slow  # the dial waits its 10 s: a modem's BUSY does not end it
def test_what_the_modem_said(simulator: Callable[..., Simulator], places: Path) -> None:
    sim = simulator("serial", "--modem", "--modem-reply", "ATD=BUSY")
    with pytest.raises(ConnectError) as failed:
        tr750viadev.Terminal(f"dial:{sim.ready[2]},9600,5551234", timeout=10)
    assert failed.value.cause == Cause.MODEM_BUSY
    assert failed.value.where == sim.ready[3]


def test_a_silent_terminal(transport: Transport) -> None:
    with tr750viadev.Terminal(transport.start("--no-reply"),
                              timeout=0.3) as terminal:
        with pytest.raises(TerminalError) as failed:
            terminal.command(129)
    assert failed.value.result == Result.ERR_SEND
    assert failed.value.cause == Cause.NO_ANSWER


def test_a_refusal_has_a_cause_of_its_own(simulator: Callable[..., Simulator]) -> None:
    sim = simulator("--status", "0", "--value=129:5", "net", "--port", "0", "--tcp")
    with tr750viadev.Terminal(f"tcp:127.0.0.1:{sim.ready[2]}") as terminal:
        with pytest.raises(tr750viadev.RefusedError) as refused:
            terminal.command(129)
        assert refused.value.cause == Cause.TERMINAL_REFUSED
        assert refused.value.value == 5


# ---- cancel ----

class Runner:
    """Runs one call on another thread and records how and when it ended."""

    def __init__(self, call: Callable[[], object]) -> None:
        self.error: Optional[BaseException] = None
        self.ended = 0.0
        self._call = call
        self.thread = threading.Thread(target=self._run)
        self.thread.start()

    def _run(self) -> None:
        try:
            self._call()
        except BaseException as error:
            self.error = error
        self.ended = time.monotonic()


def test_cancel_stops_an_exchange_within_its_limit(
        transport: Transport) -> None:
    sent = threading.Event()

    def note(frame: Frame) -> None:
        if frame.direction == "sent" and frame.kind == "command":
            sent.set()

    link = transport.start("--delay", "300")
    with tr750viadev.Terminal(link, timeout=5, trace=note) as terminal:
        runner = Runner(lambda: terminal.command(129))
        assert sent.wait(10)
        cancelled = time.monotonic()
        terminal.cancel()
        runner.thread.join(10)
        took_ms = (runner.ended - cancelled) * 1000
        assert isinstance(runner.error, CancelledError)
        assert runner.error.result == Result.ERR_CANCELLED
        assert runner.error.cause == Cause.CANCELLED
        assert took_ms <= CANCEL_LIMIT_MS, f"{took_ms:.1f} ms"
        # The connection stays usable; the late answer is no answer to this.
        assert terminal.command(129) == (1, 0)


def test_a_cancel_with_nothing_running_spares_the_next_call(
        transport: Transport) -> None:
    with tr750viadev.Terminal(transport.start()) as terminal:
        terminal.cancel()
        assert terminal.command(129) == (1, 0)


# ---- trace ----

def test_trace_sees_the_frames_of_a_command(transport: Transport) -> None:
    frames: List[Frame] = []
    with tr750viadev.Terminal(transport.start(), trace=frames.append) as terminal:
        frames.clear()  # the connect's own frames, if any
        terminal.command(129)
        traced = len(frames)
        terminal.trace = None
        terminal.command(129)
    assert len(frames) == traced
    kinds = [(f.direction, f.kind) for f in frames]
    assert ("sent", "command") in kinds
    assert ("received", "reply") in kinds
    if transport.name == "serial":
        assert ("received", "acknowledgement") in kinds
    assert all(f.data for f in frames)
    stamps = [f.time_us for f in frames]
    assert stamps == sorted(stamps)


def test_a_failing_trace_callable_raises_after_the_call(
        transport: Transport) -> None:
    def broken(_frame: Frame) -> None:
        raise RuntimeError("from the trace")

    with tr750viadev.Terminal(transport.start(), trace=broken) as terminal:
        with pytest.raises(RuntimeError, match="from the trace"):
            terminal.command(129)
