// Runs the note model on fixed windows with the TensorFlow.js original (pure
// JavaScript CPU backend) and with onnxruntime on our converted file, and writes
// both results as float32 files for the engine's tests.
// Usage: node tools/models/note_reference.js <onnx file> <out dir> <window.bin>...
// Each window file holds 43,844 float32 samples; for window W it writes
// W.tfjs.bin (outputs onset, key activity, 264-bin map, concatenated) and
// W.ort.bin (the key activity output only).
'use strict';
const fs = require('fs');
const path = require('path');
const tf = require('@tensorflow/tfjs');
const ort = require('onnxruntime-node');

const PACKAGE = path.join(__dirname, 'node_modules', '@spotify', 'basic-pitch', 'model');

async function loadTfjs() {
  const json = JSON.parse(fs.readFileSync(path.join(PACKAGE, 'model.json'), 'utf8'));
  const manifest = json.weightsManifest[0];
  const buffers = manifest.paths.map((p) => fs.readFileSync(path.join(PACKAGE, p)));
  const all = Buffer.concat(buffers);
  const weightData = all.buffer.slice(all.byteOffset, all.byteOffset + all.byteLength);
  return tf.loadGraphModel(tf.io.fromMemory({
    modelTopology: json.modelTopology,
    weightSpecs: manifest.weights,
    weightData,
    format: json.format,
    generatedBy: json.generatedBy,
    convertedBy: json.convertedBy,
    signature: json.signature,
  }));
}

function readWindow(file) {
  const buf = fs.readFileSync(file);
  return new Float32Array(buf.buffer.slice(buf.byteOffset, buf.byteOffset + buf.byteLength));
}

async function main() {
  const [onnxFile, outDir, ...windows] = process.argv.slice(2);
  await tf.setBackend('cpu');
  const model = await loadTfjs();
  const session = await ort.InferenceSession.create(onnxFile, {intraOpNumThreads: 1});
  for (const file of windows) {
    const samples = readWindow(file);
    const input = tf.tensor3d(samples, [1, 43844, 1]);
    // The signature's outputs: Identity_2 (onsets), Identity_1 (keys), Identity (264 bins).
    const outs = model.execute({input_2: input}, ['Identity_2', 'Identity_1', 'Identity']);
    const parts = outs.map((t) => t.dataSync());
    const base = path.join(outDir, path.basename(file, '.bin'));
    fs.writeFileSync(base + '.tfjs.bin', Buffer.concat(parts.map((p) => Buffer.from(Float32Array.from(p).buffer))));
    const feeds = {'serving_default_input_2:0': new ort.Tensor('float32', samples, [1, 43844, 1])};
    const res = await session.run(feeds);
    const keys = res['StatefulPartitionedCall:1'].data;
    fs.writeFileSync(base + '.ort.bin', Buffer.from(Float32Array.from(keys).buffer));
    let diff = 0;
    for (let i = 0; i < keys.length; ++i) diff = Math.max(diff, Math.abs(keys[i] - parts[1][i]));
    console.log(`${path.basename(file)}: onnxruntime vs TensorFlow.js max difference ${diff}`);
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
