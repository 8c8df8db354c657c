#!/usr/bin/env bash
# Builds the native modules with AddressSanitizer and UndefinedBehaviorSanitizer
# and runs the test suite against that build.
#
#   PYTHON=/path/to/venv/bin/python scripts/sanitize.sh [pytest arguments]
#
# PYTHON (default python3) is the interpreter to build for and test with; it
# must have the test dependencies and nanobind installed. The build lives in
# build/asan/cpython-X.Y.Z/ (BUILD_DIR overrides it): the extensions are written
# to its pkg/lumra_sdk/visualize/ and the package's Python files copied next to
# them, so nothing in src/ changes. The tests import the package from there.
#
# The interpreter itself is not instrumented, so the ASan runtime is preloaded.
# Python objects are allocated with malloc (PYTHONMALLOC=malloc_debug) so that a
# reference counting error in the extension shows up as a use after free
# instead of disappearing in CPython's own allocator, and the debug hooks check
# that the interpreter lock is held whenever a Python object is allocated.
# Leak detection is off: CPython keeps a great deal alive until exit on purpose.
set -euo pipefail
cd "$(dirname "$0")/.."

PYTHON=${PYTHON:-python3}
PYTHON=$(command -v "$PYTHON")
start=$(date +%s)

version=$("$PYTHON" -c 'import sys; print("%d.%d.%d" % sys.version_info[:3])')
BUILD_DIR=${BUILD_DIR:-build/asan/cpython-$version}
mkdir -p "$BUILD_DIR"
BUILD_DIR=$(cd "$BUILD_DIR" && pwd)
PKG_DIR="$BUILD_DIR/pkg"
echo "=== sanitizer build for CPython $version ($PYTHON) in $BUILD_DIR ==="
"$PYTHON" -m nanobind --cmake_dir >/dev/null || { echo "nanobind is not installed for $PYTHON" >&2; exit 2; }

generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
cmake -S . -B "$BUILD_DIR" "${generator[@]}" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVIZ_SANITIZE=ON \
  -DVIZ_WERROR=ON \
  -DVIZ_TEST_KERNELS=ON \
  -DPython_EXECUTABLE="$PYTHON" \
  -DCMAKE_LIBRARY_OUTPUT_DIRECTORY="$PKG_DIR/lumra_sdk/visualize" >/dev/null
cmake --build "$BUILD_DIR" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc 2>/dev/null || echo 4)}"

# The package's Python files next to the sanitized extensions (never an extension from src/).
find "$PKG_DIR/lumra_sdk" -type f ! -name '*.so' -delete
(cd src && find lumra_sdk -name __pycache__ -prune -o -type f ! -name '*.so' -print) | while read -r f; do
  mkdir -p "$PKG_DIR/$(dirname "$f")"
  cp -p "src/$f" "$PKG_DIR/$f"
done

# ASan must come first; the C++ runtime is preloaded with it because the
# interpreter does not link it, and ASan can intercept C++ exceptions only
# when the runtime is there at start-up.
libasan=$(${CXX:-g++} -print-file-name=libasan.so)
libstdcxx=$(${CXX:-g++} -print-file-name=libstdc++.so)
for lib in "$libasan" "$libstdcxx"; do
  [ -e "$lib" ] || { echo "not found: $lib" >&2; exit 2; }
done

export LD_PRELOAD="$libasan:$libstdcxx${LD_PRELOAD:+:$LD_PRELOAD}"
export ASAN_OPTIONS="detect_leaks=0:allocator_may_return_null=1:abort_on_error=1:strict_init_order=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
export PYTHONMALLOC=malloc_debug
export PYTHONPATH="$PKG_DIR"
export PYTHONDONTWRITEBYTECODE=1

# Make sure the sanitized build is the one under test.
"$PYTHON" - <<'EOF'
import os, sys
import lumra_sdk.visualize.viz_object as vo
import lumra_sdk.visualize._pixel_kernels as pk
expected = os.path.realpath(os.environ["PYTHONPATH"])
for module in (vo, pk):
    if not os.path.realpath(module.__file__).startswith(expected):
        sys.exit(f"{module.__name__} comes from {module.__file__}, not from {expected}")
print("testing", vo.__file__)
EOF

status=0
"$PYTHON" -m pytest -q -p no:cacheprovider "$@" || status=$?
echo "sanitizer run finished with status $status in $(( $(date +%s) - start )) s"
exit $status
