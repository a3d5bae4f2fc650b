"""Calls made as careless or hostile callers make them: threads left inside a
call at interpreter exit, Python code that changes arrays the module already
holds, failures while NumPy loads or while `init` is read, a process locale
with a comma as its decimal point, and a process that cannot start threads."""

import textwrap

import pytest

from conftest import UNDER_ASAN
from helpers import run_python


def assert_clean_exit(result):
    assert result.returncode == 0, (
        f"exit {result.returncode}\nstdout:\n{result.stdout}\nstderr:\n{result.stderr}")
    assert "terminate" not in result.stderr and "FATAL" not in result.stderr, result.stderr


# ---- a daemon thread inside a call while the interpreter exits -------------
#
# Once the interpreter finalises, a daemon thread that wants the interpreter
# lock back is ended by the interpreter (on 3.10 to 3.13 by unwinding it).
# An object deleted during finalisation sleeps in its __del__,
# so that the daemon thread does come back while the interpreter is
# finalising, and the process must still exit cleanly.

EXIT_PREAMBLE = """
import sys, threading, time, types
import numpy as np
import tarnu

class Linger:
    sleep = time.sleep
    def __del__(self):
        self.sleep(0.6)

# Held by a module of its own: the daemon thread's frames keep the main
# module's namespace alive, so an object there would never be deleted.
holder = types.ModuleType("linger_holder")
holder.linger = Linger()
sys.modules[holder.__name__] = holder
del holder
rng = np.random.default_rng(0)
big = rng.standard_normal((5000, 3))
tarnu.register(big[:100], big[:100] + 0.1)  # NumPy loaded, worker pool started
"""

INSIDE_AT_EXIT = {
    # The thread is in the core, the lock released, when the script ends.
    "register": """
        threading.Thread(target=lambda: [tarnu.register(big, big + 0.1, method="icp")
                                         for _ in range(1000)], daemon=True).start()
        time.sleep(0.2)
        """,
    "estimate_normals": """
        threading.Thread(target=lambda: [tarnu.estimate_normals(big) for _ in range(1000)],
                         daemon=True).start()
        time.sleep(0.2)
        """,
    # The thread runs Python code of an argument, called from the module's
    # argument conversion, and takes the lock back inside it.
    "argument conversion": """
        started = threading.Event()
        class Slow:
            def __index__(self):
                started.set()
                time.sleep(0.3)
                return 5
        threading.Thread(target=lambda: tarnu.register(big, big + 0.1, method="icp",
                                                       max_iterations=Slow()),
                         daemon=True).start()
        started.wait()
        """,
}


@pytest.mark.parametrize("inside", list(INSIDE_AT_EXIT))
def test_interpreter_exit_with_a_daemon_thread_inside_a_call(inside):
    code = EXIT_PREAMBLE + textwrap.dedent(INSIDE_AT_EXIT[inside])
    assert_clean_exit(run_python(code, timeout=60))
