"""Emits the declarations of the instruction classes (InstrClasses.h):
constructors, operand and member accessors, and the per-kind operations
that Instruction switches into (dump, clone, verify)."""

from EmitCommon import doc_lines, field, header_file
from Records import DIRECTIONS


def ctor_params(ik):
    params = ["llvm::StringRef name"]
    params += ["Value *%s" % o.name for o in ik.operands]
    params += ["%s %s" % (m.mtype.param, m.name) for m in ik.members]
    return params


def builder_params(ik):
    """The builder takes every operand but the scratch buffers it makes."""
    params = ["llvm::StringRef name"]
    params += ["Value *%s" % o.name for o in ik.operands
               if o.name not in ik.scratch_names]
    params += ["%s %s" % (m.mtype.param, m.name) for m in ik.members]
    return params


def rule_call(ik):
    """The call of the kind's rule, or None for a kind without one."""
    if ik.verify is True:
        return "verify(os)"
    if ik.verify:
        return "%s(*this, os)" % ik.verify
    return None


def emit_class(ik, out):
    w = out.append
    out.extend(doc_lines(ik.doc or ("The %s instruction." % ik.name.lower())))
    w("class %s final : public Instruction {" % ik.cls)
    for m in ik.members:
        w("  %s %s;" % (m.mtype.storage, field(m.name)))
    if ik.members:
        w("")
    w("public:")
    if ik.operands:
        w("  enum OperandIndices {")
        for idx, o in enumerate(ik.operands):
            w("    %sIdx = %d," % (o.name, idx))
        w("  };")
        w("")
    w("  %s(%s);" % (ik.cls, ", ".join(ctor_params(ik))))
    w("")
    for idx, o in enumerate(ik.operands):
        w("  Value *get%s() const { return getOperand(%d).first; }"
          % (o.name, idx))
    for m in ik.members:
        w("  %s get%s() const { return %s; }" % (m.mtype.getter, m.name,
                                                  field(m.name)))
    w("")
    w("  static bool classof(const Kinded *k) {")
    w("    return k->getKind() == Kinded::Kind::%sKind;" % ik.cls)
    w("  }")
    w("")
    w("  void dump(llvm::raw_ostream &os) const;")
    w("  /// A copy over the same operands, in no list.")
    w("  %s *clone() const;" % ik.cls)
    if ik.verify is True:
        w("  /// The kind's own rule, written by hand; reasons go to \\p os.")
        w("  bool verify(llvm::raw_ostream *os) const;")
    elif ik.verify:
        w("  /// The rule of the kind's family; reasons go to \\p os.")
        w("  bool verify(llvm::raw_ostream *os) const {")
        w("    return %s(*this, os);" % ik.verify)
        w("  }")
    else:
        w("  /// A kind without a rule of its own.")
        w("  bool verify(llvm::raw_ostream *) const { return true; }")
    if ik.extra:
        w("")
        for line in ik.extra.strip("\n").split("\n"):
            w("  " + line if line else "")
    w("};")
    w("")


def generated(catalog):
    return [k for k in catalog.instr_kinds if not k.instr.hand_written]


def emit_header(catalog, path):
    body = ["// Included by tarq/IR/Instrs.h, which declares what these",
            "// classes use.", ""]
    for k in generated(catalog):
        emit_class(k.instr, body)
    return header_file(path, body, includes=["tarq/AutoGen/InstrEnums.h"])


def direction(o):
    return DIRECTIONS[o.direction]
