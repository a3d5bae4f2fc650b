"""Exact, multi-threaded iterative-closest-point registration of 3-D point clouds."""

from ._tarnu import METHODS, Registration, __version__, estimate_normals, register

__all__ = ["__version__", "METHODS", "Registration", "register", "estimate_normals"]
