#!/usr/bin/env bash
# Print the path of a working CPython 3.13 interpreter that can make a venv.
# Looks at pyenv's versions and the PATH; when none is found and apt-get is
# available, installs Debian's python3.13 packages.  Exits 1 with a message
# when no CPython 3.13 can be had.
set -u

works() {
    # A CPython 3.13 with venv and the headers an extension build needs.
    "$1" - <<'PY' >/dev/null 2>&1
import sys, sysconfig, os, venv, ensurepip
assert sys.implementation.name == "cpython" and sys.version_info[:2] == (3, 13)
assert os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h"))
PY
}

candidates() {
    local root="${PYENV_ROOT:-$HOME/.pyenv}"
    if [ -d "$root/versions" ]; then
        ls -d "$root"/versions/3.13*/bin/python3.13 2>/dev/null | sort -rV
    fi
    command -v python3.13 2>/dev/null
    for p in /usr/bin/python3.13 /usr/local/bin/python3.13; do
        [ -x "$p" ] && echo "$p"
    done
}

for c in $(candidates); do
    # skip pyenv shims: they may point at another version
    case "$c" in */shims/*) continue ;; esac
    if works "$c"; then echo "$c"; exit 0; fi
done

if command -v apt-get >/dev/null 2>&1; then
    echo "no CPython 3.13 found; trying Debian's python3.13 packages" >&2
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq >&2 || true
    if apt-cache show python3.13 >/dev/null 2>&1; then
        apt-get install -y -qq python3.13 python3.13-venv python3.13-dev >&2 || true
    fi
    for c in /usr/bin/python3.13 $(command -v python3.13 2>/dev/null); do
        if works "$c"; then echo "$c"; exit 0; fi
    done
fi

echo "error: no CPython 3.13 (with venv and headers) is available on this machine;" >&2
echo "       install python3.13, python3.13-venv and python3.13-dev, or a pyenv 3.13 build" >&2
exit 1
