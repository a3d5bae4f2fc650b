"""Calls made as careless or hostile callers make them: threads left inside a
call at interpreter exit, Python code that changes arrays the module already
holds, failures while NumPy loads or while `init` is read, a process locale
with a comma as its decimal point, and a process that cannot start threads."""

import json
import os
import shutil
import subprocess
import sys
import textwrap
import warnings

import numpy as np
import pytest

import tarnu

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
# An object deleted during finalisation sleeps in its __del__, so that the
# daemon thread does come back while the interpreter is finalising; the
# process must still exit cleanly.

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


# ---- Python code that changes an input array the module already holds ------
#
# Arguments are converted in parameter order; an option's __index__,
# __float__ or __bool__, or the __array__ of a later array or of init, runs
# after the clouds were converted and before their rows are copied, and may
# change an array in place. The array is read as it is then: an array that
# is no longer two-dimensional gets the error a first conversion would give.

HELD_ARRAY_CHANGED = """
import json
import numpy as np
import tarnu

rng = np.random.default_rng(0)
other = rng.standard_normal((4, 3))
held = np.zeros({start})

def change():
    held.shape = {shape}

class Index:
    def __index__(self):
        change()
        return 5

class Float:
    def __float__(self):
        change()
        return 1e-5

class NumpyBool:  # passes for NumPy's bool scalar in the bool conversion
    def __bool__(self):
        change()
        return True
NumpyBool.__module__, NumpyBool.__name__ = "numpy", "bool"

class ArrayLike:
    def __init__(self, value):
        self.value = value
    def __array__(self, dtype=None, copy=None):
        change()
        return self.value

calls = {{
    "max_iterations": lambda: tarnu.register(held, other, method="icp", max_iterations=Index()),
    "tolerance": lambda: tarnu.register(held, other, method="icp", tolerance=Float()),
    "scale_bounds": lambda: tarnu.register(held, other, method="icp", scale_bounds=(0.5, Float())),
    "normalize": lambda: tarnu.register(other, held, method="icp", normalize=NumpyBool()),
    "init": lambda: tarnu.register(held, other, method="icp", init=ArrayLike(np.eye(4))),
    "target_normals": lambda: tarnu.register(other, held, method="icp",
                                             target_normals=ArrayLike(np.ones((12, 3)))),
    "k": lambda: tarnu.estimate_normals(held, k=Index()),
}}
try:
    calls[{hook!r}]()
    print(json.dumps(["no error"]))
except Exception as error:
    print(json.dumps([type(error).__name__, str(error), getattr(error, "__notes__", [])]))
"""

# The argument whose Python code changes the array, and the parameter of the
# changed array.
CHANGING_HOOKS = [
    ("max_iterations", "source"),
    ("tolerance", "source"),
    ("scale_bounds", "source"),
    ("normalize", "target"),
    ("init", "source"),
    ("target_normals", "target"),
    ("k", "points"),
]


@pytest.mark.parametrize("start, shape, dimensions", [((1, 1), (), 0), ((4, 3), (12,), 1)])
@pytest.mark.parametrize("hook, changed", CHANGING_HOOKS)
def test_held_array_reshaped_by_a_later_argument(hook, changed, start, shape, dimensions):
    result = run_python(HELD_ARRAY_CHANGED.format(start=start, shape=shape, hook=hook), timeout=60)
    assert result.returncode == 0, f"exit {result.returncode}\n{result.stderr}"
    kind, message, notes = json.loads(result.stdout)
    assert kind == "TypeError", message
    assert f"two-dimensional float64 array (it has {dimensions} dimensions)" in message
    if sys.version_info >= (3, 11):
        assert notes[-1] == f"while processing '{changed}'"


