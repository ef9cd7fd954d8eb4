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


def gdb_session_inputs():
    # The program's debugger wiring: sessions as gdb runs them, with the
    # restarts (monitor reset, R, vRun) between continues, steps, checks of
    # memory and registers, kills and detaches.
    # (In no-ack mode, as gdb runs: in ack mode a packet sent before the
    # reply to the one before is acknowledged is read as noise.)
    def session(*packets, no_ack=True):
        head = [pkt("qSupported:multiprocess+;swbreak+"), b"+"]
        if no_ack:
            head += [pkt("QStartNoAckMode"), b"+"]
        return b"".join(head) + b"".join(
            (pkt(p) if isinstance(p, str) else p) + (b"" if no_ack else b"+") for p in packets)
    reset = "qRcmd," + b"reset".hex()
    reset_halt = "qRcmd," + b"reset halt".hex()
    warnings = "qRcmd," + b"warnings".hex()
    seeds = {
        "continue-reset-continue": session("?", "c", reset, "c", "D"),
        "extended-run-twice": session("!", "vRun;", "c", "vRun;", "s", "g", "k"),
        "restart-packet": session("!", "R00", "c", "R00", "m20000000,40", "D"),
        "reset-halt-step-kill": session(reset_halt, "s", "s", "p0f", "k", no_ack=False),
        "reset-during-break": session("Z0,8000198,2", "c", reset, "z0,8000198,2", "c", "D"),
        "watch-reset-continue": session("Z2,20000000,4", "c", reset, "c", warnings),
        "continue-interrupt-reset": session("c", b"\x03", reset, "?", "c"),
        "extended-kill-run": session("!", "vKill;1", "vRun;", "c", "D"),
        "reset-then-gone": session("c", reset, reset, reset),
        "time-then-reset": session("qRcmd," + b"time +0.002".hex(), "c", reset, "c", "c"),
    }
    for name, data in seeds.items():
        write("gdb_session", name + ".txt", data)


