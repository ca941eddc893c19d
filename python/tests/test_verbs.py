"""Each verb of a Terminal on each transport, against tmsim."""

from __future__ import annotations

from pathlib import Path
from typing import Callable, List

import pytest

import tr750viadev
from conftest import READ_AREA, WRITE_AREA, Simulator, Transport
from tr750viadev import Cause, RefusedError, Result, TerminalError

DEVICE_INFO, WRITE_DEVICE_INFO, DEVICE_INFO_SIZE = 133, 134, 252


def test_command_read_and_write(transport: Transport) -> None:
    with tr750viadev.Terminal(transport.start()) as terminal:
        assert terminal.command(129) == (1, 0)
        info = terminal.read(DEVICE_INFO, DEVICE_INFO_SIZE)
        assert len(info) == DEVICE_INFO_SIZE
        changed = info[:4] + b"Python" + info[10:]
        assert terminal.write(WRITE_DEVICE_INFO, changed)[0] == 1
        assert terminal.read(DEVICE_INFO, DEVICE_INFO_SIZE) == changed


def test_progress_of_a_transfer_of_several_blocks(transport: Transport) -> None:
    data = bytes(range(256)) * 12  # 3072 bytes: three blocks of 1024
    written: List[int] = []
    read: List[int] = []
    with tr750viadev.Terminal(transport.start()) as terminal:
        terminal.write(WRITE_AREA, data, progress=written.append)
        assert terminal.read(READ_AREA, len(data), progress=read.append) == data
    for figures in (written, read):
        assert len(figures) >= 3
        assert figures == sorted(figures)
        assert figures[-1] == 100
        assert all(0 <= f <= 100 for f in figures)


def test_a_failing_progress_callback_raises_after_the_transfer(
        transport: Transport) -> None:
    def refuse(_percent: int) -> None:
        raise KeyError("from the callback")

    with tr750viadev.Terminal(transport.start()) as terminal:
        with pytest.raises(KeyError, match="from the callback"):
            terminal.read(DEVICE_INFO, DEVICE_INFO_SIZE, progress=refuse)
        assert terminal.command(129) == (1, 0)


def test_wake_and_power_off(transport: Transport) -> None:
    with tr750viadev.Terminal(transport.start()) as terminal:
        terminal.wake()
        assert terminal.command(129)[0] == 1
        terminal.power_off(200)
        terminal.disconnect()
        with pytest.raises(TerminalError) as failed:
            terminal.command(129)
        assert failed.value.cause == Cause.NOT_CONNECTED
        terminal.connect()
        assert terminal.command(129)[0] == 1


def test_a_refused_command_carries_the_reply(transport: Transport) -> None:
    with tr750viadev.Terminal(transport.start("--status", "0")) as terminal:
        with pytest.raises(RefusedError) as refused:
            terminal.command(129)
    assert refused.value.status == 0
    assert refused.value.result == Result.ERR_REFUSED
    assert isinstance(refused.value, TerminalError)


def test_value_and_parameter_travel(simulator: Callable[..., Simulator]) -> None:
    sim = simulator("--value=77:123456789", "net", "--port", "0", "--tcp")
    with tr750viadev.Terminal(f"tcp:127.0.0.1:{sim.ready[2]}") as terminal:
        assert terminal.command(77, param=0xFFFFFFFF, value=5) == (1, 123456789)


def test_host_names_resolve_before_the_connect(
        simulator: Callable[..., Simulator]) -> None:
    sim = simulator("net", "--port", "0", "--udp")
    assert tr750viadev.resolve("localhost") == "127.0.0.1"
    with tr750viadev.Terminal(f"udp:localhost:{sim.ready[2]}") as terminal:
        assert terminal.command(129) == (1, 0)


def test_a_configuration_file_names_the_link_and_the_terminal(
        simulator: Callable[..., Simulator], tmp_path: Path) -> None:
    sim = simulator("net", "--port", "0", "--tcp")
    config = tmp_path / "host.ini"
    config.write_text("[TYPE]\nDEVICEID=9\nCALLTYPE=2\nIPADDRESS=127.0.0.1\n"
                      f"NETPORTNUM={sim.ready[2]}\n")
    with tr750viadev.Terminal(config=config) as terminal:
        assert terminal.device == 9
        settings = terminal.settings()
        assert (settings.call_type, settings.ip_address) == (2, "127.0.0.1")
        assert terminal.command(129) == (1, 0)
    assert "DEVICEID=9" in config.read_text()


def test_a_closed_terminal_refuses_every_verb(transport: Transport) -> None:
    terminal = tr750viadev.Terminal(transport.start())
    with terminal:
        pass
    assert terminal.closed
    terminal.close()
    with pytest.raises(TerminalError):
        terminal.command(129)


@pytest.mark.parametrize("arguments", [
    {},
    {"link": "tcp:127.0.0.1", "config": "host.ini"},
])
def test_a_terminal_needs_one_way_to_it(arguments: dict) -> None:
    with pytest.raises(ValueError):
        tr750viadev.Terminal(**arguments)


def test_the_library_version() -> None:
    assert tr750viadev.library_version().split(".")[0] == "1"
