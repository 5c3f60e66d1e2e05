// Runs heapfit's WebAssembly module (the playground's) in Node.js on every
// example, a set of golden scripts, generated workloads under each policy
// and model setting, and traces, and checks that each output is the native
// program's, byte for byte: the report, --stats, --json --explain, the
// diagnostics, the exit status and the page --html writes; and the same for
// --compare (its table, its JSON, its page).
//
//   node tests/wasm/wasm_test.mjs HEAPFIT HEAPFIT_WORKLOAD MODULE_JS OUTDIR
//
// The module is 32-bit WebAssembly: its size_t is 32 bits, so the cases
// include requests past 2^32 and near 2^64, which must fail as they do in
// the 64-bit program rather than wrap to small ones, and a split that shows
// the header is 32 bytes there too.
//
// Exit status 0 when every output matched, 1 when one did not (each named,
// with the first differing line), 77 when the module was not built or this
// Node.js cannot run it (skipped). The workloads' seed is printed, and taken
// from HEAPFIT_SEED when it is set.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '..', '..');
const [heapfitArg, workloadArg, moduleArg, outArg] = process.argv.slice(2);
if (!heapfitArg || !workloadArg || !moduleArg || !outArg) {
  console.log('usage: node wasm_test.mjs HEAPFIT HEAPFIT_WORKLOAD MODULE_JS OUTDIR');
  process.exit(1);
}
const heapfit = path.resolve(heapfitArg);
const workload = path.resolve(workloadArg);
const outDir = path.resolve(outArg);
fs.mkdirSync(outDir, { recursive: true });

// The heap limit the module reserves; the native runs are given the same,
// as the page names it.
const HEAP_LIMIT = '512M';
const FLAGS = { replay: 1, compare: 2, text: 4, json: 8, page: 16, mergeWhole: 32, resizeInPlace: 64 };
const OUTPUTS = ['stats', 'report', 'json', 'diagnostics', 'page'];
// --model=libc, its four parts as the playground's button sets them.
const libc = { merge: 'whole', align: 16, resize: 'in-place', mmapThreshold: 131072n };

if (!fs.existsSync(moduleArg)) {
  console.log(`skipped: ${moduleArg} was not built (HEAPFIT_PLAYGROUND=OFF, or emscripten or node-acorn missing)`);
  process.exit(77);
}
let M;
try {
  M = await createRequire(import.meta.url)(path.resolve(moduleArg))({ print: () => {}, printErr: () => {} });
} catch (e) {
  console.log(`skipped: this Node.js cannot run the module (${String(e && e.message).slice(0, 200)})`);
  process.exit(77);
}

function runModule(input, name, flags, policy, align, mmapThreshold = 0n) {
  const put = (which, bytes) => {
    const at = Number(M._playground_buffer(which, bytes.length));
    M.HEAPU8.set(bytes, at);
  };
  put(0, input);
  put(1, Buffer.from(name));
  const status = M._playground_run(flags, policy ? policy.charCodeAt(0) : 0, align,
    Number(mmapThreshold & 0xffffffffn), Number(mmapThreshold >> 32n));
  const outputs = {};
  OUTPUTS.forEach((key, which) => {
    const at = Number(M._playground_output(which));
    outputs[key] = Buffer.from(M.HEAPU8.subarray(at, at + M._playground_output_size(which)));
  });
  return { status, outputs };
}

function native(args) {
  const r = spawnSync(heapfit, args, { maxBuffer: 1 << 30, timeout: 120_000 });
  if (r.error) throw new Error(`${heapfit} ${args.join(' ')}: ${r.error.message}`);
  return { out: r.stdout, err: r.stderr, status: r.status };
}

