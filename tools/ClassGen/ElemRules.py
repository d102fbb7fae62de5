"""Element-kind rules of the graph node kinds: for which element kinds of
its inputs and results a node of a kind can be run whole by a backend.

A kind's rule in the catalogue lists every combination that some backend's
kernels take; a kind without a rule is run whole by no backend unless the
backend says so (it is lowered away, or belongs to one backend). Each
backend reads the rules through NodeSupportTable (tarq/Backend/NodeSupport.h)
and lists where it differs in one override list.

A rule is made of tests over operands named as in the node kind (inputs and
results alike), combined with & (all hold) and | (either holds):

    same(F32, I8)                  every operand shares one of the kinds
    same(F32, but=["Indices"])     every operand but Indices does
    each("Indices", I32I, I64I)    each named operand has one of the kinds
    tied(["Data", "Result"])       the named operands share one kind (any)
    ALWAYS                         whatever the element kinds

Absent operands (an optional input with no value) are not examined.
"""

# The element kinds, by the short names the C++ vocabulary gives them.
F32, F16, BF16, F64 = "F32", "F16", "BF16", "F64"
I8, UI8, I16, I32, I64 = "I8", "UI8", "I16", "I32", "I64"
U8I, I32I, I64I = "U8I", "I32I", "I64I"
UI8F, UI8F16, UI4F16, UI4F = "UI8F", "UI8F16", "UI4F16", "UI4F"
BOOL = "BOOL"
ALL_KINDS = [F32, F16, BF16, F64, I8, UI8, I16, I32, U8I, I32I, I64I, UI8F,
             UI8F16, UI4F16, UI4F, BOOL, I64]

# Families of kinds that many rules share.
FLOATS = (F32, F16, BF16)
INDICES = (I32I, I64I)


def _names(names):
    return [names] if isinstance(names, str) else list(names)


def _kinds(kinds):
    flat = []
    for k in kinds:
        flat += list(k) if isinstance(k, (list, tuple)) else [k]
    for k in flat:
        if k not in ALL_KINDS:
            raise ValueError("unknown element kind %r" % (k,))
    return flat


class Test:
    """One test: form "same" (the operands share one kind), "each" (every
    operand on its own); with but=True the operands are all but those
    named. An empty kind list stands for every kind."""

    def __init__(self, form, names, kinds, but=False):
        self.form = form
        self.names = _names(names)
        self.kinds = _kinds(kinds)
        self.but = but


class Rule:
    """Alternatives, each a list of tests that must all hold."""

    def __init__(self, alternatives):
        self.alternatives = alternatives

    def __and__(self, other):
        return Rule([a + b for a in self.alternatives
                     for b in other.alternatives])

    def __or__(self, other):
        return Rule(self.alternatives + other.alternatives)


ALWAYS = Rule([[]])


def same(*kinds, but=()):
    return Rule([[Test("same", but, kinds, but=True)]])


def each(names, *kinds):
    if not kinds:
        raise ValueError("each(%r) names no kind" % (names,))
    return Rule([[Test("each", names, kinds)]])


def tied(names, *kinds):
    return Rule([[Test("same", names, kinds)]])


# ---------------------------------------------------------------------------
# C++ text of a rule, in the vocabulary of tarq/Backend/NodeSupport.h.


def _positions(node_kind, names):
    """The input and result positions of \\p names in \\p node_kind."""
    inputs = node_kind.inputs
    results = [r.name for r in node_kind.results]
    ins, outs = [], []
    for n in names:
        if n in inputs:
            ins.append(inputs.index(n))
        elif n in results:
            outs.append(results.index(n))
        else:
            raise ValueError("%s: the element-kind rule names %s, which is "
                             "neither an input nor a result"
                             % (node_kind.name, n))
    return ins, outs


def _operands_text(ins, outs):
    parts = []
    if ins:
        parts.append("ins({%s})" % ", ".join(str(i) for i in ins))
    if outs:
        parts.append("outs({%s})" % ", ".join(str(i) for i in outs))
    return " + ".join(parts)


def _kinds_text(kinds):
    return "{%s}" % ", ".join(kinds) if kinds else "ElemKindSet::all()"


def _test_text(node_kind, t):
    ins, outs = _positions(node_kind, t.names)
    ops = _operands_text(ins, outs)
    if t.but:
        if ops:
            return "same(%s, %s)" % (_kinds_text(t.kinds), ops)
        return "same(%s)" % _kinds_text(t.kinds)
    if not ops:
        raise ValueError("%s: a test that names no operand" % node_kind.name)
    if t.form == "each":
        return "each(%s, %s)" % (ops, _kinds_text(t.kinds))
    if t.kinds:
        return "tied(%s, %s)" % (ops, _kinds_text(t.kinds))
    return "tied(%s)" % ops


def rule_text(node_kind, rule):
    """The C++ expression of \\p rule (None: the kind is refused)."""
    if rule is None:
        return "never()"
    if rule.alternatives == [[]]:
        return "always()"
    parts = []
    for i, alternative in enumerate(rule.alternatives):
        if not alternative:
            raise ValueError("%s: an empty alternative among others"
                             % node_kind.name)
        if i:
            parts.append("orElse()")
        parts += [_test_text(node_kind, t) for t in alternative]
    return "when({%s})" % ", ".join(parts)
