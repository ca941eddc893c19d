"""The link strings of tmctl: how a Terminal names the way to a terminal."""

from __future__ import annotations

import re
from dataclasses import dataclass
from typing import Optional

DEFAULT_NET_PORT = 5005
# The dial line holds at most this many characters, as the library checks.
MAX_DIAL_NUMBER = 60

_NUMBER = re.compile(r"[0-9]{1,9}")


@dataclass(frozen=True)
class Link:
    """A parsed link string.

    kind is one of "ums", "usb", "com", "tcp", "udp", "dial". baud 0 on
    "com" means the port's own rate from the port database.
    """

    kind: str
    com_port: int = 0
    baud: int = 0
    host: str = ""
    net_port: int = DEFAULT_NET_PORT
    number: str = ""

    def __str__(self) -> str:
        if self.kind in ("ums", "usb"):
            return self.kind
        if self.kind == "com":
            return f"com:{self.com_port}" + (f",{self.baud}" if self.baud else "")
        if self.kind in ("tcp", "udp"):
            return f"{self.kind}:{self.host}:{self.net_port}"
        return f"dial:COM{self.com_port},{self.baud},{self.number}"


def _number(text: str, low: int, high: int, what: str) -> int:
    if not _NUMBER.fullmatch(text) or not low <= int(text) <= high:
        raise ValueError(f"{what} must be a number from {low} to {high}")
    return int(text)


def _com_port(text: str) -> int:
    if len(text) > 3 and text[:3] in ("COM", "com"):
        text = text[3:]
    return _number(text, 1, 255, "the COM port")


def _check_dial_number(number: str) -> None:
    if not 1 <= len(number) <= MAX_DIAL_NUMBER:
        raise ValueError(f"the number to dial must have 1 to {MAX_DIAL_NUMBER}"
                         " characters")
    body = number[:-1] if number.endswith(";") else number
    if any(not " " <= c <= "~" or c == ";" for c in body):
        raise ValueError("the number to dial may hold printable ASCII characters"
                         " only, and ';' only at its end")


def parse_link(text: str) -> Link:
    """Parse `ums`, `usb`, `com:N[,BAUD]`, `tcp:HOST[:PORT]`,
    `udp:HOST[:PORT]` or `dial:COMN,BAUD,NUMBER`.

    Raises ValueError, with the reason, for anything else.
    """
    kind, colon, rest = text.partition(":")
    if kind in ("ums", "usb"):
        if colon:
            raise ValueError(f"{kind} takes no argument")
        return Link(kind)
    if kind == "com":
        port, comma, baud = rest.partition(",")
        return Link("com", com_port=_com_port(port),
                    baud=_number(baud, 50, 4000000, "the baud rate") if comma
                    else 0)
    if kind in ("tcp", "udp"):
        host, port_colon, port = rest.rpartition(":")
        if not port_colon:
            host, port = rest, ""
        if not host or len(host) > 255:
            raise ValueError(f"{kind}:HOST[:PORT] needs a host")
        net_port = (_number(port, 1, 65535, "the port") if port_colon
                    else DEFAULT_NET_PORT)
        return Link(kind, host=host, net_port=net_port)
    if kind == "dial":
        parts = rest.split(",", 2)
        if len(parts) != 3:
            raise ValueError("dial:COMN,BAUD,NUMBER needs a COM port, a baud rate"
                             " and a number")
        _check_dial_number(parts[2])
        return Link("dial", com_port=_com_port(parts[0]),
                    baud=_number(parts[1], 50, 4000000, "the baud rate"),
                    number=parts[2])
    raise ValueError(f"unknown link {text!r}: ums, usb, com:N[,BAUD], "
                     "tcp:HOST[:PORT], udp:HOST[:PORT] or dial:COMN,BAUD,NUMBER")


def dial_wait_seconds(timeout_ms: Optional[int]) -> int:
    """How long a modem may take to connect: 60 s, or the time-out (10 s at
    least), as tmctl does."""
    if not timeout_ms:
        return 60
    return min(max((timeout_ms + 999) // 1000, 10), 60)
