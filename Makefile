SHELL := /bin/bash
# make test   : set up .venv (CPython 3.13 + pinned deps), build, run every test
# make bench  : set up, build, print the benchmark table (beside a static-schedule copy)
# make test-sanitize : run the tests against an ASan+UBSan build
PY := .venv/bin/python
PIP_BUILD := $(PY) -m pip install -q --no-build-isolation --no-deps . 2>&1 | (grep -v "is ignored: it is neither a file nor a directory" || true); test $${PIPESTATUS[0]} -eq 0

.PHONY: setup build test bench clean test-sanitize

setup:
	@bash scripts/setup.sh

build: setup
	@$(PIP_BUILD)

test: build
	@$(PY) -m pytest -q tests

# The benchmark also builds a copy of the module with the shared loop on a
# static schedule (build/static-schedule) and prints its all-core times beside.
bench: build
	@stage=$$(bash scripts/build_static_schedule.sh) && \
	env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE $(PY) bench/run.py --static "$$stage" $(BENCH_ARGS)

test-sanitize:
	@bash scripts/test_sanitize.sh

clean:
	rm -rf build .venv
