// The independent EVM's times for the programs of bench/evm_programs.json, measured
// as its own "bench" command measures the loops: one short warm-up call, then the
// best of 3 calls of n iterations, each a fresh case. Usage, from the oracle folder
// that scripts/evm-oracle prepares:
//   node <checkout>/bench/evm_oracle_programs.mjs <checkout>/bench/evm_programs.json [n]
// Prints {oracle, rows: [{program, iterations, gasUsed, bestMs, allMs, output}]}.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const oracle = await import(pathToFileURL(join(process.cwd(), 'oracle.mjs')).href);
const [file, count] = process.argv.slice(2);
const n = Number(count ?? 100000);
const word = (v) => BigInt(v).toString(16).padStart(64, '0');
const { programs } = JSON.parse(readFileSync(file, 'utf8'));
const at = '0x0000000000000000000000000000000000001000';
const rows = [];
let version = '';
for (const p of programs) {
  const run = (iterations) => oracle.runCase({
    accounts: { [at]: { code: p.code, storage: p.storage } },
    steps: [{ kind: 'call', to: at, data: p.data + word(iterations), gas: 1000000000 }],
  });
  await run(10);
  const times = [];
  let step;
  for (let k = 0; k < 3; k++) {
    const r = await run(n);
    version = r.oracle;
    step = r.steps[0];
    times.push(step.ms);
  }
  if (step.status !== 'success') throw new Error(`${p.name}: ${step.status}`);
  rows.push({ program: p.name, iterations: n, gasUsed: step.gasUsed, bestMs: Math.min(...times), allMs: times, output: step.output });
}
console.log(JSON.stringify({ oracle: version, node: process.version, rows }, null, 1));
