"""Emits the member enumerations with their printers: the definitions into
a header, the printers into a source."""

from EmitCommon import HEADER, header_file


def _enums(catalog, area):
    return [e for e in catalog.enums if e.area == area]


def emit_header(catalog, area, path):
    body = []
    for e in _enums(catalog, area):
        body.append("/// %s" % e.doc)
        body.append("enum %s%s : %s {" % ("class " if e.scoped else "", e.name,
                                          e.underlying))
        for name, number in e.values:
            body.append("  %s = %d," % (name, number))
        body.append("};")
        body.append("llvm::raw_ostream &operator<<(llvm::raw_ostream &os, "
                    "%s value);" % e.name)
        body.append("")
    return header_file(path, body[:-1],
                       includes=["llvm/Support/raw_ostream.h", "<cstdint>"])


def emit_source(catalog, area, header):
    out = [HEADER, "#include \"%s\"" % header, "", "namespace tarq {", ""]
    for e in _enums(catalog, area):
        out.append("llvm::raw_ostream &operator<<(llvm::raw_ostream &os, "
                   "%s value) {" % e.name)
        if e.printed == "number":
            out.append("  return os << int32_t(value);")
        else:
            prefix = e.name + "::" if e.scoped else ""
            out.append("  switch (value) {")
            for name, _ in e.values:
                out.append("  case %s%s:" % (prefix, name))
                out.append("    return os << \"%s\";" % name)
            out.append("  }")
            if e.fallback:
                out.append("  return os << \"%s\";" % e.fallback)
            else:
                out.append("  return os;")
        out.append("}")
        out.append("")
    out.append("} // namespace tarq")
    return "\n".join(out) + "\n"
