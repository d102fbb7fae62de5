"""Emits the definitions of the graph node classes, split over a few
sources that compile in parallel: constructors, operand access, the
description, equality, hashing, the walk, cloning and gradients."""

from EmitCommon import chunked_sources, field
from EmitNodeDecls import ctor_params


def input_ref(nk, idx_var):
    """Code that selects the handle of input idx_var (fixed inputs, then the
    input lists in member order)."""
    lines = []
    n = len(nk.inputs)
    for pos, i in enumerate(nk.inputs):
        lines.append("  if (%s == %d) {\n    return %s;\n  }" % (idx_var, pos, field(i)))
    lists = nk.input_lists
    if lists:
        lines.append("  unsigned rest = %s - %d;" % (idx_var, n))
        for m in lists:
            lines.append("  if (rest < %s.size()) {\n    return %s[rest];\n  }"
                         % (field(m.name), field(m.name)))
            lines.append("  rest -= %s.size();" % field(m.name))
    return "\n".join(lines)


def emit_class(nk, out):
    cls = nk.cls
    w = out.append
    # Constructor.
    init = ["Node(Kinded::Kind::%sKind, name)" % cls]
    for i in nk.inputs:
        init.append("%s(this, %s)" % (field(i), i))
    for m in nk.plain_members:
        if m.mtype.is_list or m.type_word == "string":
            init.append("%s(std::move(%s))" % (field(m.name), m.name))
        else:
            init.append("%s(%s)" % (field(m.name), m.name))
    w("%s::%s(%s)\n    : %s {" % (cls, cls, ", ".join(ctor_params(nk)),
                                   ",\n      ".join(init)))
    for r in nk.results:
        if r.type_from is None:
            w("  addResult(%s);" % r.name)
        else:
            w("  addResult(%s.getType());" % field(r.type_from))
    # Lists are attached after the results exist.
    for m in nk.input_lists:
        w("  %s.reserve(%s.size());" % (field(m.name), m.name))
        w("  for (const NodeValue &v : %s) {" % m.name)
        w("    %s.emplace_back(this, v);" % field(m.name))
        w("  }")
    w("}")
    w("")
    # getNumInputs.
    count = str(len(nk.inputs))
    for m in nk.input_lists:
        count += " + unsigned(%s.size())" % field(m.name)
    w("unsigned %s::getNumInputs() const { return %s; }" % (cls, count))
    w("")
    # getInputName.
    w("std::string %s::getInputName(unsigned idx) const {" % cls)
    w("  checkInputIndex(*this, idx, getNumInputs());")
    for pos, i in enumerate(nk.inputs):
        w("  if (idx == %d) {\n    return \"%s\";\n  }" % (pos, i))
    if nk.input_lists:
        w("  unsigned rest = idx - %d;" % len(nk.inputs))
        for m in nk.input_lists:
            w("  if (rest < %s.size()) {\n    return \"%s\" + std::to_string(rest);\n  }"
              % (field(m.name), m.name))
            w("  rest -= %s.size();" % field(m.name))
    w("  llvm_unreachable(\"input index checked above\");")
    w("}")
    w("")
    # getNthInput / setNthInput.
    w("NodeValue %s::getNthInput(unsigned idx) {" % cls)
    w("  checkInputIndex(*this, idx, getNumInputs());")
    if nk.inputs or nk.input_lists:
        w(input_ref(nk, "idx"))
    w("  llvm_unreachable(\"input index checked above\");")
    w("}")
    w("")
    w("void %s::setNthInput(unsigned idx, NodeValue val) {" % cls)
    w("  checkInputIndex(*this, idx, getNumInputs());")
    if not nk.inputs and not nk.input_lists:
        w("  (void)val;")
    for pos, i in enumerate(nk.inputs):
        w("  if (idx == %d) {\n    %s = val;\n    return;\n  }" % (pos, field(i)))
    if nk.input_lists:
        w("  unsigned rest = idx - %d;" % len(nk.inputs))
        for m in nk.input_lists:
            w("  if (rest < %s.size()) {\n    %s[rest] = val;\n    return;\n  }"
              % (field(m.name), field(m.name)))
            w("  rest -= %s.size();" % field(m.name))
    w("}")
    w("")
    # getOutputName.
    w("llvm::StringRef %s::getOutputName(unsigned idx) const {" % cls)
    if nk.results:
        w("  static constexpr llvm::StringLiteral names[] = {%s};"
          % ", ".join('"%s"' % r.name for r in nk.results))
        w("  checkResultIndex(*this, idx, %d);" % len(nk.results))
        w("  return names[idx];")
    elif nk.added_results:
        w("  checkResultIndex(*this, idx, getNumResults());")
        w("  return \"%s\";" % nk.added_results)
    else:
        w("  checkResultIndex(*this, idx, 0);")
        w("  return \"\";")
    w("}")
    w("")
    # getDebugDesc.
    w("std::string %s::getDebugDesc() const {" % cls)
    w("  DescriptionBuilder db(getKindName());")
    w("  db.addParam(\"Name\", separateString(getName(), 100, \"\\n\"));")
    w("  if (hasPredicate()) {\n    db.addParam(\"Predicate\", \"Yes\");\n  }")
    for i in nk.inputs:
        line = "db.addParam(\"%s\", *%s.getType());" % (i, field(i))
        if i in nk.optional_inputs:
            w("  if (%s.getNode()) {\n    %s\n  }" % (field(i), line))
        else:
            w("  " + line)
    for m in nk.plain_members:
        w("  db.addParam(\"%s\", %s);" % (m.name,
                                          m.mtype.print_expr.format(f=field(m.name))))
    w("  db.addParam(\"Users\", getNumUsers());")
    for m in nk.input_lists:
        w("  for (size_t i = 0, e = %s.size(); i < e; ++i) {" % field(m.name))
        w("    db.addParam(\"%s\" + std::to_string(i), *%s[i].getType());"
          % (m.name, field(m.name)))
        w("  }")
    for idx, r in enumerate(nk.results):
        w("  db.addParam(\"%s\", *getType(%d));" % (r.name, idx))
    w("  return db;")
    w("}")
    w("")
    # isEqual.
    w("bool %s::isEqual(const %s &other) const {" % (cls, cls))
    conds = ["%s == other.%s" % (field(i), field(i)) for i in nk.inputs]
    conds.append("predicate_ == other.predicate_")
    for m in nk.members:
        f, o = field(m.name), "other." + field(m.name)
        if m.is_input_list:
            conds.append("%s == %s" % (f, o))
        else:
            conds.append(m.mtype.eq_expr.format(f=f, o=o))
    if not nk.added_results:
        conds.append("resultTypesEqual(other)")
    w("  return " + " &&\n         ".join(conds) + ";")
    w("}")
    w("")
    # getHash.
    w("llvm::hash_code %s::getHash() const {" % cls)
    parts = []
    for m in nk.members:
        if m.is_input_list:
            parts.append("llvm::hash_combine_range(%s.begin(), %s.end())"
                         % (field(m.name), field(m.name)))
        else:
            parts.append(m.mtype.hash_expr.format(f=field(m.name)))
    parts += [field(i) for i in nk.inputs]
    if not parts:
        # A kind without members and inputs hashes a fixed value.
        parts = ["int32_t(0)"]
    w("  return llvm::hash_combine(%s);" % ", ".join(parts))
    w("}")
    w("")
    # visit.
    w("void %s::visit(Node *parent, NodeWalker *walker) {" % cls)
    w("  if (!walker->shouldVisit(parent, this)) {\n    return;\n  }")
    w("  walker->pre(parent, this);")
    w("  if (hasPredicate()) {\n    getPredicate().getNode()->visit(this, walker);\n  }")
    for i in nk.inputs:
        line = "%s.getNode()->visit(this, walker);" % field(i)
        if i in nk.optional_inputs:
            w("  if (%s.getNode()) {\n    %s\n  }" % (field(i), line))
        else:
            w("  " + line)
    for m in nk.input_lists:
        w("  for (auto &h : %s) {\n    h.getNode()->visit(this, walker);\n  }"
          % field(m.name))
    w("  walker->post(parent, this);")
    w("}")
    w("")
    # clone.
    w("Node *%s::clone() const {" % cls)
    args = ["getName()"]
    for idx, r in enumerate(nk.results):
        if r.type_from is None:
            args.append("getType(%d)" % idx)
    args += [field(i) for i in nk.inputs]
    for m in nk.members:
        if m.is_input_list:
            args.append("NodeValueArrayRef(%s)" % field(m.name))
        else:
            args.append(field(m.name))
    if nk.added_results:
        # A copy without the results would leave the users that a function
        # clone rewires to it reading results it does not have.
        w("  auto *copy = new %s(%s);" % (cls, ", ".join(args)))
        w("  for (unsigned i = 0, e = getNumResults(); i < e; ++i) {")
        w("    copy->addResult(getType(i));")
        w("  }")
        w("  return copy;")
    else:
        w("  return new %s(%s);" % (cls, ", ".join(args)))
    w("}")
    w("")
    # getGrad.
    if nk.grad is not None:
        g = nk.grad
        w("%s *%s::getGrad(GraphGradMapper &mapper) {" % (g.cls, cls))
        args = ["getName().str() + \"_grad\""]
        args += [field(i) for i in nk.inputs]
        for idx, r in enumerate(nk.results):
            args += ["getNthResult(%d)" % idx,
                     "requireGradient(mapper, getNthResult(%d))" % idx]
        args += [field(m.name) for m in nk.members]
        w("  auto *grad = new %s(%s);" % (g.cls, ", ".join(args)))
        for idx, i in enumerate(nk.inputs):
            w("  mapper.addGradient(%s, grad->getNthResult(%d));" % (field(i), idx))
        w("  return grad;")
        w("}")
        w("")


# The class definitions are split over this many sources so that they
# compile in parallel.
NUM_SOURCE_CHUNKS = 4


def emit(catalog):
    return chunked_sources(
        [k.node for k in catalog.node_kinds], NUM_SOURCE_CHUNKS,
        ["tarq/Graph/Nodes.h", "tarq/Graph/Grad.h",
         "tarq/Graph/NodeClassSupport.h", "tarq/Support/Support.h"],
        emit_class)
