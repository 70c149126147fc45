# zorbel: `make demo` builds and runs the tour, `make test` builds and runs every test,
# `make test-debug` runs them under CPython's debug build, `make wheel` builds a manylinux
# wheel per interpreter into dist/, `make sdist` the source distribution,
# `make check-wheel` installs and smoke-tests them,
# `make typecheck` runs pyright against the installed stubs.
# `make test-engines` runs zorbel inside Celery, Dask, RQ and Django's cache against a real Redis.
# `make test-asan` runs them under the address and undefined-behaviour sanitizers and
# `make fuzz` runs each libFuzzer target for FUZZ_SECONDS.
# Any target runs on any interpreter the module builds for: `make test PYTHON=python3.13`.
# The default interpreter builds into build/, every other one into a folder of its own
# (build-python3.15, build-python3.14d), so that builds for several never clobber each other.
# The interpreter is passed to CMake as the executable it runs, not as a shim found on PATH.
PYTHON ?= python3.14
DEFAULT_PYTHON = python3.14
BUILD_DIR ?= $(if $(filter $(DEFAULT_PYTHON),$(PYTHON)),build,build-$(notdir $(PYTHON)))
BUILD_TYPE ?= Release
PYTHON_EXECUTABLE = $$($(PYTHON) -c 'import sys; print(sys.executable)')
# The interpreters that wheels are built for and that CI runs the suite on.
PYTHONS ?= python3.13 python3.14 python3.15

.PHONY: all bootstrap build test test-debug test-asan fuzz leaks stress demo bench charts clean format format-check \
	wheel wheel-one sdist check-wheel check-wheel-one typecheck test-browser test-engines engines-table

all: build

bootstrap:
	bash scripts/bootstrap.sh

build: bootstrap
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DPython_EXECUTABLE=$(PYTHON_EXECUTABLE) $(CMAKE_ARGS) >/dev/null
	cmake --build $(BUILD_DIR) -j 2

test: build
	ZORBEL_BUILD_DIR=$(abspath $(BUILD_DIR)) $(PYTHON) -m pytest -q tests

# The engines (Celery, kombu, RQ, Django, django-redis, Dask, distributed, redis-py) are unpacked
# from Debian's unstable suite into .engines/ by scripts/fetch_engines.sh; the tests start their
# own redis-server on a free loopback port, and their own workers.
test-engines: build
	bash scripts/fetch_engines.sh
	ZORBEL_BUILD_DIR=$(abspath $(BUILD_DIR)) $(PYTHON) -m pytest -q -p no:cacheprovider tests/engines

# Rewrites the survival table of docs/engines.md by sending its values through each engine.
engines-table: build
	bash scripts/fetch_engines.sh
	ZORBEL_BUILD_DIR=$(abspath $(BUILD_DIR)) $(PYTHON) scripts/engines_table.py docs/engines.md

# The whole suite under CPython's debug build (Py_DEBUG, Debian's python3.14-dbg), which checks
# reference counts and the C API's preconditions at run time. The module is built for it (its
# own extension suffix, .cpython-314d-...) optimised but without NDEBUG, so that the assertions
# of the interpreter's inline functions run in the module's own calls too.
DEBUG_PYTHON ?= python3.14d

test-debug:
	$(MAKE) --no-print-directory test PYTHON=$(DEBUG_PYTHON) BUILD_TYPE=RelWithDebInfo \
		CMAKE_ARGS='-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g"'

# Fails when a call, successful or failing, leaves memory or references behind.
leaks: build
	PYTHONPATH=$(abspath $(BUILD_DIR)):$(abspath python) $(PYTHON) scripts/leaks.py

# Fails when threads sharing inputs see other results than one thread, or first use deadlocks.
stress: build
	PYTHONPATH=$(abspath $(BUILD_DIR)) $(PYTHON) scripts/threads.py
# The interpreter is not built with the sanitizers, so their runtimes are preloaded into it.
# It leaks at exit by design, hence no leak check; huge requests fail as MemoryError, as they
# do without the sanitizer. Tests that cap the address space cannot run under it. pytest
# captures only sys.stderr, so that a report written just before the abort is seen.
ASAN_BUILD_DIR ?= $(if $(filter $(DEFAULT_PYTHON),$(PYTHON)),build-asan,build-asan-$(notdir $(PYTHON)))
ASAN_PRELOAD = $(shell $(CXX) -print-file-name=libasan.so) $(shell $(CXX) -print-file-name=libubsan.so)

