"""Terminal: one connection to a fingerprint attendance terminal."""

from __future__ import annotations

import ctypes
import os
from dataclasses import dataclass
from typing import Callable, Optional, Tuple, Union

from . import _library
from .errors import (CancelledError, Cause, ConnectError, RefusedError, Result,
                     TerminalError)
from .links import Link, dial_wait_seconds, parse_link

ProgressCallback = Callable[[int], None]


@dataclass(frozen=True)
class Frame:
    """One frame that crossed the wire, as the trace hook sees it.

    direction is "sent" or "received"; link the connection type (1 serial,
    2 TCP, 3 UDP, 4 USB serial, 5 USB disk); kind one of "command",
    "acknowledgement", "reply", "data", "wake-up", "modem", "other";
    time_us the monotonic clock in microseconds.
    """

    direction: str
    link: int
    kind: str
    time_us: int
    data: bytes


TraceCallback = Callable[[Frame], None]

_OK = int(Result.OK)
_DIRECTIONS = ("sent", "received")
_KINDS = ("command", "acknowledgement", "reply", "data", "wake-up", "modem",
          "other")


@dataclass(frozen=True)
class Settings:
    """The stored settings of a device object (its configuration file's)."""

    call_type: int
    device_id: int
    comm_port: int
    baud_rate: int
    ip_address: str
    net_port: int
    timeout_ms: int


def _text(raw: bytes) -> str:
    return raw.decode("latin-1")


class _Callbacks:
    """Calls a Python callable from the library and keeps the first exception
    it raised, to raise it once the library call has returned."""

    def __init__(self) -> None:
        self.error: Optional[BaseException] = None

    def guard(self, call: Callable[..., None], *arguments: object) -> None:
        if self.error is not None:
            return
        try:
            call(*arguments)
        except BaseException as error:  # raised again after the call
            self.error = error

    def raise_pending(self) -> None:
        error, self.error = self.error, None
        if error is not None:
            raise error


