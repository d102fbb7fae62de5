"""Instruction kinds that manage buffers: activations, their deallocation,
views of buffers and copies; and the fusion group, which is written by
hand."""

from Records import IN, INOUT, OUT  # noqa: F401

DEST = ("Dest", OUT)


def buffers_and_copies(c):
    c.instr("AllocActivation", members=[("Ty", "type")], typed="Ty",
            verify=True, family="Core",
            doc="An activation buffer of type Ty; the instruction is the "
                "buffer.",
            extra="""/// Replaces the allocated type; the value's type must follow.
void setTy(TypeRef ty) { Ty_ = ty; }""")
    # The builder refuses a view that does not fit its source.
    c.instr("TensorView", operands=[("Src", IN)],
            members=[("Ty", "type"), ("Offsets", "unsigned list")],
            typed="Ty", verify=True, builder_verifies=True,
            family="DataMovement",
            doc="A view of type Ty of the part of Src that starts at Offsets "
                "(one entry per dimension of Src, in elements).")
    c.instr("DeallocActivation", operands=[("Src", OUT)], typed="Src",
            verify=True, family="Core", doc="Frees the activation Src.",
            extra="""/// The allocation this frees, null when operand 0 is not one.
AllocActivationInst *getAlloc() const;""")
    c.instr("Copy", operands=[DEST, ("Src", IN)], typed="Src",
            data_parallel=True, inplace=[("Dest", "Src")], verify=True,
            family="DataMovement", doc="Copies Src into Dest.")


def fusion_group(c):
    c.instr("FusionGroup", hand_written=True,
            doc="Instructions treated as one; their operands are its own.")
