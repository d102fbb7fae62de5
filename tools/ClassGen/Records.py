"""The data model of the catalogue: member types and enumerations, the kinds
of the kind enumeration, graph node kinds with their inputs, members and
results, and low-level instruction kinds with their directed operands.

The catalogue files (Kinds.py and the family files it calls) fill a Catalog;
the emitters (Emit*.py) read it. Nothing here writes C++ beyond the small
expressions that say how a member type is held, compared, hashed and printed.
"""

import ElemRules

# ---------------------------------------------------------------------------
# Member types: how a member is held, taken, returned, printed, compared and
# hashed. Expressions use {f} for the field and {o} for the other object's.


class MemberType:
    def __init__(self, word, storage, param, getter, hash_expr, sample,
                 eq_expr=None, print_expr=None, ir_print_expr=None,
                 is_list=False):
        self.word = word
        self.storage = storage
        self.param = param
        self.getter = getter
        self.hash_expr = hash_expr
        # A C++ expression of a sample value, for the generated samples.
        self.sample = sample
        self.eq_expr = eq_expr or "{f} == {o}"
        # The value in a node description ("Name : value").
        self.print_expr = print_expr or "{f}"
        # The value in the low-level text form ("Name: value").
        self.ir_print_expr = ir_print_expr or self.print_expr
        self.is_list = is_list

    @property
    def moves(self):
        """Whether a constructor takes the value over with std::move."""
        return self.is_list or self.storage == "std::string"


def _list(word, elem, hash_expr=None, eq_expr=None, print_elem=None,
          sample=""):
    return MemberType(
        word, "std::vector<%s>" % elem, "std::vector<%s>" % elem,
        "llvm::ArrayRef<%s>" % elem,
        hash_expr or "llvm::hash_combine_range({f}.begin(), {f}.end())",
        sample, eq_expr=eq_expr,
        print_expr="llvm::ArrayRef<%s>({f})" % (print_elem or elem),
        is_list=True)


# The scalar and list types, keyed by the word the catalogue uses.
MEMBER_TYPES = {}
for _t in [
        MemberType("unsigned", "unsigned", "unsigned", "unsigned", "{f}",
                   "1u"),
        MemberType("int64", "int64_t", "int64_t", "int64_t", "{f}",
                   "int64_t(-2)"),
        MemberType("float", "float", "float", "float", "toBinary({f})",
                   "0.5f", print_expr="PrintedFloat{{double({f})}}"),
        MemberType("bool", "bool", "bool", "bool", "{f}", "true",
                   print_expr="unsigned({f})"),
        MemberType("string", "std::string", "std::string", "llvm::StringRef",
                   "llvm::hash_value({f})", "std::string(\"s\")"),
        _list("unsigned list", "unsigned", sample="std::vector<unsigned>{1, 2}"),
        _list("int list", "int", sample="std::vector<int>{-1, 2}"),
        _list("int64 list", "int64_t", sample="std::vector<int64_t>{-1, 2}"),
        _list("float list", "float", hash_expr="hashFloatRange({f})",
              eq_expr="floatListsEqual({f}, {o})",
              sample="std::vector<float>{0.5f, 1.5f}"),
        # A uniqued type. Node descriptions print the type; the low-level
        # text form prints "<none>" for none.
        MemberType("type", "TypeRef", "TypeRef", "TypeRef",
                   "llvm::hash_value({f})", "ty", print_expr="*{f}",
                   ir_print_expr="{f}"),
        # A plain reference to another instruction, printed as its whole
        # text line; instructions only.
        MemberType("instruction", "Instruction *", "Instruction *",
                   "Instruction *", "{f}", "ref",
                   ir_print_expr="InstrText{{{f}}}"),
]:
    MEMBER_TYPES[_t.word] = _t

# Pseudo member type of the variadic input lists of graph nodes.
INPUT_LIST = "input list"


