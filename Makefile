# Tarnwick: firmware image and virtual board.
#   make run     build the image and the board (not the tests) and run the image
#   make test    build everything and run every test
#                (JUNIT=FILE also writes CTest's JUnit XML report to FILE)
#   make debug   run the image on the board under gdb-multiarch (paced at
#                real time, no time limit: TIME=S PACE=F to change them)
#   make bench   the board's speed beside an older build (tools/bench.sh)
#   make bench-tests  the test suite's CPU time beside an older revision's
#   make bench-stores  Unicorn's guest store path, every mapping and hook
#                (tools/bench/unicorn_stores.sh, profiled with perf)
#   make fuzz    run each fuzz target for FUZZ_SECONDS (clang's libFuzzer)
#   make fault-sweep  the image under display-bus faults and resets at many
#                phases: the display heals within one refresh (QUICK=1: fewer)
#   make flash   program a real Nucleo-F411RE through its ST-LINK
#   make debug-hw  debug the image on the real Nucleo (OpenOCD + gdb-multiarch)
# Each installs missing Debian packages first (tools/setup.sh).
# Options for the board pass through: make run ARGS="--time 20 --encoder-rpm 60"

MAKEFLAGS  += --no-print-directory
BUILD      ?= build
JOBS       ?= $(shell nproc)
ARGS       ?=
JUNIT      ?=
TIME       ?= 8
FUZZ_SECONDS ?= 60
QUICK      ?=
FUZZ_TARGETS ?=
# make bench: the older board is revision OLD's (built in $(BUILD)/bench-old-REV)
# unless OLD_SIM names one; RUNS runs each, LONG=1 adds 3,600 s to the flat
# cost, FLAT_OLD=1 measures the flat cost on the older board too, PARTS
# picks tables (side,kernels,flat,watched).
OLD        ?= 8f10847
PARTS      ?= side,kernels,flat,watched
OLD_SIM    ?=
RUNS       ?= 3
LONG       ?=
FLAT_OLD   ?=
FIRMWARE   := $(BUILD)/firmware/Tarnwick.elf
SIM        := $(BUILD)/host/tarnwick-sim

.PHONY: all deps decode-deps firmware host sim run test bench bench-tests bench-stores debug fuzz \
        fault-sweep \
        flash debug-hw clean

all: firmware host

deps:
	@tools/setup.sh

firmware: deps
	@cmake -S firmware -B $(BUILD)/firmware -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/arm-none-eabi.cmake >/dev/null
	@cmake --build $(BUILD)/firmware -j $(JOBS)

host: deps
	@cmake -S . -B $(BUILD)/host -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWICK_ELF=$(CURDIR)/$(FIRMWARE) >/dev/null
	@cmake --build $(BUILD)/host -j $(JOBS)

sim: deps
	@cmake -S . -B $(BUILD)/host -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWICK_ELF=$(CURDIR)/$(FIRMWARE) >/dev/null
	@cmake --build $(BUILD)/host -j $(JOBS) --target tarnwick-sim

run: firmware sim
	@$(SIM) --time $(TIME) $(ARGS) $(FIRMWARE)

# The waveform tests decode the I2C bus with sigrok-cli: installed first.
test: decode-deps firmware host
	@cd $(BUILD)/host && ctest --output-on-failure -j $(JOBS) \
	  $(if $(JUNIT),--output-junit $(abspath $(JUNIT)))

decode-deps:
	@tools/setup.sh --decode

# The board waits for GDB on port GDB_PORT (0: a free one) and runs as GDB
# commands it, paced at real time and without a time limit unless TIME or
# PACE say otherwise (make debug TIME=20 PACE=0); Ctrl-C in GDB interrupts
# the core, and when GDB ends the board is stopped and its summary shown
# (tools/debug.sh).
GDB_PORT   ?= 3333
PACE       ?= 1
DEBUG_TIME  = $(if $(filter command line environment override,$(origin TIME)),$(TIME),none)
debug: firmware sim
	@tools/debug.sh $(SIM) $(FIRMWARE) $(GDB_PORT) $(DEBUG_TIME) $(PACE) $(ARGS)

# Each fuzz target (tests/fuzz/) runs FUZZ_SECONDS on its corpus, built with
# clang and the address and undefined-behaviour sanitizers in $(BUILD)/fuzz.
# FUZZ_TARGETS="elf_loader" runs only those.
fuzz: firmware
	@tools/setup.sh --fuzz
	@cmake -S . -B $(BUILD)/fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DTARNWICK_FUZZ=ON -DTARNWICK_ELF=$(CURDIR)/$(FIRMWARE) >/dev/null
	@cmake --build $(BUILD)/fuzz -j $(JOBS) --target fuzz_targets
	@tools/fuzz.sh $(BUILD)/fuzz $(FUZZ_SECONDS) $(FUZZ_TARGETS)

# A real Nucleo-F411RE on USB: program the image through the on-board
# ST-LINK (OpenOCD; st-flash when OpenOCD cannot), or debug it there with
# OpenOCD's GDB server and gdb-multiarch.
flash: firmware
	@tools/setup.sh --hw
	@tools/hw.sh flash $(FIRMWARE)

debug-hw: firmware
	@tools/setup.sh --hw
	@tools/hw.sh debug $(FIRMWARE)

fault-sweep: firmware sim
	@cmake --build $(BUILD)/host -j $(JOBS) --target fault_sweep
	@$(BUILD)/host/fault_sweep $(FIRMWARE) $(if $(QUICK),--quick)

bench: firmware sim
	@cmake --build $(BUILD)/host -j $(JOBS) --target test_programs
	@BUILD=$(BUILD) JOBS=$(JOBS) OLD=$(OLD) LONG=$(LONG) FLAT_OLD=$(FLAT_OLD) PARTS=$(PARTS) \
	  tools/bench.sh $(SIM) $(FIRMWARE) "$(OLD_SIM)" $(RUNS)

# CPU time of ctest here and on revision OLD's own build and tests.
bench-tests: decode-deps firmware host
	@BUILD=$(BUILD) JOBS=$(JOBS) OLD=$(OLD) tools/bench_tests.sh $(BUILD)/host $(RUNS)

bench-stores:
	@tools/setup.sh --perf
	@tools/bench/unicorn_stores.sh

clean:
	rm -rf $(BUILD)
