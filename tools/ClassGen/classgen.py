"""Generates the kind enumeration, the kind names and the graph node classes
from the catalogue of kinds.

The catalogue (Kinds.py) describes every kind once, in kind-number order:
the weight variable, the low-level instructions, the storage kinds and the
graph node kinds. For every graph node kind that has a description the
generator writes its class: handles for its inputs, its members, accessors,
the per-kind operations the graph core switches into (operand access,
description, walk, equality, hash, clone) and, for differentiable kinds, the
gradient kind and getGrad.

Usage: classgen.py <output-include-dir> <output-source-dir>
"""

import os
import sys

# ---------------------------------------------------------------------------
# Member types: how a member is held, taken, returned, printed, compared and
# hashed. 'list' entries are also the base of input lists.


class MemberType:
    def __init__(self, storage, param, getter, hash_expr, eq_expr=None,
                 print_expr=None, is_list=False):
        self.storage = storage
        self.param = param
        self.getter = getter
        # Expressions over the field named {f} (and {o} for the other node).
        self.hash_expr = hash_expr
        self.eq_expr = eq_expr or "{f} == {o}"
        self.print_expr = print_expr or "{f}"
        self.is_list = is_list


def _enum(name):
    return MemberType(name, name, name, "{f}")


MEMBER_TYPES = {
    "unsigned": MemberType("unsigned", "unsigned", "unsigned", "{f}"),
    "int64": MemberType("int64_t", "int64_t", "int64_t", "{f}"),
    "float": MemberType("float", "float", "float", "toBinary({f})",
                        eq_expr="{f} == {o}",
                        print_expr="PrintedFloat{{double({f})}}"),
    "bool": MemberType("bool", "bool", "bool", "{f}",
                       print_expr="unsigned({f})"),
    "string": MemberType("std::string", "std::string", "llvm::StringRef",
                         "llvm::hash_value({f})"),
    "unsigned list": MemberType(
        "std::vector<unsigned>", "std::vector<unsigned>",
        "llvm::ArrayRef<unsigned>",
        "llvm::hash_combine_range({f}.begin(), {f}.end())",
        print_expr="llvm::ArrayRef<unsigned>({f})", is_list=True),
    "int list": MemberType(
        "std::vector<int>", "std::vector<int>", "llvm::ArrayRef<int>",
        "llvm::hash_combine_range({f}.begin(), {f}.end())",
        print_expr="llvm::ArrayRef<int>({f})", is_list=True),
    "int64 list": MemberType(
        "std::vector<int64_t>", "std::vector<int64_t>",
        "llvm::ArrayRef<int64_t>",
        "llvm::hash_combine_range({f}.begin(), {f}.end())",
        print_expr="llvm::ArrayRef<int64_t>({f})", is_list=True),
    "float list": MemberType(
        "std::vector<float>", "std::vector<float>", "llvm::ArrayRef<float>",
        "hashFloatRange({f})", eq_expr="floatListsEqual({f}, {o})",
        print_expr="llvm::ArrayRef<float>({f})", is_list=True),
    "FusedActivation": _enum("FusedActivation"),
    "ConvolutionLayout": _enum("ConvolutionLayout"),
    "LengthsMode": _enum("LengthsMode"),
    "LUTOperator": _enum("LUTOperator"),
    "SplitEmbeddingPoolingMode": _enum("SplitEmbeddingPoolingMode"),
    "SplitEmbeddingSparseType": _enum("SplitEmbeddingSparseType"),
    "type": MemberType("TypeRef", "TypeRef", "TypeRef",
                       "llvm::hash_value({f})", print_expr="*{f}"),
}

# Pseudo member type of variadic input lists.
INPUT_LIST = "input list"

# ---------------------------------------------------------------------------
# The catalogue model.


class Member:
    def __init__(self, name, type_word, doc=""):
        if type_word != INPUT_LIST and type_word not in MEMBER_TYPES:
            raise ValueError("unknown member type %r of %s" % (type_word, name))
        self.name = name
        self.type_word = type_word
        self.doc = doc

    @property
    def is_input_list(self):
        return self.type_word == INPUT_LIST

    @property
    def mtype(self):
        return MEMBER_TYPES[self.type_word]


