// V8's JSON.parse on the library text that bench_library_json writes when
// ZIB_LIBRARY_JSON_OUT names a file: node json_parse_v8.js <file> [rounds]
// Prints the median and minimum of the rounds in milliseconds.
const fs = require('fs');
const text = fs.readFileSync(process.argv[2], 'utf8');
const rounds = Number(process.argv[3] || 30);
for (let i = 0; i < 5; ++i) JSON.parse(text);  // let the parser warm up
const times = [];
let clips = 0;
for (let i = 0; i < rounds; ++i) {
  const start = process.hrtime.bigint();
  const value = JSON.parse(text);
  times.push(Number(process.hrtime.bigint() - start) / 1e6);
  clips = value.length;
}
times.sort((a, b) => a - b);
const median = times[Math.floor(times.length / 2)];
console.log(`JSON.parse ${clips} clips, ${(text.length / 1e6).toFixed(2)} MB: ` +
            `median ${median.toFixed(2)} ms, min ${times[0].toFixed(2)} ms over ${rounds} rounds`);
