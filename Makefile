# zorbel: `make demo` builds and runs the tour, `make test` builds and runs every test,
# `make wheel` builds the wheel into dist/, `make check-wheel` installs and smoke-tests it,
# `make typecheck` runs pyright against the installed stubs.
PYTHON ?= python3.14
BUILD_DIR ?= build
BUILD_TYPE ?= Release

.PHONY: all bootstrap build test leaks stress demo bench clean format format-check wheel check-wheel typecheck

all: build

bootstrap:
	bash scripts/bootstrap.sh

build: bootstrap
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DPython_EXECUTABLE=$$(command -v $(PYTHON)) >/dev/null
	cmake --build $(BUILD_DIR) -j $$(nproc)

test: build
	ZORBEL_BUILD_DIR=$(abspath $(BUILD_DIR)) $(PYTHON) -m pytest -q tests

# Fails when a call, successful or failing, leaves memory or references behind.
leaks: build
	PYTHONPATH=$(abspath $(BUILD_DIR)) $(PYTHON) scripts/leaks.py

# Fails when threads sharing inputs see other results than one thread, or first use deadlocks.
stress: build
	PYTHONPATH=$(abspath $(BUILD_DIR)) $(PYTHON) scripts/threads.py

demo: build
	PYTHONPATH=$(abspath $(BUILD_DIR)) $(PYTHON) examples/demo.py

# Speed, size and memory against the peer serializers; BENCH_QUICK=1 for a smoke run.
# The harness checks itself first, so no ratio rests on a lossy peer.
bench: build
	bash scripts/fetch_peers.sh
	bash scripts/fetch_bench_data.sh
	ZORBEL_BUILD_DIR=$(abspath $(BUILD_DIR)) $(PYTHON) -m pytest -q -p no:cacheprovider benchmarks
	ZORBEL_BUILD_DIR=$(abspath $(BUILD_DIR)) $(PYTHON) benchmarks/bench.py

# One style for the C++ sources, as .clang-format sets it.
CXX_SOURCES = $(shell git ls-files 'src/*.cpp' 'src/*.hpp')

format:
	clang-format --style=file -i $(CXX_SOURCES)

format-check:
	@if command -v clang-format >/dev/null; then \
		clang-format --style=file --dry-run --Werror $(CXX_SOURCES) && echo "format-check: sources formatted"; \
	else echo "format-check: clang-format not installed, skipped"; fi

clean:
	rm -rf $(BUILD_DIR) dist

# The wheel is built by pip in a venv that sees Debian's scikit-build-core, without build
# isolation (no package index is used).
WHEEL_BUILD_VENV ?= $(BUILD_DIR)/wheel-build-venv
WHEEL_VENV ?= $(BUILD_DIR)/wheel-venv

wheel: bootstrap
	test -x $(WHEEL_BUILD_VENV)/bin/pip || $(PYTHON) -m venv --system-site-packages $(WHEEL_BUILD_VENV)
	rm -f dist/zorbel-*.whl
	CMAKE_BUILD_PARALLEL_LEVEL=2 $(WHEEL_BUILD_VENV)/bin/pip wheel --quiet --no-build-isolation --no-deps -w dist .
	@ls dist/zorbel-*.whl

check-wheel:
	PYTHON=$(PYTHON) bash scripts/check_wheel.sh $(abspath $(WHEEL_VENV))

# pyright from npm, pinned, in a git-ignored folder.
PYRIGHT_VERSION = 1.1.414
PYRIGHT = .tools/pyright-$(PYRIGHT_VERSION)/node_modules/.bin/pyright

$(PYRIGHT):
	npm install --prefix .tools/pyright-$(PYRIGHT_VERSION) --no-audit --no-fund --silent pyright@$(PYRIGHT_VERSION)

typecheck: $(PYRIGHT)
	test -x $(WHEEL_VENV)/bin/python || $(MAKE) check-wheel
	$(PYTHON) scripts/typecheck.py $(abspath $(PYRIGHT)) $(abspath $(WHEEL_VENV))/bin/python
