"""Emits IRGenRules.cpp: the translations that follow IR generation's
generic rule, one per node kind: the values of the node's inputs, one
activation buffer per result named after the node with ".res", one
instruction over them with the node's members, the predicate, the results
registered and the node mapped to its instruction.

A kind translates by the rule when its instruction translates it one to one
in the catalogue, or when it stands in BY_NAME below; the kinds of
HAND_WRITTEN translate otherwise (lib/IRGen). In operands take the node
input of their own name (Src takes Input), out operands take the results in
order, members take the node member of their own name, widened where the
instruction's member is wider.
"""

import EmitCommon
import Records

# Node kinds that translate by the rule into the instruction of their own
# name, although the instruction does not take the node one to one: an
# input it does not read, inputs in another order, members it widens or a
# member it does not carry.
BY_NAME = ["SoftMax", "LogSoftMax", "RowwiseQuantizedFullyConnected",
           "Transpose", "AudioSpectrogram", "MFCC", "NonMaxSuppression"]

# Node kinds whose instruction takes them one to one, but whose translation
# builds its buffers otherwise.
HAND_WRITTEN = ["MaxPool", "CrossEntropyLoss", "ScatterData", "TopK"]

# The in operands that read a node input of another name.
OPERAND_INPUT = {"Src": "Input"}

WIDENINGS = {("unsigned", "int64"): "int64_t"}


def member_arg(node_kind, member):
    nm = {m.name: m for m in node_kind.plain_members}.get(member.name)
    if nm is None:
        raise ValueError("%s has no member %s for its instruction"
                         % (node_kind.name, member.name))
    get = "N->get%s()" % member.name
    if nm.type_word != member.type_word:
        wide = WIDENINGS.get((nm.type_word, member.type_word))
        if wide is None:
            raise ValueError("%s: member %s is %s in the node and %s in the "
                             "instruction" % (node_kind.name, member.name,
                                              nm.type_word, member.type_word))
        return "%s(%s)" % (wide, get)
    if member.mtype.is_list:
        return get + ".vec()"
    if member.mtype.storage == "std::string":
        return get + ".str()"
    return get


def emit_case(node_kind, instr):
    if node_kind.input_lists:
        raise ValueError("%s: a kind with input lists has no generic "
                         "translation" % node_kind.name)
    outs = [o for o in instr.operands
            if o.direction == Records.OUT and o.name not in instr.scratch_names]
    ins = [o for o in instr.operands if o.direction == Records.IN]
    if any(o.direction == Records.INOUT for o in instr.operands):
        raise ValueError("%s: an instruction that updates an operand has no "
                         "generic translation" % instr.name)
    if len(outs) != len(node_kind.results):
        raise ValueError("%s: %d results for %d destinations"
                         % (node_kind.name, len(node_kind.results), len(outs)))
    lines = ["  case Kinded::Kind::%sKind: {" % node_kind.cls,
             "    auto *N = llvm::cast<%s>(node);" % node_kind.cls]
    # Every lookup comes before anything is created.
    for o in ins:
        name = o.name if o.name in node_kind.inputs else \
            OPERAND_INPUT.get(o.name)
        if name not in node_kind.inputs:
            raise ValueError("%s: no input for operand %s of %s"
                             % (node_kind.name, o.name, instr.cls))
        lines.append("    Value *%s = V.valueForNode(N->get%s());"
                     % (o.name, name))
    for i, o in enumerate(outs):
        lines.append("    Value *%s = V.createResultBuffer(N, %d);"
                     % (o.name, i))
    args = ["N->getName()"]
    args += [o.name for o in instr.operands
             if o.name not in instr.scratch_names]
    args += [member_arg(node_kind, m) for m in instr.members]
    lines.append("    Instruction *I = B.create%s(%s);"
                 % (instr.cls, ", ".join(args)))
    for i, o in enumerate(outs):
        lines.append("    V.registerIR(N->getNthResult(%d), %s);" % (i, o.name))
    lines += ["    V.finishTranslation(N, I);",
              "    return true;",
              "  }"]
    return lines


def emit(catalog):
    instrs = {k.instr.name: k.instr for k in catalog.kinds
              if k.category == "inst"}
    by_node = {ik.node: ik for ik in instrs.values() if ik.node}
    for name in BY_NAME:
        if name in by_node:
            raise ValueError("%s is translated one to one already" % name)
        by_node[name] = instrs[name]
    cases, kinds = [], []
    for k in catalog.kinds:
        if k.category != "node" or k.node.name in HAND_WRITTEN:
            continue
        instr = by_node.get(k.node.name)
        if instr is None:
            continue
        cases += emit_case(k.node, instr)
        kinds.append(k.node.cls)
    out = [EmitCommon.HEADER,
           "#include \"IRGenRules.h\"",
           "",
           "#include \"tarq/Graph/Nodes.h\"",
           "#include \"tarq/IR/IRBuilder.h\"",
           "#include \"tarq/IRGen/IRGen.h\"",
           "",
           "namespace tarq {",
           "",
           "bool translateByGenericRule(Node *node, IRGenVisitor &V) {",
           "  IRBuilder &B = V.getBuilder();",
           "  switch (node->getKind()) {"]
    out += cases
    out += ["  default:",
            "    return false;",
            "  }",
            "}",
            "",
            "bool hasGenericTranslation(Kinded::Kind kind) {",
            "  switch (kind) {"]
    out += ["  case Kinded::Kind::%sKind:" % cls for cls in kinds]
    out += ["    return true;",
            "  default:",
            "    return false;",
            "  }",
            "}",
            "",
            "} // namespace tarq"]
    return "\n".join(out) + "\n"

