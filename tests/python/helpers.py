"""Helpers for tests that need a fresh interpreter."""

import os
import subprocess
import sys
import textwrap


def run_python(code, env=None, timeout=120):
    """Runs code in a fresh interpreter; returns the completed process."""
    full_env = dict(os.environ)
    if env:
        full_env.update(env)
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        env=full_env,
        timeout=timeout,
    )


def check_python(code, env=None, timeout=120):
    """Runs code in a fresh interpreter and returns its stdout; fails on a non-zero exit."""
    result = run_python(code, env=env, timeout=timeout)
    assert result.returncode == 0, f"exit {result.returncode}\nstdout:\n{result.stdout}\nstderr:\n{result.stderr}"
    return result.stdout


# ---- Registration objects with chosen record values ----------------------
#
# A Registration object is the interpreter's object header followed by the
# core's result record. Tests of the getters, arrays and repr write chosen
# values into that record of a real result, so that exact number forms can be
# checked. `record_layout_matches` verifies the offsets against the getters
# before any value is written.

import ctypes
import struct

_HEADER = 2 * ctypes.sizeof(ctypes.c_void_p)
_OFFSETS = {
    "nu": _HEADER + 0,  # optional<double>: value, then the engaged flag
    "nu_present": _HEADER + 8,
    "rotation": _HEADER + 16,  # 9 doubles, column-major
    "translation": _HEADER + 88,
    "scale": _HEADER + 112,
    "iterations": _HEADER + 120,
    "energy": _HEADER + 128,
    "rmse": _HEADER + 136,
    "inlier_rmse": _HEADER + 144,
    "inlier_ratio": _HEADER + 152,
    "converged": _HEADER + 160,
}


def _read(obj, offset, fmt):
    size = struct.calcsize(fmt)
    return struct.unpack(fmt, ctypes.string_at(id(obj) + offset, size))


def _write(obj, offset, fmt, *values):
    data = struct.pack(fmt, *values)
    ctypes.memmove(id(obj) + offset, data, len(data))


def _same(a, b):
    return struct.pack("d", a) == struct.pack("d", b)


def record_layout_matches(result):
    o = _OFFSETS
    rotation = _read(result, o["rotation"], "9d")
    nu_present = _read(result, o["nu_present"], "?")[0]
    return (
        (result.nu is not None) == nu_present
        and (result.nu is None or _same(_read(result, o["nu"], "d")[0], result.nu))
        and all(map(_same, rotation, result.rotation.T.ravel()))
        and all(map(_same, _read(result, o["translation"], "3d"), result.translation))
        and _read(result, o["iterations"], "Q")[0] == result.iterations
        and all(_same(_read(result, o[name], "d")[0], getattr(result, name))
                for name in ("scale", "energy", "rmse", "inlier_rmse", "inlier_ratio"))
        and _read(result, o["converged"], "?")[0] == result.converged
    )


def forge(result, **fields):
    """Writes chosen values into the record of `result` (rotation given row-major)."""
    assert record_layout_matches(result), "the record layout differs from what the tests assume"
    o = _OFFSETS
    for name, value in fields.items():
        if name == "nu":
            _write(result, o["nu_present"], "?", value is not None)
            _write(result, o["nu"], "d", 0.0 if value is None else value)
        elif name == "rotation":
            rows = [list(map(float, row)) for row in value]
            column_major = [rows[i][j] for j in range(3) for i in range(3)]
            _write(result, o["rotation"], "9d", *column_major)
        elif name == "translation":
            _write(result, o["translation"], "3d", *map(float, value))
        elif name == "iterations":
            _write(result, o["iterations"], "Q", value)
        elif name == "converged":
            _write(result, o["converged"], "?", bool(value))
        else:
            _write(result, o[name], "d", float(value))
    return result
