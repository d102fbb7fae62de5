"""Graph node kinds that work element by element: arithmetic, comparison,
logic, unary math, selection, tests for not-a-number, modulo and the
activation functions."""

from ElemRules import (BOOL, F16, F32, FLOATS, I16, I32I, I8, INDICES,
                       each, same)

# The element kinds of the arithmetic kernels.
ARITH = FLOATS + (I8,) + INDICES


def binary(c, name, doc, **flags):
    c.node(name, inputs=["LHS", "RHS"], results=["Result"], doc=doc, **flags)


def unary(c, name, doc, inputs=("Input",), members=(), **flags):
    """An element-wise function of Input."""
    c.node(name, inputs=list(inputs), members=members, results=["Result"],
           doc=doc, data_parallel=True, **flags)


def arithmetic_logic_and_math(c):
    for name, what in [("Add", "sum"), ("Mul", "product"),
                       ("Sub", "difference"), ("Div", "quotient")]:
        binary(c, name, "Element-wise %s of LHS and RHS." % what,
               data_parallel=True, arithmetic=True, grad=True,
               elem=same(*ARITH))
    c.node("FloorDiv", inputs=["LHS", "RHS"], members=[("Truncate", "bool")],
           results=["Result"], data_parallel=True, arithmetic=True,
           doc="Element-wise quotient rounded toward zero (Truncate) or "
               "toward negative infinity.")
    compare = same(*ARITH, I16, but=["Result"]) & each("Result", BOOL)
    for name, doc, arith, elem in [
            ("Fmod", "Element-wise remainder of LHS / RHS.", True,
             same(*FLOATS, *INDICES)),
            ("Max", "Element-wise maximum.", True, same(*ARITH)),
            ("Min", "Element-wise minimum.", True, same(*ARITH)),
            ("CmpEQ", "Element-wise LHS == RHS.", True, compare),
            ("CmpNEQ", "Element-wise LHS != RHS.", False, compare),
            ("CmpLT", "Element-wise LHS < RHS.", True, compare),
            ("CmpLTE", "Element-wise LHS <= RHS.", True, compare),
            ("Pow", "Element-wise LHS raised to RHS.", True,
             same(*FLOATS, I8)),
            ("And", "Element-wise logical and.", False, same(BOOL)),
            ("BitwiseAnd", "Element-wise bitwise and.", False,
             same(BOOL, *INDICES)),
            ("Or", "Element-wise logical or.", False, same(BOOL)),
            ("BitwiseOr", "Element-wise bitwise or.", False,
             same(BOOL, *INDICES)),
            ("Xor", "Element-wise logical exclusive or.", False, same(BOOL)),
            ("BitwiseXor", "Element-wise bitwise exclusive or.", False,
             same(BOOL, *INDICES))]:
        binary(c, name, doc, data_parallel=True, arithmetic=arith, elem=elem)

    math = same(F32, F16, I8)
    rounding = same(F32, I8)
    for name, doc, elem in [
            ("Not", "Element-wise logical not.", same(BOOL)),
            ("BitwiseNot", "Element-wise bitwise not.", same(*INDICES)),
            ("Neg", "Element-wise negation.", same(F32, I32I, I8)),
            ("Abs", "Element-wise absolute value.", math),
            ("Floor", "Element-wise floor.", math),
            ("Sign", "Element-wise sign.", rounding),
            ("Ceil", "Element-wise ceiling.", rounding),
            ("Round", "Element-wise rounding.", rounding),
            ("Truncate", "Element-wise rounding toward zero.", math),
            ("Sqrt", "Element-wise square root.", rounding),
            ("Rsqrt", "Element-wise reciprocal square root.", rounding),
            ("Reciprocal", "Element-wise reciprocal.", rounding),
            ("Sin", "Element-wise sine.", math),
            ("Cos", "Element-wise cosine.", math),
            ("Log", "Element-wise natural logarithm.", same(*FLOATS)),
            ("Acos", "Element-wise arc cosine.", math),
            ("Asin", "Element-wise arc sine.", math),
            ("Atan", "Element-wise arc tangent.", math),
            ("Erf", "Element-wise error function.", math),
            ("Exp", "Element-wise exponential.", same(*FLOATS))]:
        unary(c, name, doc, elem=elem)
    unary(c, "Logit", "Element-wise logit of Input clamped by Epsilon.",
          members=[("Epsilon", "float")])

    # NonZero is not element-wise: its result is a list of positions.
    c.node("NonZero", inputs=["Cond"], results=["Result"],
           elem=each("Cond", BOOL) & each("Result", I32I),
           doc="The positions of the non-zero elements of Cond.")
    c.node("Select", inputs=["Cond", "LHS", "RHS"], results=["Result"],
           data_parallel=True,
           elem=same(*FLOATS, I8, but=["Cond"]) & each("Cond", BOOL),
           doc="Element-wise LHS where Cond holds, else RHS.")


def nan_and_modulo(c):
    unary(c, "IsNaN", "Whether each element of Input is not a number.",
          elem=same(*FLOATS, but=["Result"]) & each("Result", BOOL))
    c.node("ReplaceNaN", inputs=["Input"], members=[("Value", "float")],
           results=["Result"],
           doc="Input with every not-a-number element replaced by Value.")
    unary(c, "Modulo", "The remainder of each element divided by Divisor.",
          members=[("Divisor", "int64"), ("SignFollowDivisor", "bool")],
          elem=same(*INDICES))


def activations(c):
    # Relu, HardSwish and LeakyRelu run whole only where a backend keeps
    # them from being lowered.
    unary(c, "Relu", "max(x, 0).", grad=True, elem=same(F32, I8))
    unary(c, "HardSwish", "x * min(max(x + 3, 0), 6) / 6.", elem=same(F32))
    unary(c, "Gelu", "The tanh approximation of the Gaussian error unit.")
    unary(c, "Clip", "min(max(x, Min), Max).",
          members=[("Min", "float"), ("Max", "float")], elem=same(*ARITH))
    unary(c, "PRelu", "x where x >= 0, else Slope * x.",
          inputs=("Input", "Slope"))
    unary(c, "Sigmoid", "1 / (1 + exp(-x)).", grad=True, elem=same(*FLOATS))
    unary(c, "Swish", "x * sigmoid(x).")
    unary(c, "Tanh", "tanh(x).", grad=True, elem=same(*FLOATS))
    unary(c, "LeakyRelu", "x where x >= 0, else Alpha * x.",
          members=[("Alpha", "float")], elem=same(F32, I8))
    unary(c, "SoftPlus", "log(1 + exp(x)).", elem=same(*FLOATS))
