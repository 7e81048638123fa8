# Each target installs what it needs first, into .venv or under build/.
#
#   install, demo, test, bench, lint, format, clean
#   test-package     the source archive, built for the oldest Python and installed on its own
#   test-sanitized   under AddressSanitizer and UndefinedBehaviorSanitizer

PYTHON ?= python3
OLDEST_PYTHON ?= env PYENV_VERSION=3.10 python3.10
VENV ?= .venv
BUILD ?= build/main
JOBS ?= $(shell nproc)
# Arguments for pytest, such as: make test TESTS="tests/interop -k signature"
TESTS ?=

BIN := $(abspath $(VENV))/bin
PIP := $(BIN)/python -m pip --disable-pip-version-check --quiet
export PATH := $(BIN):$(PATH)
export CMAKE_BUILD_PARALLEL_LEVEL ?= $(JOBS)

TORCH := $(shell grep '^torch==' requirements-dev.txt)
TORCH_CPU_INDEX := https://download.pytorch.org/whl/cpu

DEVELOPMENT := --config-settings cmake.define.VANTOR_WERROR=ON \
  --config-settings cmake.define.VANTOR_TEST_MODULES=ON
BUILD_INPUTS := pyproject.toml CMakeLists.txt $(shell find src cmake) $(wildcard tests/interop/*.cpp tests/gpu_assigner/*.cpp)
CXX_FILES := $(shell find $(wildcard src tests emulator benchmarks) -name '*.cpp' -o -name '*.h')
TIDY_STAMPS := $(patsubst %,$(BUILD)/tidy/%.ok,$(filter src/%.cpp,$(CXX_FILES)))

.PHONY: install demo test test-package test-sanitized lint format tidy bench clean
.DELETE_ON_ERROR:

install: $(VENV)/.installed
	@$(MAKE) --no-print-directory --silent -C emulator PYTHON=$(BIN)/python nvml cuda

$(VENV)/.requirements: requirements-dev.txt
	$(PYTHON) -m venv $(VENV)
	$(PIP) install '$(TORCH)' || $(PIP) install --extra-index-url $(TORCH_CPU_INDEX) '$(TORCH)'
	$(PIP) install -r requirements-dev.txt
	touch $@

# A real install rather than an editable one, so the tests see what a user gets. The build folder
# stays, so only what changed is compiled.
$(VENV)/.installed: $(VENV)/.requirements $(BUILD_INPUTS)
	$(PIP) install --no-build-isolation --no-deps . --config-settings build-dir=$(BUILD) $(DEVELOPMENT)
	touch $@

demo: install
	@echo "Three training jobs share one GPU. The GPU is emulated, and sleeps stand in for heavy work."
	@emulator/run --gpus 1 -- $(BIN)/python examples/demo.py

test: install
	$(BIN)/pytest --numprocesses $(JOBS) $(TESTS)

# $(call test_wheel,FOLDER,PYTHON,VARIABLES): installs the folder's wheel in an empty environment,
# and runs there the tests that need no framework.
define test_wheel
	$(2) -m venv --clear $(1)/venv
	$(1)/venv/bin/pip --disable-pip-version-check --quiet install --constraint requirements-dev.txt \
	  $(1)/*.whl grpcio-tools pytest pytest-timeout pytest-xdist
	PATH="$(abspath $(1))/venv/bin:$$PATH" $(3) $(1)/venv/bin/pytest --numprocesses $(JOBS) \
	  --ignore-glob '*_torch.py' --ignore-glob '*_tensorflow.py' $(TESTS)
endef

test-package: install
	rm -rf build/package
	$(BIN)/python -m build --sdist --no-isolation --outdir build/package
	$(OLDEST_PYTHON) -m venv build/package/builder
	PIP_CONSTRAINT=$(abspath requirements-dev.txt) build/package/builder/bin/pip \
	  --disable-pip-version-check --quiet wheel --no-deps --no-cache-dir --wheel-dir build/package \
	  $(DEVELOPMENT) build/package/*.tar.gz
	$(call test_wheel,build/package,$(OLDEST_PYTHON),)

# The interpreter is not instrumented, so the runtime is preloaded; it leaks at exit by design.
SANITIZED = LD_PRELOAD="$$($(CXX) -print-file-name=libasan.so) $$($(CXX) -print-file-name=libstdc++.so)" \
  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=abort_on_error=1 PYTHONMALLOC=malloc

test-sanitized: install
	rm -f build/sanitized/*.whl
	$(PIP) wheel --no-build-isolation --no-deps --wheel-dir build/sanitized . $(DEVELOPMENT) \
	  --config-settings build-dir=build/sanitized/cmake \
	  --config-settings cmake.define.VANTOR_SANITIZE=ON --config-settings install.strip=false
	$(call test_wheel,build/sanitized,$(BIN)/python,$(SANITIZED))

lint: install
	$(BIN)/ruff check .
	$(BIN)/ruff format --check .
	@$(BIN)/clang-format --dry-run --Werror $(CXX_FILES)
	@$(MAKE) --no-print-directory --keep-going --jobs $(JOBS) tidy

format: $(VENV)/.requirements
	$(BIN)/ruff format .
	$(BIN)/ruff check --fix-only .
	@$(BIN)/clang-format -i $(CXX_FILES)

tidy: $(TIDY_STAMPS)
	@:

# clang-tidy cannot read g++'s precompiled header, so it gets its own flags.
TIDY_FLAGS = -std=c++20 -Isrc -isystem $(BUILD)/generated $(shell $(BIN)/python -c \
  'import nanobind, sysconfig; print("-isystem", nanobind.include_dir(), "-isystem", sysconfig.get_path("include"))')

$(BUILD)/tidy/%.ok: % .clang-tidy
	@mkdir -p $(@D)
	@$(BIN)/clang-tidy --quiet $< -- $(TIDY_FLAGS)
	@$(CXX) -MM -MP -MT $@ -MF $@.d $(TIDY_FLAGS) $<
	@touch $@

-include $(TIDY_STAMPS:=.d)

bench: install
	@for benchmark in benchmarks/bench_*.py; do PYTHONPATH=emulator:tests $(BIN)/python $$benchmark || exit; done

clean:
	rm -rf build dist $(VENV)
