'use strict';
// Runs every NAME.onnx of a folder in ONNX Runtime (CPU) on the tensors of
// NAME.inputs.pb beside it (a GraphProto whose initializers are named after
// the graph inputs) and writes NAME.outputs.pb (the outputs, in the graph's
// order, as initializers of raw data) or NAME.refused (ONNX Runtime's
// message); cases done already are skipped, so that a run that ONNX
// Runtime crashed can go on. make_operator_table.py calls it:
//   node ort_run.js DIR
// with onnxruntime-node found through NODE_PATH.
const fs = require('fs');
const path = require('path');
const ort = require('onnxruntime-node');
ort.env.logLevel = 'fatal';

function varint(r) {
  let v = 0n, s = 0n;
  for (;;) {
    const x = r.b[r.i++];
    v |= BigInt(x & 0x7f) << s;
    if (!(x & 0x80)) return v;
    s += 7n;
  }
}

/// Calls visit(field, wireType, valueOrBytes) for each field of a message.
function fields(buf, visit) {
  const r = { b: buf, i: 0 };
  while (r.i < buf.length) {
    const key = Number(varint(r));
    const field = key >>> 3, wt = key & 7;
    if (wt === 0) visit(field, wt, varint(r));
    else if (wt === 1) { visit(field, wt, buf.subarray(r.i, r.i + 8)); r.i += 8; }
    else if (wt === 5) { visit(field, wt, buf.subarray(r.i, r.i + 4)); r.i += 4; }
    else if (wt === 2) {
      const n = Number(varint(r));
      visit(field, wt, buf.subarray(r.i, r.i + n));
      r.i += n;
    } else throw new Error('unsupported wire type ' + wt);
  }
}

const TYPES = {
  1: ['float32', Float32Array], 2: ['uint8', Uint8Array], 3: ['int8', Int8Array],
  4: ['uint16', Uint16Array], 5: ['int16', Int16Array], 6: ['int32', Int32Array],
  7: ['int64', BigInt64Array], 9: ['bool', Uint8Array], 10: ['float16', Uint16Array],
  11: ['float64', Float64Array],
};
const ONNX_TYPE = {};
for (const [code, [name]] of Object.entries(TYPES)) ONNX_TYPE[name] = Number(code);

/// A TensorProto of raw data (as numpy_helper.from_array writes them).
function parseTensor(buf) {
  const dims = []; let dt = 0, raw = new Uint8Array(0), name = '';
  fields(buf, (f, wt, v) => {
    if (f === 1) {
      if (wt === 0) dims.push(Number(v));
      else { const r = { b: v, i: 0 }; while (r.i < v.length) dims.push(Number(varint(r))); }
    } else if (f === 2) dt = Number(v);
    else if (f === 8) name = Buffer.from(v).toString('utf8');
    else if (f === 9) raw = v;
  });
  const [type, C] = TYPES[dt] || [];
  if (!type) throw new Error(`tensor ${name}: data type ${dt}`);
  const copy = new Uint8Array(raw.length); copy.set(raw);
  let data = new C(copy.buffer, 0, raw.length / C.BYTES_PER_ELEMENT);
  if (type === 'float16' && typeof Float16Array !== 'undefined') {
    data = new Float16Array(copy.buffer, 0, raw.length / 2);
  }
  return { name, tensor: new ort.Tensor(type, data, dims) };
}

function encodeVarint(n) {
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
function lengthDelimited(field, bytes) {
  return Buffer.concat([encodeVarint((field << 3) | 2), encodeVarint(bytes.length), bytes]);
}
function varintField(field, n) { return Buffer.concat([encodeVarint(field << 3), encodeVarint(n)]); }

function encodeTensor(name, t) {
  const parts = t.dims.map(d => varintField(1, d));
  parts.push(varintField(2, ONNX_TYPE[t.type]));
  parts.push(lengthDelimited(8, Buffer.from(name, 'utf8')));
  const d = t.data;
  parts.push(lengthDelimited(9, Buffer.from(d.buffer, d.byteOffset, d.byteLength)));
  return Buffer.concat(parts);
}

async function runOne(dir, name) {
  const inputs = {};
  fields(fs.readFileSync(path.join(dir, name + '.inputs.pb')), (f, wt, v) => {
    if (f === 5 && wt === 2) { const t = parseTensor(v); inputs[t.name] = t.tensor; }
  });
  let session;
  try {
    session = await ort.InferenceSession.create(path.join(dir, name + '.onnx'),
                                                { graphOptimizationLevel: 'disabled' });
    const out = await session.run(inputs);
    const graph = session.outputNames.map(n => {
      const t = out[n];
      if (!ONNX_TYPE[t.type]) throw new Error(`output ${n} of type ${t.type}`);
      return lengthDelimited(5, encodeTensor(n, t));
    });
    fs.writeFileSync(path.join(dir, name + '.outputs.pb'), Buffer.concat(graph));
  } catch (e) {
    fs.writeFileSync(path.join(dir, name + '.refused'), String(e.message || e).split('\n')[0]);
  } finally {
    if (session) await session.release();
  }
}

async function main() {
  const dir = process.argv[2];
  // A case done before (by an earlier run that a crash ended) is skipped.
  for (const f of fs.readdirSync(dir).filter(f => f.endsWith('.onnx')).sort()) {
    const name = f.slice(0, -5);
    const base = path.join(dir, name);
    if (fs.existsSync(base + '.outputs.pb') || fs.existsSync(base + '.refused')) continue;
    await runOne(dir, name);
  }
}

main().catch(e => { console.error(e); process.exit(2); });