class Result:
    def __init__(self, name, type_from=None):
        # type_from is None for a result whose type is a constructor
        # argument, else the name of the input whose type it copies.
        self.name = name
        self.type_from = type_from


class Kind:
    """One entry of the kind enumeration."""

    def __init__(self, category, name, enum_id, cls=None):
        self.category = category  # "value", "inst", "storage", "node"
        self.name = name          # the printed name
        self.enum_id = enum_id
        self.cls = cls
        self.number = None
        self.node = None          # NodeKind for described graph nodes


class NodeKind:
    def __init__(self, name, inputs=(), members=(), results=(), doc="",
                 side_effects=False, data_parallel=False, arithmetic=False,
                 overwritten=(), verify=False, extra="", backend=False,
                 grad=False, optional_inputs=(), added_results=None,
                 grad_verify=False):
        self.name = name
        self.cls = name + "Node"
        self.inputs = list(inputs)
        self.members = [m if isinstance(m, Member) else Member(*m)
                        for m in members]
        self.results = [r if isinstance(r, Result) else
                        (Result(r) if isinstance(r, str) else Result(*r))
                        for r in results]
        self.doc = doc
        self.side_effects = side_effects
        self.data_parallel = data_parallel
        self.arithmetic = arithmetic
        self.overwritten = list(overwritten)
        self.verify = verify
        # With grad=True: the gradient kind has a hand-written verify() too.
        self.grad_verify = grad_verify
        self.extra = extra
        self.backend = backend
        # Inputs that may hold no value: the description and the walk skip
        # them while they are empty.
        self.optional_inputs = list(optional_inputs)
        # For a kind that declares no results because its creator adds them:
        # the name of each added result. Such results are neither printed
        # nor compared; clone copies them.
        self.added_results = added_results
        if added_results and self.results:
            raise ValueError("%s: added results and declared results" % name)
        self.grad = None  # the gradient NodeKind, when differentiable
        self.forward = None  # the forward NodeKind, for a gradient kind
        for i in self.optional_inputs:
            if i not in self.inputs:
                raise ValueError("%s: unknown optional input %s" % (name, i))
        for r in self.results:
            if r.type_from is not None and r.type_from not in self.inputs:
                raise ValueError("%s: result %s copies unknown input %s"
                                 % (name, r.name, r.type_from))
        names = self.inputs + [m.name for m in self.members] + \
            [r.name for r in self.results]
        if len(set(names)) != len(names):
            raise ValueError("%s: names of inputs, members and results "
                             "must differ" % name)

    @property
    def input_lists(self):
        return [m for m in self.members if m.is_input_list]

    @property
    def plain_members(self):
        return [m for m in self.members if not m.is_input_list]

    @property
    def typed_results(self):
        return [r for r in self.results if r.type_from is None]


class Catalog:
    def __init__(self):
        self.kinds = []
        self.by_name = {}

    def _add(self, kind):
        if kind.name in self.by_name:
            raise ValueError("kind %s defined twice" % kind.name)
        kind.number = len(self.kinds)
        self.kinds.append(kind)
        self.by_name[kind.name] = kind
        return kind

    def value(self, name, enum_id, cls):
        return self._add(Kind("value", name, enum_id, cls))

    def inst(self, cls_stem):
        """A low-level instruction kind: class cls_stem + "Inst", printed in
        lower case."""
        return self._add(Kind("inst", cls_stem.lower(),
                              cls_stem + "InstKind", cls_stem + "Inst"))

    def storage(self, name):
        return self._add(Kind("storage", name, name + "Kind", name))

    def node(self, name, **args):
        """A graph node kind. With grad=True its gradient kind follows it."""
        nk = NodeKind(name, **args)
        k = self._add(Kind("node", name, nk.cls + "Kind", nk.cls))
        k.node = nk
        if args.get("grad"):
            g = make_grad_kind(nk)
            gk = self._add(Kind("node", g.name, g.cls + "Kind", g.cls))
            gk.node = g
        return nk

    def pending(self, *names):
        """Graph node kinds whose classes are not described yet."""
        for name in names:
            self._add(Kind("node", name, name + "NodeKind", name + "Node"))

    def check(self, expected_count):
        if len(self.kinds) != expected_count:
            raise ValueError("the catalogue has %d kinds, not %d"
                             % (len(self.kinds), expected_count))