def option_inputs():
    # One argument a line. The image's name is never opened by the target.
    def args(*a):
        return ("\n".join(("fw.elf",) + a) + "\n").encode()
    write("options", "image-only.txt", args())
    write("options", "every-option.txt", args(
        "--time", "3.5", "--pace", "0", "--strict", "--no-fast-forward", "-q", "--lcd", "none",
        "--report", "r.json", "--trace", "t.txt", "--vcd", "w.vcd", "--encoder-counts", "2048",
        "--motor-steps", "400", "--microsteps", "16", "--driver", "a4988", "--expander-nack",
        "--lcd-osc", "190000", "--sda-low", "1:1.5,2:2.5", "--sda-low", "3:4",
        "--uart-input", "hello\\r\\n\\x41", "--uart-input-at", "0.25",
        "--terminal-baud", "9600", "--gdb", "0", "--inject-hardfault", "2"))
    write("options", "encoder-profile.txt", args("--encoder-profile", "0:0,1:120,2.5:-60"))
    write("options", "help.txt", b"--help\n")
    # The reliability campaign's values: not finite, too large, too small,
    # lost in rounding, out of order.
    bad = {
        "time-nan": ("--time", "nan"), "time-inf": ("--time", "inf"),
        "time-huge": ("--time", "1e308"), "time-negative": ("--time", "-1"),
        "time-zero": ("--time", "0"), "time-below-one-cycle": ("--time", "1e-12"),
        "time-hex-float": ("--time", "0x1p3"), "time-trailing-text": ("--time", "8s"),
        "time-spaces": ("--time", " 8"),
        "encoder-rpm-inf": ("--encoder-rpm", "inf"), "encoder-rpm-minus-inf": ("--encoder-rpm", "-inf"),
        "encoder-rpm-nan": ("--encoder-rpm", "nan"), "encoder-rpm-1e12": ("--encoder-rpm", "1e12"),
        "encoder-rpm-minus-1e12": ("--encoder-rpm", "-1e12"),
        "encoder-rpm-past-core-clock": ("--encoder-rpm", "3e6"),
        "encoder-rpm-at-core-clock-with-counts": ("--encoder-counts", "4", "--encoder-rpm", "2.4e8"),
        "encoder-profile-inf": ("--encoder-profile", "0:inf"),
        "encoder-profile-nan-time": ("--encoder-profile", "nan:1,1:2"),
        "encoder-profile-nan-rpm": ("--encoder-profile", "0:nan"),
        "encoder-profile-same-time": ("--encoder-profile", "0:1,0:2"),
        "encoder-profile-backwards": ("--encoder-profile", "1:1,0.5:2"),
        "encoder-profile-empty-point": ("--encoder-profile", "0:1,,2:3"),
        "encoder-profile-and-rpm": ("--encoder-profile", "0:1", "--encoder-rpm", "5"),
        "inject-hardfault-huge": ("--inject-hardfault", "1e308"),
        "inject-hardfault-nan": ("--inject-hardfault", "nan"),
        "inject-hardfault-below-one-cycle": ("--inject-hardfault", "1e-300"),
        "lcd-osc-nan": ("--lcd-osc", "nan"), "lcd-osc-zero": ("--lcd-osc", "0"),
        "sda-low-nan": ("--sda-low", "0.1:nan"), "sda-low-nan-start": ("--sda-low", "nan:1"),
        "sda-low-empty": ("--sda-low", "3:3"), "sda-low-backwards": ("--sda-low", "3:2"),
        "sda-low-no-colon": ("--sda-low", "3"),
        "terminal-baud-zero": ("--terminal-baud", "0"), "terminal-baud-huge": ("--terminal-baud", "1e9"),
        "terminal-baud-fraction": ("--terminal-baud", "115200.5"),
        "encoder-counts-huge": ("--encoder-counts", "99999999999999999999"),
        "microsteps-three": ("--microsteps", "3"), "gdb-port-past-range": ("--gdb", "70000"),
        "gdb-port-negative": ("--gdb", "-1"), "pace-nan": ("--pace", "nan"),
        "pace-inf": ("--pace", "inf"), "uart-input-lone-backslash": ("--uart-input", "abc\\"),
        "uart-input-bad-hex": ("--uart-input", "\\xg"), "uart-input-octal-past-byte": ("--uart-input", "\\777"),
        "uart-input-at-nan": ("--uart-input-at", "nan"),
        "unknown-option": ("--no-such-option",), "missing-value": ("--time",),
        "two-outputs-on-stdout": ("--report", "-", "--trace", "-"),
        # Values nearer 0 than a double or a host clock holds, and empty ones.
        "pace-tiny": ("--pace", "1e-300"), "pace-least-subnormal": ("--pace", "5e-324"),
        "pace-hex-subnormal": ("--pace", "0x1p-1074"), "time-tiny": ("--time", "1e-308"),
        "pace-empty": ("--pace", ""), "report-empty": ("--report", ""), "hse-empty": ("--hse", ""),
        "encoder-rpm-tiny": ("--encoder-rpm", "1e-300"),
        "time-long-value": ("--time", "9" * 5000),
    }
    for name, a in bad.items():
        write("options", name + ".txt", args(*a))
    write("options", "no-image.txt", b"--time\n3\n")
    write("options", "every-expectation.txt", args(
        "--expect-lcd", "1:310.88@3.5", "--expect-lcd", "Current RPM", "--expect-uart", "boot@1",
        "--fail-uart", "panic", "--expect-pin", "PA1=1@0.5", "--expect-counter",
        "/i2c/nacks == 0", "--no-warning", "any"))
    expectations = {
        "expect-lcd-row-past-display": ("--expect-lcd", "4:x"),
        "expect-lcd-deadline-nan": ("--expect-lcd", "x@nan"),
        "expect-uart-deadline-inf": ("--expect-uart", "x@inf"),
        "expect-uart-deadline-huge": ("--expect-uart", "x@1e308"),
        "expect-pin-past-port": ("--expect-pin", "PA16=1"),
        "expect-pin-no-such-port": ("--expect-pin", "PZ1=1"),
        "expect-pin-level-two": ("--expect-pin", "PA1=2"),
        "expect-counter-nan": ("--expect-counter", "/i2c/nacks == nan"),
        "expect-counter-no-operator": ("--expect-counter", "/i2c/nacks 0"),
        "expectations-with-scenario": ("--scenario", "s.yaml", "--expect-uart", "x"),
    }
    for name, a in expectations.items():
        write("options", name + ".txt", args(*a))
    # Arguments the parser repeats in its message, with a carriage return and
    # a terminal escape in them.
    write("options", "unexpected-argument-with-carriage-return.txt", b"fw.elf\nextra\rtext\n")
    write("options", "unknown-option-with-escape.txt", b"fw.elf\n--x\x1b[2J\n")


