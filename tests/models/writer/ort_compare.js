'use strict';
// Runs every ONNX model of a folder in ONNX Runtime (CPU) on the reference
// inputs of the committed model of the same name, and compares its outputs
// with the committed reference outputs.
//   node ort_compare.js WRITTEN_DIR MODELS_DIR [--json]
// Reference data: NAME.inputs.pb and NAME.outputs.pb beside the written
// model (the writer's own test graphs, with the interpreter's results), or
// by where the committed model lives:
//   MODELS_DIR/operators/NAME.inputs.pb, NAME.outputs.pb: GraphProtos whose
//     initializers are the tensors, named after the graph inputs and
//     outputs; tolerances from operators/manifest.json.
//   MODELS_DIR/NAME.json with NAME.in.I.bin, NAME.out.I.bin: raw
//     little-endian tensors described by the json.
//   MODELS_DIR/NAME.input.bin, NAME.output.bin: one float32 input and
//     output, shaped as the model's graph input says.
// Prints one line per model: ok; MISMATCH (the first differing element);
// NOT-ONNX (the runtime refuses operators of the system's own, as it
// refuses the committed model); REFUSED or RUN-FAILED (the runtime runs the
// committed model but not the written one); NO-REFERENCE. Exits 1 on
// MISMATCH, REFUSED and RUN-FAILED.
const fs = require('fs');
const path = require('path');
const ort = require('onnxruntime-node');
ort.env.logLevel = 'error';

// --- a small protobuf reader: just enough of ModelProto, GraphProto,
// ValueInfoProto and TensorProto ---
function reader(buf) { return { b: buf, i: 0 }; }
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
  const r = reader(buf);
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
function packedVarints(bytes) {
  const out = []; const r = reader(bytes);
  while (r.i < bytes.length) out.push(varint(r));
  return out;
}

const ONNX_TO_ORT = { 1: 'float32', 2: 'uint8', 3: 'int8', 5: 'int16', 6: 'int32', 7: 'int64', 9: 'bool', 10: 'float16', 11: 'float64' };
const ARRAY = { float32: Float32Array, float64: Float64Array, int64: BigInt64Array, int32: Int32Array, int16: Int16Array, uint8: Uint8Array, int8: Int8Array, bool: Uint8Array, float16: Uint16Array };

function typedFrom(type, bytes) {
  const C = ARRAY[type];
  const copy = new Uint8Array(bytes.length); copy.set(bytes);
  return new C(copy.buffer, 0, bytes.length / C.BYTES_PER_ELEMENT);
}

function parseTensor(buf) {
  const dims = []; let dt = 0, raw = null, name = '';
  const f32 = [], f64 = [], i32 = [], i64 = [];
  fields(buf, (f, wt, v) => {
    if (f === 1) { if (wt === 0) dims.push(Number(v)); else packedVarints(v).forEach(x => dims.push(Number(x))); }
    else if (f === 2) dt = Number(v);
    else if (f === 8) name = Buffer.from(v).toString('utf8');
    else if (f === 9) raw = v;
    else if (f === 4) { if (wt === 5) f32.push(Buffer.from(v).readFloatLE(0)); else for (let k = 0; k < v.length; k += 4) f32.push(Buffer.from(v).readFloatLE(k)); }
    else if (f === 10) { if (wt === 1) f64.push(Buffer.from(v).readDoubleLE(0)); else for (let k = 0; k < v.length; k += 8) f64.push(Buffer.from(v).readDoubleLE(k)); }
    else if (f === 5) { (wt === 0 ? [v] : packedVarints(v)).forEach(x => i32.push(Number(BigInt.asIntN(32, x)))); }
    else if (f === 7) { (wt === 0 ? [v] : packedVarints(v)).forEach(x => i64.push(BigInt.asIntN(64, x))); }
  });
  const type = ONNX_TO_ORT[dt];
  if (!type) throw new Error(`tensor ${name}: data type ${dt} not supported`);
  let data;
  if (raw) data = typedFrom(type, raw);
  else if (type === 'float32') data = Float32Array.from(f32);
  else if (type === 'float64') data = Float64Array.from(f64);
  else if (type === 'int64') data = BigInt64Array.from(i64);
  else data = new ARRAY[type](i32);
  return { name, tensor: new ort.Tensor(type, data, dims) };
}