def make_grad_kind(fwd):
    inputs = list(fwd.inputs)
    for r in fwd.results:
        inputs += ["OriginalOutputFor" + r.name, "GradOfOriginalOutputNamed" + r.name]
    results = [Result("GradOfInputNamed" + i, i) for i in fwd.inputs]
    g = NodeKind(fwd.name + "Grad", inputs=inputs,
                 members=[Member(m.name, m.type_word) for m in fwd.members],
                 results=results,
                 doc="The gradient of " + fwd.name + ".",
                 data_parallel=fwd.data_parallel, verify=fwd.grad_verify)
    g.forward = fwd
    fwd.grad = g
    return g


# ---------------------------------------------------------------------------
# C++ emission helpers.

HEADER = ("// Generated by tools/ClassGen/classgen.py from the catalogue of "
          "kinds.\n// Do not edit.\n")


def field(name):
    return name + "_"


def node_ctor_params(nk):
    params = ["llvm::StringRef name"]
    params += ["TypeRef %s" % r.name for r in nk.typed_results]
    params += ["NodeValue %s" % i for i in nk.inputs]
    for m in nk.members:
        if m.is_input_list:
            params.append("NodeValueArrayRef %s" % m.name)
        else:
            params.append("%s %s" % (m.mtype.param, m.name))
    return params


def emit_class_decl(nk, out):
    w = out.append
    w("/// %s" % (nk.doc or ("The %s node." % nk.name)))
    w("class %s final : public Node {" % nk.cls)
    for i in nk.inputs:
        w("  NodeHandle %s;" % field(i))
    for m in nk.plain_members:
        w("  %s %s;" % (m.mtype.storage, field(m.name)))
    for m in nk.input_lists:
        w("  std::vector<NodeHandle> %s;" % field(m.name))
    w("")
    w("public:")
    if nk.inputs:
        w("  enum InputIndices {")
        for idx, i in enumerate(nk.inputs):
            w("    %sIdx = %d," % (i, idx))
        w("  };")
    if nk.results:
        w("  enum ResultIndices {")
        for idx, r in enumerate(nk.results):
            w("    %sIdx = %d," % (r.name, idx))
        w("  };")
    w("")
    w("  %s(%s);" % (nk.cls, ", ".join(node_ctor_params(nk))))
    w("")
    for i in nk.inputs:
        w("  NodeValue get%s() const { return %s; }" % (i, field(i)))
    for m in nk.plain_members:
        getter = m.mtype.getter
        w("  %s get%s() const { return %s; }" % (getter, m.name, field(m.name)))
        w("  void set%s(%s value) { %s = std::move(value); }"
          % (m.name, m.mtype.param, field(m.name)))
    for m in nk.input_lists:
        w("  NodeValueArrayRef get%s() const { return %s; }"
          % (m.name, field(m.name)))
    for idx, r in enumerate(nk.results):
        w("  NodeValue get%s() { return getNthResult(%d); }" % (r.name, idx))
        w("  const NodeValue get%s() const { return getNthResult(%d); }"
          % (r.name, idx))
    w("")
    w("  static bool classof(const Kinded *k) {")
    w("    return k->getKind() == Kinded::Kind::%sKind;" % nk.cls)
    w("  }")
    w("")
    w("  unsigned getNumInputs() const;")
    w("  std::string getInputName(unsigned idx) const;")
    w("  NodeValue getNthInput(unsigned idx);")
    w("  void setNthInput(unsigned idx, NodeValue val);")
    w("  llvm::StringRef getOutputName(unsigned idx) const;")
    w("  std::string getDebugDesc() const;")
    w("  bool isEqual(const %s &other) const;" % nk.cls)
    w("  llvm::hash_code getHash() const;")
    w("  void visit(Node *parent, NodeWalker *walker);")
    w("  Node *clone() const;")
    if nk.verify:
        w("  /// The kind's own rules; written by hand.")
        w("  bool verify() const;")
    else:
        w("  bool verify() const { return true; }")
    if nk.grad is not None:
        w("  %s *getGrad(GraphGradMapper &mapper);" % nk.grad.cls)
    if nk.extra:
        w("")
        for line in nk.extra.strip("\n").split("\n"):
            w("  " + line if line else "")
    w("};")
    w("")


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


