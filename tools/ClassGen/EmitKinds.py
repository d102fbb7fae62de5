"""Emits Kinds.def: every kind in number order, the classes of the graph
node kinds and of the instruction kinds, and the first and last kind of
each family."""

from EmitCommon import HEADER, doc_lines

MACROS = [
    ("TARQ_KIND", "ENUM, NAME, NUMBER", "every kind, in number order"),
    ("TARQ_KIND_RANGE", "FAMILY, FIRST, LAST",
     "the first and the last kind of a family (Instruction, Storage, "
     "GraphNode)"),
    ("TARQ_NODE_CLASS", "CLASS, ENUM", "every graph node kind with a class"),
    ("TARQ_INST_KIND", "CLASS, ENUM", "every low-level instruction kind"),
]


def emit(catalog):
    out = [HEADER]
    for macro, args, what in MACROS:
        out += doc_lines("%s(%s): %s." % (macro, args, what), marker="//")
    out.append("")
    for macro, args, _ in MACROS:
        out.append("#ifndef %s\n#define %s(%s)\n#endif" % (macro, macro, args))
    out.append("")
    for k in catalog.kinds:
        out.append("TARQ_KIND(%s, \"%s\", %d)" % (k.enum_id, k.name, k.number))
    out.append("")
    for family, first, last in catalog.ranges():
        out.append("TARQ_KIND_RANGE(%s, %s, %s)" % (family, first.enum_id,
                                                    last.enum_id))
    out.append("")
    for k in catalog.node_kinds:
        out.append("TARQ_NODE_CLASS(%s, %s)" % (k.cls, k.enum_id))
    out.append("")
    for k in catalog.of("inst"):
        out.append("TARQ_INST_KIND(%s, %s)" % (k.cls, k.enum_id))
    out.append("")
    for macro, _, _ in MACROS:
        out.append("#undef %s" % macro)
    return "\n".join(out) + "\n"
