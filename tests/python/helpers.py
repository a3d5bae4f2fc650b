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