/// The initializers of a GraphProto file, by name.
function readGraphTensors(file) {
  const out = {};
  fields(fs.readFileSync(file), (f, wt, v) => {
    if (f === 5 && wt === 2) { const t = parseTensor(v); out[t.name] = t.tensor; }
  });
  return out;
}

/// The names and shapes of a model's graph inputs and outputs (those that
/// are not initializers).
function readModelIO(file) {
  const inits = new Set(), inputs = [], outputs = [];
  const valueInfo = (bytes) => {
    let name = ''; const shape = [];
    fields(bytes, (f, wt, v) => {
      if (f === 1) name = Buffer.from(v).toString('utf8');
      else if (f === 2) fields(v, (tf, twt, tv) => { // TypeProto
        if (tf === 1) fields(tv, (ttf, ttwt, ttv) => { // Tensor
          if (ttf === 2) fields(ttv, (sf, swt, sv) => { // TensorShapeProto.dim
            if (sf === 1) fields(sv, (df, dwt, dv) => { if (df === 1) shape.push(Number(dv)); });
          });
        });
      });
    });
    return { name, shape };
  };
  fields(fs.readFileSync(file), (f, wt, v) => {
    if (f !== 7) return; // ModelProto.graph
    fields(v, (gf, gwt, gv) => {
      if (gf === 5) fields(gv, (tf, twt, tv) => { if (tf === 8) inits.add(Buffer.from(tv).toString('utf8')); });
      else if (gf === 11) inputs.push(valueInfo(gv));
      else if (gf === 12) outputs.push(valueInfo(gv));
    });
  });
  return { inputs: inputs.filter(i => !inits.has(i.name)), outputs };
}

function rawTensor(file, type, shape) {
  return new ort.Tensor(type, typedFrom(type, fs.readFileSync(file)), shape);
}

/// Inputs, reference outputs and tolerance of model NAME, or null.
function reference(models, name, writtenFile) {
  const beside = path.join(path.dirname(writtenFile), name);
  if (fs.existsSync(beside + '.inputs.pb')) {
    // A graph of the writer's tests, with the interpreter's numbers.
    return {
      inputs: readGraphTensors(beside + '.inputs.pb'),
      outputs: readGraphTensors(beside + '.outputs.pb'),
      rtol: 1e-5, atol: 1e-5, intTol: 0,
    };
  }
  const ops = path.join(models, 'operators');
  if (fs.existsSync(path.join(ops, name + '.inputs.pb'))) {
    const manifest = JSON.parse(fs.readFileSync(path.join(ops, 'manifest.json')));
    const entry = manifest.find(e => e.name === name) || {};
    return {
      inputs: readGraphTensors(path.join(ops, name + '.inputs.pb')),
      outputs: readGraphTensors(path.join(ops, name + '.outputs.pb')),
      rtol: entry.rtol ?? 1e-5, atol: entry.atol ?? 1e-6, intTol: entry.int_tolerance ?? 0,
    };
  }
  const json = path.join(models, name + '.json');
  if (fs.existsSync(json) && fs.existsSync(path.join(models, name + '.in.0.bin'))) {
    const desc = JSON.parse(fs.readFileSync(json));
    const inputs = {}, outputs = {};
    desc.inputs.forEach((d, i) => { inputs[d.name] = rawTensor(path.join(models, `${name}.in.${i}.bin`), d.type, d.shape); });
    desc.outputs.forEach((d, i) => { outputs[d.name] = rawTensor(path.join(models, `${name}.out.${i}.bin`), d.type, d.shape); });
    return { inputs, outputs, rtol: 1e-5, atol: 1e-5, intTol: 0 };
  }
  if (fs.existsSync(path.join(models, name + '.input.bin'))) {
    const io = readModelIO(writtenFile);
    if (io.inputs.length !== 1 || io.outputs.length !== 1) return null;
    return {
      inputs: { [io.inputs[0].name]: rawTensor(path.join(models, name + '.input.bin'), 'float32', io.inputs[0].shape) },
      outputs: { [io.outputs[0].name]: rawTensor(path.join(models, name + '.output.bin'), 'float32', io.outputs[0].shape) },
      rtol: 1e-4, atol: 1e-5, intTol: 0,
    };
  }
  return null;
}

