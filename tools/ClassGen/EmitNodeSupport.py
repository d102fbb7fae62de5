"""Emits NodeSupportRules.inc: the catalogue's element-kind rule of every
graph node kind (ElemRules.py), one row per kind at kind - FirstGraphNodeKind,
each row checked at compile time against the kind enumeration. The backend
library includes it into NodeSupport.cpp, inside the rule vocabulary of
tarq/Backend/NodeSupport.h."""

from EmitCommon import HEADER
from ElemRules import rule_text


def emit(catalog):
    kinds = catalog.node_kinds
    out = [HEADER,
           "// catalogueRules[kind - FirstGraphNodeKind]: the rule of every "
           "graph node kind.",
           "constexpr NodeSupportOverride catalogueRules[] = {"]
    for k in kinds:
        out.append("    {Kinded::Kind::%s, %s}," % (k.enum_id,
                                                   rule_text(k.node,
                                                             k.node.elem)))
    out.append("};")
    out.append("")
    out.append("static_assert(sizeof(catalogueRules) / "
               "sizeof(catalogueRules[0]) == %d," % len(kinds))
    out.append("              \"one rule per graph node kind\");")
    for i, k in enumerate(kinds):
        out.append("static_assert(isRowOf(catalogueRules, %d, "
                   "Kinded::Kind::%s)," % (i, k.enum_id))
        out.append("              \"the row of %s\");" % k.cls)
    return "\n".join(out) + "\n"
