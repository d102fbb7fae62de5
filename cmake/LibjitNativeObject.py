#!/usr/bin/env python3
"""Compiles one unit of the kernel library's bitcode, as it ships, to a
native object for the tests that call the kernels directly.

Usage: LibjitNativeObject.py [--sanitize-address] LLVM-DIS CLANG UNIT.bc
           OUTPUT.o [CLANG-FLAG...]

Code generation drops "optnone" and keeps "noinline" only where the
library asks for it (its out-of-line helpers), before it optimizes the
kernels with the generated code. The same is done here: "optnone" is taken
out of the unit's attribute groups and the unit is optimized at level 2
(with its float relaxations, its target, its CPU and its features) and
compiled with the given flags of clang. With
--sanitize-address (the builds of the tests under AddressSanitizer) every
function is instrumented too.
"""
import re
import subprocess
import sys


def main():
    args = sys.argv[1:]
    sanitize = bool(args) and args[0] == "--sanitize-address"
    if sanitize:
        args = args[1:]
    if len(args) < 4:
        sys.exit("usage: LibjitNativeObject.py [--sanitize-address] LLVM-DIS "
                 "CLANG UNIT.bc OUTPUT.o [CLANG-FLAG...]")
    dis, clang, bitcode, obj = args[:4]
    extra = args[4:]
    text = subprocess.run([dis, bitcode, "-o", "-"], check=True,
                          capture_output=True, text=True).stdout
    attributes = re.compile(r"^(attributes #\d+ = \{)(.*)(\})$")
    lines = []
    for line in text.split("\n"):
        m = attributes.match(line)
        if m:
            words = [w for w in m.group(2).split() if w != "optnone"]
            if sanitize:
                words.insert(0, "sanitize_address")
            line = m.group(1) + " " + " ".join(words) + " " + m.group(3)
        lines.append(line)
    ir = obj[:-2] + ".ll" if obj.endswith(".o") else obj + ".ll"
    with open(ir, "w") as f:
        f.write("\n".join(lines))
    # The unit's own target, not the driver's default.
    triple = re.search(r'^target triple = "([^"]*)"$', text, re.M)
    if not triple:
        sys.exit("%s names no target triple" % bitcode)
    flags = ["--target=" + triple.group(1)] + extra
    if sanitize:
        flags.append("-fsanitize=address")
    subprocess.run([clang, "-c", "-O2"] + flags + ["-x", "ir", ir, "-o", obj],
                   check=True)


if __name__ == "__main__":
    main()
