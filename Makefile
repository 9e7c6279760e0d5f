# A thin layer over CMake. Every target installs what is missing first (scripts/bootstrap).
#   make run        build the virtual board and the firmware, and run the scale on it
#   make test       all tests, then the sanitizer-labelled tests under ASan and UBSan
#   make firmware   the firmware image only: build/firmware/scale.elf and scale.bin
#   make bench      benchmarks (the last line is "ratio R")
#   make difftest   the core against the reference, SEED=N COUNT=M
#   make monkey     random customers for the firmware, HOURS=N (virtual) SEED=S
#   make pictures   remake firmware/pictures/*.bmp from their SVG sources (ev40 picture)
#   make clean      remove the build directories

BUILD      := build
ASAN_BUILD := build-asan
JOBS       := $(shell nproc 2>/dev/null || echo 4)
SEED       ?= 1
COUNT      ?= 1000000
HOURS      ?= 24
CMAKE      := cmake
EV40       := $(BUILD)/ev40/ev40
ELF        := $(BUILD)/firmware/scale.elf
BIN        := $(BUILD)/firmware/scale.bin

MAKEFLAGS += --no-print-directory
SHELL := /bin/bash
.SHELLFLAGS := -eu -o pipefail -c
# The steps of each target run in order, whatever -j says; the builds are parallel themselves.
.NOTPARALLEL:
.PHONY: all run test firmware bench difftest monkey pictures clean bootstrap configure build build-run show-firmware

all: build

bootstrap:
	scripts/bootstrap </dev/null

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

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	$(CMAKE) -S . -B $(ASAN_BUILD) $(call generator,$(ASAN_BUILD)) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DEV40_SANITIZE=ON
	$(CMAKE) --build $(ASAN_BUILD) -j $(JOBS) --target sanitize_tests
	cd $(ASAN_BUILD) && ctest -L sanitize --output-on-failure -j $(JOBS)

# A failure leaves its run as a scenario in build/tests/monkey (the line says which).
monkey: build
	$(BUILD)/tests/monkey/ev40_monkey --hours $(HOURS) --seed $(SEED) --out $(BUILD)/tests/monkey

pictures: configure
	$(CMAKE) --build $(BUILD) -j $(JOBS) --target pictures

bench: build
	$(BUILD)/bench/ev40_board_bench
	$(BUILD)/bench/ev40_bench

difftest: build
	$(BUILD)/tests/difftest/ev40_difftest --seed $(SEED) --count $(COUNT)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
