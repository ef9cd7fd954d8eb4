#!/usr/bin/env python3
"""The board's SVD file against the register declarations and the manual.

Usage: svd_check.py SVD_TOOL SVD_FILE XSD
- the file validates against the schema (xmllint);
- its registers, arrays expanded, are the declared ones (tarnwick-svd
  --declared): the same blocks, names, addresses, widths, reset values and
  fields with their bits and access kinds, none missing, none extra;
- facts of RM0383 for the blocks it lists: TIM2 PSC at 0x40000028 resetting
  to 0, GPIOA MODER resetting to 0xA8000000 and GPIOB MODER to 0x00000280
  (8.4.1), USART2 SR to 0x00C0 (19.6.1).
Exit 0 when all hold, 1 otherwise."""
import subprocess
import sys
import xml.etree.ElementTree as ET


def num(text):
    text = text.strip()
    if text.startswith(("0x", "0X")):
        return int(text, 16)
    if text.startswith("#"):
        return int(text[1:], 2)
    return int(text)


def field_kind(f):
    access = f.findtext("access", "read-write")
    mwv = f.findtext("modifiedWriteValues")
    ra = f.findtext("readAction")
    if access == "read-only":
        return "rc_r" if ra == "clear" else "ro"
    if access == "write-only":
        return "wo"
    return {"zeroToClear": "rc_w0", "oneToClear": "rc_w1"}.get(mwv, "rw")


def from_svd(path):
    regs = {}
    root = ET.parse(path).getroot()
    for p in root.find("peripherals"):
        block = p.findtext("name")
        base = num(p.findtext("baseAddress"))
        for r in p.find("registers"):
            name = r.findtext("name")
            offset = num(r.findtext("addressOffset"))
            width = num(r.findtext("size"))
            reset = num(r.findtext("resetValue"))
            fields = tuple(sorted(
                (f.findtext("name"), num(f.findtext("bitOffset")), num(f.findtext("bitWidth")),
                 field_kind(f)) for f in r.iter("field")))
            dim = r.findtext("dim")
            if dim is None:
                elements = [(name, offset)]
            else:
                first, last = (int(x) for x in r.findtext("dimIndex").split("-"))
                inc = num(r.findtext("dimIncrement"))
                if last - first + 1 != num(dim):
                    raise SystemExit(f"FAIL: {block} {name}: dim {dim} and dimIndex disagree")
                elements = [(name.replace("%s", str(first + i)), offset + i * inc)
                            for i in range(num(dim))]
            for n, off in elements:
                key = (block, n)
                if key in regs:
                    raise SystemExit(f"FAIL: {block} {n} listed twice")
                regs[key] = (base + off, width, reset, fields)
    return regs


def declared(tool):
    out = subprocess.run([tool, "--declared"], check=True, capture_output=True, text=True).stdout
    regs = {}
    for line in out.splitlines():
        parts = line.split()
        block, name, addr, reset, width = parts[:5]
        fields = []
        for f in parts[5:]:
            fname, lsb, fwidth, access = f.split(":")
            fields.append((fname, int(lsb), int(fwidth), access))
        regs[(block, name)] = (int(addr, 16), int(width), int(reset, 16), tuple(sorted(fields)))
    return regs


def main():
    tool, svd, xsd = sys.argv[1:4]
    v = subprocess.run(["xmllint", "--noout", "--schema", xsd, svd], capture_output=True, text=True)
    if v.returncode != 0:
        print("FAIL: the SVD file does not validate:\n" + v.stderr[-2000:])
        return 1
    got, want = from_svd(svd), declared(tool)
    bad = 0
    for key in sorted(set(got) | set(want)):
        if key not in got:
            print("FAIL: declared, missing from the SVD file:", *key)
            bad += 1
        elif key not in want:
            print("FAIL: in the SVD file, not declared:", *key)
            bad += 1
        elif got[key] != want[key]:
            print("FAIL:", *key, "SVD", got[key], "declared", want[key])
            bad += 1
    manual = {("TIM2", "PSC"): (0x40000028, 0), ("GPIOA", "MODER"): (0x40020000, 0xA8000000),
              ("GPIOB", "MODER"): (0x40020400, 0x00000280), ("USART2", "SR"): (0x40004400, 0xC0)}
    for key, (addr, reset) in manual.items():
        if key not in got:
            print("FAIL: RM0383's", *key, "is not in the SVD file")
            bad += 1
        elif got[key][0] != addr or got[key][2] != reset:
            print("FAIL:", *key, f"at 0x{got[key][0]:08X} reset 0x{got[key][2]:X},"
                  f" RM0383: 0x{addr:08X} reset 0x{reset:X}")
            bad += 1
    if bad:
        return 1
    print(f"ok: {len(got)} registers in {len({b for b, _ in got})} blocks, as declared; valid")
    return 0


if __name__ == "__main__":
    sys.exit(main())
