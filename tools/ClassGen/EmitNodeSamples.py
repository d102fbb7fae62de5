"""Emits NodeSamples.inc: one sample node of every class, for tests that run
over the whole catalogue."""

from EmitCommon import HEADER


def emit(catalog):
    out = [HEADER,
           "// Include after tarq/Graph/Nodes.h, inside namespace tarq.",
           "",
           "/// A node of class \\p kind named \\p name whose inputs alternate",
           "/// between \\p a and \\p b, whose typed results have type \\p ty,",
           "/// and whose members have fixed sample values; null for a kind",
           "/// without a class.",
           "inline Node *makeSampleNode(Kinded::Kind kind, llvm::StringRef name,",
           "                            TypeRef ty, NodeValue a, NodeValue b) {",
           "  (void)ty;",
           "  (void)a;",
           "  (void)b;",
           "  switch (kind) {"]
    for k in catalog.node_kinds:
        nk = k.node
        args = ["name"] + ["ty" for _ in nk.typed_results]
        args += ["a" if i % 2 == 0 else "b" for i in range(len(nk.inputs))]
        for m in nk.members:
            if m.is_input_list:
                args.append("NodeValueArrayRef{a, b}")
            else:
                args.append(m.mtype.sample)
        out.append("  case Kinded::Kind::%s:" % k.enum_id)
        out.append("    return new %s(%s);" % (nk.cls, ", ".join(args)))
    out += ["  default:", "    return nullptr;", "  }", "}"]
    return "\n".join(out) + "\n"
