#!/usr/bin/env python3
"""Reads the int8 kernels of the prebuilt shared-kernel objects
(build/lib/Backends/CPU/libjit_cpu/prebuilt/*.o) as objdump disassembles
them and, for each register tile (the direct, 1 x 1 and grouped tiles, the
depthwise runs, the Winograd form's sums, the fully-connected strips), finds
its innermost loops that multiply-add, and prints per loop: its
instructions, its multiply-add instructions by kind, whether a vector
operand reads or writes the stack (an rsp-relative memory operand), and
llvm-mca's estimate of the cycles per iteration and int8 multiply-adds per
cycle for each processor named; then, per level, the best estimate of its
tiles and of its fully-connected strips, and of each form of them (the
16-bit pairs, the bytes of vpdpbusd).

Usage: int8-forms-disasm.py OBJDUMP LLVM-MCA OBJECT [OBJECT...]
           [--mcpu=CPU[,CPU...]] [--before=OBJECT-DIR]

With --before, the objects of the same names in OBJECT-DIR are read too and
each loop's figures are printed beside theirs. The exit status is 1 where a
tile's innermost loop of a 512-bit object touches the stack with a vector,
or stores a vector there (its sums do not stay in registers), where a tile
or strip of a VNNI object (of either width) does, or where a VNNI object
has no tile or no strip that sums bytes in vpdpbusd.
"""
import os
import re
import subprocess
import sys
import tempfile

# Int8 multiply-adds of one instruction by register width: a 16-bit
# multiply-add sums two products a 32-bit lane, a byte dot product four.
MADD_PAIRS = {"vpmaddwd": 2, "vpdpwssd": 2, "vpdpbusd": 4}
LANES = {"xmm": 4, "ymm": 8, "zmm": 16}
# The tile functions, by their (mangled) names.
TILES = [("tile", re.compile(r"tileI8|tileBody")),
         ("depthwise", re.compile(r"depthwisePixels|depthwiseSums")),
         ("winograd", re.compile(r"winogradSums")),
         ("fc", re.compile(r"fcStrip"))]

LINE = re.compile(r"^\s*([0-9a-f]+):\s+(\S+)\s*(.*)$")
FUNC = re.compile(r"^([0-9a-f]+) <(.*)>:$")
BRANCH = re.compile(r"^j[a-z]+$")


def disassemble(objdump, path):
    out = subprocess.run([objdump, "-d", "--no-show-raw-insn", path],
                         check=True, capture_output=True, text=True).stdout
    funcs = {}
    name = None
    for line in out.split("\n"):
        m = FUNC.match(line)
        if m:
            name = m.group(2)
            funcs[name] = []
            continue
        m = LINE.match(line)
        if m and name:
            mnem, ops = m.group(2), m.group(3).split("#")[0].strip()
            # A prefix of the encoding ({vex} of the AVX-VNNI forms) stands
            # before the mnemonic.
            if mnem.startswith("{") and ops:
                mnem, _, ops = ops.partition(" ")
                ops = ops.strip()
            funcs[name].append((int(m.group(1), 16), mnem, ops))
    return funcs


def innermost_loops(insns):
    """Ranges [start, end] (indices) of backward branches containing no
    other backward branch nor a return (a block laid out after the return
    that jumps back is no loop)."""
    index = {a: i for i, (a, _, _) in enumerate(insns)}
    loops = []
    for i, (addr, mnem, ops) in enumerate(insns):
        if not BRANCH.match(mnem):
            continue
        target = ops.split()[0] if ops else ""
        try:
            t = int(target, 16)
        except ValueError:
            continue
        if t <= addr and t in index and not any(
                insns[j][1].startswith("ret") for j in range(index[t], i)):
            loops.append((index[t], i))
    inner = []
    for s, e in loops:
        if not any(s <= s2 and e2 <= e and (s2, e2) != (s, e)
                   for s2, e2 in loops):
            inner.append((s, e))
    return sorted(set(inner))


def madds(body):
    count, kinds = 0, {}
    for _, mnem, ops in body:
        if mnem in MADD_PAIRS:
            width = re.search(r"%(xmm|ymm|zmm)", ops)
            if not width:
                continue
            count += MADD_PAIRS[mnem] * LANES[width.group(1)]
            kinds[mnem] = kinds.get(mnem, 0) + 1
    return count, kinds


def stack_vector_ops(body):
    """Vector instructions with an rsp-relative operand: the kernels are
    built without a frame pointer, so rbp is an ordinary register there."""
    return [(a, m, o) for a, m, o in body
            if re.search(r"%[xyz]mm", o) and re.search(r"\(%rsp", o)]


def vector_stores(body):
    """Vector moves to memory: a tile whose sums stay in registers stores
    nothing in its innermost loop (AT&T puts the destination last)."""
    return [(a, m, o) for a, m, o in body
            if m.startswith("vmov") and re.search(r"%[xyz]mm\S*,\s*\S*\(", o)]


def mca(tool, cpu, body):
    lines = ["L0:"]
    for _, mnem, ops in body:
        if BRANCH.match(mnem):
            lines.append("%s L0" % mnem)
        elif mnem.startswith("nop") or mnem.startswith("data16") or \
                mnem == "cs":
            continue
        else:
            lines.append(("%s %s" % (mnem, ops)).strip())
    with tempfile.NamedTemporaryFile("w", suffix=".s", delete=False) as f:
        f.write("\n".join(lines) + "\n")
        path = f.name
    try:
        r = subprocess.run([tool, "-mcpu=" + cpu, "-iterations=200", path],
                           capture_output=True, text=True)
    finally:
        os.unlink(path)
    it = re.search(r"^Iterations:\s+(\d+)", r.stdout, re.M)
    cyc = re.search(r"^Total Cycles:\s+(\d+)", r.stdout, re.M)
    if r.returncode != 0 or not it or not cyc:
        return None
    return int(cyc.group(1)) / int(it.group(1))


