"""Fingerprint attendance terminals over every link of libTR750ViaDev.

A pure-Python face of the library's C API (ctypes): a Terminal is opened
from a link string as tmctl takes it, or from a host configuration file::

    import tr750viadev

    with tr750viadev.Terminal("tcp:127.0.0.1") as terminal:
        status, value = terminal.command(129)
        info = terminal.read(133, 252)

Failures raise TerminalError or one of its subclasses.
"""

from .errors import (CancelledError, Cause, ConnectError, RefusedError, Result,
                     TerminalError)
from .links import Link, parse_link
from .terminal import Frame, Settings, Terminal, library_version, resolve

__all__ = [
    "CancelledError", "Cause", "ConnectError", "Frame", "Link", "RefusedError",
    "Result", "Settings", "Terminal", "TerminalError", "library_version",
    "parse_link", "resolve",
]
__version__ = "1.1.0"
