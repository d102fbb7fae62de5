"""Graph node kinds that work element by element: arithmetic, comparison,
logic, unary math, selection, tests for not-a-number, modulo and the
activation functions."""


def binary(c, name, doc, **flags):
    c.node(name, inputs=["LHS", "RHS"], results=["Result"], doc=doc, **flags)


def unary(c, name, doc, inputs=("Input",), members=(), **flags):
    """An element-wise function of Input."""
    c.node(name, inputs=list(inputs), members=members, results=["Result"],
           doc=doc, data_parallel=True, **flags)


def arithmetic_logic_and_math(c):
    binary(c, "Add", "Element-wise sum of LHS and RHS.",
           data_parallel=True, arithmetic=True, grad=True)
    binary(c, "Mul", "Element-wise product of LHS and RHS.",
           data_parallel=True, arithmetic=True, grad=True)
    binary(c, "Sub", "Element-wise difference of LHS and RHS.",
           data_parallel=True, arithmetic=True, grad=True)
    binary(c, "Div", "Element-wise quotient of LHS and RHS.",
           data_parallel=True, arithmetic=True, grad=True)
    c.node("FloorDiv", inputs=["LHS", "RHS"], members=[("Truncate", "bool")],
           results=["Result"], data_parallel=True, arithmetic=True,
           doc="Element-wise quotient rounded toward zero (Truncate) or "
               "toward negative infinity.")
    for name, doc, arith in [
            ("Fmod", "Element-wise remainder of LHS / RHS.", True),
            ("Max", "Element-wise maximum.", True),
            ("Min", "Element-wise minimum.", True),
            ("CmpEQ", "Element-wise LHS == RHS.", True),
            ("CmpNEQ", "Element-wise LHS != RHS.", False),
            ("CmpLT", "Element-wise LHS < RHS.", True),
            ("CmpLTE", "Element-wise LHS <= RHS.", True),
            ("Pow", "Element-wise LHS raised to RHS.", True),
            ("And", "Element-wise logical and.", False),
            ("BitwiseAnd", "Element-wise bitwise and.", False),
            ("Or", "Element-wise logical or.", False),
            ("BitwiseOr", "Element-wise bitwise or.", False),
            ("Xor", "Element-wise logical exclusive or.", False),
            ("BitwiseXor", "Element-wise bitwise exclusive or.", False)]:
        binary(c, name, doc, data_parallel=True, arithmetic=arith)

    for name, doc in [
            ("Not", "Element-wise logical not."),
            ("BitwiseNot", "Element-wise bitwise not."),
            ("Neg", "Element-wise negation."),
            ("Abs", "Element-wise absolute value."),
            ("Floor", "Element-wise floor."),
            ("Sign", "Element-wise sign."),
            ("Ceil", "Element-wise ceiling."),
            ("Round", "Element-wise rounding."),
            ("Truncate", "Element-wise rounding toward zero."),
            ("Sqrt", "Element-wise square root."),
            ("Rsqrt", "Element-wise reciprocal square root."),
            ("Reciprocal", "Element-wise reciprocal."),
            ("Sin", "Element-wise sine."),
            ("Cos", "Element-wise cosine."),
            ("Log", "Element-wise natural logarithm."),
            ("Acos", "Element-wise arc cosine."),
            ("Asin", "Element-wise arc sine."),
            ("Atan", "Element-wise arc tangent."),
            ("Erf", "Element-wise error function."),
            ("Exp", "Element-wise exponential.")]:
        unary(c, name, doc)
    unary(c, "Logit", "Element-wise logit of Input clamped by Epsilon.",
          members=[("Epsilon", "float")])

    # NonZero is not element-wise: its result is a list of positions.
    c.node("NonZero", inputs=["Cond"], results=["Result"],
           doc="The positions of the non-zero elements of Cond.")
    c.node("Select", inputs=["Cond", "LHS", "RHS"], results=["Result"],
           data_parallel=True,
           doc="Element-wise LHS where Cond holds, else RHS.")


def nan_and_modulo(c):
    unary(c, "IsNaN", "Whether each element of Input is not a number.")
    c.node("ReplaceNaN", inputs=["Input"], members=[("Value", "float")],
           results=["Result"],
           doc="Input with every not-a-number element replaced by Value.")
    unary(c, "Modulo", "The remainder of each element divided by Divisor.",
          members=[("Divisor", "int64"), ("SignFollowDivisor", "bool")])


def activations(c):
    unary(c, "Relu", "max(x, 0).", grad=True)
    unary(c, "HardSwish", "x * min(max(x + 3, 0), 6) / 6.")
    unary(c, "Gelu", "The tanh approximation of the Gaussian error unit.")
    unary(c, "Clip", "min(max(x, Min), Max).",
          members=[("Min", "float"), ("Max", "float")])
    unary(c, "PRelu", "x where x >= 0, else Slope * x.",
          inputs=("Input", "Slope"))
    unary(c, "Sigmoid", "1 / (1 + exp(-x)).", grad=True)
    unary(c, "Swish", "x * sigmoid(x).")
    unary(c, "Tanh", "tanh(x).", grad=True)
    unary(c, "LeakyRelu", "x where x >= 0, else Alpha * x.",
          members=[("Alpha", "float")])
    unary(c, "SoftPlus", "log(1 + exp(x)).")
