'use strict';
// Runs one ONNX model in ONNX Runtime (CPU) and writes its outputs, for the
// fixture scripts whose expected values are ONNX Runtime's.
//   node ort_outputs.js MODEL.onnx DIR [LEVEL]
// Reads DIR/in.NAME.npy for every graph input NAME and writes
// DIR/out.NAME.npy for every graph output, or DIR/error.txt with the
// runtime's message when it refuses the model or the run. NumPy files of
// version 1, little-endian, C order. onnxruntime-node is found in
// $TARQ_ORT_DIR/node_modules (default /tmp/tarq-ort, where
// ../shared/bench/ort-bench installs it). LEVEL, when given, is the graph
// optimization level of the session ("disabled", "basic", "extended",
// "all"; ONNX Runtime's default is "all").
const fs = require('fs');
const path = require('path');
const ortDir = process.env.TARQ_ORT_DIR || '/tmp/tarq-ort';
const ort = require(path.join(ortDir, 'node_modules', 'onnxruntime-node'));
ort.env.logLevel = 'fatal';

const DTYPES = {
  '<f4': ['float32', Float32Array], '<f8': ['float64', Float64Array],
  '<i8': ['int64', BigInt64Array], '<i4': ['int32', Int32Array],
  '<i2': ['int16', Int16Array],
  '|i1': ['int8', Int8Array], '|u1': ['uint8', Uint8Array],
  '|b1': ['bool', Uint8Array], '<f2': ['float16', Uint16Array],
};

function readNpy(file) {
  const b = fs.readFileSync(file);
  if (b.toString('latin1', 0, 6) !== '\x93NUMPY' || b[6] !== 1) {
    throw new Error(file + ': not a version 1 NumPy file');
  }
  const headerLength = b.readUInt16LE(8);
  const header = b.toString('latin1', 10, 10 + headerLength);
  const descr = /'descr':\s*'([^']+)'/.exec(header)[1];
  const dims = /'shape':\s*\(([^)]*)\)/.exec(header)[1].split(',')
      .map(s => s.trim()).filter(s => s).map(Number);
  const [type, Array_] = DTYPES[descr] || [];
  if (!type) throw new Error(file + ': dtype ' + descr + ' is not handled');
  const bytes = b.subarray(10 + headerLength);
  const copy = new Uint8Array(bytes.length);
  copy.set(bytes);
  const data = new Array_(copy.buffer, 0, bytes.length / Array_.BYTES_PER_ELEMENT);
  return new ort.Tensor(type, type === 'bool' ? Uint8Array.from(data) : data, dims);
}

function writeNpy(file, t) {
  const descr = Object.keys(DTYPES).find(k => DTYPES[k][0] === t.type);
  if (!descr) throw new Error('output type ' + t.type + ' is not handled');
  const shape = t.dims.length === 1 ? '(' + t.dims[0] + ',)' : '(' + t.dims.join(', ') + ')';
  let header = "{'descr': '" + descr + "', 'fortran_order': False, 'shape': " + shape + ', }';
  header += ' '.repeat((64 - (10 + header.length + 1) % 64) % 64) + '\n';
  const head = Buffer.alloc(10);
  head.write('\x93NUMPY', 0, 'latin1');
  head[6] = 1;
  head.writeUInt16LE(header.length, 8);
  const data = Buffer.from(t.data.buffer, t.data.byteOffset, t.data.byteLength);
  fs.writeFileSync(file, Buffer.concat([head, Buffer.from(header, 'latin1'), data]));
}

(async () => {
  const [model, dir, level] = process.argv.slice(2);
  try {
    const session = await ort.InferenceSession.create(
        model, level ? {graphOptimizationLevel: level} : {});
    const feeds = {};
    for (const name of session.inputNames) {
      feeds[name] = readNpy(path.join(dir, 'in.' + name + '.npy'));
    }
    const results = await session.run(feeds);
    for (const name of session.outputNames) {
      writeNpy(path.join(dir, 'out.' + name + '.npy'), results[name]);
    }
  } catch (e) {
    fs.writeFileSync(path.join(dir, 'error.txt'), String(e.message || e));
  }
})();
