"""Element-wise instruction kinds: arithmetic, comparison, logic, unary
math, non-zero positions, selection, modulo and the batched addition. Each
writes Dest only; the element-wise ones may write it over an input."""

from Records import IN, OUT

DEST = ("Dest", OUT)
BINARY = [DEST, ("LHS", IN), ("RHS", IN)]
UNARY = [DEST, ("Src", IN)]
# The shared rule of the element-wise kinds: every operand has one shape.
SAME_SHAPE = "verifyOperandsOfOneShape"


def binary(c, op, node, inplace=True):
    c.instr("Element" + op, operands=BINARY, data_parallel=True,
            inplace=[("Dest", "LHS"), ("Dest", "RHS")] if inplace else (),
            verify=SAME_SHAPE, node=node, family="Elementwise")


def unary(c, op, node):
    c.instr("Element" + op, operands=UNARY, data_parallel=True,
            inplace=[("Dest", "Src")], verify=SAME_SHAPE, node=node,
            family="Elementwise")


def define(c):
    # Slice is added to every entry of Batch: not element by element.
    c.instr("BatchedAdd", operands=[DEST, ("Batch", IN), ("Slice", IN)],
            inplace=[("Dest", "Batch")], verify=True, node="BatchedAdd",
            family="Reductions")
    for op in ["Add", "Sub", "Mul", "Div", "Fmod", "Max", "Min"]:
        binary(c, op, op)
    # Comparisons write booleans: never over an input.
    for op in ["CmpEQ", "CmpNEQ", "CmpLT", "CmpLTE"]:
        binary(c, op, op, inplace=False)
    c.instr("ElementIsNaN", operands=UNARY, data_parallel=True,
            verify=SAME_SHAPE, node="IsNaN", family="Elementwise")
    binary(c, "Pow", "Pow")
    for op in ["And", "BitwiseAnd", "Or", "BitwiseOr", "Xor", "BitwiseXor"]:
        binary(c, op, op)
    for op in ["Not", "BitwiseNot", "Neg", "Abs", "Floor", "Sign", "Ceil",
               "Truncate", "Round", "Sqrt", "Rsqrt", "Reciprocal", "Sin",
               "Cos", "Log", "Exp", "Acos", "Asin", "Atan", "Erf"]:
        unary(c, op, op)
    # The positions of the non-zero elements: Dest has a shape of its own.
    c.instr("NonZero", operands=[DEST, ("Cond", IN)], data_parallel=True,
            inplace=[("Dest", "Cond")], node="NonZero", family="Elementwise")
    c.instr("ElementSelect",
            operands=[DEST, ("Cond", IN), ("LHS", IN), ("RHS", IN)],
            data_parallel=True,
            inplace=[("Dest", "Cond"), ("Dest", "LHS"), ("Dest", "RHS")],
            verify=SAME_SHAPE, node="Select", family="Elementwise")
    c.instr("Modulo", operands=UNARY,
            members=[("Divisor", "int64"), ("SignFollowDivisor", "bool")],
            data_parallel=True, inplace=[("Dest", "Src")], verify=SAME_SHAPE,
            node="Modulo", family="Elementwise")
