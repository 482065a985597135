// The reference key and tempo of one song for the pipeline benchmark: reads
// mono 32-bit little-endian floats at 44,100 Hz and prints one JSON line with
// the key, the tempo, the seconds taken and the peak memory of this process.
'use strict';
const fs = require('fs');
const { EssentiaWASM, Essentia } = require('essentia.js');

// VmHWM counts this program only; getrusage's maxRSS would also count the
// parent's peak at the moment node was started from it.
function peakMB() {
  const m = /VmHWM:\s*(\d+)/.exec(fs.readFileSync('/proc/self/status', 'utf8'));
  return m ? Number(m[1]) / 1024 : process.resourceUsage().maxRSS / 1024;
}

const file = process.argv[2];
const bytes = fs.readFileSync(file);
const samples = new Float32Array(bytes.buffer, bytes.byteOffset, bytes.length / 4);
const started = process.hrtime.bigint();
const essentia = new Essentia(EssentiaWASM);
const vector = essentia.arrayToVector(samples);
const key = essentia.KeyExtractor(vector, true, 4096, 4096, 12, 3500, 60, 25, 0.2, 'bgate', 44100);
const rhythm = essentia.RhythmExtractor2013(vector, 208, 'multifeature', 40);
const seconds = Number(process.hrtime.bigint() - started) / 1e9;
console.log(JSON.stringify({
  key: `${key.key} ${key.scale}`,
  bpm: rhythm.bpm,
  seconds,
  peakMB: peakMB(),
}));
