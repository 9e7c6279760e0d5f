# A thin layer over CMake. Every target installs what is missing first (scripts/bootstrap).
#   make run        build the virtual board and the firmware, and run the scale on it
#   make test       all tests, then the sanitizer-labelled tests under ASan and UBSan
#   make check      the quick loop: the unit tests of cpu, sim, soc, board and host, in build/
#   make firmware   the firmware image only: build/firmware/scale.elf and scale.bin
#   make bench      benchmarks (the last line is "ratio R", with the spread of its rounds); the
#                   first, the WebAssembly board against the native one (the scripted checkout
#                   in virtual s per wall s, then "wasm ratio R", the core's MIPS)
#   make coverage   the firmware's line coverage from its scenarios and fixture tests:
#                   build/coverage/index.html
#   make difftest   the core against the reference, SEED=N COUNT=M
#   make monkey     random customers for the firmware, HOURS=N (virtual) SEED=S, or SEEDS=A-B
#   make fuzz       each parser's fuzzer for SECONDS=N (default 60), in the fuzzing build, then
#                   each one's executions a second and coverage
#   make pictures   remake firmware/pictures/*.bmp from their SVG sources (ev40 picture)
#   make wasm       the board in WebAssembly (emscripten): build-wasm/ev40.js and its module,
#                   build-wasm/ev40-node
#   make web        the scale in the browser, a folder of static files: build/web/
#   make clean      remove the build directories

BUILD      := build
ASAN_BUILD := build-asan
FUZZ_BUILD := build-fuzz
WASM_BUILD := build-wasm
JOBS       := $(shell nproc 2>/dev/null || echo 4)
SEED       ?= 1
COUNT      ?= 1000000
HOURS      ?= 24
SECONDS    ?= 60
# How long each fuzzer runs in `make test`.
TEST_FUZZ_SECONDS := 5
CMAKE      := cmake
EV40       := $(BUILD)/ev40/ev40
ELF        := $(BUILD)/firmware/scale.elf
BIN        := $(BUILD)/firmware/scale.bin

MAKEFLAGS += --no-print-directory
SHELL := /bin/bash
.SHELLFLAGS := -eu -o pipefail -c
# The steps of each target run in order, whatever -j says; the builds are parallel themselves.
.NOTPARALLEL:
.PHONY: all run test check firmware wasm web bench coverage difftest fuzz monkey fuzz-build pictures clean bootstrap configure build build-run show-firmware

all: build

bootstrap:
	scripts/bootstrap </dev/null

# The numbers the targets named on the command line take, checked as written before anything
# builds or runs (scripts/check-number): make stops with one line naming the one that is not.
quote = '$(subst ','\'',$(1))'
# The value as written ($(value)): a $(...) in it is text, not a call.
number = $(call stop_on,$(shell scripts/check-number $(1) $(2) $(call quote,$(value $(2))) $(3) $(4) 2>&1))
stop_on = $(if $(1),$(error $(1)))
MAX64 := 18446744073709551615
ifneq ($(filter difftest,$(MAKECMDGOALS)),)
  $(call number,whole,SEED,0,$(MAX64))
  $(call number,whole,COUNT,1,$(MAX64))
endif
ifneq ($(filter monkey,$(MAKECMDGOALS)),)
  $(call number,decimal,HOURS,0,1000)
  # The range is counted in the shell's signed 64-bit arithmetic (tests/monkey/seeds.sh).
  $(if $(SEEDS),$(call number,range,SEEDS,0,9223372036854775807),$(call number,whole,SEED,0,$(MAX64)))
endif
ifneq ($(filter fuzz,$(MAKECMDGOALS)),)
  $(call number,whole,SECONDS,1,2147483647)
endif

# Ninja for a new build folder (one configured before keeps the generator it has).
generator = $(if $(wildcard $(1)/CMakeCache.txt),,-G Ninja)

configure: bootstrap
	$(CMAKE) -S . -B $(BUILD) $(call generator,$(BUILD)) -DCMAKE_BUILD_TYPE=Release