class Enum:
    """An enumeration that members hold, described once: the generator
    writes its C++ definition, its printer, its member type and its sample
    value from this.

    values: (name, number) pairs. printed: "names" prints the name of a
    listed value and `fallback` for any other; "number" prints the value as
    a signed decimal. area: "graph" for the enumerations of graph nodes
    (which instructions share), "ir" for those of instructions only.
    """

    def __init__(self, name, values, doc, underlying="int32_t", scoped=True,
                 printed="names", fallback="", member=True, area="graph"):
        self.name = name
        self.area = area
        self.values = list(values)
        self.doc = doc
        self.underlying = underlying
        self.scoped = scoped
        self.printed = printed
        self.fallback = fallback
        if printed not in ("names", "number"):
            raise ValueError("%s: unknown printing %r" % (name, printed))
        if member:
            first = self.values[0][0]
            sample = "%s::%s" % (name, first) if scoped else first
            MEMBER_TYPES[name] = MemberType(name, name, name, name, "{f}",
                                            sample)


ENUMS = []


def enum(*args, **kw):
    e = Enum(*args, **kw)
    ENUMS.append(e)
    return e


# ---------------------------------------------------------------------------
# Graph node kinds.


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


def make_members(members):
    return [m if isinstance(m, Member) else Member(*m) for m in members]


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
        self.node = None          # NodeKind of a graph node kind
        self.instr = None         # InstrKind of an instruction kind


class NodeKind:
    """A graph node kind. Every kind has a hand-written verify rule unless
    it says verify=False (a kind without a rule)."""

    def __init__(self, name, inputs=(), members=(), results=(), doc="",
                 side_effects=False, data_parallel=False, arithmetic=False,
                 overwritten=(), verify=True, extra="", backend=False,
                 grad=False, optional_inputs=(), added_results=None,
                 grad_verify=True, elem=None, grad_elem=None):
        self.name = name
        self.cls = name + "Node"
        self.inputs = list(inputs)
        self.members = make_members(members)
        self.results = [r if isinstance(r, Result) else
                        (Result(r) if isinstance(r, str) else Result(*r))
                        for r in results]
        self.doc = doc
        self.side_effects = side_effects
        self.data_parallel = data_parallel
        self.arithmetic = arithmetic
        self.overwritten = list(overwritten)
        self.verify = verify
        # With grad=True: whether the gradient kind has a rule of its own.
        self.grad_verify = grad_verify
        self.extra = extra
        self.backend = backend
        # Inputs that may hold no value: the description, the walk and the
        # hash skip them while they are empty.
        self.optional_inputs = list(optional_inputs)
        # For a kind that declares no results because its creator adds them:
        # the name of each added result. Such results are neither printed
        # nor compared; clone copies them.
        self.added_results = added_results
        if added_results and self.results:
            raise ValueError("%s: added results and declared results" % name)
        # The element-kind rule (ElemRules.Rule), None for a kind that no
        # backend runs whole unless it says so; grad_elem is the rule of the
        # gradient kind.
        self.elem = elem
        self.grad_elem = grad_elem
        if grad_elem is not None and not grad:
            raise ValueError("%s: a gradient rule without a gradient" % name)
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


def make_grad_kind(fwd):
    inputs = list(fwd.inputs)
    for r in fwd.results:
        inputs += ["OriginalOutputFor" + r.name,
                   "GradOfOriginalOutputNamed" + r.name]
    results = [Result("GradOfInputNamed" + i, i) for i in fwd.inputs]
    g = NodeKind(fwd.name + "Grad", inputs=inputs,
                 members=[Member(m.name, m.type_word) for m in fwd.members],
                 results=results,
                 doc="The gradient of " + fwd.name + ".",
                 data_parallel=fwd.data_parallel, verify=fwd.grad_verify,
                 elem=fwd.grad_elem)
    g.forward = fwd
    fwd.grad = g
    return g


# ---------------------------------------------------------------------------
# Low-level instruction kinds.

