'use strict';
// Reads the serialized ONNX TensorProto files of a model's test data set
// (test_data_set_0/input_<i>.pb, as bench/export-networks.py and
// bench/LibjitOrtModels.py write them) into ONNX Runtime tensors. Only the
// fields a tensor's value needs are decoded: dims (1), data_type (2), the
// typed repeated fields (4, 5, 7, 10) and raw_data (9, little-endian).
const fs = require('fs');
const path = require('path');
const ort = require('onnxruntime-node');

// TensorProto data_type codes: ONNX Runtime's name, the typed array, and the
// repeated field that holds the values when raw_data is absent.
const TYPES = {
  1: { name: 'float32', array: Float32Array, field: 4 },
  2: { name: 'uint8', array: Uint8Array, field: 5 },
  3: { name: 'int8', array: Int8Array, field: 5 },
  4: { name: 'uint16', array: Uint16Array, field: 5 },
  5: { name: 'int16', array: Int16Array, field: 5 },
  6: { name: 'int32', array: Int32Array, field: 5 },
  7: { name: 'int64', array: BigInt64Array, field: 7 },
  9: { name: 'bool', array: Uint8Array, field: 5 },
  10: { name: 'float16', array: Uint16Array, field: 5 },
  11: { name: 'float64', array: Float64Array, field: 10 },
};

class Reader {
  constructor(bytes, file) {
    this.bytes = bytes;
    this.pos = 0;
    this.file = file;
  }

  done() { return this.pos >= this.bytes.length; }

  fail(what) { throw new Error(`${this.file}: ${what} at byte ${this.pos}`); }

  varint() {
    let value = 0n;
    for (let shift = 0n; shift < 70n; shift += 7n) {
      if (this.done()) this.fail('truncated varint');
      const b = this.bytes[this.pos++];
      value |= BigInt(b & 0x7f) << shift;
      if (!(b & 0x80)) return value;
    }
    return this.fail('overlong varint');
  }

  take(length) {
    if (length > this.bytes.length - this.pos) this.fail('truncated field');
    const slice = this.bytes.subarray(this.pos, this.pos + length);
    this.pos += length;
    return slice;
  }

  skip(wire) {
    switch (wire) {
      case 0: this.varint(); break;
      case 1: this.take(8); break;
      case 2: this.take(Number(this.varint())); break;
      case 5: this.take(4); break;
      default: this.fail(`wire type ${wire}`);
    }
  }
}

// Appends the values of one occurrence of a repeated scalar field, packed
// (wire type 2) or not, to list.
function readRepeated(reader, wire, fixedBytes, list) {
  const one = r => {
    if (fixedBytes === 4) return Buffer.from(r.take(4)).readFloatLE(0);
    if (fixedBytes === 8) return Buffer.from(r.take(8)).readDoubleLE(0);
    return r.varint();
  };
  if (wire !== 2) {
    list.push(one(reader));
    return;
  }
  const inner = new Reader(reader.take(Number(reader.varint())), reader.file);
  while (!inner.done()) list.push(one(inner));
}

function readTensor(file) {
  const reader = new Reader(fs.readFileSync(file), file);
  const dims = [];
  const repeated = { 4: [], 5: [], 7: [], 10: [] };
  const fixedBytes = { 4: 4, 5: 0, 7: 0, 10: 8 };
  let dataType = 0;
  let raw = null;
  while (!reader.done()) {
    const key = Number(reader.varint());
    const field = key >> 3, wire = key & 7;
    if (field === 1) {
      const values = [];
      readRepeated(reader, wire, 0, values);
      dims.push(...values.map(Number));
    } else if (field === 2 && wire === 0) {
      dataType = Number(reader.varint());
    } else if (field === 9 && wire === 2) {
      raw = reader.take(Number(reader.varint()));
    } else if (field in repeated) {
      readRepeated(reader, wire, fixedBytes[field], repeated[field]);
    } else {
      reader.skip(wire);
    }
  }
  const type = TYPES[dataType];
  if (!type) throw new Error(`${file}: element type ${dataType} is not read`);
  const count = dims.reduce((a, b) => a * b, 1);
  let data;
  if (raw) {
    if (raw.length !== count * type.array.BYTES_PER_ELEMENT) {
      throw new Error(`${file}: ${raw.length} bytes of data for shape [${dims}]`);
    }
    // A copy: the view of the file's buffer need not be aligned.
    data = new type.array(new Uint8Array(raw).buffer);
  } else {
    const values = repeated[type.field];
    if (values.length !== count) {
      throw new Error(`${file}: ${values.length} values for shape [${dims}]`);
    }
    // Varints are 64-bit two's complement; float fields are numbers.
    const signed = v => typeof v === 'bigint' ? BigInt.asIntN(64, v) : v;
    data = type.array.from(values, v =>
      type.array === BigInt64Array ? signed(v) : Number(signed(v)));
  }
  return new ort.Tensor(type.name, data, dims);
}

// The inputs of MODEL's test data set, in the order of their numbers.
function readModelInputs(model) {
  const dir = path.join(path.dirname(model), 'test_data_set_0');
  const number = f => Number(/^input_(\d+)\.pb$/.exec(f)[1]);
  const files = fs.readdirSync(dir)
    .filter(f => /^input_\d+\.pb$/.test(f))
    .sort((a, b) => number(a) - number(b));
  if (!files.length) throw new Error(`${dir}: no input_<i>.pb files`);
  return files.map(f => readTensor(path.join(dir, f)));
}

// The feeds of a session: the model's inputs in its own order.
function feedsFor(session, tensors) {
  if (session.inputNames.length !== tensors.length) {
    throw new Error(`the model has ${session.inputNames.length} inputs, ` +
                    `the test data set ${tensors.length}`);
  }
  const feeds = {};
  session.inputNames.forEach((name, i) => { feeds[name] = tensors[i]; });
  return feeds;
}

module.exports = { readTensor, readModelInputs, feedsFor };
