// HPCP-based chord detection (essentia.js) of every song of the held-out set, as a
// comparison for our chord model. Reads the manifest written by evaluate.py (mono
// float32 files with their rates) and writes one chord per hop for each song.
//   node chords.js MANIFEST.json OUT.json
'use strict';
const fs = require('fs');
const path = require('path');
const es = require('essentia.js');

const FRAME = 4096;
const HOP = 2048;

function chordsOf(essentia, samples, rate) {
  const pcp = new es.EssentiaWASM.VectorVectorFloat();
  const frames = essentia.FrameGenerator(samples, FRAME, HOP);
  for (let i = 0; i < frames.size(); i++) {
    const frame = frames.get(i);
    const windowed = essentia.Windowing(frame, true, FRAME, 'blackmanharris62');
    const spectrum = essentia.Spectrum(windowed.frame, FRAME).spectrum;
    const peaks = essentia.SpectralPeaks(spectrum, 0.00001, 5000, 100, 40, 'magnitude', rate);
    const hpcp = essentia.HPCP(peaks.frequencies, peaks.magnitudes, true, 500, 8, 5000, false, 40,
                               false, 'unitMax', 440, rate, 12, 'squaredCosine', 1);
    pcp.push_back(hpcp.hpcp);
    for (const v of [frame, windowed.frame, spectrum, peaks.frequencies, peaks.magnitudes, hpcp.hpcp]) v.delete();
  }
  const result = essentia.ChordsDetection(pcp, HOP, rate, 1.0);
  const chords = vectorStrings(result.chords);
  // The wasm heap is not collected: free what this song allocated.
  result.chords.delete();
  result.strength.delete();
  pcp.delete();
  frames.delete();
  return chords;
}

function vectorStrings(v) {
  const out = [];
  for (let i = 0; i < v.size(); i++) out.push(v.get(i));
  return out;
}

function main() {
  const [manifestPath, outPath] = process.argv.slice(2);
  const songs = JSON.parse(fs.readFileSync(manifestPath, 'utf8'));
  const essentia = new es.Essentia(es.EssentiaWASM);
  const out = [];
  const began = Date.now();
  for (const song of songs) {
    const buf = fs.readFileSync(path.resolve(path.dirname(manifestPath), song.file));
    const samples = new Float32Array(buf.buffer, buf.byteOffset, buf.byteLength / 4);
    out.push({file: song.file, hop_seconds: HOP / song.rate, chords: chordsOf(essentia, Float32Array.from(samples), song.rate)});
  }
  fs.writeFileSync(outPath, JSON.stringify(out));
  console.log(`${out.length} songs in ${((Date.now() - began) / 1000).toFixed(1)} s`);
}

main();
