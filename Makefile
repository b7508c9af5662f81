# Thin wrapper over CMake. `make run` and `make test` are all a new machine needs.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all deps build run test retrain clean

all: build

deps:
	@scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j $(JOBS)

run: build
	@scripts/run-sample.sh $(BUILD)/flowanalyzer

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# Records the broad lab where lab/out/ lacks it (root), chooses and trains the default model.
retrain: build
	@ml/train/retrain.sh $(BUILD)/flowanalyzer

clean:
	rm -rf $(BUILD)
