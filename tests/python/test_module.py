"""The module object: its attributes, signatures, import and reload."""

import ast
import os
import shutil
import subprocess

import numpy as np
import pytest

import tarnu
from tarnu import _tarnu

from helpers import check_python

NAMES = ["__version__", "METHODS", "Registration", "register", "estimate_normals"]
METHOD_NAMES = ["icp", "fast_icp", "robust_icp", "point_to_plane", "robust_point_to_plane"]

REGISTER_SIGNATURE = (
    '(source, target, *, method="robust_icp", target_normals=None, init=None, '
    "max_iterations=None, tolerance=None, anderson_m=None, nu_begin_k=None, nu_end_k=None, "
    "nu_alpha=None, nu_neighbors=None, max_line_search=None, normalize=None, "
    "estimate_scale=None, scale_bounds=None)"
)


def test_module_attributes():
    assert _tarnu.__all__ == NAMES
    assert _tarnu.__version__ == "0.1.0"
    assert _tarnu.METHODS == METHOD_NAMES
    assert _tarnu.__doc__ == ""
    assert _tarnu.__name__ == "tarnu._tarnu"
    assert "abi3" in _tarnu.__file__
    assert not hasattr(_tarnu, "PanicException")
    for name in NAMES:
        assert getattr(tarnu, name) is getattr(_tarnu, name)
    assert tarnu.__all__ == NAMES


def test_function_signatures_and_docs():
    assert _tarnu.register.__doc__ is None
    assert _tarnu.register.__text_signature__ == REGISTER_SIGNATURE
    assert _tarnu.estimate_normals.__text_signature__ == "(points, k=30)"
    assert _tarnu.estimate_normals.__doc__ == (
        "Estimates unit normals by fitting a plane to each point's `k` nearest\n"
        "neighbours. The orientation is arbitrary."
    )
    for function in (_tarnu.register, _tarnu.estimate_normals):
        assert function.__module__ == _tarnu.__name__
        assert function.__self__ is None


def test_methods_list_is_informational(small_pair):
    source, target = small_pair
    saved = list(_tarnu.METHODS)
    try:
        _tarnu.METHODS.append("bogus")
        with pytest.raises(ValueError, match="unknown method"):
            tarnu.register(source, target, method="bogus")
        _tarnu.METHODS.clear()
        assert tarnu.register(source, target, method="icp").iterations >= 1
    finally:
        _tarnu.METHODS[:] = saved


def test_reimport_makes_new_module_with_same_class():
    out = check_python(
        """
        import importlib, sys
        import tarnu._tarnu as first
        del sys.modules["tarnu._tarnu"]
        second = importlib.import_module("tarnu._tarnu")
        assert second is not first
        assert second.Registration is first.Registration
        assert second.METHODS is not first.METHODS and second.METHODS == first.METHODS
        assert second.register is not first.register
        assert second.__all__ == first.__all__
        print("ok")
        """
    )
    assert out.strip() == "ok"


def test_reload_and_exec_on_existing_all():
    # The interpreter runs the exec step of a multi-phase module only once per
    # module object, so a reload leaves the module as it was. The exec step
    # itself appends to an __all__ that is already there, and refuses one
    # that is not a list.
    out = check_python(
        """
        import importlib, importlib.util
        import tarnu._tarnu as m
        cls, register = m.Registration, m.register
        assert importlib.reload(m) is m
        assert m.Registration is cls and m.register is register
        print(m.__all__)

        fresh = importlib.util.module_from_spec(m.__spec__)
        fresh.__all__ = ["before"]
        m.__spec__.loader.exec_module(fresh)
        print(fresh.__all__)
        assert fresh.Registration is cls and fresh.register is not register

        bad = importlib.util.module_from_spec(m.__spec__)
        bad.__all__ = ("before",)
        try:
            m.__spec__.loader.exec_module(bad)
        except TypeError:
            print("TypeError")
        """
    )
    reloaded, appended, refused = out.splitlines()
    assert eval(reloaded) == NAMES
    assert eval(appended) == ["before"] + NAMES
    assert refused == "TypeError"


def test_import_and_failure_without_numpy():
    # NumPy is needed only at the first array conversion; without it that
    # call raises the panic exception, a BaseException, and nothing crashes.
    out = check_python(
        """
        import sys
        sys.modules["numpy"] = None  # makes "import numpy" fail
        import tarnu
        from tarnu import _tarnu
        assert _tarnu.__all__[0] == "__version__"
        for call in (lambda: tarnu.register([[0.0, 0.0, 0.0]], [[0.0, 0.0, 0.0]]),
                     lambda: tarnu.estimate_normals([[0.0, 0.0, 0.0]])):
            try:
                call()
            except Exception as error:
                raise SystemExit(f"an Exception escaped: {error!r}")
            except BaseException as error:
                assert type(error).__name__ == "PanicException", type(error)
                assert not issubclass(type(error), Exception)
                assert str(error).startswith("Failed to access NumPy array API capsule"), str(error)
                assert "numpy" in str(error)
                print("panic")
        assert not hasattr(_tarnu, "PanicException")
        """
    )
    assert out.split() == ["panic", "panic"]