test-asan: bootstrap
	cmake -S . -B $(ASAN_BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=$(CXX) \
		-DZORBEL_SANITIZE=ON -DPython_EXECUTABLE=$(PYTHON_EXECUTABLE) >/dev/null
	cmake --build $(ASAN_BUILD_DIR) -j 2
	LD_PRELOAD="$(ASAN_PRELOAD)" PYTHONMALLOC=malloc \
		ASAN_OPTIONS=detect_leaks=0:halt_on_error=1:abort_on_error=1:allocator_may_return_null=1 \
		UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
		ZORBEL_BUILD_DIR=$(abspath $(ASAN_BUILD_DIR)) $(PYTHON) -m pytest -q --capture=sys -m "not memory_limit" tests

# libFuzzer needs clang; 16 is the oldest that compiles the sources. Each target runs alone,
# in one process, growing its corpus under the build folder from the seeds in
# tests/fuzz/corpus; inputs that crash are kept in fuzz-artifacts/<target>/. The round trip
# draws a whole object graph from its input, so its inputs may be long from the start.
FUZZ_CXX ?= clang++-16
FUZZ_BUILD_DIR ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_TARGETS = unpack explains decode_varint roundtrip
FUZZ_FLAGS ?= -timeout=20 -print_final_stats=1

fuzz: bootstrap
	cmake -S . -B $(FUZZ_BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) \
		-DZORBEL_FUZZ=ON -DPython_EXECUTABLE=$(PYTHON_EXECUTABLE) >/dev/null
	cmake --build $(FUZZ_BUILD_DIR) -j 2 --target $(addprefix fuzz_,$(FUZZ_TARGETS))
	@passed=0; failed=""; for t in $(FUZZ_TARGETS); do \
		mkdir -p $(FUZZ_BUILD_DIR)/corpus/$$t fuzz-artifacts/$$t; \
		echo "fuzz: $$t for $(FUZZ_SECONDS) s"; \
		case $$t in roundtrip) grow=-len_control=0;; *) grow=;; esac; \
		if ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
			$(FUZZ_BUILD_DIR)/fuzz_$$t $(FUZZ_BUILD_DIR)/corpus/$$t tests/fuzz/corpus/$$t \
			-dict=tests/fuzz/dict/$$t.dict -max_total_time=$(FUZZ_SECONDS) \
			-artifact_prefix=fuzz-artifacts/$$t/ $(FUZZ_FLAGS) $$grow; \
		then passed=$$((passed + 1)); else failed="$$failed $$t"; fi; \
	done; \
	[ -z "$$failed" ] || echo "fuzz: crashes in$$failed; their inputs are in fuzz-artifacts/"; \
	echo "fuzz: $$passed passed, $$(echo $$failed | wc -w) failed"; \
	[ -z "$$failed" ]

demo: build
	PYTHONPATH=$(abspath $(BUILD_DIR)) $(PYTHON) examples/demo.py

# Speed, size and memory against the peer serializers; BENCH_QUICK=1 for a smoke run.
# The harness checks itself first, so no ratio rests on a lossy peer. The figures also go to
# $(BENCH_JSON), drawn as SVG charts into $(BUILD_DIR)/bench; `make charts` draws those of the
# last full run into docs/charts for the docs. The charts run under the machine's own python3,
# which has Debian's matplotlib (scripts/bootstrap.sh).
BENCH_JSON = $(BUILD_DIR)/bench/results.json
CHART_PYTHON ?= /usr/bin/python3

bench: build
	bash scripts/fetch_peers.sh
	bash scripts/fetch_bench_data.sh
	ZORBEL_BUILD_DIR=$(abspath $(BUILD_DIR)) $(PYTHON) -m pytest -q -p no:cacheprovider benchmarks
	ZORBEL_BUILD_DIR=$(abspath $(BUILD_DIR)) $(PYTHON) benchmarks/bench.py --json $(BENCH_JSON)
	$(CHART_PYTHON) benchmarks/charts.py $(BENCH_JSON) $(BUILD_DIR)/bench

charts:
	$(CHART_PYTHON) benchmarks/charts.py --for-docs $(BENCH_JSON) docs/charts

# One style for the C++ sources, as .clang-format sets it.
CXX_SOURCES = $(shell git ls-files 'src/*.cpp' 'src/*.hpp')

format:
	clang-format --style=file -i $(CXX_SOURCES)

format-check:
	@if command -v clang-format >/dev/null; then \
		clang-format --style=file --dry-run --Werror $(CXX_SOURCES) && echo "format-check: sources formatted"; \
	else echo "format-check: clang-format not installed, skipped"; fi

clean:
	rm -rf $(BUILD_DIR) $(ASAN_BUILD_DIR) $(FUZZ_BUILD_DIR) dist