def scenario_inputs():
    def one(steps, time="2", name="s"):
        body = "".join(f"      - {st}\n" for st in steps)
        return (f"scenarios:\n  - name: {name}\n    time: {time}\n    steps:\n{body}").encode()
    check = "{at: 0, expect-lcd: Current RPM, row: 0, within: 1}"
    good = {
        "every-stimulus": one([
            "{at: 0.1, encoder-rpm: 120}", "{at: 0.2, encoder-profile: [[0, 10], [0.5, -20]]}",
            "{at: 0.3, sda-low: 0.05}", "{at: 0.4, sda-low: true}", "{at: 0.5, sda-low: false}",
            "{at: 0.6, expander: absent}", "{at: 0.7, expander: nack}",
            "{at: 0.8, expander: present}", "{at: 0.9, serial: \"hello\\r\\n\"}",
            "{at: 1.0, hardfault: true}", check]),
        "every-check": one([
            check, "{at: 0, expect-lcd: \"310.88\"}", "{at: 0.5, expect-uart: boot, by: 1.5}",
            "{at: 0, fail-uart: panic}", "{at: 0, expect-pin: PA1=1, within: 0.5}",
            "{at: 0, expect-counter: /i2c/nacks == 0}", "{at: 0, no-warning: any}"]),
        "two-scenarios": one([check]) + b"  - name: t\n    steps:\n      - " +
            check.encode() + b"\n",
    }
    for name, data in good.items():
        write("scenario", name + ".yaml", data)
    # Values a file can hold that the board cannot run, and malformed files.
    bad = {
        "time-nan": one([check], time=".nan"), "time-inf": one([check], time=".inf"),
        "time-huge": one([check], time="1e308"), "time-negative": one([check], time="-1"),
        "time-below-one-cycle": one([check], time="1e-12"),
        "at-nan": one(["{at: .nan, encoder-rpm: 1}", check]),
        "encoder-rpm-inf": one(["{at: 0.1, encoder-rpm: .inf}", check]),
        "encoder-rpm-nan": one(["{at: 0.1, encoder-rpm: .nan}", check]),
        "encoder-rpm-past-core-clock": one(["{at: 0.1, encoder-rpm: 1e12}", check]),
        "encoder-profile-inf": one(["{at: 0.1, encoder-profile: [[0, .inf]]}", check]),
        "encoder-profile-nan-time": one(["{at: 0.1, encoder-profile: [[.nan, 1], [1, 2]]}", check]),
        "sda-low-inf": one(["{at: 0.1, sda-low: .inf}", check]),
        "sda-low-nan": one(["{at: 0.1, sda-low: .nan}", check]),
        "within-nan": one(["{at: 0, expect-lcd: x, within: .nan}"]),
        "within-inf": one(["{at: 0, expect-lcd: x, within: .inf}"]),
        "by-nan": one(["{at: 0, expect-lcd: x, by: .nan}"]),
        "counter-nan": one(["{at: 0, expect-counter: /i2c/nacks == .nan}"]),
        "row-fraction": one(["{at: 0, expect-lcd: x, row: 1.5}"]),
        "pin-past-port": one(["{at: 0, expect-pin: PZ99=1}"]),
        "key-with-line-break": one(['{at: 0, "expect\\nlcd": x}']),
        "name-not-utf8": one([check], name="\"\\xff\\xfe\""),
        # Times and durations past the longest run, before the start, tiny.
        "sda-low-past-longest-run": one(["{at: 0.1, sda-low: 2e7}", check]),
        "button-past-longest-run": one(["{at: 0.1, button: 1e300}", check]),
        "encoder-profile-past-longest-run": one(
            ["{at: 0.1, encoder-profile: [[0, 100], [2e7, 200]]}", check]),
        "encoder-profile-negative-time": one(
            ["{at: 0.5, encoder-profile: [[-1, 100], [1, 200]]}", check]),
        "at-negative": one(["{at: -0.1, serial: x}", check]),
        "encoder-rpm-tiny": one(["{at: 0.1, encoder-rpm: 1e-9}", check]),
        "encoder-rpm-subnormal": one(["{at: 0.1, encoder-rpm: 1e-320}", check]),
        "deep-nesting-1000": b"scenarios: " + b"[" * 1000 + b"]" * 1000 + b"\n",
        "deep-nesting": b"scenarios: " + b"[" * 5000 + b"]" * 5000 + b"\n",
        "anchors-and-aliases": b"a: &a [1, 2]\nscenarios: *a\n",
        "tabs": b"scenarios:\n\t- name: x\n",
        "not-yaml": b"{{{{:::",
        "empty": b"",
        "binary-key": one(["{at: 0, ? [a, b] : c}", check]),
    }
    for name, data in bad.items():
        write("scenario", name + ".yaml", data)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    elf_inputs(sys.argv[1])
    gdb_inputs()
    gdb_session_inputs()
    option_inputs()
    scenario_inputs()


if __name__ == "__main__":
    main()
