"""Emits the per-kind parts of the custom-operator encoding of graph nodes:
the writer's cases (NodeCustomOpWriter.inc), which hand each member to a
member writer in declaration order, and the reader's cases
(NodeCustomOpReader.inc), which read the fixed inputs, the result types and
the members in constructor order and build the node. The encoding itself
(attribute names, type attributes, member texts) lives in the hand-written
code that includes these files; here only the order and the member types
come from the catalogue.

Every graph node kind but Save and ExternalFunctionCall is encoded."""

from EmitCommon import HEADER

# Kinds the encoding leaves out: Save is written as a graph output, and an
# external call names code outside the graph.
EXCLUDED = {"Save", "ExternalFunctionCall"}


def encoded_kinds(catalog):
    return [k for k in catalog.node_kinds if k.name not in EXCLUDED]


def emit_writer_slots(catalog):
    """NodeWriters.def: one writer slot per storage and graph node kind."""
    out = [HEADER,
           "// TARQ_NODE_WRITER(NAME, CLASS, ENUM): the kind's printed name,",
           "// the class a writer of it takes and its enumerator, for the",
           "// storage kinds and every graph node kind in kind order.",
           "#ifndef TARQ_NODE_WRITER",
           "#define TARQ_NODE_WRITER(NAME, CLASS, ENUM)",
           "#endif"]
    for k in catalog.of("storage") + catalog.node_kinds:
        out.append("TARQ_NODE_WRITER(%s, %s, %s)" % (k.name, k.cls, k.enum_id))
    out.append("#undef TARQ_NODE_WRITER")
    return "\n".join(out) + "\n"


def emit_writer(catalog):
    out = [HEADER,
           "// The cases of a switch over the kind of `node` (const Node *),",
           "// each handing the fixed-input count, then every member in",
           "// declaration order, to the member writer `W`.",
           ""]
    for k in encoded_kinds(catalog):
        nk = k.node
        out.append("case Kinded::Kind::%s: {" % k.enum_id)
        if nk.members:
            out.append("  const auto *N = llvm::cast<%s>(node);" % nk.cls)
        out.append("  W.operands(%d);" % len(nk.inputs))
        for m in nk.members:
            out.append("  W.member(\"%s\", N->get%s());" % (m.name, m.name))
        out.append("  return true;")
        out.append("}")
    return "\n".join(out) + "\n"


def reader_type(m):
    if m.is_input_list:
        return "std::vector<NodeValue>"
    return m.mtype.storage


def emit_reader(catalog):
    out = [HEADER,
           "// TARQ_CUSTOM_OP(ENUM): every kind the encoding covers.",
           "#ifdef TARQ_CUSTOM_OP"]
    for k in encoded_kinds(catalog):
        out.append("TARQ_CUSTOM_OP(%s)" % k.enum_id)
    out += ["#undef TARQ_CUSTOM_OP",
            "#endif",
            "",
            "// TARQ_CUSTOM_OP_ENUM(TYPE, TEXT, VALUE): the texts of the",
            "// enumerations that members hold, as their printers write them.",
            "#ifdef TARQ_CUSTOM_OP_ENUM"]
    for e in catalog.enums:
        if e.area != "graph" or e.name not in _member_enum_names(catalog):
            continue
        prefix = e.name + "::" if e.scoped else ""
        for name, number in e.values:
            text = str(number) if e.printed == "number" else name
            out.append("TARQ_CUSTOM_OP_ENUM(%s, \"%s\", %s%s)"
                       % (e.name, text, prefix, name))
    out += ["#undef TARQ_CUSTOM_OP_ENUM",
            "#endif",
            "",
            "// The cases of a switch over `kind`, each reading one node with",
            "// the reader `R`: the counts of its operands, its inputs, the",
            "// types of its typed results, its members, then the node.",
            "#ifdef TARQ_CUSTOM_OP_CASES"]
    for k in encoded_kinds(catalog):
        nk = k.node
        results = -1 if nk.added_results else len(nk.results)
        out.append("case Kinded::Kind::%s: {" % k.enum_id)
        out.append("  RETURN_IF_ERR(R.checkOperands(%d, %d));"
                   % (len(nk.inputs), results))
        args = ["R.name()"]
        for idx, i in enumerate(nk.inputs):
            var = "in_" + i
            read = "optionalInput" if i in nk.optional_inputs else "input"
            out.append("  NodeValue %s;" % var)
            out.append("  ASSIGN_VALUE_OR_RETURN_ERR(%s, R.%s(%d));"
                       % (var, read, idx))
        typed = []
        for idx, r in enumerate(nk.results):
            if r.type_from is None:
                var = "res_" + r.name
                out.append("  TypeRef %s;" % var)
                out.append("  ASSIGN_VALUE_OR_RETURN_ERR(%s, R.resultType(%d));"
                           % (var, idx))
                typed.append(var)
        args += typed
        args += ["in_" + i for i in nk.inputs]
        for m in nk.members:
            var = "m_" + m.name
            ty = reader_type(m)
            out.append("  %s %s;" % (ty, var))
            read = "valueList" if m.is_input_list else "member<%s>" % ty
            out.append("  ASSIGN_VALUE_OR_RETURN_ERR(%s, R.%s(\"%s\"));"
                       % (var, read, m.name))
            if m.is_input_list:
                args.append("NodeValueArrayRef(%s)" % var)
            elif m.mtype.moves:
                args.append("std::move(%s)" % var)
            else:
                args.append(var)
        out.append("  return R.add(new %s(%s));" % (nk.cls, ", ".join(args)))
        out.append("}")
    out += ["#undef TARQ_CUSTOM_OP_CASES", "#endif"]
    return "\n".join(out) + "\n"


def _member_enum_names(catalog):
    names = set()
    for k in encoded_kinds(catalog):
        for m in k.node.members:
            names.add(m.type_word)
    return names
