# make install | demo | test | lint | format | bench. Each installs what it needs into .venv first.

PYTHON ?= python3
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

BUILD_INPUTS := pyproject.toml CMakeLists.txt $(shell find src cmake) $(wildcard tests/interop/*.cpp)
CXX_FILES := $(shell find $(wildcard src tests emulator benchmarks) -name '*.cpp' -o -name '*.h')
TIDY_STAMPS := $(patsubst %,$(BUILD)/tidy/%.ok,$(filter src/%.cpp,$(CXX_FILES)))

.PHONY: install demo test lint format tidy bench clean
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
	$(PIP) install --no-build-isolation --no-deps . --config-settings build-dir=$(BUILD) \
	  --config-settings cmake.define.VANTOR_WERROR=ON \
	  --config-settings cmake.define.VANTOR_TEST_MODULES=ON
	touch $@

demo: install
	@echo "Three training jobs share one GPU. The GPU is emulated, and sleeps stand in for heavy work."
	@emulator/run --gpus 1 -- $(BIN)/python examples/demo.py

test: install
	$(BIN)/pytest --numprocesses $(JOBS) $(TESTS)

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
