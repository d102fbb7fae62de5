'use strict';
// One ONNX Runtime session of one thread that counts the runs it completes
// in a window of wall-clock time shared with other sessions, as tarq's
// throughput benchmark counts its devices' requests: every session of a
// throughput comparison is loaded and warm before the window opens and
// keeps running until a while after it closes, so all of them are busy
// throughout it.
//   node ort-window.js MODEL.onnx START_MS SECONDS
// START_MS is the window's start in milliseconds since the epoch. Prints
// JSON: the runs completed in the window, quantiles of their times, and
// whether the session was ready late (after START_MS; its count is then
// short).
const ort = require('onnxruntime-node');
const { readModelInputs, feedsFor } = require('./tensor-file');

const TAIL_MS = 1000;

async function main() {
  const [model, startArg, secondsArg] = process.argv.slice(2);
  const start = Number(startArg), seconds = Number(secondsArg);
  if (!model || !(start > 0) || !(seconds > 0)) {
    console.error('usage: ort-window.js MODEL.onnx START_MS SECONDS');
    process.exit(2);
  }
  const inputs = readModelInputs(model);
  const sess = await ort.InferenceSession.create(model, {
    intraOpNumThreads: 1, interOpNumThreads: 1, executionMode: 'sequential',
    graphOptimizationLevel: 'all' });
  const feeds = feedsFor(sess, inputs);
  for (let i = 0; i < 5; i++) await sess.run(feeds);
  const late = Date.now() > start;
  // Keep the core busy until the window opens, as the other sessions are.
  while (Date.now() < start) await sess.run(feeds);
  const end = start + seconds * 1000;
  const times = [];
  while (Date.now() < end + TAIL_MS) {
    const t0 = process.hrtime.bigint();
    await sess.run(feeds);
    const done = Date.now();
    if (done >= start && done <= end)
      times.push(Number(process.hrtime.bigint() - t0) / 1e6);
  }
  await sess.release();
  times.sort((a, b) => a - b);
  const q = p => times.length ? times[Math.floor(p * (times.length - 1))] : 0;
  console.log(JSON.stringify({
    completed: times.length, median_ms: q(0.5), p10_ms: q(0.1), p90_ms: q(0.9),
    p99_ms: q(0.99), max_ms: q(1), late }));
}
main().catch(e => { console.error(e); process.exit(1); });
