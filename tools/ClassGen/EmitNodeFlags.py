"""Emits NodeFlags.def: the per-kind flags of the graph node kinds as
X-macro lists over the enum identifiers."""

from EmitCommon import HEADER

FLAGS = [
    ("TARQ_SIDE_EFFECTS", "ENUM", lambda nk: nk.side_effects),
    ("TARQ_DATA_PARALLEL", "ENUM", lambda nk: nk.data_parallel),
    ("TARQ_ARITHMETIC", "ENUM", lambda nk: nk.arithmetic),
    ("TARQ_BACKEND_SPECIFIC", "ENUM", lambda nk: nk.backend),
]


def emit(catalog):
    out = [HEADER]
    for macro, args, _ in FLAGS:
        out.append("// %s(%s)" % (macro, args))
    out.append("// TARQ_OVERWRITTEN_INPUT(ENUM, INDEX): the kind writes input INDEX.")
    out.append("// TARQ_OPTIONAL_INPUT(ENUM, INDEX): input INDEX may be absent.")
    for macro, args, _ in FLAGS + [("TARQ_OVERWRITTEN_INPUT", "ENUM, INDEX",
                                    None),
                                   ("TARQ_OPTIONAL_INPUT", "ENUM, INDEX", None)]:
        out.append("#ifndef %s\n#define %s(%s)\n#endif" % (macro, macro, args))
    out.append("")
    for k in catalog.node_kinds:
        nk = k.node
        for macro, _, has in FLAGS:
            if has(nk):
                out.append("%s(%s)" % (macro, k.enum_id))
        for idx in nk.overwritten:
            out.append("TARQ_OVERWRITTEN_INPUT(%s, %d)" % (k.enum_id, idx))
        for name in nk.optional_inputs:
            out.append("TARQ_OPTIONAL_INPUT(%s, %d)"
                       % (k.enum_id, nk.inputs.index(name)))
    out.append("")
    for macro, _, _ in FLAGS:
        out.append("#undef %s" % macro)
    out.append("#undef TARQ_OVERWRITTEN_INPUT")
    out.append("#undef TARQ_OPTIONAL_INPUT")
    return "\n".join(out) + "\n"
