#!/usr/bin/env python3
"""A temperature sensor's register map as a part outside the board, on the
part's I2C address (the board file gives bus and address):

  0x00 TEMP    read-only, 0x19 (25 degrees C)
  0x01 CONFIG  0x60; bits 6:5 (resolution) read-only, the rest read-write
  0x02 TLOW    0x4B
  0x03 THIGH   0x50
  0x04 STATUS  0x81; bit 7 (ready) read-only, bit 0 (alert) write-1-clear

The register address is written first, reads go on from it, and the
pointer moves to the next register after each byte (auto-increment).
The same map as tests/boards/regdev.yaml gives the board's own part.

  board file:  - {name: thermometer, kind: external, role: i2c, bus: sensors,
                  address: 0x48, command: [python3, temp_sensor.py]}
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import tarnwick_part  # noqa: E402

REGISTERS = {
    0x00: (0x19, 0xFF, 0x00),  # (reset, read-only bits, write-1-clear bits)
    0x01: (0x60, 0x60, 0x00),
    0x02: (0x4B, 0x00, 0x00),
    0x03: (0x50, 0x00, 0x00),
    0x04: (0x81, 0x80, 0x01),
}


def main():
    sock = tarnwick_part.listen(sys.argv[1]) if len(sys.argv) > 1 else None
    chip = tarnwick_part.RegisterChip(tarnwick_part.RegisterMap(REGISTERS), sock)
    chip.run()


if __name__ == "__main__":
    main()
