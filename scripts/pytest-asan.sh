#!/usr/bin/env bash
# Builds the extension with AddressSanitizer and UndefinedBehaviorSanitizer
# into its own directory (build/asan-site, nothing is installed into the
# environment) and runs the Python test suite against it with the sanitizer
# runtime preloaded. Extra arguments go to pytest.
#
# Tests that are unreliable under the sanitizer (fork, memory growth) skip
# themselves when TARNU_ASAN=1.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
python="${PYTHON:-python3}"
site="$root/build/asan-site"

# What the tests need at run time (the build below installs nothing else).
if ! "$python" -c "import numpy, pytest, hypothesis" 2>/dev/null; then
  "$python" -m pip install --quiet --disable-pip-version-check --root-user-action=ignore \
    "numpy>=1.25" "pytest>=7" "hypothesis>=6"
fi

build() {
  rm -rf "$site"
  "$python" -m pip install --quiet --disable-pip-version-check --root-user-action=ignore \
    "$@" --no-deps --target "$site" \
    -Ccmake.define.TARNU_SANITIZE=ON \
    -Ccmake.build-type=RelWithDebInfo \
    -Cbuild-dir="$root/build/asan" \
    "$root"
}
# Build in the current environment when its build requirements are there,
# else in an isolated build environment that pip makes.
if ! build --no-build-isolation 2>/dev/null; then
  echo "pytest-asan: building in an isolated build environment" >&2
  rm -rf "$root/build/asan"
  build
fi

asan_runtime="$(g++ -print-file-name=libasan.so)"
if [[ ! -e "$asan_runtime" ]]; then
  echo "pytest-asan: the AddressSanitizer runtime was not found (g++ -print-file-name=libasan.so)" >&2
  exit 2
fi

# The interpreter does not link the C++ runtime; the sanitizer's interceptor
# of C++ throws finds it at start-up only if it is preloaded as well.
preload="$asan_runtime $(g++ -print-file-name=libstdc++.so)"

cd "$root"
export PYTHONPATH="$site${PYTHONPATH:+:$PYTHONPATH}"
export TARNU_ASAN=1
export ASAN_OPTIONS="detect_leaks=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
# Check that the sanitized build is the one that gets imported.
LD_PRELOAD="$preload" "$python" -c "
import sys, tarnu._tarnu as m
assert m.__file__.startswith(sys.argv[1]), m.__file__
" "$site"
LD_PRELOAD="$preload" exec "$python" -m pytest -p no:cacheprovider tests/python "$@"
