"""Graph node kinds 283-359: sparse lengths and embedding bags, activations,
shape and data movement, training, quantization, tracing, detection, audio
and lookup tables."""

from classgen import INPUT_LIST

# The members that every sparse-lengths sum carries after its own.
LENGTHS = [("LengthsMode", "LengthsMode"), ("AvgLength", "float")]
FP16_ACC = [("UseFP16Accumulation", "bool")]


def define(c):
    def simple(name, inputs, doc, members=(), **kw):
        """One input list, one given "Result"."""
        c.node(name, inputs=inputs, members=members, results=["Result"],
               doc=doc, **kw)

    def elementwise(name, doc, inputs=("Input",), members=(), grad=False,
                    **kw):
        """An element-wise activation or conversion of Input."""
        simple(name, list(inputs), doc, members=members, data_parallel=True,
               grad=grad, **kw)

    # Sparse-lengths sums and embedding bags.
    simple("LengthsSum", ["Data", "Lengths"],
           "Sums consecutive rows of Data, as many per sum as Lengths says.",
           verify=True)
    simple("SparseLengthsSum", ["Data", "Indices", "Lengths"],
           "Sums the rows of Data that Indices picks, in segments of Lengths.",
           members=LENGTHS, grad=True, verify=True, grad_verify=True)
    simple("SparseLengthsWeightedSum", ["Data", "Weights", "Indices", "Lengths"],
           "SparseLengthsSum with each picked row scaled by its weight.",
           members=LENGTHS, grad=True, verify=True, grad_verify=True)
    simple("Embedding", ["Weights", "Indices"],
           "The rows of Weights that Indices picks; PadIdx rows stay zero.",
           members=[("PadIdx", "int64"), ("Scale", "bool"), ("Sparse", "bool")],
           verify=True)
    simple("EmbeddingBag", ["Data", "Weights", "Indices", "Offsets"],
           "Weighted sums of picked rows of Data in bags starting at Offsets.",
           members=[("HasEndOffset", "bool")] + LENGTHS, verify=True)
    simple("EmbeddingBagByteRowwiseOffsets",
           ["Data", "Weights", "Indices", "Offsets"],
           "EmbeddingBag over fused row-wise quantized byte rows.",
           members=FP16_ACC + [("HasEndOffset", "bool")] + LENGTHS,
           verify=True)
    simple("RowwiseQuantizedSparseLengthsWeightedSum",
           ["Data", "Scales", "Offsets", "Weights", "Indices", "Lengths"],
           "SparseLengthsWeightedSum over a row-wise quantized Data.",
           members=FP16_ACC + LENGTHS, verify=True)
    simple("FusedRowwiseQuantizedSparseLengthsWeightedSum",
           ["Data", "Weights", "Indices", "Lengths"],
           "SparseLengthsWeightedSum over fused row-wise quantized rows.",
           members=FP16_ACC + LENGTHS, verify=True)
    simple("FusedRowwiseQuantizedSparseLengthsSum",
           ["Data", "Indices", "Lengths"],
           "SparseLengthsSum over fused row-wise quantized rows.",
           members=FP16_ACC + LENGTHS, verify=True)

    # Sparse to dense, NaN and modulo.
    simple("LengthsToRanges", ["Lengths"],
           "One (offset, length) pair per entry of Lengths.", verify=True)
    simple("LengthsRangeFill", ["Lengths"],
           "The ranges 0 to L - 1 for every length L, one after another.",
           verify=True)
    simple("BatchSparseToDense", ["Lengths", "Indices", "Values"],
           "Dense rows of DefaultValue with Values at the Indices positions.",
           members=[("DefaultValue", "float"), ("DenseLastDim", "unsigned")],
           verify=True)
    simple("FillExamplesWithIndicator", ["Data", "Indicator"],
           "The rows of Data where Indicator is non-zero, zero elsewhere.",
           verify=True)
    simple("SparseToDenseMask", ["Indices", "Values", "DefaultValue", "Lengths"],
           "One slot per Mask entry and run of Lengths, filled from Values.",
           members=[("Mask", "unsigned list")], verify=True)
    elementwise("IsNaN", "Whether each element of Input is not a number.",
                verify=True)
    simple("ReplaceNaN", ["Input"],
           "Input with every not-a-number element replaced by Value.",
           members=[("Value", "float")], verify=True)
    elementwise("Modulo", "The remainder of each element divided by Divisor.",
                members=[("Divisor", "int64"), ("SignFollowDivisor", "bool")],
                verify=True)

    # Pairwise dot products, embedding bags, Gaussian fill.
    simple("BatchedPairwiseDotProduct", [],
           "The dot product of every pair of Inputs, per batch entry.",
           members=[("Inputs", INPUT_LIST)], verify=True)
    c.node("BatchedPairwiseDotProductGrad", inputs=["OutputGrad"],
           members=[("OriginalInputs", INPUT_LIST)],
           added_results="GradOfInputNamedOriginalInputs",
           doc="The gradients of the inputs of a BatchedPairwiseDotProduct, "
               "one result per OriginalInputs entry, added by its creator.",
               verify=True)
    simple("BatchedUnaryEmbeddingsBags",
           ["Weights", "TableOffsets", "Offsets", "Indices"],
           "Sums of scalar embeddings per table, bag and weight row.",
           verify=True)
    split = ["DevWeights", "UvmWeights", "WeightsPlacements", "WeightsOffsets",
             "WeightsTys", "DimOffsets", "Indices", "Offsets"]
    split_members = [("TotalDims", "int64"),
                     ("PoolingMode", "SplitEmbeddingPoolingMode"),
                     ("OutputDType", "SplitEmbeddingSparseType")]
    simple("IntNBitSplitEmbeddingBags", split,
           "Pooled embedding-bag lookups over several packed tables.",
           members=split_members, verify=True)
    simple("IntNBitSplitEmbeddingWeightedBags", split + ["IndiceWeight"],
           "IntNBitSplitEmbeddingBags with every row scaled by its weight.",
           members=split_members, verify=True)
    simple("GaussianFill", ["Input"],
           "Normally distributed values in the shape of Input.",
           members=[("Mean", "float"), ("Scale", "float"), ("Seed", "float")],
           verify=True)

    # Activations.
    elementwise("Relu", "max(x, 0).", grad=True, verify=True, grad_verify=True)
    elementwise("HardSwish", "x * min(max(x + 3, 0), 6) / 6.", verify=True)
    elementwise("Gelu", "The tanh approximation of the Gaussian error unit.",
                verify=True)
    elementwise("Clip", "min(max(x, Min), Max).",
                members=[("Min", "float"), ("Max", "float")], verify=True)
    elementwise("PRelu", "x where x >= 0, else Slope * x.",
                inputs=("Input", "Slope"), verify=True)
    elementwise("Sigmoid", "1 / (1 + exp(-x)).", grad=True,
                verify=True, grad_verify=True)
    elementwise("Swish", "x * sigmoid(x).", verify=True)
    elementwise("Tanh", "tanh(x).", grad=True, verify=True, grad_verify=True)
    elementwise("LeakyRelu", "x where x >= 0, else Alpha * x.",
                members=[("Alpha", "float")], verify=True)
    elementwise("SoftPlus", "log(1 + exp(x)).", verify=True)

    # Shapes.
    simple("Reshape", ["Input"], "The elements of Input under the dims Dims.",
           members=[("Dims", "unsigned list"), ("Layout", "string")],
           verify=True)
    simple("Transpose", ["Input"],
           "Input with result dimension i taken from dimension Shuffle[i].",
           members=[("Shuffle", "unsigned list"), ("Layout", "string")],
           verify=True)
    c.node("Concat", members=[("Inputs", INPUT_LIST), ("Dim", "unsigned")],
           results=["Result"],
           doc="Joins Inputs along dimension Dim.", verify=True)

    # Slicing, insertion, gathering and scattering.
    simple("Slice", ["Input"], "The part of Input that begins at Start.",
           members=[("Start", "unsigned list")], verify=True)
    c.node("InsertTensor", inputs=["Big", "Small"],
           members=[("Start", "unsigned list"), ("Count", "unsigned"),
                    ("Axis", "unsigned")],
           results=[("Result", "Big")],
           doc="Big with Count copies of Small written at Start along Axis.",
           verify=True)
    for name, dim in [("Gather", "BatchDims"), ("GatherND", "BatchDims"),
                      ("GatherElements", "Dim")]:
        simple(name, ["Data", "Indices"],
               "The entries of Data that Indices selects.",
               members=[(dim, "unsigned")], verify=True)
    c.node("GatherRanges", inputs=["Data", "Ranges"],
           results=["Output", "Lengths"],
           doc="The elements of Data in the (start, length) pairs of Ranges.",
           verify=True)
    c.node("ScatterData", inputs=["Data", "Indices", "Slices"],
           members=[("Cumulative", "bool")], results=[("Result", "Data")],
           doc="Data with Slices written (or added) where Indices points.",
           verify=True)

    # Tiling, one-hot, resizing and regrouping.
    simple("Tile", ["Input"], "Input repeated Count times along Axis.",
           members=[("Count", "unsigned"), ("Axis", "unsigned")], verify=True)
    simple("BatchOneHot", ["Data", "Lengths", "Values"],
           "The one-hot encoding of each row of Data against Values.",
           verify=True)
    simple("SpaceToDepth", ["Input"],
           "BlockSize x BlockSize blocks of positions moved into channels.",
           members=[("BlockSize", "unsigned")], verify=True)
    simple("ResizeNearest", ["Input"],
           "Input resized by the factors Scale, nearest neighbour.",
           members=[("Scale", "float list")], verify=True)
    simple("ResizeBilinear", ["Input"],
           "Input resized by the factors Scale, bilinear in height and width.",
           members=[("Scale", "float list")], verify=True)
    simple("Broadcast", ["Input"],
           "Input expanded to TargetDim, lined up from dimension Axis.",
           members=[("Axis", "unsigned"), ("TargetDim", "unsigned list")],
           verify=True)
    c.node("SparseLabelSplit", inputs=["Lengths", "Indices", "Values"],
           members=[("NumLabels", "unsigned")],
           results=["LabelValues", "ExampleIds", "GradientOffsetMap"],
           doc="The values of sparse labels regrouped by label.", verify=True)
    simple("Flip", ["Input"], "Input reversed along dimension Axis.",
           members=[("Axis", "unsigned")], verify=True)

    # Splat, touch, training, tracing and profiling.
    c.node("Splat", members=[("Value", "float")], results=["Result"],
           doc="A tensor whose every element is Value.")
    c.node("Touch", results=["Result"],
           doc="A tensor whose contents nothing writes.")
    c.node("SGD", inputs=["Gradient", "Weight"],
           members=[("L1Decay", "float"), ("L2Decay", "float"),
                    ("LearningRate", "float"), ("Momentum", "float"),
                    ("BatchSize", "unsigned")],
           results=[("UpdatedWeight", "Weight")], side_effects=True,
           doc="One step of stochastic gradient descent on Weight.",
           verify=True)
    c.node("TraceEvent", inputs=["Data"],
           members=[("EventName", "string"), ("EventType", "string"),
                    ("Index", "unsigned")],
           side_effects=True, verify=True,
           doc="Writes a time stamp into 64-bit element Index of Data.")
    c.node("QuantizationProfile", inputs=["Input", "Histogram", "ComputationInfo"],
           members=[("ProfiledNodeName", "string"),
                    ("ProfiledOutputNumber", "unsigned")],
           side_effects=True, overwritten=[1, 2],
           doc="Gathers the histogram and the range of the values of Input.",
           extra="""/// The placeholder that receives the histogram.
Placeholder *getHistogramPlaceholder() const;
/// The placeholder that receives the minimum and the maximum.
Placeholder *getComputationInfoPlaceholder() const;""", verify=True)

    # Lookup tables, quantization and conversion.
    elementwise("IntLookupTable", "Each element of Input mapped through Mapping.",
                inputs=("Input", "Mapping"), verify=True)
    elementwise("Quantize", "Input quantized with the result's parameters.",
                verify=True)
    elementwise("Dequantize", "The quantized Input as floating point.",
                verify=True)
    elementwise("RescaleQuantized",
                "Input re-expressed with the result's scale and offset.",
                verify=True)

    # Top-k, LSTM unit and external calls.
    c.node("TopK", inputs=["Input"], members=[("K", "unsigned")],
           results=["Values", "Indices"],
           doc="The K largest values of every innermost row and their places.",
           verify=True)
    c.node("LSTMUnit", inputs=["Input", "C"],
           results=[("newC", "C"), ("newH", "C")],
           doc="One step of an LSTM cell from the gate inputs and the state C.",
           verify=True)
    elementwise("ConvertTo", "Input converted to the result's element kind.",
                verify=True)
    c.node("ExternalFunctionCall",
           members=[("Inputs", INPUT_LIST), ("FunctionName", "string"),
                    ("FunctionImpl", "string"), ("FunctionKind", "string")],
           results=["Result"], side_effects=True,
           doc="A call of a function outside the graph over Inputs.")

    # Audio.
    c.node("AudioSpectrogram",
           inputs=["Input", "Window", "TwiddleFactors", "BitReverseIndices",
                   "ComplexToRealWeights"],
           members=[("WindowSize", "unsigned"), ("WindowStride", "unsigned"),
                    ("MagnitudeSquared", "bool")],
           results=["Spectrogram"],
           doc="The spectrogram of the samples of Input.", verify=True)
    c.node("MFCC", inputs=["Spectrogram", "MelWeights", "MelRanges", "DctMat"],
           members=[("SampleRate", "float"), ("LowerFrequency", "float"),
                    ("UpperFrequency", "float"), ("FilterBankCount", "unsigned"),
                    ("NumCoefficients", "unsigned")],
           results=["Coefficients"],
           doc="The mel-frequency cepstral coefficients of each row.",
           verify=True)

    # Detection.
    c.node("NonMaxSuppression", inputs=["Boxes", "Scores"],
           members=[("CenterPointBox", "unsigned"),
                    ("MaxOutputBoxesPerClass", "unsigned"),
                    ("IouThreshold", "float"), ("ScoreThreshold", "float"),
                    ("IsTFVersion4", "bool")],
           results=["Indices", "NumberOfSelectedIndices"],
           doc="The boxes that non-maximum suppression keeps.", verify=True)
    c.node("TFLiteDetectionPostProcess", inputs=["Boxes", "Scores", "Anchors"],
           members=[(m, "unsigned") for m in
                    ["NumClasses", "MaxDetections", "MaxClassesPerDetection",
                     "MaxDetectionsPerClass"]] +
           [(m, "float") for m in
            ["IouThreshold", "ScoreThreshold", "XScale", "YScale", "HScale",
             "WScale"]] + [("RegularNMS", "bool")],
           results=["DetectionBoxes", "DetectionClasses", "DetectionScores",
                    "NumDetections"],
           doc="The best detections of decoded, suppressed box encodings.",
           verify=True)
    c.node("ROIAlign", inputs=["FeatureMap", "Boxes", "BatchIndices"],
           members=[("Mode", "unsigned"), ("OutputHeight", "unsigned"),
                    ("OutputWidth", "unsigned"), ("SamplingRatio", "unsigned"),
                    ("SpatialScale", "float"), ("Aligned", "bool"),
                    ("Rotated", "bool")],
           results=["Result"],
           doc="Each box of Boxes pooled into a fixed grid; Mode is a "
               "PoolingMode.", verify=True)
    c.node("BBoxTransform", inputs=["Rois", "Deltas", "ImInfo"],
           members=[("Weights", "float list"), ("ApplyScale", "bool"),
                    ("Rotated", "bool"), ("AngleBoundOn", "bool"),
                    ("AngleBoundLo", "int64"), ("AngleBoundHi", "int64"),
                    ("ClipAngleThresh", "float"), ("LegacyPlusOne", "bool")],
           results=["BoxOut", "RoiBatchSplits"],
           doc="The regions Rois moved by the weighted Deltas.", verify=True)
    c.node("CollectRpnProposals",
           members=[("RoisIn", INPUT_LIST), ("RoisProbsIn", INPUT_LIST),
                    ("RpnMaxLevel", "int64"), ("RpnMinLevel", "int64"),
                    ("RpnPostNmsTopN", "unsigned")],
           results=["Result"],
           doc="The RpnPostNmsTopN most probable proposals of all levels.",
           verify=True)
    elementwise("LookupTable",
                "Operator with OperatorArgs applied through Table and TableIdx.",
                inputs=("Input", "Table", "TableIdx"),
                members=[("Operator", "LUTOperator"),
                         ("OperatorArgs", "float list")])
