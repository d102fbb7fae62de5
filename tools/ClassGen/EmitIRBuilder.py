"""Emits the creation operations of the IR builder, one per generated
instruction class: the declarations (IRBuilderOps.h, included inside the
IRBuilder class) and their definitions (IRBuilderOps.cpp). Each makes the
name unique, constructs the instruction and appends it; kinds with scratch
operands allocate and size their buffers on the way."""

from EmitCommon import HEADER
from EmitInstrDecls import builder_params, generated


def emit_header(catalog):
    out = [HEADER,
           "// Included inside class IRBuilder (tarq/IR/IRBuilder.h).", ""]
    for k in generated(catalog):
        ik = k.instr
        out.append("%s *create%s(%s);" % (ik.cls, ik.cls,
                                          ", ".join(builder_params(ik))))
    return "\n".join(out) + "\n"


def emit_definition(ik, out):
    w = out.append
    w("%s *IRBuilder::create%s(%s) {" % (ik.cls, ik.cls,
                                         ", ".join(builder_params(ik))))
    for s in ik.scratch:
        w("  AllocActivationInst *%s = createScratchBuffer(name, \"%s\");"
          % (s.operand, s.suffix))
    args = ["uniqueName(name)"] + [o.name for o in ik.operands]
    args += ["std::move(%s)" % m.name if m.mtype.moves else m.name
             for m in ik.members]
    w("  auto *I = new %s(%s);" % (ik.cls, ", ".join(args)))
    for s in ik.scratch:
        w("  sizeScratchBuffer(%s, I->%s());" % (s.operand, s.size))
    if ik.builder_verifies:
        w("  refuseBroken(I);")
    w("  return append(I);")
    w("}")
    w("")


def emit_source(catalog):
    out = [HEADER,
           "#include \"tarq/IR/IRBuilder.h\"",
           "#include \"tarq/IR/Instrs.h\"",
           "",
           "namespace tarq {",
           ""]
    for k in generated(catalog):
        emit_definition(k.instr, out)
    out.append("} // namespace tarq")
    return "\n".join(out) + "\n"
