'use strict';
// ONNX Runtime's outputs for convolutions whose filter holds a NaN or an
// infinity where the window meets the pads, and for bilinear resizing of
// int32 tensors: what BackendsPadsAndRoundingTest.cpp checks both backends
// against. Run with Node.js and onnxruntime-node 1.31.1 installed once into
// $TARQ_ORT_DIR (default /tmp/tarq-ort, as ../shared/bench/ort-bench
// installs it):
//   node tests/models/kernels/make_ort_pads_fixtures.js
// It rewrites ort_pads.json beside itself. The models are written here in
// the protobuf wire format, so that no Python package is needed. Floats
// that JSON has no number for are the strings "nan", "inf" and "-inf". CI
// does not run this script.
//
// Convolutions: the source is NHWC, element i = 0.25 * ((7 i) % 11 - 5);
// the filter [OC, KH, KW, C / group], element j = 0.125 * ((5 j) % 9 - 4),
// but for the one element `bad` at `at` (its flat index); the bias b[d] =
// 0.1 * (d % 3 - 1). The output is NHWC.
const fs = require('fs');
const path = require('path');
const ortDir = process.env.TARQ_ORT_DIR || '/tmp/tarq-ort';
const ort = require(path.join(ortDir, 'node_modules', 'onnxruntime-node'));

//===----------------------------------------------------------------------===//
// Protobuf
//===----------------------------------------------------------------------===//

function varint(n) {
  let v = BigInt.asUintN(64, BigInt(n));
  const out = [];
  do {
    let b = Number(v & 0x7fn);
    v >>= 7n;
    if (v) b |= 0x80;
    out.push(b);
  } while (v);
  return Buffer.from(out);
}
const bytes = (field, b) =>
  Buffer.concat([varint((field << 3) | 2), varint(b.length), Buffer.from(b)]);
const number = (field, n) => Buffer.concat([varint(field << 3), varint(n)]);
const text = (field, s) => bytes(field, Buffer.from(s, 'utf8'));

const ATTR_INT = 2, ATTR_STRING = 3, ATTR_INTS = 7;
const attrInt = (name, i) =>
  Buffer.concat([text(1, name), number(3, i), number(20, ATTR_INT)]);
const attrInts = (name, xs) =>
  Buffer.concat([text(1, name), ...xs.map(x => number(8, x)), number(20, ATTR_INTS)]);
const attrString = (name, s) =>
  Buffer.concat([text(1, name), text(4, s), number(20, ATTR_STRING)]);

function node(op, inputs, outputs, attrs) {
  return Buffer.concat([...inputs.map(i => text(1, i)), ...outputs.map(o => text(2, o)),
                        text(4, op), ...attrs.map(a => bytes(5, a))]);
}
function valueInfo(name, elemType, dims) {
  const shape = Buffer.concat(dims.map(d => bytes(1, number(1, d))));
  const tensorType = Buffer.concat([number(1, elemType), bytes(2, shape)]);
  return Buffer.concat([text(1, name), bytes(2, bytes(1, tensorType))]);
}
function model(n, inputs, outputs) {
  const graph = Buffer.concat([bytes(1, n), text(2, 'g'), ...inputs.map(i => bytes(11, i)),
                               ...outputs.map(o => bytes(12, o))]);
  return Buffer.concat([number(1, 8), bytes(8, Buffer.concat([text(1, ''), number(2, 13)])),
                        bytes(7, graph)]);
}
const FLOAT = 1, INT32 = 6;

//===----------------------------------------------------------------------===//
// Convolutions
//===----------------------------------------------------------------------===//

const volume = d => d.reduce((a, b) => a * b, 1);
const encode = v => Number.isNaN(v) ? 'nan' : v === Infinity ? 'inf' : v === -Infinity ? '-inf' : v;

function outExtent(x, k, s, p0, p1, d) {
  return Math.floor((x + p0 + p1 - ((k - 1) * d + 1)) / s) + 1;
}