# Kernel families: the groups of instruction kernels that a backend writes
# together (the interpreter keeps each in a source file of its own). A kind
# without a family has no kernel of the common backends: another backend's
# own kinds, and kinds that IR generation never makes.
KERNEL_FAMILIES = {
    "Core": "buffers, debug output, tracing and instrumentation",
    "Convolution": "convolutions and their gradients",
    "DataMovement": "copies, views, transposes, gathers, scatters, resizes",
    "DetectionAudio": "detection, audio, sparse utilities, random fills",
    "Elementwise": "element-wise arithmetic, comparison, logic and math",
    "Matrix": "matrix products, fully-connected layers, dot products",
    "Normalization": "normalizations, softmax, losses and activations",
    "Pooling": "max, average and adaptive pooling and their gradients",
    "Quantization": "quantization, conversion, profiling and lookup tables",
    "Reductions": "reductions, batched additions, arg-max and top-k",
    "Sparse": "lengths sums, embeddings and embedding bags",
}

IN, INOUT, OUT = "in", "inout", "out"
DIRECTIONS = {IN: "OperandKind::In", INOUT: "OperandKind::InOut",
              OUT: "OperandKind::Out"}


class Operand:
    def __init__(self, name, direction):
        if direction not in DIRECTIONS:
            raise ValueError("operand %s: unknown direction %r"
                             % (name, direction))
        self.name = name
        self.direction = direction


class Scratch:
    """An out operand that the builder allocates itself: an "i8" buffer
    named after the instruction with `suffix`, sized in bytes by the
    instruction's `size` method once the instruction is built."""

    def __init__(self, operand, suffix, size):
        self.operand = operand
        self.suffix = suffix
        self.size = size


class InstrKind:
    """A low-level instruction kind.

    operands: (name, direction) pairs in operand order. members: (name,
    type word) pairs. typed: None, or the name of the operand or member
    whose type the instruction carries. inplace: (destination, source)
    operand name pairs that may share a buffer. scratch: Scratch records.
    variadic: the directions of the operands the creator appends after
    construction ("in", or "out+in" for one out operand per input followed
    by one in operand per input). node: the graph node kind the instruction
    translates one to one (results onto the out operands, inputs onto the
    in operands, both in order, and equal members). verify: whether the
    kind has a rule: True for a hand-written verify() of the class, or the
    name of a rule function that a family shares. family: the kernel
    family (KERNEL_FAMILIES), None for a kind without a common kernel.
    builder_verifies: the
    builder stops on an instruction that breaks its rule. side_effects: the
    instruction acts beyond its out operands. hand_written: the class is
    written by hand, not generated.
    """

    def __init__(self, name, operands=(), members=(), doc="", typed=None,
                 data_parallel=False, inplace=(), canonical=True,
                 verify=False, scratch=(), variadic=None, extra="",
                 node=None, grad_of=None, side_effects=False,
                 builder_verifies=False, hand_written=False, family=None):
        self.name = name
        self.cls = name + "Inst"
        if family is not None and family not in KERNEL_FAMILIES:
            raise ValueError("%s: unknown kernel family %r" % (name, family))
        self.family = family
        self.operands = [o if isinstance(o, Operand) else Operand(*o)
                         for o in operands]
        self.members = make_members(members)
        self.doc = doc
        self.typed = typed
        self.data_parallel = data_parallel
        self.canonical = canonical
        self.verify = verify
        self.scratch = list(scratch)
        self.variadic = variadic
        self.extra = extra
        self.node = node
        self.grad_of = grad_of
        self.side_effects = side_effects
        self.builder_verifies = builder_verifies
        self.hand_written = hand_written
        names = [o.name for o in self.operands]
        if len(set(names)) != len(names):
            raise ValueError("%s: operand names must differ" % name)
        self.inplace = []
        for d, s in inplace:
            if d not in names or s not in names:
                raise ValueError("%s: unknown in-place pair %s/%s"
                                 % (name, d, s))
            self.inplace.append((names.index(d), names.index(s)))
        member_names = [m.name for m in self.members]
        if len(set(member_names)) != len(member_names):
            raise ValueError("%s: member names must differ" % name)
        for m in self.members:
            if m.is_input_list:
                raise ValueError("%s: instructions have no input lists" % name)
        if typed is not None and typed not in names + member_names:
            raise ValueError("%s: typed by unknown %s" % (name, typed))
        for s in self.scratch:
            if s.operand not in names or \
                    self.operands[names.index(s.operand)].direction != OUT:
                raise ValueError("%s: scratch %s must be an out operand"
                                 % (name, s.operand))
        if variadic not in (None, "in", "out+in"):
            raise ValueError("%s: unknown variadic form %r" % (name, variadic))

    def operand_index(self, name):
        return [o.name for o in self.operands].index(name)

    @property
    def scratch_names(self):
        return [s.operand for s in self.scratch]

    @property
    def typed_by_operand(self):
        return self.typed in [o.name for o in self.operands]