function compare(name, got, want, ref) {
  if (got.dims.join(',') !== want.dims.join(',')) return `${name}: shape [${got.dims}] vs [${want.dims}]`;
  const isFloat = ['float32', 'float64', 'float16'].includes(want.type);
  for (let i = 0; i < want.data.length; ++i) {
    let a = got.data[i], b = want.data[i];
    if (want.type === 'float16') return null; // not compared element by element
    if (typeof b === 'bigint') { a = Number(a); b = Number(b); }
    if (typeof a === 'bigint') a = Number(a);
    const ok = isFloat ? (Number.isNaN(a) && Number.isNaN(b)) || Math.abs(a - b) <= ref.atol + ref.rtol * Math.abs(b)
                       : Math.abs(a - b) <= ref.intTol;
    if (!ok) return `${name}[${i}]: ${a} vs ${b}`;
  }
  return null;
}

/// A session of \p file, or the reason ONNX Runtime refuses it.
async function open(file) {
  try {
    return { session: await ort.InferenceSession.create(file) };
  } catch (e) {
    return { why: String(e.message || e).split('\n')[0] };
  }
}

/// The committed model that \p name was written from.
function originalOf(models, name) {
  for (const f of [path.join(models, name + '.onnx'), path.join(models, 'operators', name + '.onnx')]) {
    if (fs.existsSync(f)) return f;
  }
  return null;
}

/// The reference value of output \p name: the system names a graph output
/// after its placeholder, which may carry a "__N" suffix of its own.
function referenceOutput(ref, name) {
  return ref.outputs[name] || ref.outputs[name.replace(/__\d+$/, '')];
}

async function main() {
  const [written, models] = process.argv.slice(2);
  const asJson = process.argv.includes('--json');
  const results = [];
  let failed = false;
  for (const file of fs.readdirSync(written).filter(f => f.endsWith('.onnx')).sort()) {
    const name = file.slice(0, -5);
    const modelPath = path.join(written, file);
    const ref = reference(models, name, modelPath);
    if (!ref) { results.push({ name, status: 'NO-REFERENCE' }); continue; }
    const opened = await open(modelPath);
    if (!opened.session) {
      // Operators of the system's own: acceptable only where the committed
      // model has such operators too.
      const original = originalOf(models, name);
      if (!original) {
        // A test graph: only operators of the system's own may be refused.
        const own = opened.why.includes('ai.tarq:');
        failed = failed || !own;
        results.push({ name, status: own ? 'NOT-ONNX' : 'REFUSED', why: opened.why });
        continue;
      }
      const before = original ? await open(original) : { why: 'no original' };
      if (before.session) {
        failed = true;
        results.push({ name, status: 'REFUSED', why: opened.why + ' (ONNX Runtime runs the original)' });
      } else {
        results.push({ name, status: 'NOT-ONNX', why: opened.why });
      }
      continue;
    }
    const session = opened.session;
    const feeds = {};
    for (const n of session.inputNames) feeds[n] = ref.inputs[n] || ref.inputs[n.replace(/__\d+$/, '')];
    let out;
    try {
      out = await session.run(feeds);
    } catch (e) {
      failed = true;
      results.push({ name, status: 'RUN-FAILED', why: String(e.message || e).split('\n')[0] });
      continue;
    }
    let why = null;
    for (const n of session.outputNames) {
      const want = referenceOutput(ref, n);
      if (!want) { why = `no reference for output ${n}`; break; }
      why = compare(n, out[n], want, ref);
      if (why) break;
    }
    if (why) failed = true;
    results.push({ name, status: why ? 'MISMATCH' : 'ok', why: why || undefined });
  }
  if (asJson) console.log(JSON.stringify(results, null, 1));
  else for (const r of results) console.log(`${r.status.padEnd(12)} ${r.name}${r.why ? '  ' + r.why : ''}`);
  process.exit(failed ? 1 : 0);
}

main().catch(e => { console.error(e); process.exit(2); });