class Terminal:
    """A connection to one terminal over any link of libTR750ViaDev.

    Opened from a link string as tmctl takes it (``tcp:HOST[:PORT]``,
    ``udp:HOST[:PORT]``, ``com:N[,BAUD]``, ``dial:COMN,BAUD,NUMBER``, ``usb``,
    ``ums``) or from a host configuration file (``config=PATH``, section
    TYPE), which is written back when the terminal is closed. Use it as a
    context manager, or call close().

    device is the terminal number (default 1, or the file's DEVICEID).
    timeout is in seconds: each exchange's limit and the connect's (the
    library's defaults when None; the USB disk counts it in polls of about a
    millisecond). trace, when given, receives a Frame for every frame sent
    and received, on the thread of the operation; it must not call back into
    this Terminal.

    Every method blocks until its exchange ends, except cancel(); a failure
    raises a TerminalError (ConnectError when the connection cannot be
    opened, RefusedError when the terminal answers with status 0,
    CancelledError after cancel()).
    """

    def __init__(self, link: Optional[str] = None, *,
                 config: Union[str, os.PathLike, None] = None,
                 device: Optional[int] = None,
                 timeout: Optional[float] = None,
                 trace: Optional[TraceCallback] = None) -> None:
        if (link is None) == (config is None):
            raise ValueError("give either a link string or config=FILE")
        self._lib = _library.library()
        self._send_command = self._lib.dx_send_command  # the hot path, looked up once
        self._link: Optional[Link] = parse_link(link) if link is not None else None
        self._timeout_ms = 0 if timeout is None else max(0, round(timeout * 1000))
        self._callbacks = _Callbacks()
        self._trace_function = None
        self._trace_callable: Optional[TraceCallback] = None
        path = os.fsencode(config) if config is not None else None
        self._handle: Optional[int] = self._lib.dx_create(path)
        if not self._handle:
            raise MemoryError("cannot create the device object")
        try:
            self.device = (device if device is not None
                           else self.settings().device_id if config is not None
                           else 1)
            if trace is not None:
                self._set_trace(trace)
            self.connect()
        except BaseException:
            self.close()
            raise

    # ---- life ----

    def __enter__(self) -> "Terminal":
        return self

    def __exit__(self, *exception: object) -> None:
        self.close()

    def __del__(self) -> None:
        if getattr(self, "_handle", None):
            self.close()

    def close(self) -> None:
        """Disconnect and free the device object (writing its configuration
        file back). Further calls raise TerminalError; closing twice does
        nothing. Not while another thread runs an operation on this
        Terminal: cancel() it and let that thread return first."""
        if self._handle:
            self._lib.dx_destroy(self._handle)
            self._handle = None

    @property
    def closed(self) -> bool:
        """True after close()."""
        return not self._handle

    def _device(self) -> int:
        if not self._handle:
            raise TerminalError(Result.ERR_CONNECT, Cause.NOT_CONNECTED,
                                message="the terminal is closed")
        return self._handle

    # ---- connecting ----

    def connect(self) -> None:
        """Open the connection; done on creation. Again after disconnect(),
        or after power_off() on TCP or UDP, which closes the link. Does
        nothing while a connection is open."""
        lib, handle, link = self._lib, self._device(), self._link
        connect_ms = min(self._timeout_ms, 600000)
        if link is None:
            result = lib.dx_open_comm_port(handle)
        elif link.kind == "ums":
            result = lib.dx_connect_ums(handle, self.device)
        elif link.kind == "usb":
            result = lib.dx_connect_usb(handle, self.device)
        elif link.kind == "com":
            baud = link.baud or lib.dx_port_baud_rate(link.com_port)
            result = lib.dx_connect_comm(handle, self.device, link.com_port,
                                         baud, None, 0, connect_ms)
        elif link.kind == "dial":
            result = lib.dx_connect_comm(handle, self.device, link.com_port,
                                         link.baud, link.number.encode("ascii"),
                                         dial_wait_seconds(self._timeout_ms),
                                         connect_ms)
        else:
            address = resolve(link.host, handle)
            result = lib.dx_connect_net(handle, self.device,
                                        address.encode("latin-1"),
                                        link.net_port,
                                        1 if link.kind == "udp" else 0,
                                        connect_ms)
        self._callbacks.raise_pending()
        if result != _OK:
            self._fail(result, ConnectError)

    def disconnect(self) -> None:
        """Close the connection; exchanges fail until connect()."""
        self._lib.dx_disconnect(self._device())

    # ---- failures ----

    def _fail(self, result: int, kind: type = TerminalError,
              **reply: int) -> None:
        failure = _library.Failure()
        self._lib.dx_last_failure(self._handle, ctypes.byref(failure))
        fields = dict(cause=failure.cause, errno=failure.error_number,
                      where=_text(failure.where), message=_text(failure.message))
        if result == Result.ERR_CANCELLED:
            raise CancelledError(result, **fields)
        if result == Result.ERR_REFUSED:
            raise RefusedError(reply.get("status", 0), reply.get("value", 0),
                               **fields)
        raise kind(result, **fields)

    def cancel(self) -> None:
        """Stop the operation another thread is running on this Terminal: it
        raises CancelledError within about 50 ms; the connection stays open
        and usable. Does nothing when no operation runs. Does not block."""
        self._lib.dx_cancel(self._device())

    # ---- trace ----

    def _set_trace(self, trace: Optional[TraceCallback]) -> None:
        if trace is None:
            self._lib.dx_set_trace(self._device(), _library.TRACE_FN(), None)
            self._trace_function = None
            self._trace_callable = None
            return

        def hook(_user: Optional[int], direction: int, link: int, kind: int,
                 time_us: int, data: "ctypes._Pointer[ctypes.c_uint8]",
                 length: int) -> None:
            frame = Frame(_DIRECTIONS[direction] if direction < 2 else str(direction),
                          link, _KINDS[kind] if 0 <= kind < len(_KINDS) else str(kind),
                          time_us, ctypes.string_at(data, length))
            self._callbacks.guard(trace, frame)

        function = _library.TRACE_FN(hook)
        self._lib.dx_set_trace(self._device(), function, None)
        self._trace_function = function  # the library calls it until replaced
        self._trace_callable = trace

    @property
    def trace(self) -> Optional[TraceCallback]:
        """The callable that receives a Frame for every frame, or None."""
        return self._trace_callable

    @trace.setter
    def trace(self, callback: Optional[TraceCallback]) -> None:
        self._set_trace(callback)

    # ---- exchanges ----

    def command(self, code: int, param: int = 0, value: int = 0
                ) -> Tuple[int, int]:
        """Send command `code` with a 32-bit parameter and a value (its low
        16 bits travel); return the terminal's (status, value)."""
        status = ctypes.c_uint16(0)
        carried = ctypes.c_uint32(value & 0xFFFFFFFF)
        result = self._send_command(self._device(), self.device, code, param & 0xFFFFFFFF,
                                    ctypes.byref(status), ctypes.byref(carried),
                                    self._timeout_ms)
        if self._callbacks.error is not None:
            self._callbacks.raise_pending()
        if result != _OK:
            self._fail(result, status=status.value, value=carried.value)
        return status.value, carried.value

    def read(self, code: int, length: int, param: int = 0,
             progress: Optional[ProgressCallback] = None) -> bytes:
        """Read `length` bytes of the data area of command `code`.
        progress, when given, receives 0 to 100 as the blocks arrive."""
        if not 0 < length <= 0xFFFFFFFF:
            raise ValueError("length must be a positive 32-bit number")
        buffer = ctypes.create_string_buffer(length)
        self._transfer(self._lib.dx_read_data, code, buffer, length, param,
                       progress)
        return buffer.raw

    def write(self, code: int, data: bytes, param: int = 0,
              progress: Optional[ProgressCallback] = None) -> Tuple[int, int]:
        """Write `data` to the data area of command `code`; return the
        terminal's (status, value). progress as for read()."""
        view = bytes(data)
        if not 0 < len(view) <= 0xFFFFFFFF:
            raise ValueError("data must hold 1 byte at least")
        return self._transfer(self._lib.dx_write_data, code, view, len(view),
                              param, progress)

    def _transfer(self, function: Callable[..., int], code: int,
                  buffer: object, length: int, param: int,
                  progress: Optional[ProgressCallback]) -> Tuple[int, int]:
        status = ctypes.c_uint16(0)
        value = ctypes.c_uint32(0)
        report = (_library.PROGRESS_FN(
            lambda _user, percent: self._callbacks.guard(progress, percent))
            if progress is not None else _library.PROGRESS_FN())
        result = function(self._device(), self.device, code, buffer, length,
                          param & 0xFFFFFFFF, ctypes.byref(status),
                          ctypes.byref(value), self._timeout_ms, report, None)
        self._callbacks.raise_pending()
        if result != Result.OK:
            self._fail(result, status=status.value, value=value.value)
        return status.value, value.value

    def wake(self) -> None:
        """Send the wake-up burst on a serial line; nothing on other links."""
        self._lib.dx_power_on_all(self._device())
        self._callbacks.raise_pending()

    def power_off(self, code: int) -> None:
        """Send power-off command `code`. On TCP and UDP the link closes
        afterwards: disconnect() and connect() to go on."""
        result = self._lib.dx_power_off(self._device(), self.device, code)
        self._callbacks.raise_pending()
        if result != Result.OK:
            self._fail(result)

    # ---- settings ----

    def _settings(self, show: int) -> Settings:
        raw = _library.Settings()
        self._lib.dx_show_com_property_dialog(self._device(), show,
                                              ctypes.byref(raw))
        return Settings(raw.call_type, raw.device_id, raw.comm_port,
                        raw.baud_rate, _text(raw.ip_address), raw.net_port,
                        raw.timeout)

    def settings(self) -> Settings:
        """The device object's stored settings."""
        return self._settings(0)

    def show_settings_dialog(self) -> Settings:
        """Show the library's COMM Mode dialog (where a display and the
        dialog's plug-in are) and return the settings as they then stand.
        Blocks while the window is open."""
        return self._settings(1)


def resolve(name: str, handle: Optional[int] = None) -> str:
    """The dotted IPv4 address of host `name`; `name` itself when it does
    not resolve (as the library does)."""
    lib = _library.library()
    raw = name.encode("latin-1")
    if len(raw) > 255:
        raise ValueError("a host name has at most 255 characters")
    buffer = ctypes.create_string_buffer(raw, 256)
    own = None if handle else lib.dx_create(None)
    try:
        lib.dx_connect_get_ip(handle or own, buffer, len(buffer))
    finally:
        if own:
            lib.dx_destroy(own)
    return _text(buffer.value)


def library_version() -> str:
    """The loaded library's version, "MAJOR.MINOR.PATCH"."""
    return _text(_library.library().dx_version())