const failures = [];
let compared = 0;
function firstDifference(a, b) {
  const x = a.toString('latin1').split('\n');
  const y = b.toString('latin1').split('\n');
  for (let i = 0; i < Math.max(x.length, y.length); i++) {
    if (x[i] !== y[i]) {
      return `line ${i + 1}: wasm ${JSON.stringify((x[i] ?? '<end>').slice(0, 120))}, ` +
        `native ${JSON.stringify((y[i] ?? '<end>').slice(0, 120))}`;
    }
  }
  return 'same lines, different bytes';
}
function same(where, what, wasm, expected) {
  compared++;
  const a = Buffer.isBuffer(wasm) ? wasm : Buffer.from(String(wasm));
  const b = Buffer.isBuffer(expected) ? expected : Buffer.from(String(expected));
  if (a.equals(b)) return;
  failures.push(`${where}: ${what}`);
  console.log(`FAIL ${where}: ${what} differs at ${firstDifference(a, b)}`);
}

// One case: FILE run under SETTINGS both ways, every output compared.
function check(file, settings) {
  const { policy = '', merge = 'recorded', align = 1, resize = 'move', mmapThreshold = 0n, replay = false,
    compare = false } = settings;
  const where = `${path.relative(outDir, file).startsWith('..') ? path.relative(root, file) : path.basename(file)}` +
    ` ${JSON.stringify(settings, (k, v) => (typeof v === 'bigint' ? String(v) : v))}`;
  const args = [`--heap-limit=${HEAP_LIMIT}`];
  if (policy) args.push(`--policy=${policy}`);
  if (merge !== 'recorded') args.push(`--merge=${merge}`);
  if (align !== 1) args.push(`--align=${align}`);
  if (resize !== 'move') args.push(`--resize=${resize}`);
  if (mmapThreshold !== 0n) args.push(`--mmap-threshold=${mmapThreshold}`);
  if (replay) args.push('--replay');
  let flags = FLAGS.text | FLAGS.page | FLAGS.json;
  if (replay) flags |= FLAGS.replay;
  if (compare) flags |= FLAGS.compare;
  if (merge === 'whole') flags |= FLAGS.mergeWhole;
  if (resize === 'in-place') flags |= FLAGS.resizeInPlace;
  const input = fs.readFileSync(file);
  const wasm = runModule(input, file, flags, policy, align, mmapThreshold);
  // The page follows neither setting yet: heapfit refuses --html with them,
  // and the module, asked for a page, makes none.
  const drawn = resize === 'move' && mmapThreshold === 0n;
  const page = path.join(outDir, 'native.html');
  const pageArgs = drawn ? [`--html=${page}`] : [];
  const samePage = () => same(where, 'the page', wasm.outputs.page, drawn ? fs.readFileSync(page) : '');
  if (compare) {
    const text = native([...args, '--compare', ...pageArgs, file]);
    same(where, 'the comparison', wasm.outputs.stats, text.out);
    same(where, 'the diagnostics', wasm.outputs.diagnostics, text.err);
    same(where, 'the exit status', String(wasm.status), String(text.status));
    samePage();
    same(where, '--json', wasm.outputs.json, native([...args, '--compare', '--json', file]).out);
    return;
  }
  const stats = native([...args, '--stats', ...pageArgs, file]);
  same(where, '--stats', wasm.outputs.stats, stats.out);
  same(where, 'the diagnostics', wasm.outputs.diagnostics, stats.err);
  same(where, 'the exit status', String(wasm.status), String(stats.status));
  samePage();
  same(where, 'the report', wasm.outputs.report, native([...args, file]).out);
  same(where, '--json --explain', wasm.outputs.json, native([...args, '--json', '--explain', file]).out);
}

function write(name, bytes) {
  const file = path.join(outDir, name);
  fs.writeFileSync(file, bytes);
  return file;
}

// The examples, each under its own letter and each policy, and compared.
const examples = fs.readdirSync(path.join(root, 'examples')).filter((f) => f.endsWith('.hf')).sort()
  .map((f) => path.join(root, 'examples', f));
for (const file of examples) {
  for (const policy of ['', 'F', 'B', 'W']) check(file, { policy });
  check(file, { compare: true });
  same(path.relative(root, file), 'the stored report',
    runModule(fs.readFileSync(file), file, FLAGS.text, '', 1).outputs.report,
    fs.readFileSync(file.replace(/\.hf$/, '.report')));
}

