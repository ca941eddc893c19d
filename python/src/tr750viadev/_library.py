"""Loading libTR750ViaDev.so.1 and declaring the C functions of tr750viadev.h for ctypes."""

from __future__ import annotations

import ctypes
import os
from pathlib import Path
from typing import Optional

SONAME = "libTR750ViaDev.so.1"
LIBRARY_VARIABLE = "TR750VIADEV_LIBRARY"

# Where a library built from this checkout is, when the package runs from python/src.
_PACKAGE = Path(__file__).resolve().parent
_CHECKOUT = _PACKAGE.parents[2]
_BUILD_TREE = _CHECKOUT / "build" / "devlink" / SONAME
_IN_CHECKOUT = _PACKAGE == _CHECKOUT / "python" / "src" / "tr750viadev"


class Failure(ctypes.Structure):
    """dx_failure: what the last failed operation of an object met."""

    _fields_ = [
        ("result", ctypes.c_int32),
        ("cause", ctypes.c_int32),
        ("error_number", ctypes.c_int32),
        ("where", ctypes.c_char * 256),
        ("message", ctypes.c_char * 256),
    ]


class Settings(ctypes.Structure):
    """dx_settings: the stored settings, as the COMM Mode dialog edits them."""

    _fields_ = [
        ("call_type", ctypes.c_int32),
        ("device_id", ctypes.c_int32),
        ("comm_port", ctypes.c_int32),
        ("baud_rate", ctypes.c_int32),
        ("ip_address", ctypes.c_char * 256),
        ("net_port", ctypes.c_int32),
        ("net_password", ctypes.c_int32),
        ("timeout", ctypes.c_int32),
        ("reserved", ctypes.c_int32),
    ]


PROGRESS_FN = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_int32)
TRACE_FN = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_int32,
                            ctypes.c_int32, ctypes.c_int32, ctypes.c_uint64,
                            ctypes.POINTER(ctypes.c_uint8), ctypes.c_size_t)

_i32 = ctypes.c_int32
_u32 = ctypes.c_uint32
_handle = ctypes.c_void_p
_text = ctypes.c_char_p

# name: (result type, argument types)
_FUNCTIONS = {
    "dx_version": (_text, []),
    "dx_create": (_handle, [_text]),
    "dx_destroy": (None, [_handle]),
    "dx_open_comm_port": (_i32, [_handle]),
    "dx_connect_comm": (_i32, [_handle, _i32, _i32, _i32, _text, _i32, _i32]),
    "dx_connect_net": (_i32, [_handle, _i32, _text, _i32, _i32, _i32]),
    "dx_connect_usb": (_i32, [_handle, _i32]),
    "dx_connect_ums": (_i32, [_handle, _i32]),
    "dx_disconnect": (None, [_handle]),
    "dx_power_on_all": (None, [_handle]),
    "dx_power_off": (_i32, [_handle, _i32, _i32]),
    "dx_send_command": (_i32, [_handle, _i32, _i32, _u32,
                               ctypes.POINTER(ctypes.c_uint16),
                               ctypes.POINTER(_u32), _u32]),
    "dx_read_data": (_i32, [_handle, _i32, _i32, ctypes.c_void_p, _u32, _u32,
                            ctypes.POINTER(ctypes.c_uint16),
                            ctypes.POINTER(_u32), _u32, PROGRESS_FN,
                            ctypes.c_void_p]),
    "dx_write_data": (_i32, [_handle, _i32, _i32, ctypes.c_void_p, _u32, _u32,
                             ctypes.POINTER(ctypes.c_uint16),
                             ctypes.POINTER(_u32), _u32, PROGRESS_FN,
                             ctypes.c_void_p]),
    "dx_connect_get_ip": (_i32, [_handle, ctypes.c_char_p, ctypes.c_size_t]),
    "dx_show_com_property_dialog": (_i32, [_handle, ctypes.c_int,
                                           ctypes.POINTER(Settings)]),
    "dx_last_failure": (_i32, [_handle, ctypes.POINTER(Failure)]),
    "dx_cancel": (None, [_handle]),
    "dx_set_trace": (None, [_handle, TRACE_FN, ctypes.c_void_p]),
    "dx_port_baud_rate": (_i32, [_i32]),
    "dx_result_name": (_text, [_i32]),
    "dx_cause_name": (_text, [_i32]),
}


def _candidates() -> list[str]:
    override = os.environ.get(LIBRARY_VARIABLE)
    if override:
        return [override]
    found = [str(_BUILD_TREE)] if _IN_CHECKOUT and _BUILD_TREE.is_file() else []
    return found + [SONAME]


def _declare(library: ctypes.CDLL) -> ctypes.CDLL:
    for name, (result, arguments) in _FUNCTIONS.items():
        try:
            function = getattr(library, name)
        except AttributeError:
            raise OSError(f"{library._name} has no {name}: it is older than"
                          " version 1.1, which brought the C functions") from None
        function.restype = result
        function.argtypes = arguments
    return library


_loaded: Optional[ctypes.CDLL] = None


def library() -> ctypes.CDLL:
    """The loaded library with its functions declared; loaded on first use.

    TR750VIADEV_LIBRARY names the file to load; without it, the library of
    this checkout's build tree (when the package runs from its source), else
    libTR750ViaDev.so.1 wherever the dynamic loader finds it.
    Raises OSError when none loads.
    """
    global _loaded
    if _loaded is None:
        errors = []
        for candidate in _candidates():
            try:
                _loaded = _declare(ctypes.CDLL(candidate))
                break
            except OSError as error:
                errors.append(f"{candidate}: {error}")
        else:
            raise OSError("cannot load the TR750ViaDev library ("
                          + "; ".join(errors) + "); set "
                          + LIBRARY_VARIABLE + " to its path")
    return _loaded
