#!/usr/bin/env bash
# Build the module with the shared parallel loop on a static schedule in
# build/static-schedule, for the benchmark's comparison column, and stage it
# as an importable package in build/static-schedule/stage (put that directory
# first on PYTHONPATH).  Prints the stage directory.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
PY=$PWD/.venv/bin/python
BDIR=$PWD/build/static-schedule
STAGE=$BDIR/stage
PYBIND11_DIR=$($PY -c 'import pybind11; print(pybind11.get_cmake_dir())')
export PATH=$PWD/.venv/bin:$PATH
cmake -S . -B "$BDIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRELKON_STATIC_SCHEDULE=ON \
      -DPython_EXECUTABLE="$PY" -Dpybind11_DIR="$PYBIND11_DIR" >/dev/null
cmake --build "$BDIR" -j "$(nproc)" >/dev/null
rm -rf "$STAGE" && mkdir -p "$STAGE/brelkon"
cp src/brelkon/*.py "$STAGE/brelkon/"
cp "$BDIR"/_accelerators*.so "$STAGE/brelkon/"
echo "$STAGE"
