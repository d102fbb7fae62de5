#!/usr/bin/env bash
# Builds the libFuzzer harnesses (build type Fuzz, clang) and runs each for a
# while on a seed corpus made here from the committed models.
# Usage: scripts/fuzz.sh [seconds-per-harness] [harness...]
#   harnesses: FuzzONNXModel FuzzONNXModelFile FuzzONNXModelFileRead
#              FuzzONNXRun FuzzONNXBackends
#              FuzzONNXTextModel FuzzONNXZipModel
#              FuzzTensorFile FuzzZipArchive FuzzTypeText FuzzYamlFiles
#              FuzzPngImage FuzzPpmImage FuzzNumpy FuzzCaffe2Model
#              FuzzCaffe2TextModel FuzzTFLiteModel FuzzTFLiteLoad
#              FuzzTensorSerialization (default: all)
# Environment: FUZZ_BUILD_DIR (default build-fuzz), FUZZ_JOBS (harnesses run
# side by side, default 1), FUZZ_WORK (corpora and findings, default
# $FUZZ_BUILD_DIR/fuzz-work). Crashing inputs are left as crash-* files in
# the harness's work folder.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
all=(FuzzONNXModel FuzzONNXModelFile FuzzONNXModelFileRead FuzzONNXRun FuzzONNXBackends FuzzONNXTextModel FuzzONNXZipModel FuzzTensorFile
     FuzzZipArchive FuzzTypeText FuzzYamlFiles FuzzPngImage FuzzPpmImage
     FuzzNumpy FuzzCaffe2Model FuzzCaffe2TextModel FuzzTFLiteModel
     FuzzTFLiteLoad FuzzTensorSerialization)
