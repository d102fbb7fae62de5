"""Emits the lists and tables of the instruction kinds: Instrs.def, the
X-macro lists that the dispatchers (interpreter, code generators, IR
generation) include, and InstrDescs.cpp, one descriptor per kind in the
manner of LLVM's MCInstrDesc, from which Instruction answers its generic
questions (operand counts, names and directions, in-place pairs, flags)."""

from EmitCommon import HEADER, doc_lines
from EmitInstrDecls import direction

LISTS = [
    ("TARQ_INSTR", "CLASS, ENUM, NAME",
     "every instruction kind, in number order", lambda ik: True),
    ("TARQ_GENERATED_INSTR", "CLASS, ENUM",
     "the kinds whose class is generated (all but the fusion group)",
     lambda ik: not ik.hand_written),
    ("TARQ_INSTR_WITH_RULE", "CLASS, ENUM",
     "the kinds with a verification rule", lambda ik: bool(ik.verify)),
    ("TARQ_DATA_PARALLEL_INSTR", "CLASS, ENUM",
     "the data-parallel kinds", lambda ik: ik.data_parallel),
    ("TARQ_SIDE_EFFECTS_INSTR", "CLASS, ENUM",
     "the kinds that act beyond their out operands",
     lambda ik: ik.side_effects),
]
PAIRS = [
    ("TARQ_INSTR_FROM_NODE", "CLASS, NODE_CLASS",
     "the kind translates the graph node kind one to one: the node's "
     "results onto its out operands, the node's inputs onto its in "
     "operands, both in order, and equal members"),
    ("TARQ_INSTR_GRAD", "CLASS, FORWARD_CLASS",
     "the kind is the gradient of the forward kind"),
    ("TARQ_INSTR_FAMILY", "CLASS, ENUM, FAMILY",
     "the kind's kernels form part of kernel family FAMILY (Core, "
     "Convolution, ...); kinds without a common kernel are not listed"),
    ("TARQ_INSTR_SCRATCH", "CLASS, OPERAND, SUFFIX",
     "the builder allocates operand OPERAND itself, named after the "
     "instruction with SUFFIX"),
]


def emit_def(catalog):
    out = [HEADER]
    for macro, args, what, _ in LISTS:
        out += doc_lines("%s(%s): %s." % (macro, args, what), marker="//")
    for macro, args, what in PAIRS:
        out += doc_lines("%s(%s): %s." % (macro, args, what), marker="//")
    out.append("")
    for macro, args, _, _ in LISTS:
        out.append("#ifndef %s\n#define %s(%s)\n#endif" % (macro, macro, args))
    for macro, args, _ in PAIRS:
        out.append("#ifndef %s\n#define %s(%s)\n#endif" % (macro, macro, args))
    kinds = catalog.instr_kinds
    for macro, _, _, has in LISTS:
        out.append("")
        for k in kinds:
            if has(k.instr):
                if macro == "TARQ_INSTR":
                    out.append("%s(%s, %s, \"%s\")" % (macro, k.cls,
                                                       k.enum_id, k.name))
                else:
                    out.append("%s(%s, %s)" % (macro, k.cls, k.enum_id))
    out.append("")
    for k in kinds:
        if k.instr.node:
            out.append("TARQ_INSTR_FROM_NODE(%s, %sNode)" % (k.cls,
                                                             k.instr.node))
    out.append("")
    for k in kinds:
        if k.instr.grad_of:
            out.append("TARQ_INSTR_GRAD(%s, %sInst)" % (k.cls,
                                                        k.instr.grad_of))
    out.append("")
    for k in kinds:
        if k.instr.family:
            out.append("TARQ_INSTR_FAMILY(%s, %s, %s)" % (k.cls, k.enum_id,
                                                         k.instr.family))
    out.append("")
    for k in kinds:
        for s in k.instr.scratch:
            out.append("TARQ_INSTR_SCRATCH(%s, %s, \"%s\")" % (k.cls, s.operand,
                                                             s.suffix))
    out.append("")
    for macro, _, _, _ in LISTS:
        out.append("#undef %s" % macro)
    for macro, _, _ in PAIRS:
        out.append("#undef %s" % macro)
    return "\n".join(out) + "\n"


VARIADIC = {None: "Variadic::None", "in": "Variadic::In",
            "out+in": "Variadic::OutThenIn"}


def emit_descs(catalog):
    names, kinds, pairs, descs = [], [], [], []
    for k in catalog.instr_kinds:
        ik = k.instr
        flags = []
        if ik.data_parallel:
            flags.append("DataParallel")
        if ik.canonical and not ik.hand_written:
            flags.append("Canonical")
        if ik.side_effects:
            flags.append("SideEffects")
        first_op, first_pair = len(names), len(pairs)
        for o in ik.operands:
            names.append('"%s"' % o.name)
            kinds.append(direction(o))
        for d, s in ik.inplace:
            pairs.append("{%d, %d}" % (d, s))
        descs.append("    // %d %s\n    {%d, %d, %d, %d, %s, %s}," % (
            k.number, k.name, first_op, len(ik.operands), first_pair,
            len(ik.inplace), " | ".join(flags) or "0", VARIADIC[ik.variadic]))
    # The descriptor's fields are one and two bytes wide.
    if len(pairs) > 255 or len(names) > 65535:
        raise ValueError("the instruction tables outgrew their descriptors")
    out = [HEADER,
           "#include \"InstrDesc.h\"",
           "",
           "namespace tarq {",
           "namespace instr_desc {",
           "",
           "const char *const operandNames[] = {",
           wrap(names),
           "};",
           "",
           "const OperandKind operandKinds[] = {",
           wrap(kinds),
           "};",
           "",
           "const uint8_t inplacePairs[][2] = {",
           wrap(pairs),
           "};",
           "",
           "const InstrDesc descs[] = {"]
    out += descs
    out += ["};",
            "",
            "static_assert(sizeof(descs) / sizeof(descs[0]) == %d," %
            len(catalog.instr_kinds),
            "              \"one descriptor per instruction kind\");",
            "",
            "} // namespace instr_desc",
            "} // namespace tarq"]
    return "\n".join(out) + "\n"


def wrap(items):
    """The items separated by commas, in lines of at most 80 columns."""
    lines, line = [], ""
    for item in items:
        piece = item + ","
        if line and len(line) + 1 + len(piece) > 76:
            lines.append(line)
            line = piece
        else:
            line = (line + " " + piece) if line else piece
    if line:
        lines.append(line)
    return "\n".join("    " + l for l in lines)