# ---------------------------------------------------------------------------
# The catalogue.


class Catalog:
    def __init__(self):
        self.kinds = []
        self.by_name = {}
        self.enums = ENUMS

    def _add(self, kind):
        if kind.name in self.by_name:
            raise ValueError("kind %s defined twice" % kind.name)
        kind.number = len(self.kinds)
        self.kinds.append(kind)
        self.by_name[kind.name] = kind
        return kind

    def value(self, name, enum_id, cls):
        return self._add(Kind("value", name, enum_id, cls))

    def instr(self, name, **args):
        """A low-level instruction kind: class name + "Inst", printed in
        lower case."""
        ik = InstrKind(name, **args)
        k = self._add(Kind("inst", name.lower(), ik.cls + "Kind", ik.cls))
        k.instr = ik
        return ik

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

    def of(self, category):
        return [k for k in self.kinds if k.category == category]

    @property
    def node_kinds(self):
        return [k for k in self.kinds if k.node is not None]

    @property
    def instr_kinds(self):
        return [k for k in self.kinds if k.instr is not None]

    # Families of the kind enumeration: (name, category). Each family is one
    # contiguous range of numbers.
    FAMILIES = [("Instruction", "inst"), ("Storage", "storage"),
                ("GraphNode", "node")]

    def ranges(self):
        """(family, first Kind, last Kind) for every family."""
        out = []
        for family, category in self.FAMILIES:
            ks = self.of(category)
            numbers = [k.number for k in ks]
            if numbers != list(range(numbers[0], numbers[-1] + 1)):
                raise ValueError("the %s kinds are not contiguous" % family)
            out.append((family, ks[0], ks[-1]))
        return out

    def check(self, expected_count):
        if len(self.kinds) != expected_count:
            raise ValueError("the catalogue has %d kinds, not %d"
                             % (len(self.kinds), expected_count))
        self.ranges()
        for k in self.instr_kinds:
            check_node_mapping(self, k.instr)
        for k in self.node_kinds:
            # Names in a rule must be the kind's own operands.
            ElemRules.rule_text(k.node, k.node.elem)


def check_node_mapping(catalog, ik):
    """An instruction that names the node kind it comes from must take the
    node's results and inputs one to one, in order, and its members."""
    if ik.node is None:
        return
    nk = catalog.by_name[ik.node].node
    if nk is None:
        raise ValueError("%s: %s is not a graph node kind" % (ik.name, ik.node))
    outs = [o for o in ik.operands if o.direction != IN and
            o.name not in ik.scratch_names]
    ins = [o for o in ik.operands if o.direction != OUT]
    problems = []
    if len(outs) != len(nk.results):
        problems.append("%d results, %d out operands"
                        % (len(nk.results), len(outs)))
    if len(ins) != len(nk.inputs) or nk.input_lists:
        problems.append("%d inputs, %d in operands" % (len(nk.inputs),
                                                       len(ins)))
    node_members = [(m.name, m.type_word) for m in nk.plain_members]
    instr_members = [(m.name, m.type_word) for m in ik.members]
    if node_members != instr_members:
        problems.append("members %s against %s" % (node_members,
                                                   instr_members))
    if problems:
        raise ValueError("%s does not translate %s one to one: %s"
                         % (ik.cls, nk.cls, "; ".join(problems)))