build: configure
	$(CMAKE) --build $(BUILD) -j $(JOBS)

# What `make run` runs, and nothing else: the tests and benchmarks are built by `make test`.
build-run: configure
	$(CMAKE) --build $(BUILD) -j $(JOBS) --target ev40 firmware

run: build-run
	@if [[ -x $(EV40) ]]; then \
	  exec $(EV40) run $(ARGS); \
	else \
	  echo "built (the virtual board program $(EV40) is not there yet):"; \
	  $(MAKE) --no-print-directory show-firmware; \
	fi

firmware: configure
	$(CMAKE) --build $(BUILD) -j $(JOBS) --target firmware
	@$(MAKE) --no-print-directory show-firmware

show-firmware:
	@for f in $(ELF) $(BIN); do printf '  %-28s %8d bytes\n' "$$f" "$$(stat -c %s "$$f")"; done
	@printf '  load address 0x0c100000, entry main at 0x%s\n' \
	  "$$(arm-none-eabi-nm $(ELF) | awk '$$3 == "main" { print $$1 }')"

# The WebAssembly board is built first: its tests compare it with this one; then the folder of
# the scale in the browser, which the browser tests serve.
test: build wasm web
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	$(CMAKE) -S . -B $(ASAN_BUILD) $(call generator,$(ASAN_BUILD)) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DEV40_SANITIZE=ON
	$(CMAKE) --build $(ASAN_BUILD) -j $(JOBS) --target sanitize_tests
	cd $(ASAN_BUILD) && ctest -L sanitize --output-on-failure -j $(JOBS)
	$(MAKE) fuzz-build FUZZ_SECONDS=$(TEST_FUZZ_SECONDS)
	cd $(FUZZ_BUILD) && ctest -L fuzz --output-on-failure -j $(JOBS)

# The quick loop between edits: the unit tests of the core, the machine, the chip's blocks, the
# board and the program ev40 (tests/cpu, sim, soc, board, host), in build/ only: no sanitizer,
# fuzzing, WebAssembly or browser build. Each folder's tests run, whatever an earlier one did.
CHECK_DIRS    := cpu sim soc board host
CHECK_TARGETS := firmware ev40 ev40_cpu_tests ev40_cpu_random_words ev40_sim_tests ev40_soc_tests \
                 ev40_board_tests ev40_host_tests
check: configure
	$(CMAKE) --build $(BUILD) -j $(JOBS) --target $(CHECK_TARGETS)
	status=0; for dir in $(CHECK_DIRS); do \
	  ctest --test-dir $(BUILD)/tests/$$dir --output-on-failure -j $(JOBS) || status=1; \
	done; exit $$status

# The harnesses (tests/fuzz) with clang, in a build of their own; each test fuzzes FUZZ_SECONDS.
fuzz-build: bootstrap
	$(CMAKE) -S . -B $(FUZZ_BUILD) $(call generator,$(FUZZ_BUILD)) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DEV40_FUZZ=ON -DEV40_FUZZ_SECONDS=$(FUZZ_SECONDS)
	$(CMAKE) --build $(FUZZ_BUILD) -j $(JOBS) --target fuzzers

# Each fuzzer for SECONDS, then what each did: its executions a second and in all, and the
# coverage it reached (libFuzzer's cov: edges, ft: features). Crashes go to
# build-fuzz/tests/fuzz/artifacts.
fuzz:
	$(MAKE) fuzz-build FUZZ_SECONDS=$(SECONDS)
	cd $(FUZZ_BUILD) && ctest -L fuzz --output-on-failure -j $(JOBS) || status=$$?; \
	  awk '/^[0-9]+\/[0-9]+ Test: / { name = $$3 } \
	       /DONE +cov:/ { for (i = 1; i < NF; ++i) if ($$i == "cov:" || $$i == "ft:") v[name, $$i] = $$(i + 1) } \
	       /^stat::number_of_executed_units:/ { runs[name] = $$2 } \
	       /^stat::average_exec_per_sec:/ { rate[name] = $$2 } \
	       END { for (n in rate) printf "%-16s %7d exec/s  %9d executions  cov %5d  ft %6d\n", \
	                                    n, rate[n], runs[n], v[n, "cov:"], v[n, "ft:"] }' \
	    Testing/Temporary/LastTest.log | sort; \
	  exit $${status:-0}

