"""The Python client's own pieces, without a board: the register map of
the example chip (the rules the board's i2c-registers part follows), and
the protocol loop answering events over a socket pair as the board
would send them."""
import json
import os
import socket
import sys
import threading
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "python"))
import tarnwick_part  # noqa: E402

REGS = {0x00: (0x19, 0xFF, 0), 0x01: (0x60, 0x60, 0), 0x02: (0x4B, 0, 0), 0x10: (0x81, 0x80, 0x01)}


class RegisterMapTest(unittest.TestCase):
    def test_increment_rules(self):
        cases = [("always", 0x02, [0x4B, 0x81, 0x19]),
                 ("never", 0x02, [0x4B, 0x4B, 0x4B]),
                 ("msb", 0x82, [0x4B, 0x81, 0x19]),
                 ("msb", 0x02, [0x4B, 0x4B, 0x4B]),
                 ("always", 0x05, [0x00, 0x81, 0x19])]
        for rule, pointer, want in cases:
            with self.subTest(rule=rule, pointer=pointer):
                m = tarnwick_part.RegisterMap(REGS, rule)
                m.set_pointer(pointer)
                self.assertEqual([m.read() for _ in want], want)

    def test_read_only_and_write_one_clear(self):
        m = tarnwick_part.RegisterMap(REGS)
        m.set_pointer(0x00)
        m.write(0x00)   # TEMP read-only
        m.write(0x1F)   # CONFIG: bits 6:5 stay
        self.assertEqual(m.values[0x00], 0x19)
        self.assertEqual(m.values[0x01], 0x7F)
        m.set_pointer(0x10)
        m.write(0x01)   # bit 0 cleared, bit 7 kept
        self.assertEqual(m.values[0x10], 0x80)


class ProtocolTest(unittest.TestCase):
    def exchange(self, part, events):
        board, theirs = socket.socketpair()
        chip = part(theirs)
        t = threading.Thread(target=chip.run)
        t.start()
        answers = []
        f = board.makefile("rwb")
        for e in events:
            f.write((json.dumps(e) + "\n").encode())
            f.flush()
            answers.append(json.loads(f.readline()))
        t.join(5)
        self.assertFalse(t.is_alive())
        return answers

    def test_register_chip_answers_a_write_then_a_read(self):
        def make(sock):
            return tarnwick_part.RegisterChip(tarnwick_part.RegisterMap(REGS), sock)
        answers = self.exchange(make, [
            {"event": "hello", "time_ps": 0, "role": "i2c"},
            {"event": "i2c-address", "time_ps": 1, "address": 0x48, "read": False, "repeated": False},
            {"event": "i2c-write", "time_ps": 2, "byte": 0x02},
            {"event": "i2c-address", "time_ps": 3, "address": 0x48, "read": True, "repeated": True},
            {"event": "i2c-read", "time_ps": 4},
            {"event": "i2c-read", "time_ps": 5},
            {"event": "i2c-stop", "time_ps": 6},
            {"event": "end", "time_ps": 7},
        ])
        self.assertEqual([a["cmd"] for a in answers], ["done"] * 8)
        self.assertEqual([answers[1]["ack"], answers[2]["ack"], answers[3]["ack"]], [True] * 3)
        self.assertEqual([answers[4]["byte"], answers[5]["byte"]], [0x4B, 0x81])

    def test_a_wake_up_asked_for_goes_with_the_answer(self):
        class Blinker(tarnwick_part.Part):
            def on_hello(self, msg):
                self.wake_after(0.5)

            def on_wake(self, reason):
                self.wake_after(0.25)
        answers = self.exchange(Blinker, [
            {"event": "hello", "time_ps": 0},
            {"event": "wake", "time_ps": 500_000_000_000, "reason": "time"},
            {"event": "end", "time_ps": 600_000_000_000},
        ])
        self.assertEqual(answers[0]["wake_ps"], 500_000_000_000)
        self.assertEqual(answers[1]["wake_ps"], 750_000_000_000)
        self.assertNotIn("wake_ps", answers[2])


if __name__ == "__main__":
    unittest.main()