// Goldens: the edges of the grammar, the count and the heap's reuse.
const holes = 'r 50\nr 1\nr 41\nr 1\nr 60\nr 1\nf 0 1000\nf 2 1000\nf 4 1000\nr 40\n';
const goldens = {
  'three-texts': '3 F\ns hello\ns abc\ns xy\n',
  'count-zero': '0 F\ns never read\n',
  'count-minus-one': '-1 F\ns never read\n',
  'count-below-minus-one': '-5 B\ns abc\n',
  'count-short': '2 F\nr 10\nr 20\n',
  'count-long': '100 F\ns abc\ns last',
  'lower-case-letter': '4 f\nr 10\nr 20\n',
  'holes': '19 F\n' + holes,
  'split-remainder': '7 F\nr 100\nr 1\nf 0 200\nr 10\n',
  'reused-whole-old-text': '5 F\ns abcdefgh\ns x\nf 0 100\ns zz\n',
  'trim-then-regrow': '10 F\ns aaaaaaaaaaaaaaaaaaa\ns bbbbbbbbbbbbbbbbbbb\ns c\nf 0 21\nf 1 22\nf 1 23\nr 30\n',
  'resize-stays': '5 F\ns hello\nf 0 6\nf 0 2\n',
  'carriage-returns': '3 F\r\nr 5\r\ns hi\r\nr 7\r\n',
  'zero-byte': '4 F\ns a\0bcd\nf 0 100\ns xyz\n',
  'long-line': '1 F\ns' + 'x'.repeat(600) + '\n',
  'index-across-lines': '3 F\ns ab\nf\n0\n9\n',
  'bad-numbers': '9 F\nr x\nr 99999999999\nf 7 3\nr -4\nr 0\ns\nq\n',
  'byte-order-mark': '\ufeff2 F\ns a\n',
  'empty': '',
  'no-room': '3 F\nr 600000000\nr 10\nf 1 700000000\n',
  // The text moved to the end is trimmed away, then a block grows over it:
  // it shows the old bytes up to the end of the break's page, 4 KiB, only.
  'stale-page-bytes': '11 F\ns ' + 'y'.repeat(9000) + '\nr 50\nf 1 100000\nf 0 9002\nf 0 9003\nr 2000\n',
};
for (const [name, script] of Object.entries(goldens)) {
  const file = write(`${name}.hf`, Buffer.from(script, 'latin1'));
  check(file, {});
  check(file, { policy: 'W', merge: 'whole', align: 16 });
  check(file, { compare: true });
}

// Sizes past size_t's 32 bits. A script's sizes are 32-bit signed, and a
// negative one reaches the allocator as a request near 2^64, which the
// alignment must leave unrounded; a resize to one keeps its block.
const hugeScript = '14 F\nr 100\nr -1\nr -2147483648\nr 2147483647\nf 0 -16\nr 10\nf 5 -4095\n';
const hugeFile = write('huge-sizes.hf', Buffer.from(hugeScript));
for (const settings of [{}, { align: 16 }, { policy: 'W', merge: 'whole', align: 4096 }, { compare: true },
  { resize: 'in-place' }, { policy: 'B', ...libc }]) {
  check(hugeFile, settings);
}
// A trace's sizes are 64-bit: around 2^32 (where a 32-bit size and its
// header would wrap), 2^32 plus a little (a truncated size would fit the
// free block or the id's own), and near 2^64.
const hugeTrace = [
  '0 7 25 1',
  'a 0 64', 'a 1 8', 'f 0',
  'a 2 4294967296', 'a 3 4294967306', 'a 4 4294967295', 'a 5 4294967264', 'a 6 4294967263',
  'r 1 4294967297', 'r 1 4294967304', 'r 1 18446744073709551615', 'r 1 18446744073709551584',
  'r 1 18446744073709551583', 'r 1 9223372036854775808', 'r 1 8',
  'f 2', 'f 3', 'f 4', 'f 5', 'f 6',
  'a 2 4294967306', 'r 2 4294967297', 'r 2 12', 'a 3 18446744073709551615', 'a 4 40', '',
].join('\n');
const hugeTraceFile = write('huge-sizes.hft', Buffer.from(hugeTrace));
// Thresholds past 32 bits reach the module whole: of the requests past
// 2^32, those at least 2^32 + 1 fail as mappings, the rest as the heap's
// growth, and under 2^64 - 1 only a request of that size is mapped.
for (const settings of [{ policy: 'F' }, { policy: 'B', align: 16 }, { policy: 'W', merge: 'whole', align: 4096 },
  { policy: 'F', mmapThreshold: 4294967297n }, { policy: 'B', mmapThreshold: 18446744073709551615n },
  { policy: 'W', resize: 'in-place' }, { policy: 'F', ...libc },
  { compare: true }]) {
  check(hugeTraceFile, { replay: true, ...settings });
}

