"""Shared fixtures: synthetic scans of a smooth, non-symmetric surface."""

import os

import numpy as np
import pytest

# Set by scripts/pytest-asan.sh: the suite runs against a sanitizer build.
UNDER_ASAN = os.environ.get("TARNU_ASAN") == "1"


def surface(n, seed=0, extent=1.0):
    """n points on z = f(x, y), a bumpy surface with no symmetry."""
    rng = np.random.default_rng(seed)
    x = rng.uniform(-extent, extent, n)
    y = rng.uniform(-extent, extent, n)
    z = 0.3 * np.sin(2.0 * x + 0.5) + 0.2 * x * y * y + 0.15 * np.cos(3.0 * y) * x + 0.1 * x * x
    return np.column_stack([x, y, z])


def rotation_about(axis, angle):
    axis = np.asarray(axis, dtype=float)
    axis = axis / np.linalg.norm(axis)
    k = np.array([[0, -axis[2], axis[1]], [axis[2], 0, -axis[0]], [-axis[1], axis[0], 0]])
    return np.eye(3) + np.sin(angle) * k + (1 - np.cos(angle)) * (k @ k)


KNOWN_ROTATION = rotation_about([1.0, 2.0, 3.0], 0.25)
KNOWN_TRANSLATION = np.array([0.1, -0.2, 0.15])


def moved(points, rotation=KNOWN_ROTATION, translation=KNOWN_TRANSLATION, scale=1.0):
    return scale * points @ rotation.T + translation


@pytest.fixture(scope="session")
def scan_pair():
    """A source scan and the same surface, sampled anew, under the known motion."""
    source = surface(1500, seed=1)
    target = moved(surface(3000, seed=2))
    return source, target


@pytest.fixture(scope="session")
def exact_pair():
    """A source cloud and its exact image under the known motion."""
    source = surface(1200, seed=3)
    return source, moved(source)


@pytest.fixture(scope="session")
def small_pair():
    """A small pair for calls whose result does not matter."""
    source = surface(60, seed=4)
    return source, moved(source)
