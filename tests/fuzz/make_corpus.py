#!/usr/bin/env python3
"""Writes the hand-made inputs of the regression corpus (tests/fuzz/corpus/).

    tests/fuzz/make_corpus.py BUILD_DIR

BUILD_DIR is a host build that holds the ARM test programs (programs/*.elf);
arm-none-eabi-strip must be on the path. Inputs the fuzzer found are added to
the corpus by hand, named after what they show; this script only (re)writes
its own files.
"""
import os
import struct
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")


def write(target, name, data):
    d = os.path.join(CORPUS, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def stripped(build, program):
    out = os.path.join(build, f"corpus-{program}.elf")
    subprocess.run(["arm-none-eabi-strip", "--strip-debug", "-o", out,
                    os.path.join(build, "programs", f"{program}.elf")], check=True)
    with open(out, "rb") as f:
        data = f.read()
    os.remove(out)
    return bytearray(data)


def u16(b, at):
    return struct.unpack_from("<H", b, at)[0]


def u32(b, at):
    return struct.unpack_from("<I", b, at)[0]


def patched(base, *edits):
    b = bytearray(base)
    for at, fmt, value in edits:
        struct.pack_into(fmt, b, at, value)
    return bytes(b)


def section_headers(b):
    shoff, shentsize, shnum, shstrndx = u32(b, 32), u16(b, 46), u16(b, 48), u16(b, 50)
    heads = [shoff + i * shentsize for i in range(shnum)]
    names_off = u32(b, heads[shstrndx] + 16)

    def name(h):
        at = names_off + u32(b, h)
        return bytes(b[at:b.index(0, at)]).decode()
    return {name(h): h for h in heads}


def elf_inputs(build):
    base = stripped(build, "calls")
    write("elf_loader", "calls.elf", base)
    write("elf_loader", "cxxnames.elf", stripped(build, "cxxnames"))
    phoff = u32(base, 28)
    sh = section_headers(base)
    cases = {
        "empty.elf": b"",
        "garbage.elf": b"x" * 300,
        "magic-only.elf": b"\x7fELF",
        "header-only.elf": bytes(base[:52]),
        "truncated-in-program-headers.elf": bytes(base[:phoff + 40]),
        "truncated-in-segment.elf": bytes(base[:len(base) // 2]),
        "class-64-bit.elf": patched(base, (4, "B", 2)),
        "big-endian.elf": patched(base, (5, "B", 2)),
        "machine-x86-64.elf": patched(base, (18, "<H", 62)),
        "relocatable.elf": patched(base, (16, "<H", 1)),
        "program-headers-past-end.elf": patched(base, (28, "<I", 0x7FFFFFF0)),
        "program-header-count-max.elf": patched(base, (44, "<H", 0xFFFF)),
        "section-headers-past-end.elf": patched(base, (32, "<I", 0x7FFFFFF0)),
        "section-name-table-index-bad.elf": patched(base, (50, "<H", 0xFFF0)),
        "segment-offset-past-end.elf": patched(base, (phoff + 4, "<I", 0x7FFFFF00)),
        "segment-file-bytes-beyond-memory.elf":
            patched(base, (phoff + 20, "<I", u32(base, phoff + 16) - 1)),
        "segment-outside-memory-map.elf": patched(base, (phoff + 12, "<I", 0x30000000)),
        "reset-vector-without-thumb-bit.elf":
            patched(base, (u32(base, phoff + 4) + 4, "<I",
                           u32(base, u32(base, phoff + 4) + 4) & ~1)),
    }
    symtab, strtab = sh[".symtab"], sh[".strtab"]
    cases["symbols-entry-size-zero.elf"] = patched(base, (symtab + 36, "<I", 0))
    cases["symbols-entry-size-one.elf"] = patched(base, (symtab + 36, "<I", 1))
    cases["symbols-size-huge.elf"] = patched(base, (symtab + 20, "<I", 0x7FFFFFF0))
    cases["symbols-string-table-link-bad.elf"] = patched(base, (symtab + 24, "<I", 0x1234))
    strings_at, strings_size = u32(base, strtab + 16), u32(base, strtab + 20)
    # Symbol names that are not UTF-8: every "sum5" and "reset" rewritten
    # with bytes >= 0x80 (a lone continuation byte, an overlong form, 0xFF).
    b = bytearray(base)
    for word, repl in ((b"sum5", b"s\x80\xc0\xff"), (b"reset", b"r\xe9s\xeat")):
        at = b.find(word, strings_at, strings_at + strings_size)
        while at >= 0:
            b[at:at + len(word)] = repl
            at = b.find(word, at + 1, strings_at + strings_size)
    cases["symbol-names-not-utf8.elf"] = bytes(b)
    # The string table without its final NUL: names run to its end.
    cases["string-table-unterminated.elf"] = patched(
        base, (strings_at + strings_size - 1, "B", 0x41))
    # Mangled names the demangler must survive: deep nesting, a huge count.
    for name, mangled in (("demangle-deep-nesting.elf", b"_Z" + b"P" * 40 + b"v"),
                          ("demangle-huge-length.elf", b"_Z999999999999fv")):
        b = bytearray(base)
        at = b.find(b"scale", strings_at, strings_at + strings_size)
        room = b.index(0, at) - at
        b[at:at + room] = mangled[:room].ljust(room, b"v")
        cases[name] = bytes(b)
    for name, data in cases.items():
        write("elf_loader", name, data)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    elf_inputs(sys.argv[1])


if __name__ == "__main__":
    main()
