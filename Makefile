# The two set-up commands: `make run` and `make test`. Everything else is a helper.
BUILD ?= build
SHELL := /bin/bash

.PHONY: deps build run test unit bench fuzz format clean

deps:
	@bash scripts/deps.sh

build: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD)

run: build
	@./$(BUILD)/qelva

test: build
	@bash tests/run.sh $(BUILD)

bench: deps
	@bash bench/run.sh

fuzz: deps
	@bash tests/fuzz/run.sh $${FUZZ_SECONDS:-60}

format:
	@clang-format -i $$(git ls-files 'src/*.cpp' 'src/*.h' 'src/**/*.cpp' 'src/**/*.h' 'tests/*.cpp' 'tests/*.h' 'tests/**/*.cpp' 'tests/**/*.h' 'bench/*.cpp')

clean:
	@rm -rf $(BUILD) build-*