// H is 32 in the module as in the 64-bit program, whatever its pointer
// width: a free block of 100 bytes split for 67 leaves a free remainder of
// 100 - 67 - 32 = 1 byte; for 68 it is handed out whole.
const splitAt = (n) => runModule(Buffer.from(`8 F\nr 100\nr 1\nf 0 200\nr ${n}\n`), 'split.hf',
  FLAGS.text, '', 1).outputs.report.toString();
same('the header size', 'a split leaving one byte', splitAt(67), '0 67\n1 1\n0 1\n0 200\n');
same('the header size', 'no split leaving none', splitAt(68), '0 100\n0 1\n0 200\n');

// Generated workloads under each policy and model setting.
const seed = Number(process.env.HEAPFIT_SEED || 7);
console.log(`workload seed ${seed} (set HEAPFIT_SEED to change it)`);
// --model=libc is the last.
const models = [{}, { merge: 'whole' }, { align: 16 }, { merge: 'whole', align: 4096 }, { resize: 'in-place' },
  { mmapThreshold: 1000n }, { merge: 'whole', resize: 'in-place', mmapThreshold: 4096n }, libc];
for (const kind of ['growth', 'churn', 'text']) {
  const generated = spawnSync(workload, [kind, 'F', '3000', String(seed)], { maxBuffer: 1 << 28 });
  const file = write(`${kind}-${seed}.hf`, generated.stdout);
  for (const policy of ['F', 'B', 'W']) {
    for (const model of models) check(file, { policy, ...model });
  }
  check(file, { compare: true, merge: 'whole' });
  check(file, { compare: true, ...libc });
}

// Traces: the recorded ones and a generated one, under each policy.
const traces = fs.readdirSync(path.join(root, 'examples', 'traces')).filter((f) => f.endsWith('.hft')).sort()
  .map((f) => path.join(root, 'examples', 'traces', f));
const generatedTrace = spawnSync(workload, ['trace', 'F', '3000', String(seed)], { maxBuffer: 1 << 28 });
traces.push(write(`trace-${seed}.hft`, generatedTrace.stdout));
traces.push(write('bad-trace.hft', '0 3 6 1\na 0 10\na 0 5\nf 2\nr 1 18446744073709551615\nx 3\nf -1\n'));
for (const file of traces) {
  for (const policy of ['F', 'B', 'W']) check(file, { replay: true, policy });
  check(file, { replay: true, policy: 'B', merge: 'whole', align: 16 });
  check(file, { replay: true, policy: 'W', resize: 'in-place' });
  check(file, { replay: true, policy: 'F', mmapThreshold: 2000n });
  check(file, { replay: true, policy: 'B', ...libc });
  check(file, { replay: true, compare: true, ...libc });
  check(file, { replay: true, compare: true });
}

console.log(`${compared} outputs compared, ${failures.length} differ`);
process.exit(failures.length === 0 ? 0 : 1);
