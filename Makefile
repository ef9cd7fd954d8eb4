# Tarnwick: firmware image and virtual board.
#   make run     build everything and run the image on the virtual board
#   make test    build everything and run every test
#   make debug   run the image on the board under gdb-multiarch
# Both install missing Debian packages first (tools/setup.sh).
# Options for the board pass through: make run ARGS="--time 20 --encoder-rpm 60"

MAKEFLAGS  += --no-print-directory
BUILD      ?= build
JOBS       ?= $(shell nproc)
ARGS       ?=
TIME       ?= 8
FIRMWARE   := $(BUILD)/firmware/Tarnwick.elf
SIM        := $(BUILD)/host/tarnwick-sim

.PHONY: all deps decode-deps firmware host run test bench debug clean

all: firmware host

deps:
	@tools/setup.sh

firmware: deps
	@cmake -S firmware -B $(BUILD)/firmware -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/arm-none-eabi.cmake >/dev/null
	@cmake --build $(BUILD)/firmware -j $(JOBS)

host: deps
	@cmake -S . -B $(BUILD)/host -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWICK_ELF=$(CURDIR)/$(FIRMWARE) >/dev/null
	@cmake --build $(BUILD)/host -j $(JOBS)

run: firmware host
	@$(SIM) --time $(TIME) $(ARGS) $(FIRMWARE)

# The waveform tests decode the I2C bus with sigrok-cli: installed first.
test: decode-deps firmware host
	@cd $(BUILD)/host && ctest --output-on-failure -j $(JOBS)

decode-deps:
	@tools/setup.sh --decode

# The board waits for GDB on port 3333 and runs as GDB commands it.
debug: firmware host
	@tools/setup.sh --debug
	@$(SIM) --gdb 3333 --lcd none --time $(TIME) $(ARGS) $(FIRMWARE) & \
	  sleep 1; gdb-multiarch -q -ex "target remote 127.0.0.1:3333" $(FIRMWARE); wait

bench: firmware host
	@tools/bench.sh $(SIM) $(FIRMWARE)

clean:
	rm -rf $(BUILD)