def test_held_array_retyped_by_a_later_argument():
    # A float64 array whose bytes are small integers, turned into an int64
    # array by k's __index__: it is read with the cast of a first conversion.
    integers = np.random.default_rng(5).integers(-50, 50, (40, 3))
    points = integers.view(np.float64).copy()
    retyped = []

    class Index:
        def __index__(self):
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", DeprecationWarning)  # NumPy >= 2.5
                try:
                    points.dtype = np.int64
                    retyped.append(True)
                except (AttributeError, TypeError, ValueError):
                    pass
            return 8

    normals = tarnu.estimate_normals(points, k=Index())
    if not retyped:
        pytest.skip("this NumPy cannot change an array's dtype in place")
    assert np.array_equal(normals, tarnu.estimate_normals(integers.astype(np.float64), k=8))


# ---- failures while NumPy loads ---------------------------------------------
#
# NumPy is loaded at the first array conversion. What goes wrong there is
# raised to the caller and never printed: SystemExit and KeyboardInterrupt as
# they are, anything else as the panic exception with the real error in its
# message; a later call loads NumPy anew.

NUMPY_LOAD_FAILS = """
import json, sys
import tarnu

class Refuse:
    def find_spec(self, name, path=None, target=None):
        if name == {module!r}:
            raise {error}
        return None

refuse = Refuse()
sys.meta_path.insert(0, refuse)
points = [[0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [1.0, 1.0, 0.5]]
try:
    tarnu.estimate_normals(points)
    outcome = ["no error"]
except BaseException as error:
    outcome = [type(error).__name__, str(error), isinstance(error, Exception)]
sys.meta_path.remove(refuse)
outcome.append(tarnu.estimate_normals(points).shape)
print(json.dumps(outcome))
"""


# The module whose import raises, the error, and what the caller gets.
NUMPY_LOAD_FAILURES = [
    ("numpy._core._multiarray_umath", "SystemExit(7)", "SystemExit", "7"),
    ("numpy._core._multiarray_umath", "KeyboardInterrupt('stop')", "KeyboardInterrupt", "stop"),
    ("numpy", "ModuleNotFoundError('no NumPy here')", "PanicException",
     "Failed to access NumPy array API capsule: ModuleNotFoundError: no NumPy here"),
]


@pytest.mark.parametrize("module, error, kind, message", NUMPY_LOAD_FAILURES)
def test_failure_while_numpy_loads_reaches_the_caller(module, error, kind, message):
    result = run_python(NUMPY_LOAD_FAILS.format(module=module, error=error), timeout=60)
    assert result.returncode == 0, f"exit {result.returncode}\n{result.stderr}"
    raised, text, is_exception, retried = json.loads(result.stdout)
    assert (raised, text, is_exception) == (kind, message, False)
    assert retried == [4, 3]
    assert "Traceback" not in result.stderr, result.stderr


# ---- errors raised while init is read ----------------------------------------


class Interrupt(BaseException):
    """An exception that, like the panic exception, is not an Exception."""


@pytest.mark.parametrize("error, replaced", [
    (KeyboardInterrupt(), False),
    (SystemExit(3), False),
    (MemoryError(), False),
    (Interrupt("stop"), False),
    (RuntimeError("not a matrix"), True),  # a failed conversion: the module's message
], ids=lambda value: type(value).__name__ if isinstance(value, BaseException) else None)
def test_errors_reading_init_that_are_no_conversion_failure_propagate(small_pair, error, replaced):
    class Matrix:
        def __array__(self, dtype=None, copy=None):
            raise error

    if replaced:
        with pytest.raises(ValueError) as raised:
            tarnu.register(*small_pair, method="icp", init=Matrix())
        assert raised.value.args == ("init must be 'centroids', 'identity', or a 4x4 matrix",)
    else:
        with pytest.raises(type(error)) as raised:
            tarnu.register(*small_pair, method="icp", init=Matrix())
        assert raised.value is error


# ---- the repr under a locale whose decimal point is a comma -----------------

