"""Emits InstrSamples.inc: one sample instruction of every generated class,
for tests that run over the whole catalogue."""

from EmitCommon import HEADER
from EmitInstrDecls import generated


def emit(catalog):
    out = [HEADER,
           "// Include after tarq/IR/Instrs.h, inside namespace tarq.",
           "",
           "/// An instruction of kind \\p kind named \\p name, built by its",
           "/// constructor and in no list: its operands alternate between \\p a",
           "/// and \\p b, a Type member is \\p ty, an instruction member is",
           "/// \\p ref, and the other members have fixed sample values. Null",
           "/// for a kind whose class is written by hand.",
           "inline Instruction *makeSampleInstr(Kinded::Kind kind,",
           "                                    llvm::StringRef name, TypeRef ty,",
           "                                    Value *a, Value *b,",
           "                                    Instruction *ref) {",
           "  (void)ty;",
           "  (void)ref;",
           "  switch (kind) {"]
    for k in generated(catalog):
        ik = k.instr
        args = ["name"] + ["a" if i % 2 == 0 else "b"
                           for i in range(len(ik.operands))]
        args += [m.mtype.sample for m in ik.members]
        out.append("  case Kinded::Kind::%s:" % k.enum_id)
        out.append("    return new %s(%s);" % (ik.cls, ", ".join(args)))
    out += ["  default:", "    return nullptr;", "  }", "}"]
    return "\n".join(out) + "\n"
