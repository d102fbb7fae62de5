"""The enumerations that node and instruction members hold, each described
once: values, printed form and sample value come from here."""

from Records import enum

ACTIVATIONS = [("NONE", 0), ("RELU", 1), ("CLIP", 2), ("TANH", 3),
               ("SIGMOID", 4), ("LEAKY_RELU", 5)]

enum("FusedActivation", ACTIVATIONS,
     "An activation fused into the node that computes its input.")
enum("LUTOperator", ACTIVATIONS,
     "The operator a lookup-table node stands for.")
# Unscoped: the layouts read as NHWC, NCHW, ... wherever they are used. A
# value outside the list prints as NCHW.
enum("ConvolutionLayout",
     [("NHWC", 0), ("NCHW", 1), ("NTHWC", 2), ("NCTHW", 3)],
     "The order of the dimensions of convolution data.", scoped=False,
     fallback="NCHW")
enum("LengthsMode", [("Variable", 0), ("AllOne", 1)],
     "The form of the lengths input of the sparse-lengths nodes.")
enum("SplitEmbeddingPoolingMode",
     [("EP_SUM", 0), ("EP_MEAN", 1), ("EP_NONE", 2)],
     "How the split embedding bags pool a bag (printed as its number).",
     printed="number")
enum("SplitEmbeddingSparseType",
     [("EST_FLOAT", 0), ("EST_FLOAT16", 1), ("EST_INT8", 2), ("EST_INT4", 3),
      ("EST_INT2", 4)],
     "The element type of split embedding tables (printed as its number).",
     printed="number")
# ROIAlign keeps its mode as a plain number; the enumeration names it.
enum("PoolingMode", [("AVG", 0), ("MAX", 1)],
     "How ROIAlign pools the samples of a bin (printed as its number).",
     printed="number", member=False)
enum("InstrumentKind", [("Before", 0), ("After", 1)],
     "Where an instrumentation instruction stands relative to the "
     "instruction it instruments; any value but Before prints as After.",
     underlying="uint8_t", fallback="After", area="ir")