harnesses=("$@")
[ ${#harnesses[@]} -eq 0 ] && harnesses=("${all[@]}")
build_dir=${FUZZ_BUILD_DIR:-build-fuzz}
work=${FUZZ_WORK:-$build_dir/fuzz-work}
jobs=${FUZZ_JOBS:-1}

unset CCACHE_BASEDIR
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Fuzz >/dev/null
cmake --build "$build_dir" -j "${FUZZ_BUILD_JOBS:-6}" --target "${harnesses[@]}"
python3 scripts/check-build-order.py "$build_dir"
bin=$(cd "$build_dir" && pwd)/fuzz
mkdir -p "$work"
work=$(cd "$work" && pwd)

py=/usr/bin/python3
models=tests/models

# Seeds: tiny inputs of each reader's form, made afresh on every run.
seed() { # seed <harness> <name> <printf-format> [args...]
  local dir=$work/$1/seeds
  mkdir -p "$dir"
  shift
  local name=$1
  shift
  # shellcheck disable=SC2059
  printf "$@" >"$dir/$name"
}

make_seeds() {
  local h
  for h in "${all[@]}"; do mkdir -p "$work/$h/seeds" "$work/$h/corpus"; done
  cp $models/*.onnx "$work/FuzzONNXModel/seeds/" 2>/dev/null || true
  cp $models/operators/*.onnx "$work/FuzzONNXModel/seeds/" 2>/dev/null || true
  # Models that run: the committed networks and operator models.
  cp $models/*.onnx $models/operators/*.onnx "$work/FuzzONNXRun/seeds/" \
    2>/dev/null || true
  cp tests/images/*.png examples/digits/images/*.png \
    "$work/FuzzPngImage/seeds/" 2>/dev/null || true
  cp tests/images/*.ppm "$work/FuzzPpmImage/seeds/" 2>/dev/null || true
  cp examples/digits/images/*.npy "$work/FuzzNumpy/seeds/" 2>/dev/null || true
  # Caffe2 pairs: each committed network with its weights after the
  # separator of fuzz/Caffe2ModelLoad.h, as text and, through protoc, binary.
  local sep='\n#--init--#\n' net
  for net in $models/caffe2/*.predict.pbtxt; do
    net=${net%.predict.pbtxt}
    { cat "$net.predict.pbtxt"; printf "$sep"; cat "$net.init.pbtxt"; } \
      >"$work/FuzzCaffe2TextModel/seeds/$(basename "$net").pbtxt"
    { protoc --encode=tarq.caffe2.NetDef -Ilib/Importer Caffe2Schema.proto \
        <"$net.predict.pbtxt"; printf "$sep"
      protoc --encode=tarq.caffe2.NetDef -Ilib/Importer Caffe2Schema.proto \
        <"$net.init.pbtxt"; } \
      >"$work/FuzzCaffe2Model/seeds/$(basename "$net").pb" 2>/dev/null || true
  done
  # One tiny pair per operator type, so that the fuzzers start inside every
  # loader.
  local type
  for type in Gelu Conv ConvRelu Softmax PRelu ConvTranspose Int8Conv \
      LayerNorm Int8SumRelu Int8Relu Int8Quantize Int8Dequantize MaxPool \
      AveragePool Int8MaxPool Int8AveragePool SpatialBN Bucketize \
      ResizeNearest Concat FC FCTransposed Int8FC FbFCPacked ChannelShuffle \
      Squeeze Swish Logit EQ Tile Transpose NCHW2NHWC Copy Slice Clip MatMul \
      Cast HalfToFloat ScatterAssign ConstantFill UniformFill GaussianFill \
      SigmoidCrossEntropyWithLogits ElementwiseLinear AveragedLoss Mod Scale \
      SparseLengthsSumFused8BitRowwise LengthsRangeFill ReduceBackSum RMSNorm \
      Mean Negative LpNorm ArgMin Sign Softplus TopK \
      FillExamplesWithIndicator BatchSparseToDense SparseLabelSplit Log1p \
      ReduceBackMean Relu Add Reshape; do
    seed FuzzCaffe2TextModel "op-$type" 'op { type: "%s" input: "x" input: "w" input: "b" output: "y" arg { name: "kernel" i: 2 } }\nexternal_input: "x"\nexternal_output: "y"\n#--init--#\nop { type: "GivenTensorFill" output: "w" arg { name: "shape" ints: 2 ints: 2 ints: 2 ints: 2 } arg { name: "values" floats: 1 floats: 2 floats: 3 floats: 4 floats: 5 floats: 6 floats: 7 floats: 8 floats: 1 floats: 2 floats: 3 floats: 4 floats: 5 floats: 6 floats: 7 floats: 8 } }\nop { type: "GivenTensorFill" output: "b" arg { name: "shape" ints: 2 } arg { name: "values" floats: 1 floats: 2 } }\n' "$type"
  done
  cp $models/tflite/*.tflite $models/tflite_operators/*.tflite \
    "$work/FuzzTFLiteModel/seeds/" 2>/dev/null || true
  seed FuzzTFLiteModel empty ''
  cp "$work/FuzzTFLiteModel/seeds/"* "$work/FuzzTFLiteLoad/seeds/"
  seed FuzzPpmImage grey2x1 'P5\n2 1\n255\n\001\002'
  seed FuzzTensorSerialization text 'float<2 x 3>\n1, 2.5, -3, 4, 5e3, 6, '
  seed FuzzTensorSerialization special 'float<2 x 3>\nnan, -nan, inf, -inf, -0, 1, '
  seed FuzzTensorSerialization payloads 'float16<3>\nnan(0x101), -nan(0x3ff), 6e-08, '
  seed FuzzTensorSerialization integers 'index64<3>\n-9223372036854775808, 1.23457e+06, 9223372036854775807, '
  seed FuzzTensorSerialization binary 'i8[S:0.5 O:1]<3 x 2>\001\002\003\004\005\006'
  seed FuzzTensorSerialization input '1 1 2 2\n1 2 3 4\n'
  seed FuzzONNXModel empty ''
  seed FuzzONNXTextModel gemm 'ir_version: 7\nopset_import { domain: "" version: 13 }\ngraph {\n  node { input: "x" input: "w" output: "y" op_type: "Gemm" }\n  initializer { dims: 2 dims: 2 data_type: 1 float_data: 1 float_data: 2 float_data: 3 float_data: 4 name: "w" }\n  input { name: "x" type { tensor_type { elem_type: 1 shape { dim { dim_value: 1 } dim { dim_value: 2 } } } } }\n  output { name: "y" }\n}\n'
  seed FuzzONNXTextModel conv 'ir_version: 7\nopset_import { version: 11 }\ngraph {\n  node { input: "x" input: "w" output: "y" op_type: "Conv" attribute { name: "pads" ints: 1 ints: 1 ints: 1 ints: 1 type: INTS } }\n  initializer { dims: 1 dims: 1 dims: 3 dims: 3 data_type: 1 raw_data: "\\000\\000\\200?\\000\\000\\200?\\000\\000\\200?\\000\\000\\200?\\000\\000\\200?\\000\\000\\200?\\000\\000\\200?\\000\\000\\200?\\000\\000\\200?" name: "w" doc_string: "float" }\n  input { name: "x" type { tensor_type { elem_type: 2 shape { dim { dim_value: 1 } dim { dim_value: 1 } dim { dim_value: 4 } dim { dim_value: 4 } } } } }\n  output { name: "y" }\n}\n'
  seed FuzzTypeText float 'float<2 x 3>'
  seed FuzzTypeText quant 'i8[S:0.5 O:3][-65.500,62.000]<2 x 3>'
  seed FuzzTypeText compact 'ui8:0.25:10'
  seed FuzzTypeText items '$elemKind:i8$qScale:0.5$qOffset:-3$strides:12,4,1'
  # Scales in the shortest form that reads back, the fixed form of earlier
  # files, a scale with text after it, and prose after a kind's name.
  seed FuzzTypeText tiny 'i8:3e-38:3'
  seed FuzzTypeText subnormal 'ui8:3e-39:200'
  seed FuzzTypeText fixed 'i8:0.500000000000000000000000000000:3'
  seed FuzzTypeText trailing 'i8:0.05xyz:3'
  seed FuzzTypeText prose 'float: the image, NCHW'
  seed FuzzTypeText nobreak 'i8:\302\2400.05\342\200\211:3'
  seed FuzzTypeText bom '\357\273\277i8\343\200\200:0.05:3'
  seed FuzzTypeText i64items '$elemKind:i64$qScale:2.5e-07$qOffset:2$layout:*'
  seed FuzzYamlFiles devices '\000- name: dev0\n  backendName: Interpreter\n  parameters: |\n    a=1\n'
  seed FuzzYamlFiles strmap '\001a: b\nc: "d e"\n'
  seed FuzzYamlFiles graph '\002- passName: DCE\n  convergenceMode: OnePass\n  enabledCompModes: [Infer, Train]\n  dceMode: None\n'
  seed FuzzYamlFiles ir '\003- passName: DSE\n  convergenceMode: OnePass\n  enabledCompModes: [Infer]\n'
  seed FuzzYamlFiles profile '\004---\nTarqToolsVersion: v\n...\n---\nGraphPreLowerHash: 0x00000000000000AB\n...\n---\n- NodeOutputName: a:0\n  Min: -1.0\n  Max: 2.0\n  Histogram: [ 1.0, 2.0 ]\n...\n'
  if [ -x "$py" ] && "$py" -c 'import onnx' 2>/dev/null; then
    "$py" - "$work" <<'PYEOF'
import os, sys, zipfile
from onnx import helper, TensorProto, numpy_helper
import numpy as np
work = sys.argv[1]
g = helper.make_graph(
    [helper.make_node("Relu", ["x"], ["y"])], "g",
    [helper.make_tensor_value_info("x", TensorProto.FLOAT, [2, 2])],
    [helper.make_tensor_value_info("y", TensorProto.FLOAT, [2, 2])],
    [numpy_helper.from_array(np.ones((2,), np.float32), "w")])
m = helper.make_model(g, opset_imports=[helper.make_opsetid("", 13)])
m.ir_version = 7
model = m.SerializeToString()
open(os.path.join(work, "FuzzONNXModel/seeds/relu.onnx"), "wb").write(model)
w = numpy_helper.from_array(np.arange(6, dtype=np.float32).reshape(2, 3), "a")
t = helper.make_graph([], "t", [], [], [w, numpy_helper.from_array(
    np.arange(3, dtype=np.int64), "b")])
open(os.path.join(work, "FuzzTensorFile/seeds/ab.onnx"), "wb").write(
    t.SerializeToString() + b"\x01")
# One tiny model per operator and input pattern, so that the fuzzers start
# inside every loader.
ops = """Relu Sigmoid Tanh Exp Log Neg Abs Ceil Floor Shape Sqrt Sqr Reciprocal
Sum LRN Min Max Add Sub Mul Div Pow Split Reshape Flatten Dropout Identity
Alias ReduceMean ReduceSum ReduceProd ReduceMin ReduceMax ReduceSumSquare
BatchMatMul BatchOneHot SparseLengthsSum SparseLengthsWeightedSum
EmbeddingBag Embedding LengthsToRanges BatchBoxCox DotProduct ReplaceNaN
LengthsSum ExpandDims SparseToDense SparseToDenseMask Gather BatchGather
GatherND GatherRanges Less And Or Xor Not Conv MaxPool AveragePool
GlobalAveragePool BatchNormalization InstanceNormalization FCTransposed Gemm
MatMul Constant ConstantOfShape Splat Squeeze Unsqueeze Concat Softmax
LogSoftmax Transpose
ChannelwiseQuantizedConvolution ConvTranspose Upsample Resize RNN GRU LSTM
Loop If Range Slice InsertTensor Flip Pad Tile Expand DepthToSpace
SpaceToDepth ArgMin ArgMax ReduceL2 NonZero CumSum TopK Quantize
QuantizeLinear Dequantize DequantizeLinear RescaleQuantized Cast ConvertTo
RowwiseQuantizedSparseLengthsWeightedSum
FusedRowwiseQuantizedSparseLengthsWeightedSum
FusedRowwiseQuantizedSparseLengthsSum FullyConnected
RowwiseQuantizedFullyConnected PRelu Sin Cos Erf Asin Acos Atan Sign
HardSigmoid LeakyRelu Clip Equal CmpLTE Mean Select Where Regression
BatchedAdd ScatterAssign ScatterND ScatterData IntLookupTable
LengthsRangeFill NonMaxSuppression NonMaxSuppressionV4 RoiAlign
AdaptiveAvgPool AudioSpectrogram MFCC Round IsNaN HardSwish Softplus Greater
LessOrEqual GreaterOrEqual Mod GatherElements LayerNormalization""".split()
# Attributes that let the operators above get past their first checks.
op_attrs = {"RNN": {"hidden_size": 2}, "GRU": {"hidden_size": 2},
            "LSTM": {"hidden_size": 2}, "DepthToSpace": {"blocksize": 2},
            "SpaceToDepth": {"blocksize": 2}, "Cast": {"to": 1},
            "Quantize": {"scale": 0.5, "offset": 0, "elem_kind": "i8"},
            "RescaleQuantized": {"scale": 0.5, "offset": 0},
            "InsertTensor": {"start": [0, 0, 0, 0]},
            "IntLookupTable": {"values": [0], "shape": [1]},
            "LengthsRangeFill": {"size": 2}, "Select": {"shape": [2, 3, 4, 4]},
            "AdaptiveAvgPool": {"output_size": [1, 1]},
            "AudioSpectrogram": {"window_size": 4, "stride": 2},
            "MFCC": {"sample_rate": 16000.0, "lower_frequency_limit": 20.0,
                     "upper_frequency_limit": 4000.0,
                     "filterbank_channel_count": 4,
                     "dct_coefficient_count": 2},
            "NonMaxSuppressionV4": {"pad_to_max_output_size": 1},
            "Resize": {"coordinate_transformation_mode": "asymmetric",
                       "nearest_mode": "floor"}}
patterns = [["x"], ["x", "w"], ["x", "i"], ["w", "i", "l"], ["x", "w", "b"],
            ["x", "w", "b", "w", "b"]]
inits = [numpy_helper.from_array(np.ones((2, 3, 4, 4), np.float32), "w"),
         numpy_helper.from_array(np.ones((3,), np.float32), "b"),
         numpy_helper.from_array(np.array([0, 1], np.int64), "i"),
         numpy_helper.from_array(np.array([1, 1], np.int32), "l")]
for op in ops:
    for k, ins in enumerate(patterns):
        attrs = {"size": 3} if op == "LRN" else dict(op_attrs.get(op, {}))
        if op in ("MaxPool", "AveragePool"):
            attrs = {"kernel_shape": [2, 2]}
        node = helper.make_node(op, ins, ["y"], **attrs)
        g = helper.make_graph(
            [node], "g",
            [helper.make_tensor_value_info("x", TensorProto.FLOAT, [2, 3, 4, 4])],
            [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)],
            [t for t in inits if t.name in ins])
        m = helper.make_model(g, opset_imports=[helper.make_opsetid("", 13)])
        m.ir_version = 7
        open(os.path.join(work, "FuzzONNXModel/seeds", "%s-%d.onnx" % (op, k)),
             "wb").write(m.SerializeToString())
        if k < 2:
            open(os.path.join(work, "FuzzONNXTextModel/seeds",
                              "%s-%d.onnxtxt" % (op, k)), "w").write(str(m))
# Standard operators that the writer writes, in forms that load, so that the
# fuzzers start past their checks.
loadable = [
    ("mod-int", helper.make_node("Mod", ["i", "i"], ["y"]), []),
    ("mod-fmod", helper.make_node("Mod", ["x", "w"], ["y"], fmod=1), [inits[0]]),
    ("greater", helper.make_node("Greater", ["x", "w"], ["y"]), [inits[0]]),
    ("cumsum-axis", helper.make_node("CumSum", ["x", "a"], ["y"], exclusive=1,
                                     reverse=1),
     [numpy_helper.from_array(np.array(-1, np.int64), "a")]),
    ("gather-elements", helper.make_node("GatherElements", ["x", "gi"], ["y"],
                                         axis=-1),
     [numpy_helper.from_array(-np.ones((2, 3, 4, 2), np.int64), "gi")]),
    ("layernorm", helper.make_node("LayerNormalization", ["x", "s", "s"],
                                   ["y", "m", "v"], axis=-2),
     [numpy_helper.from_array(np.ones((4, 4), np.float32), "s")]),
]
for name, node, extra in loadable:
    g = helper.make_graph(
        [node], "g",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [2, 3, 4, 4])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)],
        [t for t in inits if t.name in node.input] + extra)
    m = helper.make_model(g, opset_imports=[helper.make_opsetid("", 17)])
    m.ir_version = 8
    for h in ("FuzzONNXModel", "FuzzONNXRun"):
        open(os.path.join(work, h, "seeds", "std-%s.onnx" % name),
             "wb").write(m.SerializeToString())
    open(os.path.join(work, "FuzzONNXTextModel/seeds",
                      "std-%s.onnxtxt" % name), "w").write(str(m))
# Models of the system's own writer in custom-operator mode: every node a
# "Tarq_" operator with the types of its operands and its members.
def items(kind, layout="*"):
    return "$offline:0$trainable:0$layout:%s$elemKind:%s" % (layout, kind)
def vi(name, elem, shape, kind):
    v = helper.make_tensor_value_info(name, elem, shape)
    v.doc_string = items(kind)
    return v
def types(node, io, idx, kind, shape, q=None):
    node.attribute.extend([helper.make_attribute("%s%d_elemKind" % (io, idx), kind),
                           helper.make_attribute("%s%d_shape" % (io, idx), shape)])
    if q:
        node.attribute.extend([helper.make_attribute("%s%d_qScale" % (io, idx), q[0]),
                               helper.make_attribute("%s%d_qOffset" % (io, idx), q[1])])
F = ("float", TensorProto.FLOAT)
custom = [
    ("relu", "Tarq_Relu", ["x"], [(F, [2, 3])], {}),
    ("add", "Tarq_Add", ["x", "x"], [(F, [2, 3])], {}),
    ("floordiv", "Tarq_FloorDiv", ["x", "x"], [(F, [2, 3])], {"Truncate": 1}),
    ("concat", "Tarq_Concat", [], [(F, [4, 3])], {"Inputs": ["x", "x"], "Dim": 0}),
    ("topk", "Tarq_TopK", ["x"], [(F, [2, 2]), (("index64", TensorProto.INT64), [2, 2])], {"K": 2}),
    ("cumsum", "Tarq_CumSum", ["x"], [(F, [2, 3])], {"Dim": -1, "Exclusive": 0, "Reverse": 1}),
    ("transpose", "Tarq_Transpose", ["x"], [(F, [3, 2])], {"Shuffle": [1, 0], "Layout": "*"}),
    ("quantize", "Tarq_Quantize", ["x"], [(("i8", TensorProto.INT8), [2, 3], (0.5, 3))], {}),
    ("clip", "Tarq_Clip", ["x"], [(F, [2, 3])], {"Min": -1.0, "Max": 1.0}),
    ("resize", "Tarq_ResizeNearest", ["x"], [(F, [4, 6])], {"Scale": [2.0, 2.0]}),
    # Fewer output names than results, more input names than inputs.
    ("maxpool-one-output", "Tarq_MaxPool", ["x"], [(F, [2, 3])],
     {"Kernels": [1, 1], "Strides": [1, 1], "Pads": [0, 0, 0, 0], "Layout": 0}),
    ("argmin-extra-inputs", "Tarq_ArgMin", ["x", "x", "x"],
     [(("index64", TensorProto.INT64), [2])], {"Axis": 1, "KeepDims": 0}),
]
for name, op, ins, outs, attrs in custom:
    node = helper.make_node(op, ins, ["y%d" % i for i in range(len(outs))], name=name)
    for i, _ in enumerate(ins):
        types(node, "i", i, "float", [2, 3])
    for i, out in enumerate(outs):
        types(node, "o", i, out[0][0], out[1], out[2] if len(out) > 2 else None)
    for k, v in attrs.items():
        node.attribute.append(helper.make_attribute(k, v))
    g = helper.make_graph([node], "tarq", [vi("x", TensorProto.FLOAT, [2, 3], "float")],
                          [vi("y%d" % i, o[0][1], o[1], o[0][0]) for i, o in enumerate(outs)])
    m = helper.make_model(g, opset_imports=[helper.make_opsetid("", 9)],
                          producer_name="TarqONNXModelWriter")
    m.ir_version = 7
    open(os.path.join(work, "FuzzONNXModel/seeds", "custom-%s.onnx" % name),
         "wb").write(m.SerializeToString())
    open(os.path.join(work, "FuzzONNXTextModel/seeds", "custom-%s.onnxtxt" % name),
         "w").write(str(m))
# A network of two partitions, as the host manager serializes one.
n0 = helper.make_node("Tarq_Relu", ["x"], ["r"], name="relu")
types(n0, "i", 0, "float", [2, 3]); types(n0, "o", 0, "float", [2, 3])
n0.attribute.append(helper.make_attribute("partitionName", "p0"))
s0 = helper.make_node("Identity", ["r"], ["mid"], name="s0")
s0.attribute.extend([helper.make_attribute("partitionName", "p0"),
                     helper.make_attribute("isIntermediateOutputForDAG", 1)])
n1 = helper.make_node("Tarq_Tanh", ["mid"], ["y"], name="tanh")
types(n1, "i", 0, "float", [2, 3]); types(n1, "o", 0, "float", [2, 3])
n1.attribute.append(helper.make_attribute("partitionName", "p1"))
g = helper.make_graph([n0, s0, n1], "tarq", [vi("x", TensorProto.FLOAT, [2, 3], "float")],
                      [vi("y", TensorProto.FLOAT, [2, 3], "float")])
m = helper.make_model(g, opset_imports=[helper.make_opsetid("", 9)],
                      producer_name="TarqONNXModelWriter")
m.ir_version = 7
for i, (p, dev) in enumerate([("p0", 0), ("p1", 1)]):
    pre = "partition_%d_" % i
    for k, v in [("name", p), ("numLogicalDevices", "1"), ("logicalDevice_0", str(dev)),
                 ("backendName", "Interpreter"), ("size", "0"),
                 ("BackendHint_executionUnits", "0"), ("numBackendSpecificOpts", "1"),
                 ("backendSpecificOpts_key_0", "k"), ("backendSpecificOpts_val_0", "v"),
                 ("replicationCount", "1")]:
        m.metadata_props.add(key=pre + k, value=v)
m.metadata_props.add(key="numPartitions", value="2")
open(os.path.join(work, "FuzzONNXModel/seeds/custom-partitions.onnx"), "wb").write(
    m.SerializeToString())
open(os.path.join(work, "FuzzONNXTextModel/seeds/custom-partitions.onnxtxt"), "w").write(str(m))
# Records of constant folding as the writer leaves them in standard mode:
# each folded constant an initializer that names its subgraph and result,
# the tensors the subgraph's operators read among the root's initializers.
def record(name, sub_nodes, sub_outs, inits, folded, nodes, outs):
    sub = helper.make_graph(sub_nodes, "", [], [
        helper.make_tensor_value_info(n, e, s) for n, e, s in sub_outs])
    holder = helper.make_node("Tarq__ConstFoldSubgraph", [], [folded[0][0].name],
                              name="fold", ConstFoldSubgraph=sub)
    for t, res in folded:
        t.external_data.add(key="ConstFoldNodeName", value="fold")
        t.external_data.add(key="ConstFoldResNo", value=str(res))
    g = helper.make_graph(
        [holder] + nodes, "tarq",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [2, 3])],
        [helper.make_tensor_value_info(n, e, s) for n, e, s in outs],
        inits + [t for t, _ in folded])
    m = helper.make_model(g, opset_imports=[helper.make_opsetid("", 13)],
                          producer_name="ONNXModelWriter")
    m.ir_version = 7
    open(os.path.join(work, "FuzzONNXModel/seeds", "record-%s.onnx" % name),
         "wb").write(m.SerializeToString())
c = np.array([[0.5, 4, -1, 2], [7, -3, 1, 6]], np.float32)
record("topk",
       [helper.make_node("TopK", ["c", "k"], ["v", "i"], name="tk")],
       [("v", TensorProto.FLOAT, [2, 3]), ("i", TensorProto.INT64, [2, 3])],
       [numpy_helper.from_array(c, "c"),
        numpy_helper.from_array(np.array([3], np.int64), "k")],
       [(numpy_helper.from_array(-np.sort(-c)[:, :3], "values"), 0),
        (numpy_helper.from_array(np.argsort(-c)[:, :3].astype(np.int64),
                                 "indices"), 1)],
       [helper.make_node("Add", ["x", "values"], ["out"]),
        helper.make_node("Identity", ["indices"], ["idx"])],
       [("out", TensorProto.FLOAT, [2, 3]), ("idx", TensorProto.INT64, [2, 3])])
c = np.arange(6, dtype=np.float32).reshape(2, 3)
record("broadcast",
       [helper.make_node("Reshape", ["two", "shape"], ["r"], name="bc_r"),
        helper.make_node("Expand", ["r", "dims"], ["bc"], name="bc"),
        helper.make_node("Mul", ["c", "bc"], ["mul"], name="mul")],
       [("mul", TensorProto.FLOAT, [2, 3])],
       [numpy_helper.from_array(c, "c"),
        numpy_helper.from_array(np.array([2], np.float32), "two"),
        numpy_helper.from_array(np.array([1, 1], np.int64), "shape"),
        numpy_helper.from_array(np.array([2, 3], np.int64), "dims")],
       [(numpy_helper.from_array(c * 2, "folded"), 0)],
       [helper.make_node("Add", ["x", "folded"], ["out"])],
       [("out", TensorProto.FLOAT, [2, 3])])
# Weights and values whose type texts give what the ONNX type alone does
# not, and others' prose.
typed = [("w8", np.array([1, -2], np.int8), "i8:3e-38:3"),
         ("w64", np.array([5, -7], np.int64), "i64:0.5:2"),
         ("wu", np.array([1, 200], np.uint8), "uindex8"),
         ("wd", np.array([0.1, 1e-300], np.float64), ""),
         ("wp", np.array([3, 4], np.int32), "index32: token ids")]
inits_t = []
for n, a, doc in typed:
    t = numpy_helper.from_array(a, n)
    t.doc_string = doc
    inits_t.append(t)
xin = helper.make_tensor_value_info("x", TensorProto.FLOAT, [2])
xin.doc_string = "float: the image"
mask = helper.make_tensor_value_info("mask", TensorProto.BOOL, [2])
mask.doc_string = "bool:mask"
g = helper.make_graph(
    [helper.make_node("Identity", [n], [n + "_out"]) for n, _, _ in typed], "g",
    [xin, mask],
    [helper.make_tensor_value_info(n + "_out", t.data_type, [2])
     for (n, _, _), t in zip(typed, inits_t)], inits_t)
m = helper.make_model(g, opset_imports=[helper.make_opsetid("", 13)])
m.ir_version = 7
open(os.path.join(work, "FuzzONNXModel/seeds/typed-values.onnx"), "wb").write(
    m.SerializeToString())
# Models that both backends compile and run, with operands of the harness's
# own input kinds, so that the backends' comparison starts in their kernels.
F, I64, I32, B = (TensorProto.FLOAT, TensorProto.INT64, TensorProto.INT32,
                  TensorProto.BOOL)
N = helper.make_node
def arr(v, dt=np.float32):
    return np.asarray(v, dt)
def both(name, nodes, inputs, inits=(), outs=("y",), opset=13):
    """inputs: (name, ONNX type, shape); inits: (name, array)."""
    if not isinstance(nodes, list):
        nodes = [nodes]
    g = helper.make_graph(
        nodes, "g", [helper.make_tensor_value_info(*i) for i in inputs],
        [helper.make_tensor_value_info(o, TensorProto.UNDEFINED, None)
         for o in outs],
        [numpy_helper.from_array(v, k) for k, v in inits])
    m = helper.make_model(g, opset_imports=[helper.make_opsetid("", opset)])
    m.ir_version = 7
    open(os.path.join(work, "FuzzONNXBackends/seeds", "both-%s.onnx" % name),
         "wb").write(m.SerializeToString())
def fx(*shape):
    return ("x", F, list(shape))
w34 = arr(np.arange(12).reshape(3, 4) / 4 - 1)
wc = arr(np.arange(54).reshape(2, 3, 3, 3) % 5 / 4 - 0.5)
i64 = lambda v: arr(v, np.int64)
# Matrix operators and normalizations.
both("gemm", N("Gemm", ["x", "w", "b"], ["y"], alpha=0.5, beta=2.0, transB=1),
     [fx(2, 4)], [("w", w34), ("b", arr([1, -1, 0.5]))])
both("gemm-transA", N("Gemm", ["x", "w"], ["y"], transA=1), [fx(4, 2)],
     [("w", w34.T.copy())])
both("matmul-batched", N("MatMul", ["x", "z"], ["y"]),
     [fx(2, 3, 4), ("z", F, [2, 4, 5])])
both("matmul-broadcast", N("MatMul", ["x", "w"], ["y"]), [fx(2, 3, 3)],
     [("w", arr(np.eye(3)[:, :2]))])
both("batchnorm", N("BatchNormalization", ["x", "s", "b", "m", "v"], ["y"],
                    epsilon=1e-3), [fx(2, 3, 4, 4)],
     [("s", arr([1, 2, 0.5])), ("b", arr([0, 1, -1])),
      ("m", arr([0.5, 0, -0.5])), ("v", arr([1, 0.25, 4]))])
both("instancenorm", N("InstanceNormalization", ["x", "s", "b"], ["y"]),
     [fx(2, 3, 4, 4)], [("s", arr([1, 2, 0.5])), ("b", arr([0, 1, -1]))])
both("layernorm", N("LayerNormalization", ["x", "s", "b"], ["y"], axis=-1),
     [fx(2, 3, 8)], [("s", arr(np.linspace(0.5, 2, 8))),
                     ("b", arr(np.linspace(-1, 1, 8)))], opset=17)
both("lrn", N("LRN", ["x"], ["y"], size=3, alpha=0.5, beta=0.75, bias=2.0),
     [fx(1, 5, 3, 3)])
# Convolutions and pools with their attributes.
both("conv-strided", N("Conv", ["x", "w", "b"], ["y"], strides=[2, 2],
                       pads=[1, 0, 1, 2], dilations=[1, 2]),
     [fx(1, 3, 7, 8)], [("w", wc), ("b", arr([0.5, -0.5]))])
both("conv-group", N("Conv", ["x", "w"], ["y"], group=2, kernel_shape=[2, 2]),
     [fx(1, 4, 5, 5)], [("w", arr(np.arange(48).reshape(6, 2, 2, 2) % 7 / 3 - 1))])
both("conv-depthwise", N("Conv", ["x", "w"], ["y"], group=4, pads=[1, 1, 1, 1]),
     [fx(1, 4, 5, 5)], [("w", arr(np.arange(36).reshape(4, 1, 3, 3) % 5 / 2 - 1))])
both("conv-relu-pool",
     [N("Conv", ["x", "w"], ["c"]), N("Relu", ["c"], ["r"]),
      N("MaxPool", ["r"], ["y"], kernel_shape=[2, 2], strides=[1, 2],
        pads=[0, 1, 1, 0])], [fx(1, 3, 6, 6)], [("w", wc)])
both("conv1d", N("Conv", ["x", "w"], ["y"], pads=[1, 1]), [fx(2, 3, 9)],
     [("w", arr(np.arange(18).reshape(2, 3, 3) % 4 - 1.5))])
both("avgpool-pads", N("AveragePool", ["x"], ["y"], kernel_shape=[3, 3],
                       pads=[1, 1, 1, 1], count_include_pad=0), [fx(1, 2, 5, 5)])
both("avgpool-incl", N("AveragePool", ["x"], ["y"], kernel_shape=[2, 3],
                       strides=[2, 1], pads=[1, 1, 0, 1], count_include_pad=1),
     [fx(1, 2, 5, 5)])
both("maxpool-ceil", N("MaxPool", ["x"], ["y"], kernel_shape=[3, 3],
                       strides=[2, 2], ceil_mode=1), [fx(1, 2, 6, 6)])
# Elementwise operators, broadcast, of every input kind.
for op in ["Add", "Sub", "Mul", "Div", "Max", "Min", "Pow", "Equal", "Less",
           "Greater"]:
    both("bcast-" + op, N(op, ["x", "z"], ["y"]), [fx(2, 3, 4), ("z", F, [3, 1])])
for op in ["Add", "Sub", "Mul", "Div", "Max", "Min", "Equal", "Less",
           "Greater", "Mod"]:
    both("int64-" + op, N(op, ["i", "j"], ["y"]),
         [("i", I64, [2, 6]), ("j", I64, [6])])
    both("int32-" + op, N(op, ["i", "j"], ["y"]),
         [("i", I32, [2, 6]), ("j", I32, [2, 6])])
for op in ["And", "Or", "Xor"]:
    both("bool-" + op, N(op, ["p", "q"], ["y"]), [("p", B, [2, 5]), ("q", B, [5])])
both("bool-not", N("Not", ["p"], ["y"]), [("p", B, [3, 4])])
both("where", N("Where", ["p", "x", "z"], ["y"]),
     [("p", B, [2, 3]), fx(2, 3), ("z", F, [1, 3])])
both("where-cmp", [N("Less", ["x", "z"], ["c"]),
                  N("Where", ["c", "x", "z"], ["y"])],
     [fx(4, 3), ("z", F, [4, 3])])
both("clip-min-max", N("Clip", ["x", "lo", "hi"], ["y"]), [fx(3, 5)],
     [("lo", arr(-0.5)), ("hi", arr(0.75))])
both("leakyrelu", N("LeakyRelu", ["x"], ["y"], alpha=0.3), [fx(3, 5)])
both("gelu-chain", [N("Mul", ["x", "x"], ["a"]), N("Tanh", ["a"], ["t"]),
                    N("Sigmoid", ["x"], ["s"]), N("Add", ["t", "s"], ["y"])],
     [fx(4, 4)])
both("exp-log", [N("Exp", ["x"], ["e"]), N("Log", ["e"], ["y"])], [fx(4, 5)])
# Reductions, arg-max, top-k, softmax.
for op in ["ReduceSum", "ReduceMean", "ReduceMax", "ReduceMin", "ReduceProd",
           "ReduceSumSquare", "ReduceL2"]:
    both("axes-" + op, N(op, ["x"], ["y"], axes=[1, 2], keepdims=0),
         [fx(2, 3, 4, 2)])
both("argmax-ties", N("ArgMax", ["x"], ["y"], axis=1, keepdims=1), [fx(3, 8)])
both("argmin-last", N("ArgMin", ["x"], ["y"], axis=-1, keepdims=0),
     [fx(2, 3, 8)])
both("topk-ties", N("TopK", ["x", "k"], ["y", "idx"]), [fx(3, 9)],
     [("k", i64([4]))], outs=("y", "idx"))
both("softmax-axis", N("Softmax", ["x"], ["y"], axis=-1), [fx(2, 3, 7)])
both("logsoftmax-axis", N("LogSoftmax", ["x"], ["y"], axis=1), [fx(3, 6)])
# Data movement.
both("concat-3", N("Concat", ["x", "z", "x"], ["y"], axis=1),
     [fx(2, 3, 2), ("z", F, [2, 1, 2])])
both("transpose-4d", N("Transpose", ["x"], ["y"], perm=[0, 3, 1, 2]),
     [fx(2, 3, 4, 5)])
both("gather-axis1", N("Gather", ["x", "i"], ["y"], axis=1),
     [fx(3, 8), ("i", I64, [2, 3])])
both("gather-neg", N("Gather", ["x", "i"], ["y"], axis=0), [fx(5, 3)],
     [("i", i64([-1, 0, -5, 4]))])
both("gathernd", N("GatherND", ["x", "i"], ["y"]),
     [fx(8, 8, 2), ("i", I64, [3, 2])])
both("scatternd", N("ScatterND", ["x", "i", "u"], ["y"]),
     [fx(8, 3), ("u", F, [2, 3])], [("i", i64([[1], [5]]))])
both("tile", N("Tile", ["x", "r"], ["y"]), [fx(2, 3)], [("r", i64([3, 2]))])
both("expand", N("Expand", ["x", "s"], ["y"]), [fx(3, 1)],
     [("s", i64([2, 3, 4]))])
both("pad-const", N("Pad", ["x", "p", "c"], ["y"]), [fx(2, 5)],
     [("p", i64([1, -1, 0, 2])), ("c", arr(1.5))])
both("depthtospace", N("DepthToSpace", ["x"], ["y"], blocksize=2, mode="CRD"),
     [fx(1, 8, 2, 3)])
both("spacetodepth", N("SpaceToDepth", ["x"], ["y"], blocksize=2),
     [fx(1, 2, 4, 6)])
both("reshape-squeeze", [N("Reshape", ["x", "s"], ["r"]),
                         N("Squeeze", ["r", "a"], ["y"])], [fx(2, 6)],
     [("s", i64([3, 1, -1])), ("a", i64([1]))])
both("range", N("Range", ["s", "l", "d"], ["y"]), [],
     [("s", arr(1.5)), ("l", arr(7.0)), ("d", arr(0.75))])
both("constantofshape",
     [N("ConstantOfShape", ["s"], ["c"],
        value=numpy_helper.from_array(arr([2.5]))),
      N("Add", ["c", "x"], ["y"])], [fx(2, 3)], [("s", i64([2, 3]))])
# Quantization operators, a recurrent network, a suppression.
for name, zero in [("qdq", arr(3, np.int8)), ("qdq-uint8", arr(128, np.uint8))]:
    both(name, [N("QuantizeLinear", ["x", "s", "z"], ["q"]),
                N("DequantizeLinear", ["q", "s", "z"], ["y"])], [fx(3, 5)],
         [("s", arr(0.05)), ("z", zero)])
both("qdq-add", [N("QuantizeLinear", ["x", "s", "z"], ["q"]),
                 N("DequantizeLinear", ["q", "s", "z"], ["d"]),
                 N("Add", ["d", "d"], ["y"])], [fx(3, 5)],
     [("s", arr(0.03)), ("z", arr(-2, np.int8))])
both("rnn-small", N("RNN", ["x", "W", "R"], ["y"], hidden_size=2), [fx(2, 1, 3)],
     [("W", arr(np.arange(6).reshape(1, 2, 3) / 6 - 0.5)),
      ("R", arr(np.arange(4).reshape(1, 2, 2) / 4 - 0.3))])
both("nms-inputs", N("NonMaxSuppression", ["bx", "sc", "k", "iou", "st"], ["y"]),
     [("bx", F, [2, 6, 4]), ("sc", F, [2, 2, 6])],
     [("k", i64([3])), ("iou", arr([0.3])), ("st", arr([0.0]))])
for h in ("FuzzONNXZipModel", "FuzzZipArchive"):
    with zipfile.ZipFile(os.path.join(work, h, "seeds/model.zip"), "w") as z:
        # Every record lives in the archive's one top-level folder.
        z.writestr("model/model", model)
        z.writestr("model/weights", "1")
        z.writestr("model/weight_0", w.SerializeToString())
PYEOF
  fi
  # The backends' comparison starts from every model that runs.
  cp "$work/FuzzONNXRun/seeds/"* "$work/FuzzONNXModel/seeds/"*-[0-9].onnx \
    "$work/FuzzONNXBackends/seeds/" 2>/dev/null || true
  # The file reader starts from every binary model.
  for h in FuzzONNXModelFile FuzzONNXModelFileRead; do
    cp "$work/FuzzONNXModel/seeds/"* "$work/$h/seeds/" 2>/dev/null || true
  done
}

make_seeds

run_one() { # run_one <harness>
  local h=$1 dir=$work/$1
  local log=$dir/run.log
  local dict=()
  # The file readers take the model harness's words.
  local words=${h/Load/Model}
  words=${words/%ModelFileRead/Model}
  words=${words/%ModelFile/Model}
  [ -f "fuzz/$words.dict" ] && dict=(-dict="$PWD/fuzz/$words.dict")
  (cd "$dir" && "$bin/$h" corpus seeds "${dict[@]}" \
      -max_total_time="$seconds" -max_len=65536 -timeout=20 -rss_limit_mb=4096 \
      -close_fd_mask=1 -print_final_stats=1 >"$log" 2>&1) || true
  local execs cov
  execs=$(grep -ao 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo '?')
  cov=$(grep -aEo 'cov: [0-9]+ ft: [0-9]+' "$log" | tail -1 || true)
  local found
  found=$(find "$dir" -maxdepth 1 -name 'crash-*' -o -maxdepth 1 -name 'leak-*' -o -maxdepth 1 -name 'timeout-*' -o -maxdepth 1 -name 'oom-*' | wc -l)
  printf '%-18s %5ss  executions %-10s %-22s findings %s\n' "$h" "$seconds" "$execs" "$cov" "$found"
}

running=0
for h in "${harnesses[@]}"; do
  run_one "$h" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n
    running=$((running - 1))
  fi
done
wait
