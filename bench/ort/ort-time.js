'use strict';
// Times one ONNX model in ONNX Runtime on the CPU, as tarq's benchmark
// scripts time tarq beside it: one session with the given number of
// threads (intra-operator; one inter-operator thread, sequential execution,
// every graph optimization), fed the model's test data set, WARMUP runs
// that are not timed, then RUNS timed runs one after the other.
//   node ort-time.js MODEL.onnx RUNS [--threads N] [--warmup W]
// Prints one JSON line: the model, ONNX Runtime's version, the settings and
// the median, fastest and 90th-percentile wall-clock time of a run in ms.
const ort = require('onnxruntime-node');
const { readModelInputs, feedsFor } = require('./tensor-file');

const USAGE = 'usage: ort-time.js MODEL.onnx RUNS [--threads N] [--warmup W]';

function parseArgs(argv) {
  const args = { threads: 1, warmup: 5, positional: [] };
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--threads' || argv[i] === '--warmup') {
      args[argv[i].slice(2)] = Number(argv[++i]);
    } else {
      args.positional.push(argv[i]);
    }
  }
  const [model, runs] = args.positional;
  args.model = model;
  args.runs = Number(runs);
  const count = n => Number.isInteger(n) && n >= 0;
  if (args.positional.length !== 2 || !(args.runs > 0) || !count(args.runs) ||
      !(args.threads > 0) || !count(args.threads) || !count(args.warmup)) {
    console.error(USAGE);
    process.exit(2);
  }
  return args;
}

// The value at fraction q of the sorted times, interpolated linearly
// between neighbours (so the median of an even count is the mean of the
// middle two).
function quantile(sorted, q) {
  const at = q * (sorted.length - 1);
  const lo = Math.floor(at);
  const hi = Math.min(lo + 1, sorted.length - 1);
  return sorted[lo] + (at - lo) * (sorted[hi] - sorted[lo]);
}

async function main() {
  const args = parseArgs(process.argv.slice(2));
  const inputs = readModelInputs(args.model);
  const session = await ort.InferenceSession.create(args.model, {
    intraOpNumThreads: args.threads, interOpNumThreads: 1,
    executionMode: 'sequential', graphOptimizationLevel: 'all' });
  const feeds = feedsFor(session, inputs);
  for (let i = 0; i < args.warmup; i++) await session.run(feeds);
  const times = [];
  for (let i = 0; i < args.runs; i++) {
    const start = process.hrtime.bigint();
    await session.run(feeds);
    times.push(Number(process.hrtime.bigint() - start) / 1e6);
  }
  await session.release();
  times.sort((a, b) => a - b);
  const ms = v => Number(v.toFixed(3));
  console.log(JSON.stringify({
    model: args.model, onnxruntime: ort.env.versions.node,
    threads: args.threads, warmup: args.warmup, runs: args.runs,
    median_ms: ms(quantile(times, 0.5)), min_ms: ms(times[0]),
    p90_ms: ms(quantile(times, 0.9)) }));
}

main().catch(e => { console.error(`ERROR: ${e.message}`); process.exit(1); });
