# Thin wrapper over CMake and Ninja. `make run` and `make test` are all a
# fresh Debian 12 machine needs: the first installs only what the build
# needs, the second also the test tools.
BUILD ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
JOBS ?= $(shell nproc)
FUZZ_TIME ?= 20
FUZZ_RUNS ?= 100000
PORT ?= 8080
UPLOADS ?= ./uploads

.PHONY: deps test-deps build asan fuzz fuzz-check browser screenshots test run clean dist

deps:
	@scripts/install-deps

test-deps:
	@scripts/install-deps --test

build: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

asan: test-deps
	@cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DDQ_SANITIZE=ON >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)
	@cd $(ASAN_BUILD) && ctest --output-on-failure -j $(JOBS)

# `make fuzz` searches: each target runs for FUZZ_TIME seconds from a random
# seed, keeping what it finds in a scratch corpus. `make fuzz-check`, which
# `make test` runs, replays the committed seeds and then a fixed-seed run of
# FUZZ_RUNS inputs from a fresh scratch corpus, so it gives the same answer on
# every run: a find of the search becomes a seed file, never a flaky CI.
fuzz: FUZZ_ARGS = -max_total_time=$(FUZZ_TIME)
fuzz: FUZZ_KEEP = 1
fuzz-check: FUZZ_ARGS = -seed=1 -runs=$(FUZZ_RUNS)
fuzz-check: FUZZ_KEEP =
fuzz fuzz-check: test-deps
	@cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDQ_FUZZ=ON \
	  -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_C_COMPILER=clang-14 >/dev/null
	@set -e; targets=$$(ls fuzz/*_fuzz.cpp 2>/dev/null | xargs -r -n1 basename | sed 's/\.cpp$$//'); \
	if [ -z "$$targets" ]; then echo "fuzz: no targets"; exit 0; fi; \
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target $$targets; \
	for t in $$targets; do \
	  scratch=$(FUZZ_BUILD)/corpus/$$t; [ -n "$(FUZZ_KEEP)" ] || { scratch=$(FUZZ_BUILD)/check/$$t; rm -rf $$scratch; }; \
	  mkdir -p $$scratch; \
	  seeds=""; [ -d fuzz/corpus/$$t ] && seeds=fuzz/corpus/$$t; \
	  echo "fuzz: $$t $(FUZZ_ARGS)"; \
	  $(FUZZ_BUILD)/fuzz/$$t $(FUZZ_ARGS) -timeout=10 -print_final_stats=0 \
	    -artifact_prefix=$(FUZZ_BUILD)/ $$scratch $$seeds 2>$(FUZZ_BUILD)/$$t.log \
	    || { tail -n 40 $(FUZZ_BUILD)/$$t.log; exit 1; }; \
	  tail -n 1 $(FUZZ_BUILD)/$$t.log; \
	done

# The upload page in headless Chromium against the built server.
browser: test-deps build
	@cd tests/browser && DROPQUAY_BIN=$(abspath $(BUILD))/dropquay node --test

# Pictures of the page (phone, laptop, e-ink grey) into SHOTS, to look at.
SHOTS ?= $(BUILD)/screenshots
screenshots: build
	@cd tests/browser && DROPQUAY_BIN=$(abspath $(BUILD))/dropquay node screenshots.js $(abspath $(SHOTS))
	@echo "screenshots in $(SHOTS)"

# The test tools first: the build leaves the tests out without GoogleTest.
test: test-deps
	@$(MAKE) --no-print-directory build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	@$(MAKE) --no-print-directory asan
	@$(MAKE) --no-print-directory fuzz-check
	@$(MAKE) --no-print-directory browser

run: build
	@mkdir -p $(UPLOADS)
	@echo "Open http://127.0.0.1:$(PORT)/ here, or from another device on this network:"; \
	$(BUILD)/dropquay --address --port $(PORT) | sed 's/^/  /' || true; \
	echo "Uploads land in $(UPLOADS). Stop with Ctrl-C."
	@exec $(BUILD)/dropquay --port $(PORT) --upload-dir $(UPLOADS)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD)

# The static 32-bit ARM build for the e-reader into build-device/ (see the
# README); a developer command, not part of `make test`.
.PHONY: device
device:
	@scripts/build-device

# The release archives and their checksums into dist/ (see the README); a
# developer command, not part of `make test`.
dist:
	@scripts/dist
