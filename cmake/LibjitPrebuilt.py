#!/usr/bin/env python3
"""Compiles the kernels of the shipped library that the JIT keeps
unspecialized to one native object for one x86 level, as the JIT would
compile them for a target of that level.

Usage: LibjitPrebuilt.py OPT LLVM-DIS CLANG LIBJIT.bc OUTPUT.o
           PREFIX CPU[+FEATURE...] VECTOR-BITS KERNEL...

The level is the CPU with the features named after it added (as
x86-64-v3+avxvnni).

Every definition of the linked library but the kernels becomes internal
(and what they do not reach goes) and each kernel is renamed PREFIX+name,
so that the object defines nothing else (the tests' native copy defines
the plain names). The function attributes are those the JIT leaves: the
library's own are dropped (the target's CPU and features govern), every
helper is inlined but those the library keeps out of line (noinline, its
LIBJIT_OUTLINE), and the kernels are not; above 256 bits the kernels
prefer vectors of VECTOR-BITS, as the JIT asks. The JIT's pipeline is
mirrored: the legacy level-2 pipeline with loops vectorized, no SLP
vectorization and no partial or run-time unrolling. Loops start on a
64-byte line: the convolutions' inner loops span several lines, and where
one straddles a line more than it needs, it is fetched more slowly.
"""
import re
import subprocess
import sys


def main():
    args = sys.argv[1:]
    if len(args) < 9:
        sys.exit("usage: LibjitPrebuilt.py OPT LLVM-DIS CLANG "
                 "LIBJIT.bc OUTPUT.o PREFIX CPU VECTOR-BITS KERNEL...")
    opt, dis, clang, library, obj, prefix, cpu, bits = args[:8]
    kernels = args[8:]
    base = obj[:-2] if obj.endswith(".o") else obj
    internal = base + ".internal.bc"
    subprocess.run([opt, "-passes=internalize,globaldce",
                    "-internalize-public-api-list=" + ",".join(kernels),
                    library, "-o", internal], check=True)
    text = subprocess.run([dis, internal, "-o", "-"], check=True,
                          capture_output=True, text=True).stdout

    # Three attribute groups of our own, numbered past the module's.
    groups = [int(n) for n in re.findall(r"^attributes #(\d+) ", text, re.M)]
    helper_group = max(groups, default=0) + 1
    kernel_group = helper_group + 1
    outline_group = helper_group + 2
    # The module's groups that keep a function out of line.
    outline = set(re.findall(r"^attributes #(\d+) = \{[^}]*\bnoinline\b",
                             text, re.M))
    prefer = (' "prefer-vector-width"="%s"' % bits) if int(bits) > 256 else ""
    common = 'nounwind "frame-pointer"="none"'
    define = re.compile(
        r'^(define [^@]*@)("?)([^"(]+)("?\(.*\)[^#{]*)#(\d+)(.*\{)$')
    found = set()
    lines = []
    for line in text.split("\n"):
        m = define.match(line)
        if m:
            name = m.group(3)
            if name in kernels:
                found.add(name)
                line = "%s%s%s%s%s#%d%s" % (m.group(1), m.group(2), prefix,
                                            name, m.group(4), kernel_group,
                                            m.group(6))
            else:
                group = outline_group if m.group(5) in outline else helper_group
                line = "%s%s%s%s#%d%s" % (m.group(1), m.group(2), name,
                                          m.group(4), group, m.group(6))
        lines.append(line)
    missing = [k for k in kernels if k not in found]
    if missing:
        sys.exit("%s defines no kernel %s" % (library, ", ".join(missing)))
    lines.append("attributes #%d = { alwaysinline %s }" % (helper_group, common))
    lines.append("attributes #%d = { noinline %s }" % (outline_group, common))
    lines.append("attributes #%d = { noinline %s%s }" % (kernel_group, common,
                                                          prefer))
    ir = base + ".ll"
    with open(ir, "w") as f:
        f.write("\n".join(lines))
    triple = re.search(r'^target triple = "([^"]*)"$', text, re.M)
    if not triple:
        sys.exit("%s names no target triple" % library)
    cpu, *features = cpu.split("+")
    subprocess.run([clang, "-c", "-O2", "--target=" + triple.group(1),
                    "-march=" + cpu] + ["-m" + f for f in features] +
                   ["-fPIC", "-flegacy-pass-manager",
                    "-fno-slp-vectorize",
                    "-mllvm", "-unroll-allow-partial=false",
                    "-mllvm", "-unroll-runtime=false",
                    "-falign-loops=64",
                    "-x", "ir", ir, "-o", obj], check=True)


if __name__ == "__main__":
    main()
