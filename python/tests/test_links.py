"""Link strings, read as tmctl reads them."""

from __future__ import annotations

import pytest

from tr750viadev import Link, parse_link


@pytest.mark.parametrize("text, link", [
    ("ums", Link("ums")),
    ("usb", Link("usb")),
    ("com:3", Link("com", com_port=3)),
    ("com:COM3,115200", Link("com", com_port=3, baud=115200)),
    ("tcp:127.0.0.1", Link("tcp", host="127.0.0.1", net_port=5005)),
    ("udp:localhost:5006", Link("udp", host="localhost", net_port=5006)),
    ("dial:COM2,9600,555-1234;", Link("dial", com_port=2, baud=9600,
                                      number="555-1234;")),
])
def test_accepted(text: str, link: Link) -> None:
    assert parse_link(text) == link


@pytest.mark.parametrize("text, reason", [
    ("ums:1", "takes no argument"),
    ("com:0", "COM port"),
    ("com:2,9", "baud rate"),
    ("com:x", "COM port"),
    ("tcp:", "needs a host"),
    ("tcp:host:70000", "port"),
    ("udp:host:", "port"),
    ("dial:COM2,9600", "needs a COM port"),
    ("dial:COM2,9600,12;34", "printable ASCII"),
    ("dial:COM2,9600,12\r34", "printable ASCII"),
    ("dial:COM2,9600," + "1" * 61, "1 to 60"),
    ("serial:1", "unknown link"),
])
def test_refused(text: str, reason: str) -> None:
    with pytest.raises(ValueError, match=reason):
        parse_link(text)


@pytest.mark.parametrize("text", ["ums", "com:3,9600", "tcp:10.0.0.1:5005",
                                  "dial:COM2,9600,5551234"])
def test_written_back_as_read(text: str) -> None:
    assert str(parse_link(text)) == text
