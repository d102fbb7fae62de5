"""Emits the declarations of the graph node classes (NodeClasses.h) and
their forward declarations (NodeClassesFwd.h), which is all that the
builder declarations of a Function need."""

from EmitCommon import doc_lines, field, header_file


def ctor_params(nk):
    params = ["llvm::StringRef name"]
    params += ["TypeRef %s" % r.name for r in nk.typed_results]
    params += ["NodeValue %s" % i for i in nk.inputs]
    for m in nk.members:
        if m.is_input_list:
            params.append("NodeValueArrayRef %s" % m.name)
        else:
            params.append("%s %s" % (m.mtype.param, m.name))
    return params


def emit_class(nk, out):
    w = out.append
    out.extend(doc_lines(nk.doc or ("The %s node." % nk.name)))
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
    w("  %s(%s);" % (nk.cls, ", ".join(ctor_params(nk))))
    w("")
    for i in nk.inputs:
        w("  NodeValue get%s() const { return %s; }" % (i, field(i)))
    for m in nk.plain_members:
        w("  %s get%s() const { return %s; }" % (m.mtype.getter, m.name,
                                                  field(m.name)))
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
        w("  /// A kind without rules of its own.")
        w("  bool verify() const { return true; }")
    if nk.grad is not None:
        w("  %s *getGrad(GraphGradMapper &mapper);" % nk.grad.cls)
    if nk.extra:
        w("")
        for line in nk.extra.strip("\n").split("\n"):
            w("  " + line if line else "")
    w("};")
    w("")


def emit_header(catalog, path):
    body = ["// Included by tarq/Graph/Nodes.h, which declares what these",
            "// classes use.", ""]
    for k in catalog.node_kinds:
        emit_class(k.node, body)
    return header_file(path, body, includes=["tarq/AutoGen/NodeClassesFwd.h"])


def emit_forward_header(catalog, path):
    body = ["// The storage and graph node classes, declared only: enough for",
            "// the builders of a Function and for pointers to nodes.", ""]
    for k in catalog.of("storage") + catalog.node_kinds:
        body.append("class %s;" % k.cls)
    body.append("class GraphGradMapper;")
    return header_file(path, body, includes=["tarq/AutoGen/MemberEnums.h"])
