# Thin wrapper over CMake. `make run` and `make test` are all a new machine needs: both install
# the Debian packages that are missing first (scripts/install-deps.sh; silent when none is).
BUILD ?= build
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local
# Extra options of the first configure, e.g. CMAKE_FLAGS=-DFLOWANALYZER_WERROR=OFF.
CMAKE_FLAGS ?=

.PHONY: all deps build run test install retrain clean

# No "Entering directory" lines from the make that CMake's build runs.
MAKEFLAGS += --no-print-directory

all: build

deps:
	@scripts/install-deps.sh

# Configured once; the dependency check runs with it on a machine that has never built.
$(BUILD)/CMakeCache.txt:
	@scripts/install-deps.sh
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release --log-level=WARNING $(CMAKE_FLAGS)

build: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

# Only what the sample run needs (no tests): the analyser, the padding tool, the verdict reader,
# the flows writer and the slot table the front door reads (slots.csv).
run: deps $(BUILD)/CMakeCache.txt
	@env -u MAKEFLAGS -u MAKELEVEL cmake --build $(BUILD) -j $(JOBS) --target flowanalyzer flowanalyzer-pad flowanalyzer-verdicts flowanalyzer-flows \
	  slots-csv
	@scripts/run-sample.sh $(BUILD)

# Builds quietly (the log in BUILD/logs/), then one line per stage, the failures and the summary.
test: deps $(BUILD)/CMakeCache.txt
	@scripts/run-tests.sh $(BUILD) $(JOBS)

# bin/flowanalyzer, bin/flowanalyzer-analyse, bin/flowanalyzer-pad, bin/flowanalyzer-verdicts,
# bin/flowanalyzer-flows,
# share/flowanalyzer/
# (the default model and the front door's modules) under PREFIX; DESTDIR is honoured.
install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

# Records the broad lab where LAB_OUT (default lab/out/) lacks runs (root), chooses and trains
# the default model.
retrain: build
	@ml/train/retrain.sh $(BUILD)/flowanalyzer

clean:
	rm -rf $(BUILD)
