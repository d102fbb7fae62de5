// Runs every model of models.json in the reference runtime and writes its
// outputs next to it, as raw little-endian files. The runtime is installed
// outside the repository:
//   npm install --prefix /tmp/litert @litertjs/core@2.5.3
//   node tests/models/tflite/make_reference.js [/tmp/litert [DIR]]
// DIR holds models.json and the files it names (default: this folder).
// A model that the runtime cannot run is reported and left without
// outputs. Models that make_models.py marks with "reference": "numpy" have
// their expected outputs computed there. CI does not run this script.

import fs from 'fs';
import path from 'path';
import vm from 'vm';
import {createRequire} from 'module';
import {fileURLToPath, pathToFileURL} from 'url';

const here = path.dirname(fileURLToPath(import.meta.url));
const prefix = process.argv[2] || '/tmp/litert';
const dir = process.argv[3] ? path.resolve(process.argv[3]) : here;
const pkg = path.join(prefix, 'node_modules', '@litertjs', 'core');
const wasm = path.join(pkg, 'wasm');

// The package expects a browser worker; four globals stand in for it.
globalThis.self = globalThis;
globalThis.importScripts = (...files) => {
  for (const f of files) {
    const file = f.startsWith('file:') ? fileURLToPath(f) :
                 path.isAbsolute(f) ? f : path.join(wasm, path.basename(f));
    vm.runInThisContext(fs.readFileSync(file, 'utf8'), {filename: file});
  }
};
globalThis.require = createRequire(path.join(wasm, 'index.js'));
globalThis.__dirname = wasm;

const {loadLiteRt, loadAndCompile, Tensor} =
    await import(pathToFileURL(path.join(pkg, 'dist', 'index.js')).href);
await loadLiteRt(wasm);

const arrays = {
  float32: Float32Array, int32: Int32Array, int64: BigInt64Array,
  int8: Int8Array, uint8: Uint8Array, int16: Int16Array, bool: Uint8Array,
};

// Inputs that the runtime cannot take are read by the model's reference copy
// as floats.
function readInput(spec) {
  const file = spec.reference_file || spec.file;
  const bytes = fs.readFileSync(path.join(dir, file));
  const Ctor = arrays[spec.reference_file ? 'float32' : spec.type];
  const copy = new Uint8Array(bytes.length);
  copy.set(bytes);
  return new Ctor(copy.buffer);
}

const manifest = JSON.parse(
    fs.readFileSync(path.join(dir, 'models.json'), 'utf8'));
// A kernel that fails to prepare or to run reports it on the console and
// leaves its outputs unwritten, without an exception: such reports fail
// the model.
let reports = [];
function noteReport(text) {
  if (String(text).startsWith('ERROR')) {
    reports.push(String(text).trim());
  }
}
for (const level of ['log', 'error', 'warn']) {
  const write = console[level].bind(console);
  console[level] = (...args) => {
    noteReport(args.join(' '));
    write(...args);
  };
}
const writeSync = fs.writeSync;
fs.writeSync = (fd, data, ...rest) => {
  if (fd === 1 || fd === 2) {
    noteReport(typeof data === 'string' ? data : Buffer.from(data));
  }
  return writeSync(fd, data, ...rest);
};
const stderrWrite = process.stderr.write.bind(process.stderr);
process.stderr.write = (data, ...rest) => {
  noteReport(data);
  return stderrWrite(data, ...rest);
};
let failures = 0;
for (const entry of manifest) {
  if (entry.reference === 'numpy') {
    console.log(`${entry.name}: NumPy reference`);
    continue;
  }
  reports = [];
  try {
    const bytes = fs.readFileSync(
        path.join(dir, entry.reference_model || entry.model));
    const model = await loadAndCompile(new Uint8Array(bytes),
                                       {accelerator: 'wasm'});
    const inputs = entry.inputs.map(
        spec => new Tensor(readInput(spec), spec.shape));
    const outputs = await model.run(inputs);
    if (reports.length) {
      throw new Error(reports.join('; '));
    }
    const details = model.getOutputDetails();
    for (const [i, spec] of entry.outputs.entries()) {
      const name = spec.reference_type ? spec.name + '.float' : spec.name;
      const at = details.findIndex(d => d.name === name);
      const out = outputs[at >= 0 ? at : i].toTypedArray();
      fs.writeFileSync(path.join(dir, spec.file),
                       Buffer.from(out.buffer, out.byteOffset,
                                   out.byteLength));
    }
    console.log(`${entry.name}: ${entry.outputs.length} outputs`);
  } catch (e) {
    failures++;
    console.log(`${entry.name}: the reference runtime failed: ${e}`);
  }
}
console.log(`${manifest.length - failures} passed, ${failures} failed`);