def test_registration_class(small_pair):
    cls = _tarnu.Registration
    assert cls.__module__ == "tarnu._tarnu"
    assert cls.__qualname__ == "Registration"
    assert cls.__doc__ == (
        "The result of a registration run.\n\n"
        "The scalar attributes are plain fields with generated getters; only the\n"
        "three that hand back numpy arrays need code."
    )
    assert cls.apply.__text_signature__ == "($self, points)"
    assert cls.apply.__doc__ == (
        "Applies the transform \u2014 scale included \u2014 to an `(N, 3)` array of points."
    )
    docs = {
        "iterations": "Total ICP iterations across all `nu` stages.",
        "converged": "Whether the final stage stopped on `tolerance` rather than its budget.",
        "energy": "The target energy at the returned transform.",
        "rmse": "RMS residual over every source point.",
        "inlier_rmse": "RMS residual over the pairs the robust metric kept.",
        "inlier_ratio": "Fraction of source points counted as inliers.",
        "nu": "The final Welsch parameter, or `None` for the non-robust methods.",
        "transform": "The 4x4 homogeneous transform mapping source onto target; its\n"
        "upper-left block is `scale * rotation`.",
        "rotation": "The 3x3 pure rotation, with `scale` divided out.",
        "translation": "The translation part of `transform`.",
        "scale": "The uniform scale factor, `1.0` unless `estimate_scale` was set.",
    }
    for name, doc in docs.items():
        assert getattr(cls, name).__doc__ == doc

    for args in ((), (1,)):
        with pytest.raises(TypeError, match=r"cannot create 'tarnu\._tarnu\.Registration' instances"):
            cls(*args)
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})

    result = tarnu.register(*small_pair, method="icp")
    with pytest.raises(AttributeError):
        result.rmse = 1.0
    with pytest.raises(AttributeError):
        result.extra = 1
    assert not hasattr(result, "__dict__")
    assert result == result and result != tarnu.register(*small_pair, method="icp")
    assert str(result) == repr(result)


@pytest.mark.skipif(shutil.which("nm") is None, reason="needs nm")
def test_only_the_init_function_is_exported():
    out = subprocess.run(
        ["nm", "-D", "--defined-only", _tarnu.__file__], capture_output=True, text=True, check=True
    ).stdout
    assert [line.split()[-1] for line in out.splitlines() if line.strip()] == ["PyInit__tarnu"]


def test_import_starts_no_thread_and_reads_no_numpy():
    out = check_python(
        """
        import sys, threading
        import tarnu
        print("numpy" in sys.modules, threading.active_count())
        """
    )
    assert out.split() == ["False", "1"]


def test_type_stub_ships_and_matches_the_module():
    package = os.path.dirname(tarnu.__file__)
    assert os.path.exists(os.path.join(package, "py.typed"))
    with open(os.path.join(package, "_tarnu.pyi")) as f:
        stub = ast.parse(f.read())
    functions = {node.name: node for node in stub.body if isinstance(node, ast.FunctionDef)}
    classes = {node.name: node for node in stub.body if isinstance(node, ast.ClassDef)}
    assert set(functions) == {"register", "estimate_normals"}
    assert set(classes) == {"Registration"}

    def parameters(node):
        args = node.args
        return [a.arg for a in args.args], [a.arg for a in args.kwonlyargs]

    positional, keyword = parameters(functions["register"])
    assert positional == ["source", "target"]
    text = _tarnu.register.__text_signature__
    assert keyword == [p.split("=")[0] for p in text[text.index("*, ") + 3:-1].split(", ")]
    assert parameters(functions["estimate_normals"]) == (["points", "k"], [])
    members = {node.name for node in classes["Registration"].body if isinstance(node, ast.FunctionDef)}
    public = {name for name in dir(_tarnu.Registration) if not name.startswith("_")}
    assert members == public

    # The stub documents what the module's own docstrings leave out: every
    # option of register, and estimate_normals beginning as the module's text.
    register_doc = ast.get_docstring(functions["register"])
    assert all(f"\n{name}:" in "\n" + register_doc for name in keyword), register_doc
    assert ast.get_docstring(functions["estimate_normals"]).startswith(_tarnu.estimate_normals.__doc__)


def test_a_failure_inside_the_core_leaves_the_interpreter_usable():
    # An absurd history size makes the core's allocation fail while the
    # interpreter lock is released; the exception must arrive with the lock
    # held, and later calls, on any thread, must work.
    out = check_python(
        """
        import threading
        import numpy as np
        import tarnu
        points = np.random.default_rng(0).normal(size=(50, 3))
        try:
            tarnu.register(points, points + 0.1, method="fast_icp", anderson_m=2**62)
            print("none")
        except BaseException as error:
            print(type(error).__name__)
        results = []
        worker = threading.Thread(target=lambda: results.append(
            tarnu.register(points, points + 0.1, method="icp").rmse))
        worker.start()
        worker.join()
        print(results[0] < 1e-9, tarnu.register(points, points + 0.1, method="icp").rmse < 1e-9)
        """
    )
    kind, worked = out.splitlines()
    assert kind in {"PanicException", "MemoryError", "none"}
    assert worked == "True True"
