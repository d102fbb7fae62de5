#!/usr/bin/env python3
"""Writes the kernel library's forwarding wrappers of the HiFi NN library.

Usage: LibjitHiFiWrappers.py TABLE OUTPUT.cpp [PROTOTYPES.h [STANDINS.cpp]]

TABLE has one library function a line, "name: T, N*T, ...". For each the
source defines `int32_t libjit_<name>(...)`, which calls <name> with its
parameters unchanged and returns its status. PROTOTYPES.h, when asked for,
declares the library functions themselves with the same parameters.
STANDINS.cpp, for tests that stand in for the library, defines each library
function weakly as a call of `hifiStandIn(name, {arguments})` (declared in
"HiFiStandIn.h") and lists the functions in `hifiStandInSymbols`.
"""
import re
import sys

TYPES = {"int8_t", "int16_t", "int32_t", "int64_t", "float"}


def parse(path):
    entries = []
    with open(path) as f:
        for number, line in enumerate(f, 1):
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            name, sep, params = line.partition(":")
            name = name.strip()
            if not sep or not re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", name):
                sys.exit("%s:%d: expected 'name: parameters'" % (path, number))
            types = []
            for item in params.split(","):
                item = item.strip()
                count = 1
                m = re.fullmatch(r"(\d+)\s*\*\s*(.+)", item)
                if m:
                    count, item = int(m.group(1)), m.group(2).strip()
                base = item.rstrip("* ").strip()
                stars = item.count("*")
                if base not in TYPES or stars > 2:
                    sys.exit("%s:%d: unknown type '%s'" % (path, number, item))
                types += [base + " " + "*" * stars if stars else base] * count
            entries.append((name, types))
    return entries


def params(types):
    return ", ".join("%s a%d" % (t, i) for i, t in enumerate(types))


def main():
    if len(sys.argv) not in (3, 4, 5):
        sys.exit("usage: LibjitHiFiWrappers.py TABLE OUTPUT.cpp "
                 "[PROTOTYPES.h [STANDINS.cpp]]")
    entries = parse(sys.argv[1])

    decls = ["int32_t %s(%s);" % (name, params(types))
             for name, types in entries]
    out = ["// Generated from %s by LibjitHiFiWrappers.py; do not edit." %
           sys.argv[1],
           "// Each wrapper forwards to the HiFi NN library function of its "
           "name without",
           "// \"libjit_\" and returns the library's status unchanged.",
           "",
           "#include <stdint.h>",
           "",
           'extern "C" {',
           ""]
    out += decls
    out.append("")
    for name, types in entries:
        args = ", ".join("a%d" % i for i in range(len(types)))
        out.append("int32_t libjit_%s(%s) { return %s(%s); }" %
                   (name, params(types), name, args))
    out += ["", '} // extern "C"', ""]
    with open(sys.argv[2], "w") as f:
        f.write("\n".join(out))

    if len(sys.argv) >= 4:
        guard = "TARQ_HIFI_NNLIB_PROTOTYPES_H"
        header = ["// Generated from %s by LibjitHiFiWrappers.py; do not edit."
                  % sys.argv[1],
                  "#ifndef " + guard, "#define " + guard, "",
                  "#include <stdint.h>", "", 'extern "C" {']
        header += decls
        header += ['} // extern "C"', "", "#endif // " + guard, ""]
        with open(sys.argv[3], "w") as f:
            f.write("\n".join(header))

    if len(sys.argv) == 5:
        stand = ["// Generated from %s by LibjitHiFiWrappers.py; do not edit."
                 % sys.argv[1], '#include "HiFiStandIn.h"', "",
                 'extern "C" {']
        for name, types in entries:
            args = ", ".join("a%d" % i for i in range(len(types)))
            stand.append('__attribute__((weak)) int32_t %s(%s) {' %
                         (name, params(types)))
            stand.append('  return hifiStandIn("%s", {%s});' % (name, args))
            stand.append("}")
        stand += ['} // extern "C"', "",
                  "const HiFiStandInSymbol hifiStandInSymbols[] = {"]
        stand += ['    {"%s", reinterpret_cast<void *>(&%s)},' % (name, name)
                  for name, _ in entries]
        stand += ["};", "const size_t hifiStandInSymbolCount = %d;" %
                  len(entries), ""]
        with open(sys.argv[4], "w") as f:
            f.write("\n".join(stand))


if __name__ == "__main__":
    main()
