// Runs every case of a manifest written by make_op_models.py with onnxruntime and
// records the outputs (float32 .bin files beside the inputs) in the manifest.
// Usage: node tools/models/ort_reference.js tests/fixtures/nn/ops/manifest.json
'use strict';
const fs = require('fs');
const path = require('path');
const ort = require('onnxruntime-node');

async function main() {
  const manifestPath = process.argv[2];
  const dir = path.dirname(manifestPath);
  const cases = JSON.parse(fs.readFileSync(manifestPath, 'utf8'));
  for (const c of cases) {
    const session = await ort.InferenceSession.create(path.join(dir, c.model),
        {intraOpNumThreads: 1, graphOptimizationLevel: 'disabled'});
    const feeds = {};
    for (const input of c.inputs) {
      const buf = fs.readFileSync(path.join(dir, input.file));
      const data = new Float32Array(buf.buffer, buf.byteOffset, buf.byteLength / 4);
      feeds[input.name] = new ort.Tensor('float32', Float32Array.from(data), input.shape);
    }
    const results = await session.run(feeds);
    c.outputs = session.outputNames.map((name, k) => {
      const t = results[name];
      const file = `${c.case}.out${k}.bin`;
      fs.writeFileSync(path.join(dir, file), Buffer.from(Float32Array.from(t.data).buffer));
      return {name, shape: t.dims.map(Number), file};
    });
  }
  fs.writeFileSync(manifestPath, JSON.stringify(cases, null, 1) + '\n');
  console.log(`${cases.length} cases run`);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
