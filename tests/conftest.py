"""Shared test helpers: the module fixture, cancel cells and thread counts."""
import contextlib
import os
import shutil
import subprocess
import sys
import textwrap
import threading
import time
from typing import NamedTuple

import numpy as np
import pytest
from threadpoolctl import threadpool_limits

sys.path.insert(0, os.path.dirname(__file__))

import brelkon._accelerators as _acc  # noqa: E402
import scipy.linalg  # noqa: E402,F401 - loads SciPy's own BLAS, so that the limit below covers it

# Reference computations that use BLAS (Gauss rules by eigenvalues, linear
# algebra) run it on one thread for the whole session, collection included:
# a BLAS team of every core competes with the module's OpenMP team and with
# other processes, and on a loaded machine a 1024-point rule then takes
# seconds instead of a quarter of one.
_BLAS_ON_ONE_THREAD = threadpool_limits(limits=1, user_api="blas")


@pytest.fixture(scope="session")
def acc():
    return _acc


class CancelCell:
    """A caller-owned int32 cancel cell; `address` goes into `cancel_flag`."""

    def __init__(self, value=0):
        self._buf = np.zeros(1, dtype=np.int32)
        self._buf[0] = value
        self._timer = None
        self.set_time = None

    def set_after_start(self, seconds, value=1):
        """Start another Python thread that sets the cell `seconds` after
        the returned event is set, and return the event; `set_time` is then
        the perf_counter stamp taken just before the cell was set."""
        go = threading.Event()
        self.set_time = None

        def run():
            go.wait()
            time.sleep(seconds)
            self.set_time = time.perf_counter()
            self._buf[0] = value

        self._timer = threading.Thread(target=run, daemon=True)
        self._timer.start()
        return go

    @property
    def address(self):
        return int(self._buf.ctypes.data)

    @property
    def value(self):
        return int(self._buf[0])

    def set(self, value=1):
        self._buf[0] = value

    def clear(self):
        self._buf[0] = 0

    def join(self):
        if self._timer is not None:
            self._timer.join()


@pytest.fixture
def cancel_cell():
    cell = CancelCell()
    yield cell
    cell.join()


def module_functions(module):
    """The names of a module's public functions (not its classes)."""
    return {n for n in dir(module) if not n.startswith("_") and callable(getattr(module, n))
            and not isinstance(getattr(module, n), type)}


class CellSetDuringCall(NamedTuple):
    """What `run_with_cell_set_during` saw: the exception of the call (or
    None) and three perf_counter stamps, taken just before the call, just
    before the other thread set the cell and just after the call returned."""
    exc: object
    t_call: float
    t_set: float
    t_return: float

    @property
    def elapsed(self):
        """Seconds in the call."""
        return self.t_return - self.t_call

    @property
    def after_set(self):
        """Seconds from setting the cell to the call's return."""
        return self.t_return - self.t_set

    @property
    def set_during_the_call(self):
        """The cell was set after the call began and the call returned after it."""
        return self.t_call < self.t_set < self.t_return

    def __str__(self):
        return (f"{type(self.exc).__name__}: call {self.elapsed:.3f} s, cell set "
                f"{self.t_set - self.t_call:.3f} s in, returned {self.after_set:.3f} s later")


def run_with_cell_set_during(fn, cell, delay=0.02):
    """Call fn() while another thread sets `cell` `delay` seconds after the
    call began.

    fn must make the call under test and nothing else: build its inputs,
    rules and references before.  The setter's delay starts when the call
    does, so a slow set-up cannot let the cell be set before the call."""
    go = cell.set_after_start(delay)
    go.set()
    t_call = time.perf_counter()
    try:
        fn()
        exc = None
    except Exception as e:  # noqa: BLE001 - the caller inspects it
        exc = e
    t_return = time.perf_counter()
    cell.join()
    return CellSetDuringCall(exc, t_call, cell.set_time, t_return)


@contextlib.contextmanager
def omp_threads(n):
    """Limit the OpenMP team size of the module's parallel regions to n."""
    with threadpool_limits(limits=n, user_api="openmp"):
        yield


def all_threads():
    return max(2, os.cpu_count() or 2)


# One thread, two small teams (whose chunks of work items fall differently)
# and every core.
THREAD_COUNTS = (1, 2, 3, None)


def same_for_thread_counts(fn, counts=(1, None)):
    """Call fn() under each OpenMP thread count (None: all cores) and return
    the results."""
    out = []
    for n in counts:
        with omp_threads(n if n is not None else all_threads()):
            out.append(fn())
    return out


NATIVE_DIR = os.path.join(os.path.dirname(__file__), "..", "src", "brelkon", "_native")


def build_native_driver(tmp_path_factory, name, opt="-O3"):
    """Compile tests/native/<name>.cpp against the module's headers alone and
    return the executable's path (skips the test when there is no g++)."""
    gxx = shutil.which("g++")
    if gxx is None:
        pytest.skip("g++ not available")
    exe = str(tmp_path_factory.mktemp(name) / name)
    source = os.path.join(os.path.dirname(__file__), "native", f"{name}.cpp")
    subprocess.run([gxx, "-std=gnu++17", opt, "-mavx2", "-mfma", "-fno-math-errno", "-I",
                    NATIVE_DIR, source, "-o", exe], check=True, capture_output=True)
    return exe


def misaligned(a, offset=1):
    """A C-contiguous copy of `a` (same element type, shape and values, and
    writeable) whose data begin `offset` bytes past a 16-byte boundary: for
    offsets that are not multiples of the element's alignment it is not
    aligned, as an array at an odd offset into a buffer or a memmap is not."""
    a = np.asarray(a)
    buf = np.zeros(a.nbytes + 16 + offset, np.uint8)
    start = (-buf.ctypes.data) % 16 + offset
    b = np.ndarray(a.shape, a.dtype, buffer=buf, offset=start)
    b[...] = a
    return b


# AddressSanitizer maps a shadow of the whole address space and ends the
# process on a failed operator new, so an address-space limit cannot model
# exhausted memory under the sanitizer build.
skip_memory_cap_if_sanitized = pytest.mark.skipif(
    os.environ.get("BRELKON_SANITIZED") == "1",
    reason="an address-space limit cannot model exhausted memory under the sanitizer build")


def memory_error_in_capped_child(setup, call, threads=2, headroom=100 * 2**20):
    """Run the code `setup` in a child Python process with `threads` OpenMP
    threads, cap its address space at its size then plus `headroom` bytes and
    run the statement `call`; True when `call` raised MemoryError."""
    script = "\n".join([
        "import resource, sys",
        f"sys.path.insert(0, {os.path.dirname(__file__)!r})",
        textwrap.dedent(setup),
        "with open('/proc/self/status') as f:",
        "    vm = [int(l.split()[1]) * 1024 for l in f if l.startswith('VmSize:')][0]",
        f"resource.setrlimit(resource.RLIMIT_AS, (vm + {headroom}, resource.RLIM_INFINITY))",
        "try:",
        f"    {call}",
        "except MemoryError:",
        "    print('MemoryError')",
    ])
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         timeout=120, env=env)
    assert out.returncode == 0, out.stderr
    return out.stdout.strip() == "MemoryError"
