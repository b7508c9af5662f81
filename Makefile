# Thin wrapper over CMake. `make run` and `make test` are all a new machine needs.
BUILD ?= build
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local

.PHONY: all deps build run test install clean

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

# bin/flowanalyzer, bin/flowanalyzer-analyse, bin/flowanalyzer-pad, share/flowanalyzer/
# (the default model and the front door's modules) under PREFIX; DESTDIR is honoured.
install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

clean:
	rm -rf $(BUILD)