// name, NHWC input, output channels, kernels, strides, pads (top, left,
// bottom, right), group, dilations: one for each kernel of the CPU
// backend (generic, DKKC8 direct, DKKC8 Winograd, depthwise with and
// without a tail of channels) and the pads' forms.
const convShapes = [
  ['few_channels_3x3_p1', [1, 5, 5, 2], 3, [3, 3], [1, 1], [1, 1, 1, 1], 1, [1, 1]],
  ['dkkc8_3x3_s2_p1', [1, 6, 6, 8], 16, [3, 3], [2, 2], [1, 1, 1, 1], 1, [1, 1]],
  ['winograd_16_channels', [1, 6, 6, 16], 8, [3, 3], [1, 1], [1, 1, 1, 1], 1, [1, 1]],
  ['depthwise_16', [1, 6, 6, 16], 16, [3, 3], [1, 1], [1, 1, 1, 1], 16, [1, 1]],
  ['depthwise_9_s2', [1, 7, 7, 9], 9, [3, 3], [2, 2], [1, 1, 1, 1], 9, [1, 1]],
  ['dilated_p2', [1, 7, 7, 3], 2, [3, 3], [1, 1], [2, 2, 2, 2], 1, [2, 2]],
  ['pointwise_p1', [1, 3, 3, 4], 5, [1, 1], [1, 1], [1, 1, 1, 1], 1, [1, 1]],
  ['asymmetric_pads', [1, 4, 6, 3], 4, [2, 3], [1, 2], [0, 1, 1, 0], 1, [1, 1]],
  ['grouped_p1', [1, 5, 5, 4], 6, [3, 3], [1, 1], [1, 1, 1, 1], 2, [1, 1]],
  ['pads_beyond_kernel', [1, 2, 2, 2], 3, [2, 2], [2, 2], [2, 2, 2, 2], 1, [1, 1]],
];
// Where the bad element is, and what it is.
const convBad = [['first', 'nan'], ['first', 'inf'], ['last', '-inf']];

async function runConv([name, x, oc, k, s, p, group, dil], at, bad) {
  const [N, H, W, C] = x;
  const cg = C / group;
  const OH = outExtent(H, k[0], s[0], p[0], p[2], dil[0]);
  const OW = outExtent(W, k[1], s[1], p[1], p[3], dil[1]);
  const src = new Float32Array(volume(x)).map((_, i) => 0.25 * ((7 * i) % 11 - 5));
  const filter = new Float32Array(oc * k[0] * k[1] * cg).map((_, j) => 0.125 * ((5 * j) % 9 - 4));
  const bias = new Float32Array(oc).map((_, d) => 0.1 * (d % 3 - 1));
  const index = at === 'first' ? 0 : filter.length - 1;
  filter[index] = bad === 'nan' ? NaN : bad === 'inf' ? Infinity : -Infinity;
  // NHWC to NCHW, [OC, KH, KW, Cg] to [OC, Cg, KH, KW].
  const nchw = new Float32Array(src.length);
  for (let n = 0; n < N; n++) for (let h = 0; h < H; h++) for (let w = 0; w < W; w++)
    for (let c = 0; c < C; c++) nchw[((n * C + c) * H + h) * W + w] = src[((n * H + h) * W + w) * C + c];
  const oihw = new Float32Array(filter.length);
  for (let d = 0; d < oc; d++) for (let a = 0; a < k[0]; a++) for (let b = 0; b < k[1]; b++)
    for (let c = 0; c < cg; c++) oihw[((d * cg + c) * k[0] + a) * k[1] + b] = filter[((d * k[0] + a) * k[1] + b) * cg + c];
  const n = node('Conv', ['X', 'W', 'B'], ['Y'], [
    attrInts('kernel_shape', k), attrInts('strides', s), attrInts('dilations', dil),
    attrInts('pads', [p[0], p[1], p[2], p[3]]), attrInt('group', group)]);
  const m = model(n, [valueInfo('X', FLOAT, [N, C, H, W]), valueInfo('W', FLOAT, [oc, cg, k[0], k[1]]),
                      valueInfo('B', FLOAT, [oc])], [valueInfo('Y', FLOAT, [N, oc, OH, OW])]);
  const session = await ort.InferenceSession.create(m, { graphOptimizationLevel: 'disabled' });
  const out = await session.run({
    X: new ort.Tensor('float32', nchw, [N, C, H, W]),
    W: new ort.Tensor('float32', oihw, [oc, cg, k[0], k[1]]),
    B: new ort.Tensor('float32', bias, [oc])});
  await session.release();
  const y = out.Y.data, nhwc = [];
  for (let i = 0; i < N; i++) for (let h = 0; h < OH; h++) for (let w = 0; w < OW; w++)
    for (let d = 0; d < oc; d++) nhwc.push(encode(y[((i * oc + d) * OH + h) * OW + w]));
  return {name: `${name}_${bad}_${at}`, input: x, outChannels: oc, kernels: k, strides: s,
          pads: p, group, dilation: dil, at: index, bad, output: [N, OH, OW, oc], expected: nhwc};
}

