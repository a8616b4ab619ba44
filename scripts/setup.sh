#!/usr/bin/env bash
# Make .venv with CPython 3.13 and the pinned dependencies (idempotent).
set -euo pipefail
cd "$(dirname "$0")/.."
stamp=.venv/.deps-stamp
if [ -x .venv/bin/python ] && .venv/bin/python -c 'import sys; assert sys.version_info[:2]==(3,13)' 2>/dev/null \
   && [ -f "$stamp" ] && cmp -s "$stamp" requirements-dev.txt; then
    exit 0
fi
py=$(bash scripts/find_python313.sh)
echo "using $py" >&2
rm -rf .venv
"$py" -m venv .venv
.venv/bin/python -m pip install -q -r requirements-dev.txt 2>&1 | grep -v "is ignored: it is neither a file nor a directory" >&2 || true
.venv/bin/python -c "import numpy, pybind11, scipy, mpmath, pytest, threadpoolctl, hypothesis"
cp requirements-dev.txt "$stamp"
