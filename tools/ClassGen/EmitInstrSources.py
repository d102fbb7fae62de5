"""Emits the definitions of the instruction classes, split over a few
sources that compile in parallel: constructors, the text form of the
members and cloning."""

from EmitCommon import chunked_sources, field
from EmitInstrDecls import ctor_params, direction, generated

NUM_SOURCE_CHUNKS = 3


def type_expr(ik):
    """The type the instruction carries: an operand's, a member, or none."""
    if ik.typed is None:
        return "nullptr"
    if ik.typed_by_operand:
        return "typeOf(%s)" % ik.typed
    return ik.typed


def emit_class(ik, out):
    w = out.append
    cls = ik.cls
    ops = ", ".join("{%s, %s}" % (o.name, direction(o)) for o in ik.operands)
    init = ["Instruction(name, Kinded::Kind::%sKind, %s, {%s})"
            % (cls, type_expr(ik), ops)]
    for m in ik.members:
        value = "std::move(%s)" % m.name if m.mtype.moves else m.name
        init.append("%s(%s)" % (field(m.name), value))
    w("%s::%s(%s)\n    : %s {}" % (cls, cls, ", ".join(ctor_params(ik)),
                                   ",\n      ".join(init)))
    w("")
    w("void %s::dump(llvm::raw_ostream &os) const {" % cls)
    w("  dumpHead(os);")
    if ik.members:
        w("  MemberPrinter members(os);")
        for m in ik.members:
            w("  members(\"%s\", %s);"
              % (m.name, m.mtype.ir_print_expr.format(f=field(m.name))))
    w("}")
    w("")
    w("%s *%s::clone() const {" % (cls, cls))
    args = ["getName()"] + ["get%s()" % o.name for o in ik.operands]
    args += [field(m.name) for m in ik.members]
    w("  auto *copy = new %s(%s);" % (cls, ", ".join(args)))
    w("  copy->copyTrailingOperands(*this);")
    w("  return copy;")
    w("}")
    w("")


def emit(catalog):
    return chunked_sources(
        [k.instr for k in generated(catalog)], NUM_SOURCE_CHUNKS,
        ["tarq/IR/Instrs.h", "tarq/Graph/NodeClassSupport.h"], emit_class)
