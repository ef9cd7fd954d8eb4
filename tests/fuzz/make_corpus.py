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


def pkt(data):
    if isinstance(data, str):
        data = data.encode("latin-1")
    return b"$" + data + b"#%02x" % (sum(data) & 0xFF)


def gdb_inputs():
    # A session as gdb starts one, then a break, a continue and a step.
    session = b"+".join(pkt(p) for p in (
        "qSupported:multiprocess+;swbreak+;hwbreak+;qRelocInsn+", "vMustReplyEmpty",
        "QStartNoAckMode")) + b"+" + b"".join(pkt(p) for p in (
        "Hg0", "qXfer:features:read:target.xml:0,ffb", "qAttached", "?", "g", "qOffsets",
        "m8000000,48", "Z0,8000050,2", "c", "z0,8000050,2", "s", "p0f", "D"))
    write("gdb_packets", "session.txt", session)
    lone = {
        "query-stop": "?", "supported": "qSupported:xmlRegisters=arm", "no-ack": "QStartNoAckMode",
        "features": "qXfer:features:read:target.xml:0,fff",
        "features-past-end": "qXfer:features:read:target.xml:ffffff,10",
        "features-other-annex": "qXfer:features:read:memory-map.xml:0,100",
        "registers": "g", "registers-write-short": "G0011",
        "registers-write-all": "G" + "00" * 224, "register-0": "p0", "register-last": "p27",
        "register-past-file": "p28", "register-huge": "p100000000",
        "register-not-hex": "pxyz", "register-empty": "p",
        "register-write-past-file": "P28=00000000", "register-write-huge": "P100000000=00000000",
        "register-write-no-equals": "P0", "register-write-pc": "Pf=51000008",
        "register-write-xpsr-no-thumb": "P10=00000000", "register-write-d0": "P11=0000000000000000",
        "register-write-d0-short": "P11=00000000",
        "memory-flash": "m8000000,40", "memory-largest": "m8000000,10000",
        "memory-too-large": "m20000000,10001", "memory-wraps": "mfffffffc,8",
        "memory-unmapped": "m60000000,4", "memory-system-control": "me000ed00,40",
        "memory-peripheral": "m40023800,8", "memory-no-length": "m8000000",
        "memory-huge-address": "m100000000,4",
        "memory-write": "M20000000,4:01020304", "memory-write-odd-hex": "M20000000,2:123",
        "memory-write-length-mismatch": "M20000000,8:01020304",
        "memory-write-flash": "M8000000,2:fee7",
        "memory-write-peripheral": "M40020000,4:ffffffff",
        "binary-write": "X20000000,4:\x7d\x03\x7d\x04ab",
        "binary-write-empty": "X20000000,0:",
        "binary-write-escape-at-end": "X20000000,1:}",
        "continue": "c", "continue-at": "c8000050", "step": "s", "step-signal": "S05",
        "continue-signal": "C0b", "breakpoint": "Z0,8000050,2",
        "breakpoint-no-address": "Z0,", "watchpoint": "Z2,20000000,4",
        "remove-absent-breakpoint": "z0,8001000,2", "kill": "k", "detach": "D",
        "thread": "Hc-1", "thread-alive": "T1", "attached": "qAttached:1", "current-thread": "qC",
        "threads-first": "qfThreadInfo", "threads-next": "qsThreadInfo", "symbol": "qSymbol::",
        "vcont-query": "vCont?", "unknown": "qTarwnickUnknown", "empty": "",
    }
    for name, data in lone.items():
        raw = data.encode("latin-1").decode("unicode_escape").encode("latin-1")
        write("gdb_packets", name + ".txt", pkt(raw))
    raw = {
        "checksum-wrong": b"$g#00", "checksum-not-hex": b"$?#zz",
        "checksum-truncated": b"$g#6", "no-end": b"$abc", "dollar-only": b"$",
        "hash-only": b"#", "acks-and-noise": b"+++---xyz\r\n",
        "interrupt": b"\x03", "interrupt-after-continue": pkt("c") + b"\x03" + pkt("?"),
        "no-ack-then-bad-checksum": pkt("QStartNoAckMode") + b"+" + b"$g#00",
        "packet-inside-packet": b"$m0,4$?#3f",
        # Longer than the PacketSize the server announces (0x4000), no '#',
        # then a good packet.
        "overlong-no-end": b"$" + b"a" * 0x4100 + pkt("?"),
        "overlong-with-end": pkt("q" + "a" * 0x4100) + pkt("?"),
        "many-small": pkt("?") * 400,
    }
    for name, data in raw.items():
        write("gdb_packets", name + ".txt", data)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    elf_inputs(sys.argv[1])
    gdb_inputs()


if __name__ == "__main__":
    main()