def hot_loops(objdump, path):
    """(kind, function, body) of each tile function's innermost
    multiply-add loops."""
    found = []
    for name, insns in disassemble(objdump, path).items():
        kind = next((k for k, rx in TILES if rx.search(name)), None)
        if not kind:
            continue
        for s, e in innermost_loops(insns):
            body = insns[s:e + 1]
            if madds(body)[0]:
                found.append((kind, name, body))
    return found


def form(name):
    """The steps a tile takes, where its template names them: "bytes" (the
    quads of vpdpbusd) or "pairs" (16-bit multiply-adds); the strips of
    the byte form are fcStripBytes."""
    if "QuadSteps" in name or "fcStripBytes" in name:
        return "bytes"
    return "pairs"


def short(name):
    """A readable name: the template arguments of a mangled tile, and its
    form where the template names one."""
    m = re.search(r"N_1\d*([A-Za-z]+)I(.*?)EEv", name)
    if not m:
        return name
    args = re.findall(r"L[ib](\d+)E", m.group(2))
    steps = re.search(r"\d(Quad|Pair)Steps", m.group(2))
    return "%s%s<%s>" % (m.group(1),
                         "[%ss]" % steps.group(1).lower() if steps else "",
                         ",".join(args))


def same_tile(name):
    """The tile's name less its form and its pixel count, its first
    template argument: a tile of another height or form is the same tile
    to compare with."""
    return re.sub(r"<\d+,", "<*,", re.sub(r"\[[a-z]+\]", "", short(name)))


def main():
    args = sys.argv[1:]
    cpus, before = None, None
    rest = []
    for a in args:
        if a.startswith("--mcpu="):
            cpus = a[len("--mcpu="):].split(",")
        elif a.startswith("--before="):
            before = a[len("--before="):]
        else:
            rest.append(a)
    if len(rest) < 3:
        sys.exit(__doc__)
    objdump, tool = rest[:2]
    failed = False
    for path in rest[2:]:
        level = os.path.basename(path)[:-2]
        wide = "v4" in level
        vnni = "vnni" in level
        run_cpus = cpus or (["icelake-server"] if wide else
                            ["znver3", "alderlake"])
        print("== %s (%s bits%s)" % (level, 512 if wide else 256,
                                     ", VNNI" if vnni else ""))
        loops = hot_loops(objdump, path)
        old = {}
        if before:
            old_path = os.path.join(before, os.path.basename(path))
            if os.path.exists(old_path):
                for kind, name, body in hot_loops(objdump, old_path):
                    old.setdefault(same_tile(name), []).append(body)
        bytes_kinds = set()
        # The best int8 multiply-adds per cycle by (kind, form, cpu), now
        # and before.
        best, best_before = {}, {}
        for kind, name, body in loops:
            n, kinds = madds(body)
            stack = stack_vector_ops(body)
            stores = vector_stores(body)
            if "vpdpbusd" in kinds:
                bytes_kinds.add(kind)
            if (wide or (vnni and kind in ("tile", "fc"))) and \
                    (stack or stores):
                failed = True
                print("  FAIL: a vector of %s touches the stack" %
                      short(name))
            print("  %-9s %-28s %3d insns  %s  stack vector operands: %d, "
                  "vector stores: %d" %
                  (kind, short(name), len(body),
                   " ".join("%s x%d" % kv for kv in sorted(kinds.items())),
                   len(stack), len(stores)))
            for cpu in run_cpus:
                c = mca(tool, cpu, body)
                text = "n/a" if c is None else "%6.2f cycles/iter, %5.1f " \
                    "int8 madds/cycle" % (c, n / c)
                if c:
                    for key in ((kind, "all", cpu), (kind, form(name), cpu)):
                        best[key] = max(best.get(key, 0), n / c)
                prev = ""
                # The loop before of the same tile: of as many
                # multiply-adds, or else of the most.
                olds = old.get(same_tile(name), [])
                same = [ob for ob in olds if madds(ob)[0] == n]
                olds = same or sorted(olds, key=lambda ob: -madds(ob)[0])
                for ob in olds[:1]:
                    oc = mca(tool, cpu, ob)
                    on = madds(ob)[0]
                    if oc:
                        key = (kind, "all", cpu)
                        best_before[key] = max(best_before.get(key, 0),
                                               on / oc)
                        prev = "   (before: %6.2f cycles/iter, %5.1f/cycle, " \
                            "%d stack operands, %d stores)" % (
                                oc, on / oc, len(stack_vector_ops(ob)),
                                len(vector_stores(ob)))
                print("      %-15s %s%s" % (cpu, text, prev))
        print("  best int8 multiply-adds per cycle (llvm-mca):")
        for kind in ("tile", "fc"):
            for cpu in run_cpus:
                now = best.get((kind, "all", cpu))
                if now is None:
                    continue
                forms = ", ".join(
                    "%s %.1f" % (f, best[(kind, f, cpu)])
                    for f in ("pairs", "bytes") if (kind, f, cpu) in best)
                was = best_before.get((kind, "all", cpu))
                print("    %-5s %-15s %6.1f (%s)%s" % (
                    kind, cpu, now, forms,
                    "   before %.1f" % was if was else ""))
        if vnni:
            for kind in ("tile", "fc"):
                if kind not in bytes_kinds:
                    failed = True
                    print("  FAIL: no %s loop of %s sums bytes in vpdpbusd" %
                          (kind, level))
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