REPR_UNDER_LOCALE = """
import json, locale
import numpy as np
import tarnu

rng = np.random.default_rng(0)
points = rng.standard_normal((60, 3))
results = [tarnu.register(points, points * 1.25 + 0.1, method=method, scale_bounds=(0.5, 2.0))
           for method in ("icp", "robust_icp")]
results.append(tarnu.register(points, points + rng.normal(0, 0.01, points.shape), method="robust_icp"))
before = [repr(r) for r in results]
for name in {candidates!r}:
    try:
        locale.setlocale(locale.LC_ALL, name)
    except locale.Error:
        continue
    if locale.localeconv()["decimal_point"] != ".":
        break
else:
    print(json.dumps(None))
    raise SystemExit
print(json.dumps([name, locale.str(0.5), before, [repr(r) for r in results]]))
"""


@pytest.fixture(scope="module")
def comma_locales(tmp_path_factory):
    """Environment and names of locales that may write 0.5 as 0,5: one made
    with localedef where the locale sources are installed, then the
    installed ones."""
    env, candidates = {}, []
    if shutil.which("localedef") and os.path.exists("/usr/share/i18n/locales/de_DE"):
        directory = tmp_path_factory.mktemp("locales")
        subprocess.run(["localedef", "-i", "de_DE", "-f", "UTF-8", str(directory / "de_DE.UTF-8")],
                       capture_output=True, timeout=120)
        if (directory / "de_DE.UTF-8").exists():
            env["LOCPATH"] = str(directory)
            candidates.append("de_DE.UTF-8")
    if shutil.which("locale"):
        listed = subprocess.run(["locale", "-a"], capture_output=True, text=True, timeout=60)
        candidates += [name for name in listed.stdout.split() if name not in ("C", "POSIX")
                       and not name.startswith("C.")]
    return env, candidates


def test_repr_number_forms_do_not_follow_the_locale(comma_locales):
    env, candidates = comma_locales
    result = run_python(REPR_UNDER_LOCALE.format(candidates=candidates), env=env, timeout=60)
    assert result.returncode == 0, f"exit {result.returncode}\n{result.stderr}"
    outcome = json.loads(result.stdout)
    if outcome is None:
        pytest.skip("no locale with a decimal point other than '.' on this machine")
    name, half, before, under_locale = outcome
    assert half != "0.5", name  # the locale is in force in the child
    assert all("." in text and "," not in text.split("(")[1].replace(", ", " ") for text in before)
    assert under_locale == before


# ---- a process that cannot start any worker thread --------------------------

POOL_CANNOT_START = """
import json, resource
import numpy as np
import tarnu

points = np.random.default_rng(0).standard_normal((100, 3))

def address_space():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024

soft, hard = resource.getrlimit(resource.RLIMIT_AS)
# Room for the call's own buffers, but not for a 2 MiB worker stack: the
# pool starts in this call, and no worker thread can.
resource.setrlimit(resource.RLIMIT_AS, (address_space() + 2**20, hard))
try:
    tarnu.estimate_normals(points)
    outcome = ["no error", ""]
except BaseException as error:
    outcome = [type(error).__name__, str(error)]
finally:
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
outcome.append(tarnu.estimate_normals(points).shape)
outcome.append(tarnu.register(points, points + 0.1, method="icp").rmse < 1e-9)
print(json.dumps(outcome))
"""


@pytest.mark.skipif(UNDER_ASAN, reason="the sanitizer maps far more than the limit allows")
@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc/self/status")
def test_pool_that_cannot_start_a_thread_raises_runtime_error_and_recovers():
    result = run_python(POOL_CANNOT_START, env={"TARNU_NUM_THREADS": "4"}, timeout=60)
    assert result.returncode == 0, f"exit {result.returncode}\n{result.stderr}"
    kind, message, shape, registered = json.loads(result.stdout)
    assert (kind, message) == ("RuntimeError", "worker pool: cannot start any worker thread")
    assert shape == [100, 3] and registered
