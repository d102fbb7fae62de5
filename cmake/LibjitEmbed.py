#!/usr/bin/env python3
"""Writes a C++ source that embeds a bitcode file (or, with --elf, an ELF
object) as a byte array.

Usage: LibjitEmbed.py [--elf] INPUT.bc OUTPUT.cpp SYMBOL ACCESSOR

The array SYMBOL holds the bytes (plus one terminating zero that is not
counted), SYMBOL_size their count, and tarq::ACCESSOR() returns a
StringRef over them. String literals of escaped bytes keep the source small
and quick to compile.
"""
import sys


def main():
    args = sys.argv[1:]
    elf = bool(args) and args[0] == "--elf"
    if elf:
        args = args[1:]
    if len(args) != 4:
        sys.exit("usage: LibjitEmbed.py [--elf] INPUT OUTPUT.cpp SYMBOL ACCESSOR")
    src, dst, symbol, accessor = args
    with open(src, "rb") as f:
        data = f.read()
    magic = b"\x7fELF" if elf else b"BC\xc0\xde"
    if len(data) < 4 or data[:4] != magic:
        sys.exit("%s is not %s" % (src, "an ELF object" if elf else "LLVM bitcode"))

    lines = []
    for start in range(0, len(data), 64):
        chunk = data[start:start + 64]
        lines.append('  "' + "".join("\\x%02x" % b for b in chunk) + '"')

    out = []
    out.append("// Generated from %s by LibjitEmbed.py; do not edit." % src)
    out.append('#include "llvm/ADT/StringRef.h"')
    out.append("#include <cstddef>")
    out.append('extern "C" {')
    out.append("extern const unsigned char %s[];" % symbol)
    out.append("extern const size_t %s_size;" % symbol)
    out.append("alignas(16) const unsigned char %s[] =" % symbol)
    out.extend(lines)
    out.append("  ;")
    out.append("const size_t %s_size = %d;" % (symbol, len(data)))
    out.append("}")
    out.append("namespace tarq {")
    out.append("llvm::StringRef %s() {" % accessor)
    out.append("  return llvm::StringRef(reinterpret_cast<const char *>(%s), %s_size);"
               % (symbol, symbol))
    out.append("}")
    out.append("} // namespace tarq")
    text = "\n".join(out) + "\n"

    with open(dst, "w") as f:
        f.write(text)


if __name__ == "__main__":
    main()
