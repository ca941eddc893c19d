"""Result codes, causes and the exceptions a Terminal raises."""

from __future__ import annotations

import enum


class Result(enum.IntEnum):
    """Result codes of the library's operations."""

    OK = 1
    NO_ADDRESS = 0
    ERR_CONNECT = -2
    ERR_SEND = -3
    ERR_READ = -4
    ERR_REFUSED = -6
    ERR_NO_LINK = -9
    ERR_CANCELLED = -10


class Cause(enum.IntEnum):
    """Why an operation failed (dx_cause)."""

    NONE = 0
    BAD_ARGUMENT = 1
    NOT_CONNECTED = 2
    ABSENT = 3
    PERMISSION_DENIED = 4
    BUSY = 5
    REFUSED = 6
    NO_ANSWER = 7
    MODEM_NO_CARRIER = 8
    MODEM_BUSY = 9
    MODEM_NO_DIALTONE = 10
    MODEM_NO_ANSWER = 11
    MODEM_ERROR = 12
    PROTOCOL = 13
    TERMINAL_REFUSED = 14
    IO_ERROR = 15
    CANCELLED = 16
    NO_LINK = 17


def _enum_or_int(kind: type, number: int) -> int:
    try:
        return kind(number)
    except ValueError:
        return number


class TerminalError(Exception):
    """A failed operation: every exception of this package is one.

    result is the library's result code, cause a Cause, errno the operating
    system's error number (0 when there was none), where the path, port or
    address concerned (may be empty) and message one line of English.
    """

    def __init__(self, result: int, cause: int = Cause.NONE, errno: int = 0,
                 where: str = "", message: str = "") -> None:
        self.result = _enum_or_int(Result, result)
        self.cause = _enum_or_int(Cause, cause)
        self.errno = errno
        self.where = where
        self.message = message or f"the operation failed ({self.result!r})"
        super().__init__(self.message)


class ConnectError(TerminalError):
    """The connection could not be opened."""


class RefusedError(TerminalError):
    """The terminal answered with status 0; status and value are its reply."""

    def __init__(self, status: int, value: int, **failure: object) -> None:
        super().__init__(Result.ERR_REFUSED, **failure)  # type: ignore[arg-type]
        self.status = status
        self.value = value


class CancelledError(TerminalError):
    """The operation was stopped by Terminal.cancel() from another thread."""