# A failure leaves its run as a scenario in build/tests/monkey (the line says which). SEEDS=A-B
# runs seeds A to B instead, as many at once as there are cores: a line for each seed that
# failed, then the totals.
monkey: build
ifdef SEEDS
	tests/monkey/seeds.sh $(BUILD)/tests/monkey/ev40_monkey $(HOURS) $(SEEDS) $(BUILD)/tests/monkey
else
	$(BUILD)/tests/monkey/ev40_monkey --hours $(HOURS) --seed $(SEED) --out $(BUILD)/tests/monkey
endif

# The C libraries from Debian's sources first (scripts/wasm-deps), once. Debian's emscripten runs
# its JavaScript tools on Debian's node modules (acorn), which another node finds by NODE_PATH.
# The benchmark images' bytes come from the native build (bench/CMakeLists.txt): made there first.
wasm: configure
	$(CMAKE) --build $(BUILD) -j $(JOBS) --target ev40_bench_image
	scripts/wasm-deps $(WASM_BUILD)/deps
	NODE_PATH=/usr/share/nodejs emcmake $(CMAKE) -S . -B $(WASM_BUILD) $(call generator,$(WASM_BUILD)) \
	  -DCMAKE_BUILD_TYPE=Release -DEV40_WASM=ON -DEV40_WASM_DEPS=$(CURDIR)/$(WASM_BUILD)/deps >/dev/null
	NODE_PATH=/usr/share/nodejs $(CMAKE) --build $(WASM_BUILD) -j $(JOBS)

# The page, the WebAssembly board, the firmware and its pictures, for any static web server.
web: build-run wasm
	scripts/web-folder $(BUILD)/web $(BUILD) $(WASM_BUILD)

pictures: configure
	$(CMAKE) --build $(BUILD) -j $(JOBS) --target pictures

# The WebAssembly board's speed against the native one first, when make wasm has built it.
bench: build
	@if [[ -f $(WASM_BUILD)/ev40-speed.js ]]; then \
	  bench/wasm_speed.sh $(BUILD)/bench/ev40_speed $(WASM_BUILD)/ev40-speed.js; \
	else echo "wasm: not built (make wasm)"; fi
	$(BUILD)/bench/ev40_board_bench
	$(BUILD)/bench/ev40_bench

# The scenarios (ev40 test --coverage) and the fixture tests (--coverage) counted, merged, the
# firmware's own sources kept, and genhtml's report.
COVERAGE := $(BUILD)/coverage
# lcov keeps the tracefiles' branch records (BRDA) only when asked.
LCOV_BRANCHES := --rc lcov_branch_coverage=1
coverage: build
	rm -rf $(COVERAGE) && mkdir -p $(COVERAGE)
	$(EV40) test tests/scenarios -j $(JOBS) --coverage $(COVERAGE)/scenarios.info >/dev/null
	$(BUILD)/tests/firmware/ev40_firmware_tests --gtest_brief=1 --coverage $(COVERAGE)/fixture.info >/dev/null
	lcov -q $(LCOV_BRANCHES) -a $(COVERAGE)/scenarios.info -a $(COVERAGE)/fixture.info -o $(COVERAGE)/all.info
	lcov -q $(LCOV_BRANCHES) --extract $(COVERAGE)/all.info '$(CURDIR)/firmware/*' -o $(COVERAGE)/firmware.info
	genhtml -q --branch-coverage --title "scale firmware" -o $(COVERAGE) $(COVERAGE)/firmware.info
	@lcov $(LCOV_BRANCHES) --summary $(COVERAGE)/firmware.info 2>&1 | grep -E 'lines|functions|branches'
	@echo "  report: $(COVERAGE)/index.html"

difftest: build
	$(BUILD)/tests/difftest/ev40_difftest --seed $(SEED) --count $(COUNT)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD) $(WASM_BUILD)
