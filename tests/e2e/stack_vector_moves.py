#!/usr/bin/env python3
"""Fails when a Windows program moves a 32- or 64-byte vector to or from the stack with an
aligned move, printing each such instruction with its function.

Windows aligns a thread's stack to 16 bytes only, while GCC's MinGW target assumes that it can
align a slot for a ymm or zmm register (GCC bug 54412): an aligned move to such a slot then
faults at random on real Windows, and never under Wine, whose stacks happen to be aligned. The
build has the assembler write every aligned vector move as an unaligned one; this keeps it so.
The program must hold 512-bit code (the structural index's AVX-512 kernel), or the check would
see nothing worth checking.

usage: stack_vector_moves.py OBJDUMP PROGRAM
"""
import re
import subprocess
import sys

ALIGNED_MOVES = {"vmovdqa", "vmovdqa32", "vmovdqa64", "vmovaps", "vmovapd"}
FUNCTION = re.compile(r"^[0-9a-f]+ <(.*)>:$")
INSTRUCTION = re.compile(r"^\s*[0-9a-f]+:\s+(\S+)\s*(.*)$")
WIDE = re.compile(r"%[yz]mm\d+")
STACK = re.compile(r"\(%r[sb]p[,)]")


def main() -> int:
    objdump, program = sys.argv[1], sys.argv[2]
    listing = subprocess.run([objdump, "-d", "--no-show-raw-insn", program], check=True,
                             capture_output=True, text=True).stdout
    function, wide, zmm, faults = "?", 0, 0, []
    for line in listing.splitlines():
        if m := FUNCTION.match(line):
            function = m.group(1)
            continue
        m = INSTRUCTION.match(line)
        if not m or not WIDE.search(m.group(2)):
            continue
        wide += 1
        zmm += "%zmm" in m.group(2)
        if m.group(1) in ALIGNED_MOVES and STACK.search(m.group(2)):
            faults.append(f"{function}: {line.strip()}")
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} aligned moves of 32- or 64-byte vectors to or from the stack in "
              f"{program}: each may fault on Windows")
        return 1
    if zmm == 0:
        print(f"{program} holds no instruction on a 512-bit register: the AVX-512 kernel is "
              "missing, and with it what this check is for")
        return 1
    print(f"{wide} instructions on ymm or zmm registers ({zmm} on zmm), none an aligned move "
          "to or from the stack")
    return 0


if __name__ == "__main__":
    sys.exit(main())
