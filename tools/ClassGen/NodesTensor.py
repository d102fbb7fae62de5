"""Graph node kinds of tensors and shapes: saving, padding, reshaping,
transposing, concatenating, slicing, inserting, gathering and scattering,
tiling, one-hot encoding, resizing, broadcasting, flipping, splats and
touches."""

from ElemRules import (ALWAYS, BOOL, FLOATS, I16, I32, I32I, I64I, I8,
                       INDICES, UI8, each, same, tied)
from Records import INPUT_LIST

# The element kinds that concatenations, splats and touches move.
MOVED = FLOATS + (I8, UI8, I16) + INDICES + (BOOL,)


def simple(c, name, inputs, doc, members=(), **kw):
    """One result, "Result", of a given type."""
    c.node(name, inputs=inputs, members=members, results=["Result"], doc=doc,
           **kw)


def save_and_pad(c):
    c.node("Save", inputs=["Input", "Output"],
           doc="Stores Input into the placeholder Output.",
           side_effects=True, data_parallel=True, overwritten=[1],
           elem=ALWAYS,
           extra="""/// The placeholder that receives the value.
Placeholder *getPlaceholder() const;""")
    simple(c, "Pad", ["Input"],
           "Pads Input; Mode 0 fills with Value, 1 reflects, 2 repeats the "
           "edge.",
           members=[("Mode", "unsigned"), ("Pads", "int list"),
                    ("Value", "float")])


def channel_shuffle(c):
    simple(c, "ChannelShuffle", ["Input"],
           "Shuffles dimension Kernel of Input in Group groups.",
           members=[("Group", "unsigned"), ("Kernel", "unsigned")])


def shapes_and_data_movement(c):
    simple(c, "Reshape", ["Input"], "The elements of Input under the dims Dims.",
           members=[("Dims", "unsigned list"), ("Layout", "string")],
           elem=ALWAYS)
    simple(c, "Transpose", ["Input"],
           "Input with result dimension i taken from dimension Shuffle[i].",
           members=[("Shuffle", "unsigned list"), ("Layout", "string")],
           elem=ALWAYS)
    c.node("Concat", members=[("Inputs", INPUT_LIST), ("Dim", "unsigned")],
           results=["Result"], elem=same(*MOVED),
           doc="Joins Inputs along dimension Dim.")

    # Slicing, insertion, gathering and scattering.
    simple(c, "Slice", ["Input"], "The part of Input that begins at Start.",
           members=[("Start", "unsigned list")],
           elem=same(*FLOATS, I8, UI8, I32, *INDICES, BOOL))
    c.node("InsertTensor", inputs=["Big", "Small"],
           members=[("Start", "unsigned list"), ("Count", "unsigned"),
                    ("Axis", "unsigned")],
           results=[("Result", "Big")], elem=same(*MOVED),
           doc="Big with Count copies of Small written at Start along Axis.")
    gather = tied(["Data", "Result"]) & each("Indices", *INDICES)
    for name, dim, elem in [("Gather", "BatchDims", gather),
                            ("GatherND", "BatchDims",
                             each("Indices", *INDICES)),
                            ("GatherElements", "Dim", gather)]:
        simple(c, name, ["Data", "Indices"],
               "The entries of Data that Indices selects.",
               members=[(dim, "unsigned")], elem=elem)
    c.node("GatherRanges", inputs=["Data", "Ranges"],
           results=["Output", "Lengths"],
           elem=tied(["Data", "Output"]) & tied(["Ranges", "Lengths"],
                                                *INDICES),
           doc="The elements of Data in the (start, length) pairs of Ranges.")
    c.node("ScatterData", inputs=["Data", "Indices", "Slices"],
           members=[("Cumulative", "bool")], results=[("Result", "Data")],
           elem=each("Indices", *INDICES) & tied(["Data", "Slices", "Result"]),
           doc="Data with Slices written (or added) where Indices points.")

    # Tiling, one-hot, resizing and regrouping.
    simple(c, "Tile", ["Input"], "Input repeated Count times along Axis.",
           members=[("Count", "unsigned"), ("Axis", "unsigned")])
    simple(c, "BatchOneHot", ["Data", "Lengths", "Values"],
           "The one-hot encoding of each row of Data against Values.",
           elem=(same(*FLOATS, I8, *INDICES, but=["Lengths"]) &
                 each("Lengths", I32I)))
    simple(c, "SpaceToDepth", ["Input"],
           "BlockSize x BlockSize blocks of positions moved into channels.",
           members=[("BlockSize", "unsigned")],
           elem=same(*FLOATS, I8, UI8, I64I))
    simple(c, "ResizeNearest", ["Input"],
           "Input resized by the factors Scale, nearest neighbour.",
           members=[("Scale", "float list")],
           elem=same(*FLOATS, I8, UI8, I16, I32, *INDICES))
    # A bool result is true where a neighbour of non-zero weight is.
    simple(c, "ResizeBilinear", ["Input"],
           "Input resized by the factors Scale, bilinear in height and width.",
           members=[("Scale", "float list")],
           elem=same(*FLOATS, I8, I16, I32, *INDICES, BOOL))
    simple(c, "Broadcast", ["Input"],
           "Input expanded to TargetDim, lined up from dimension Axis.",
           members=[("Axis", "unsigned"), ("TargetDim", "unsigned list")])
    c.node("SparseLabelSplit", inputs=["Lengths", "Indices", "Values"],
           members=[("NumLabels", "unsigned")],
           results=["LabelValues", "ExampleIds", "GradientOffsetMap"],
           elem=(each("Lengths", I32I) & each("Indices", I64I) &
                 tied(["LabelValues", "Values"]) &
                 each(["ExampleIds", "GradientOffsetMap"], I32I)),
           doc="The values of sparse labels regrouped by label.")
    simple(c, "Flip", ["Input"], "Input reversed along dimension Axis.",
           members=[("Axis", "unsigned")], elem=ALWAYS)

    # Kinds without a rule: any type is a valid splat or touch.
    c.node("Splat", members=[("Value", "float")], results=["Result"],
           doc="A tensor whose every element is Value.", verify=False,
           elem=same(*MOVED))
    c.node("Touch", results=["Result"],
           doc="A tensor whose contents nothing writes.", verify=False,
           elem=same(*MOVED))
