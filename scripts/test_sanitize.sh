#!/usr/bin/env bash
# Build the module with AddressSanitizer and UndefinedBehaviorSanitizer in
# build/sanitize and run the whole test suite against that build.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
PY=$PWD/.venv/bin/python
BDIR=$PWD/build/sanitize
STAGE=$BDIR/stage
PYBIND11_DIR=$($PY -c 'import pybind11; print(pybind11.get_cmake_dir())')
export PATH=$PWD/.venv/bin:$PATH
cmake -S . -B "$BDIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRELKON_SANITIZE=ON \
      -DPython_EXECUTABLE="$PY" -Dpybind11_DIR="$PYBIND11_DIR" >/dev/null
cmake --build "$BDIR" -j "$(nproc)"
rm -rf "$STAGE" && mkdir -p "$STAGE/brelkon"
cp src/brelkon/*.py "$STAGE/brelkon/"
cp "$BDIR"/_accelerators*.so "$STAGE/brelkon/"
ASAN_LIB=$(g++ -print-file-name=libasan.so)
UBSAN_LIB=$(g++ -print-file-name=libubsan.so)
# CPython itself is not instrumented: leaks at exit are its own, not ours.
# A malloc too large to serve returns NULL (NumPy then raises MemoryError, as
# in the plain build) instead of ending the process.  Every allocation is
# filled with 0xff bytes, a NaN pattern, so a result entry that a kernel
# leaves unwritten shows up as NaN in the tests' finiteness checks.
# pytest captures the test process's stderr, and a report ends the process
# before the capture is printed, so the reports also go to files under
# $LOGS, printed when the run fails.
LOGS=$BDIR/reports
rm -rf "$LOGS" && mkdir -p "$LOGS"
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:halt_on_error=1:strict_init_order=1:detect_stack_use_after_return=0:allocator_may_return_null=1:malloc_fill_byte=255:max_malloc_fill_size=268435456:log_path=$LOGS/asan
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:log_path=$LOGS/ubsan
export BRELKON_SANITIZED=1
status=0
LD_PRELOAD="$ASAN_LIB $UBSAN_LIB" PYTHONPATH="$STAGE" "$PY" -m pytest -q -p no:cacheprovider "$@" || status=$?
if [ "$status" -ne 0 ]; then
    for f in "$LOGS"/*; do
        [ -f "$f" ] || continue
        echo "==== sanitizer report $f" >&2
        cat "$f" >&2
    done
fi
exit "$status"