# One wheel per interpreter of $(PYTHONS), each built and repaired the same way: pip builds it
# in a venv of that interpreter that sees Debian's scikit-build-core, without build isolation
# (no package index is used), then auditwheel repairs it: mimalloc is copied into the wheel
# (zorbel.libs/) and the wheel takes the manylinux tag that its symbols allow. Only the repaired
# wheels are left in dist/. `make wheel-one PYTHON=python3.15` builds one of them.
WHEEL_BUILD_VENV ?= $(BUILD_DIR)/wheel-build-venv
WHEEL_RAW_DIR ?= $(BUILD_DIR)/wheel-raw
WHEEL_VENV ?= $(BUILD_DIR)/wheel-venv

$(WHEEL_BUILD_VENV)/bin/pip:
	$(PYTHON) -m venv --system-site-packages $(WHEEL_BUILD_VENV)

wheel: bootstrap
	rm -f dist/zorbel-*.whl
	@for py in $(PYTHONS); do $(MAKE) --no-print-directory wheel-one PYTHON=$$py || exit 1; done
	@ls dist/zorbel-*.whl

wheel-one: bootstrap $(WHEEL_BUILD_VENV)/bin/pip
	rm -rf $(WHEEL_RAW_DIR)
	CMAKE_BUILD_PARALLEL_LEVEL=2 $(WHEEL_BUILD_VENV)/bin/pip wheel --quiet --no-build-isolation --no-deps -w $(WHEEL_RAW_DIR) .
	auditwheel repair --wheel-dir $(WHEEL_RAW_DIR)/repaired $(WHEEL_RAW_DIR)/zorbel-*.whl
	auditwheel show $(WHEEL_RAW_DIR)/repaired/zorbel-*.whl
	mkdir -p dist && mv $(WHEEL_RAW_DIR)/repaired/zorbel-*.whl dist/

# The source distribution: what building needs (pyproject.toml lists it), made by the build
# backend itself.
sdist: bootstrap $(WHEEL_BUILD_VENV)/bin/pip
	rm -f dist/zorbel-*.tar.gz
	$(WHEEL_BUILD_VENV)/bin/python -c 'from scikit_build_core.build import build_sdist; print("dist/" + build_sdist("dist"))'

# For each interpreter of $(PYTHONS): installs its repaired wheel in a venv without system site
# packages, shows it takes mimalloc from zorbel.libs/ (also where the system's copy cannot be
# found), runs the smoke round trip and the command-line tests against it, and builds a wheel
# from the sdist. `make check-wheel PYTHONS=python3.15` checks one.
check-wheel:
	@for py in $(PYTHONS); do $(MAKE) --no-print-directory check-wheel-one PYTHON=$$py || exit 1; done

check-wheel-one:
	PYTHON=$(PYTHON) bash scripts/check_wheel.sh $(abspath $(WHEEL_VENV))

# pyright from npm, pinned, in a git-ignored folder.
PYRIGHT_VERSION = 1.1.414
PYRIGHT = .tools/pyright-$(PYRIGHT_VERSION)/node_modules/.bin/pyright

$(PYRIGHT):
	npm install --prefix .tools/pyright-$(PYRIGHT_VERSION) --no-audit --no-fund --silent pyright@$(PYRIGHT_VERSION)

typecheck: $(PYRIGHT)
	test -x $(WHEEL_VENV)/bin/python || $(MAKE) check-wheel-one
	$(PYTHON) scripts/typecheck.py $(abspath $(PYRIGHT)) $(abspath $(WHEEL_VENV))/bin/python

# The pages of `zorbel inspect` in a real browser: Debian's chromium (scripts/bootstrap.sh) driven
# by playwright-core from npm, pinned in a git-ignored folder like pyright; it uses the system
# browser and downloads none. Pages and screenshots land in $(BUILD_DIR)/browser.
PLAYWRIGHT_VERSION = 1.66.0
PLAYWRIGHT_CORE = .tools/playwright-core-$(PLAYWRIGHT_VERSION)/node_modules/playwright-core

$(PLAYWRIGHT_CORE)/package.json:
	PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm install --prefix .tools/playwright-core-$(PLAYWRIGHT_VERSION) \
		--no-audit --no-fund --silent --save-exact playwright-core@$(PLAYWRIGHT_VERSION)

test-browser: build $(PLAYWRIGHT_CORE)/package.json
	rm -rf $(BUILD_DIR)/browser
	ZORBEL_BUILD_DIR=$(abspath $(BUILD_DIR)) PYTHONPATH=$(abspath $(BUILD_DIR)):$(abspath python) \
		$(PYTHON) tests/browser/cases.py $(BUILD_DIR)/browser
	PLAYWRIGHT_CORE=$(abspath $(PLAYWRIGHT_CORE)) CASES=$(abspath $(BUILD_DIR))/browser \
		node --test tests/browser/page.test.mjs