//===----------------------------------------------------------------------===//
// Bilinear resizing of int32 tensors
//===----------------------------------------------------------------------===//

// name, a row of values resized along its width by `scale` (asymmetric
// coordinates, no rounding asked for), and why the case matters. The ends
// of the int32 range are left out: ONNX Runtime converts a float of 2^31
// to int32 there, which C++ leaves undefined.
const resizeCases = [
  ['halves_truncate', [0, 5, -5, 0], 2, 'sums of .5 cut toward zero: 2 and -2'],
  ['quarters', [0, 7, 0, -7], 4, 'sums of .25 and .75'],
  ['thirds_of_one', [1, 2, 3], 1.5, 'weights of one third and two thirds'],
  ['beyond_float_precision', [16777217, 16777219, -16777219], 2,
   'values beyond 2^24 that single precision rounds'],
];

async function runResize([name, row, scale, why]) {
  const W = row.length, OW = Math.floor(W * scale);
  const n = node('Resize', ['X', '', 'S'], ['Y'], [
    attrString('mode', 'linear'), attrString('coordinate_transformation_mode', 'asymmetric')]);
  const m = model(n, [valueInfo('X', INT32, [1, 1, 1, W]), valueInfo('S', FLOAT, [4])],
                  [valueInfo('Y', INT32, [1, 1, 1, OW])]);
  const session = await ort.InferenceSession.create(m, { graphOptimizationLevel: 'disabled' });
  const out = await session.run({
    X: new ort.Tensor('int32', Int32Array.from(row), [1, 1, 1, W]),
    S: new ort.Tensor('float32', Float32Array.from([1, 1, 1, scale]), [4])});
  await session.release();
  return {name, input: row, scale, why, expected: Array.from(out.Y.data)};
}

async function main() {
  const conv = [];
  for (const shape of convShapes) {
    for (const [at, bad] of convBad) {
      conv.push(await runConv(shape, at, bad));
    }
  }
  const resize = [];
  for (const c of resizeCases) {
    resize.push(await runResize(c));
  }
  const lines = ['{', '"onnxruntime": "' + require(path.join(ortDir, 'node_modules', 'onnxruntime-node',
                                                          'package.json')).version + '",'];
  lines.push('"conv_pads": [');
  lines.push(conv.map(c => JSON.stringify(c)).join(',\n'));
  lines.push('],');
  lines.push('"resize_int32": [');
  lines.push(resize.map(c => JSON.stringify(c)).join(',\n'));
  lines.push(']', '}');
  fs.writeFileSync(path.join(__dirname, 'ort_pads.json'), lines.join('\n') + '\n');
}

main().catch(e => { console.error(e); process.exit(1); });
