// Times onnxruntime on the benchmark cases of bench/nn and prints one JSON object of
// milliseconds per model window or sequence: the median as "<case>/<threads>", the
// minimum as "<case>/<threads>/min" and the median processor time as
// "<case>/<threads>/cpu" (per window with two threads).
// With two threads the note window is timed both ways onnxruntime can use them (two
// intra-op threads on one run, and two single-threaded runs at once) and the faster
// per-window figure is kept, so the comparison never flatters our engine.
// Usage: node tools/models/ort_bench.js <repository root>
'use strict';
const path = require('path');
const ort = require('onnxruntime-node');

const root = process.argv[2];
const cases = [
  ['note_window', 'assets/models/note_model.onnx', 'serving_default_input_2:0', [1, 43844, 1], [1, 2]],
  ['spectrum_528', 'tests/fixtures/nn/structure/spectrum_random_weights.onnx', 'spectrum', [1, 84, 528], [1]],
  ['chord_10000', 'tests/fixtures/nn/structure/chord_random_weights.onnx', 'features', [1, 10000, 128], [1]],
];

function input(shape) {
  const n = shape.reduce((a, b) => a * b, 1);
  const data = new Float32Array(n);
  let s = 1;
  for (let i = 0; i < n; ++i) {
    s = (s * 1103515245 + 12345) % 2147483648;
    data[i] = s / 2147483648 - 0.5;
  }
  return data;
}

// Median and minimum milliseconds of repeated runs over at least minMs, and the
// median processor time of the process per run (what a loaded machine disturbs least).
async function time(fn, minMs) {
  await fn();
  const times = [], cpu = [];
  const t0 = process.hrtime.bigint();
  while (Number(process.hrtime.bigint() - t0) / 1e6 < minMs || times.length < 5) {
    const a = process.hrtime.bigint(), c = process.cpuUsage();
    await fn();
    const used = process.cpuUsage(c);
    times.push(Number(process.hrtime.bigint() - a) / 1e6);
    cpu.push((used.user + used.system) / 1000);
  }
  const median = (v) => v.sort((x, y) => x - y)[Math.floor(v.length / 2)];
  return {median: median(times), min: times[0], cpu: median(cpu)};
}

async function main() {
  const out = {};
  for (const [name, file, inputName, shape, threadCounts] of cases) {
    const feeds = {[inputName]: new ort.Tensor('float32', input(shape), shape)};
    for (const threads of threadCounts) {
      const opts = {intraOpNumThreads: threads, interOpNumThreads: 1, executionMode: 'sequential'};
      const session = await ort.InferenceSession.create(path.join(root, file), opts);
      let ms = await time(() => session.run(feeds), 1000);
      if (threads === 2) {
        const single = await ort.InferenceSession.create(path.join(root, file), {...opts, intraOpNumThreads: 1});
        const pair = await time(() => Promise.all([single.run(feeds), single.run(feeds)]), 1000);
        ms = {median: Math.min(ms.median, pair.median / 2), min: Math.min(ms.min, pair.min / 2),
              cpu: Math.min(ms.cpu, pair.cpu) / 2};
      }
      out[`${name}/${threads}`] = ms.median;
      out[`${name}/${threads}/min`] = ms.min;
      out[`${name}/${threads}/cpu`] = ms.cpu;
    }
  }
  process.stdout.write(JSON.stringify(out));
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