def emit_class_impl(k, out):
    nk = k.node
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
    w("%s::%s(%s)\n    : %s {" % (cls, cls, ", ".join(node_ctor_params(nk)),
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


def emit_kinds_def(catalog):
    out = [HEADER]
    out.append("// TARQ_KIND(ENUM, NAME, NUMBER): every kind, in number order.")
    out.append("// TARQ_NODE_CLASS(CLASS, ENUM): every graph node kind with a class.")
    out.append("// TARQ_INST_KIND(CLASS, ENUM): every low-level instruction kind.")
    out.append("")
    out.append("#ifndef TARQ_KIND\n#define TARQ_KIND(ENUM, NAME, NUMBER)\n#endif")
    out.append("#ifndef TARQ_NODE_CLASS\n#define TARQ_NODE_CLASS(CLASS, ENUM)\n#endif")
    out.append("#ifndef TARQ_INST_KIND\n#define TARQ_INST_KIND(CLASS, ENUM)\n#endif")
    out.append("")
    for k in catalog.kinds:
        out.append("TARQ_KIND(%s, \"%s\", %d)" % (k.enum_id, k.name, k.number))
    out.append("")
    for k in catalog.kinds:
        if k.category == "node" and k.node is not None:
            out.append("TARQ_NODE_CLASS(%s, %s)" % (k.cls, k.enum_id))
    out.append("")
    for k in catalog.kinds:
        if k.category == "inst":
            out.append("TARQ_INST_KIND(%s, %s)" % (k.cls, k.enum_id))
    out.append("")
    out.append("#undef TARQ_KIND\n#undef TARQ_NODE_CLASS\n#undef TARQ_INST_KIND")
    return "\n".join(out) + "\n"


def emit_flags_def(catalog):
    """Per-kind flags as X-macro lists over the enum identifiers."""
    out = [HEADER]
    out.append("// TARQ_SIDE_EFFECTS(ENUM), TARQ_DATA_PARALLEL(ENUM),")
    out.append("// TARQ_ARITHMETIC(ENUM), TARQ_BACKEND_SPECIFIC(ENUM),")
    out.append("// TARQ_OVERWRITTEN_INPUT(ENUM, INDEX), TARQ_OPTIONAL_INPUT(ENUM, INDEX).")
    for macro, args in [("TARQ_SIDE_EFFECTS", "ENUM"),
                        ("TARQ_DATA_PARALLEL", "ENUM"),
                        ("TARQ_ARITHMETIC", "ENUM"),
                        ("TARQ_BACKEND_SPECIFIC", "ENUM"),
                        ("TARQ_OVERWRITTEN_INPUT", "ENUM, INDEX"),
                        ("TARQ_OPTIONAL_INPUT", "ENUM, INDEX")]:
        out.append("#ifndef %s\n#define %s(%s)\n#endif" % (macro, macro, args))
    out.append("")
    for k in catalog.kinds:
        nk = k.node
        if nk is None:
            continue
        if nk.side_effects:
            out.append("TARQ_SIDE_EFFECTS(%s)" % k.enum_id)
        if nk.data_parallel:
            out.append("TARQ_DATA_PARALLEL(%s)" % k.enum_id)
        if nk.arithmetic:
            out.append("TARQ_ARITHMETIC(%s)" % k.enum_id)
        if nk.backend:
            out.append("TARQ_BACKEND_SPECIFIC(%s)" % k.enum_id)
        for idx in nk.overwritten:
            out.append("TARQ_OVERWRITTEN_INPUT(%s, %d)" % (k.enum_id, idx))
        for name in nk.optional_inputs:
            out.append("TARQ_OPTIONAL_INPUT(%s, %d)"
                       % (k.enum_id, nk.inputs.index(name)))
    out.append("")
    for macro in ["TARQ_SIDE_EFFECTS", "TARQ_DATA_PARALLEL", "TARQ_ARITHMETIC",
                  "TARQ_BACKEND_SPECIFIC", "TARQ_OVERWRITTEN_INPUT",
                  "TARQ_OPTIONAL_INPUT"]:
        out.append("#undef %s" % macro)
    return "\n".join(out) + "\n"


def emit_nodes_header(catalog):
    out = [HEADER,
           "#ifndef TARQ_AUTOGEN_NODECLASSES_H",
           "#define TARQ_AUTOGEN_NODECLASSES_H",
           "",
           "// Included by tarq/Graph/Nodes.h, which declares what these",
           "// classes use.",
           "",
           "namespace tarq {",
           ""]
    for k in catalog.kinds:
        if k.node is not None:
            out.append("class %s;" % k.cls)
    out.append("")
    for k in catalog.kinds:
        if k.node is not None:
            emit_class_decl(k.node, out)
    out += ["} // namespace tarq", "", "#endif // TARQ_AUTOGEN_NODECLASSES_H"]
    return "\n".join(out) + "\n"


# The class definitions are split over this many sources so that they
# compile in parallel.
NUM_SOURCE_CHUNKS = 4


def emit_nodes_sources(catalog):
    described = [k for k in catalog.kinds if k.node is not None]
    per_chunk = (len(described) + NUM_SOURCE_CHUNKS - 1) // NUM_SOURCE_CHUNKS
    sources = []
    for c in range(NUM_SOURCE_CHUNKS):
        out = [HEADER,
               "#include \"tarq/Graph/Nodes.h\"",
               "#include \"tarq/Graph/Grad.h\"",
               "#include \"tarq/Graph/NodeClassSupport.h\"",
               "#include \"tarq/Support/Support.h\"",
               "",
               "namespace tarq {",
               ""]
        for k in described[c * per_chunk:(c + 1) * per_chunk]:
            emit_class_impl(k, out)
        out.append("} // namespace tarq")
        sources.append("\n".join(out) + "\n")
    return sources


SAMPLE_VALUES = {
    "unsigned": "1u",
    "int64": "int64_t(-2)",
    "float": "0.5f",
    "bool": "true",
    "string": "std::string(\"s\")",
    "unsigned list": "std::vector<unsigned>{1, 2}",
    "int list": "std::vector<int>{-1, 2}",
    "int64 list": "std::vector<int64_t>{-1, 2}",
    "float list": "std::vector<float>{0.5f, 1.5f}",
    "FusedActivation": "FusedActivation::NONE",
    "ConvolutionLayout": "NHWC",
    "LengthsMode": "LengthsMode::Variable",
    "LUTOperator": "LUTOperator::NONE",
    "SplitEmbeddingPoolingMode": "SplitEmbeddingPoolingMode::EP_SUM",
    "SplitEmbeddingSparseType": "SplitEmbeddingSparseType::EST_FLOAT",
    "type": "ty",
}


def emit_samples(catalog):
    """A function that makes one node of every class from two values, for
    tests that run over the whole catalogue."""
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
    for k in catalog.kinds:
        nk = k.node
        if nk is None:
            continue
        args = ["name"] + ["ty" for _ in nk.typed_results]
        args += ["a" if i % 2 == 0 else "b" for i in range(len(nk.inputs))]
        for m in nk.members:
            if m.is_input_list:
                args.append("NodeValueArrayRef{a, b}")
            else:
                args.append(SAMPLE_VALUES[m.type_word])
        out.append("  case Kinded::Kind::%s:" % k.enum_id)
        out.append("    return new %s(%s);" % (nk.cls, ", ".join(args)))
    out += ["  default:", "    return nullptr;", "  }", "}"]
    return "\n".join(out) + "\n"


def write_if_changed(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if os.path.exists(path):
        with open(path) as f:
            if f.read() == text:
                return
    with open(path, "w") as f:
        f.write(text)


def main(argv):
    if len(argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    include_dir, source_dir = argv[1], argv[2]
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import Kinds
    catalog = Kinds.build(Catalog())
    write_if_changed(os.path.join(include_dir, "tarq/AutoGen/Kinds.def"),
                     emit_kinds_def(catalog))
    write_if_changed(os.path.join(include_dir, "tarq/AutoGen/NodeFlags.def"),
                     emit_flags_def(catalog))
    write_if_changed(os.path.join(include_dir, "tarq/AutoGen/NodeClasses.h"),
                     emit_nodes_header(catalog))
    for i, text in enumerate(emit_nodes_sources(catalog)):
        write_if_changed(os.path.join(source_dir, "NodeClasses%d.cpp" % i),
                         text)
    write_if_changed(os.path.join(include_dir, "tarq/AutoGen/NodeSamples.inc"),
                     emit_samples(catalog))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
