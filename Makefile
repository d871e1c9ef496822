# The two set-up commands: `make run` and `make test`. Everything else is a helper.
#
# `make run` installs only what building and running the service needs and builds the one
# binary in its own directory (RUN_BUILD, tests off); `make test` installs everything the
# suites need and builds every target in BUILD.
BUILD ?= build
RUN_BUILD ?= build-run
SHELL := /bin/bash
CONFIGURE = cmake -S . -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: build run test screenshots bench fuzz format clean

run:
	@bash scripts/deps.sh run
	@$(CONFIGURE) -B $(RUN_BUILD) -DQELVA_TESTS=OFF >/dev/null
	@cmake --build $(RUN_BUILD) --target qelva
	@./$(RUN_BUILD)/qelva

# Everything: the service, the test suites and the test tools.
build:
	@bash scripts/deps.sh test
	@$(CONFIGURE) -B $(BUILD) -DQELVA_TESTS=ON >/dev/null
	@cmake --build $(BUILD)

test: build
	@bash tests/run.sh $(BUILD)

# Pictures of every view of the page and of the exported document, for a look by eye.
SCREENSHOTS ?= tests/browser/output
screenshots:
	@bash scripts/deps.sh test
	@$(CONFIGURE) -B $(BUILD) -DQELVA_TESTS=ON >/dev/null
	@cmake --build $(BUILD) --target qelva qelva_docgen qelva_chat_server
	@cd tests/browser && QELVA_BIN="$(CURDIR)/$(BUILD)/qelva" \
	  QELVA_DOCGEN="$(CURDIR)/$(BUILD)/tests/qelva_docgen" \
	  QELVA_CHAT_SERVER="$(CURDIR)/$(BUILD)/tests/qelva_chat_server" node screenshots.mjs "$(abspath $(SCREENSHOTS))"

bench:
	@bash scripts/deps.sh bench
	@bash bench/run.sh

fuzz:
	@bash scripts/deps.sh test
	@bash tests/fuzz/run.sh $${FUZZ_SECONDS:-60}

format:
	@clang-format -i $$(git ls-files 'src/*.cpp' 'src/*.h' 'src/**/*.cpp' 'src/**/*.h' 'tests/*.cpp' 'tests/*.h' 'tests/**/*.cpp' 'tests/**/*.h' 'bench/*.cpp')

clean:
	@rm -rf $(BUILD) $(RUN_BUILD) build-*
