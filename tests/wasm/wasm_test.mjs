// Runs heapfit's WebAssembly module (the playground's) in Node.js on every
// example, a set of golden scripts, generated workloads under each policy
// and model setting, and traces, and checks that each output is the native
// program's, byte for byte: the report, --stats, --json --explain, the
// diagnostics, the exit status and the page --html writes; and the same for
// --compare and --compare=CONFIG,... (its table, its JSON, its page). The
// settings reach the module as the command line's options: those the
// program refuses are refused in its words, and a page it refuses is
// not made, with its reason.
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
const FLAGS = { text: 4, json: 8, page: 16 };
const OUTPUTS = ['stats', 'report', 'json', 'diagnostics', 'page', 'refused', 'pageRefused'];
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

// The module's outputs of INPUT under ARGS, the command line's options.
function runModule(input, name, flags, args = []) {
  const put = (which, bytes) => {
    const at = Number(M._playground_buffer(which, bytes.length));
    M.HEAPU8.set(bytes, at);
  };
  put(0, input);
  put(1, Buffer.from(name));
  put(2, Buffer.from(args.join('\n')));
  const status = M._playground_run(flags);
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

// The options of SETTINGS as the command line takes them; `compare` is
// true for plain --compare, or a list of configurations.
function optionsOf(settings) {
  const { policy = '', merge = 'recorded', align = 1, resize = 'move', mmapThreshold = 0n, order = 'address',
    coalesce = 'immediate', replay = false, compare = false } = settings;
  const args = [];
  if (policy) args.push(`--policy=${policy}`);
  if (merge !== 'recorded') args.push(`--merge=${merge}`);
  if (align !== 1) args.push(`--align=${align}`);
  if (resize !== 'move') args.push(`--resize=${resize}`);
  if (mmapThreshold !== 0n) args.push(`--mmap-threshold=${mmapThreshold}`);
  if (order !== 'address') args.push(`--order=${order}`);
  if (coalesce !== 'immediate') args.push(`--coalesce=${coalesce}`);
  if (replay) args.push('--replay');
  if (compare === true) args.push('--compare');
  else if (compare) args.push(`--compare=${compare}`);
  return args;
}

// A usage error of the program: its message, or null for none.
const TRY_HELP = "\nTry 'heapfit --help' for more information.\n";
function usageError(run) {
  const err = run.err.toString();
  return run.status === 2 && err.startsWith('heapfit: ') && err.endsWith(TRY_HELP)
    ? err.slice('heapfit: '.length, -TRY_HELP.length) : null;
}

// One case: FILE run under SETTINGS both ways, every output compared.
// Returns the program's usage error, or null when it ran.
function check(file, settings) {
  const where = `${path.relative(outDir, file).startsWith('..') ? path.relative(root, file) : path.basename(file)}` +
    ` ${JSON.stringify(settings, (k, v) => (typeof v === 'bigint' ? String(v) : v))}`;
  const options = optionsOf(settings);
  const args = [`--heap-limit=${HEAP_LIMIT}`, ...options];
  const input = fs.readFileSync(file);
  const wasm = runModule(input, file, FLAGS.text | FLAGS.page | FLAGS.json, options);
  const page = path.join(outDir, 'native.html');
  fs.rmSync(page, { force: true });
  // The run with its page; when the program refuses the page (and only
  // it), the run without, and the module says the program's reason.
  const views = settings.compare ? [] : ['--stats'];
  let text = native([...args, ...views, `--html=${page}`, file]);
  let pageRefused = '';
  if (usageError(text) !== null) {
    const without = native([...args, ...views, file]);
    if (usageError(without) === null) {
      pageRefused = usageError(text);
      text = without;
    }
  }
  const refused = usageError(text);
  same(where, 'the refusal', wasm.outputs.refused, refused ?? '');
  same(where, 'the page\'s refusal', wasm.outputs.pageRefused, pageRefused);
  same(where, 'the exit status', String(wasm.status), String(text.status));
  if (refused !== null) {
    same(where, 'the diagnostics', wasm.outputs.diagnostics, `heapfit: ${refused}\n`);
    for (const output of ['stats', 'report', 'json', 'page']) same(where, `no ${output}`, wasm.outputs[output], '');
    return refused;
  }
  same(where, 'the diagnostics', wasm.outputs.diagnostics, text.err);
  same(where, 'the page', wasm.outputs.page, fs.existsSync(page) ? fs.readFileSync(page) : '');
  if (settings.compare) {
    same(where, 'the comparison', wasm.outputs.stats, text.out);
    same(where, '--json', wasm.outputs.json, native([...args, '--json', file]).out);
    return null;
  }
  same(where, '--stats', wasm.outputs.stats, text.out);
  same(where, 'the report', wasm.outputs.report, native([...args, file]).out);
  same(where, '--json --explain', wasm.outputs.json, native([...args, '--json', '--explain', file]).out);
  return null;
}

function write(name, bytes) {
  const file = path.join(outDir, name);
  fs.writeFileSync(file, bytes);
  return file;
}

// Johnstone and Wilson's set: first fit over the three orders, next fit
// and best fit.
const jwSet = 'F,F:order=lifo,F:order=fifo,N,B';
// Configurations of every setting, some the same as others; run with
// settings beside them, which apply to each.
const mixedSet = 'F:coalesce=deferred,B:order=size:coalesce=never,W:order=lifo,N:coalesce=deferred,' +
  'F:merge=whole:order=fifo,B:align=16';

// The examples, each under its own letter and each policy, and compared.
const examples = fs.readdirSync(path.join(root, 'examples')).filter((f) => f.endsWith('.hf')).sort()
  .map((f) => path.join(root, 'examples', f));
for (const file of examples) {
  for (const policy of ['', 'F', 'B', 'W', 'N']) check(file, { policy });
  check(file, { compare: true });
  check(file, { compare: jwSet });
  same(path.relative(root, file), 'the stored report',
    runModule(fs.readFileSync(file), file, FLAGS.text).outputs.report,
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
  check(file, { policy: 'N', coalesce: 'deferred' });
  check(file, { order: 'lifo', coalesce: 'never' });
  check(file, { compare: mixedSet });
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
// Thresholds past 32 bits reach the module whole, in digits or with a
// suffix, as the 64-bit program reads them: of the requests past
// 2^32, those at least 2^32 + 1 fail as mappings, the rest as the heap's
// growth, and under 2^64 - 1 only a request of that size is mapped.
for (const settings of [{ policy: 'F' }, { policy: 'B', align: 16 }, { policy: 'W', merge: 'whole', align: 4096 },
  { policy: 'F', mmapThreshold: 4294967297n }, { policy: 'B', mmapThreshold: 18446744073709551615n },
  { policy: 'F', mmapThreshold: '4194305K' }, { policy: 'N', mmapThreshold: '17179869183G' },
  { policy: 'W', resize: 'in-place' }, { policy: 'F', ...libc },
  { compare: true }]) {
  check(hugeTraceFile, { replay: true, ...settings });
}

// H is 32 in the module as in the 64-bit program, whatever its pointer
// width: a free block of 100 bytes split for 67 leaves a free remainder of
// 100 - 67 - 32 = 1 byte; for 68 it is handed out whole.
const splitAt = (n) => runModule(Buffer.from(`8 F\nr 100\nr 1\nf 0 200\nr ${n}\n`), 'split.hf',
  FLAGS.text).outputs.report.toString();
same('the header size', 'a split leaving one byte', splitAt(67), '0 67\n1 1\n0 1\n0 200\n');
same('the header size', 'no split leaving none', splitAt(68), '0 100\n0 1\n0 200\n');

// Generated workloads under each policy and model setting.
const seed = Number(process.env.HEAPFIT_SEED || 7);
console.log(`workload seed ${seed} (set HEAPFIT_SEED to change it)`);
// --model=libc is the last.
// The list orders and coalescing rules, alone and with the other settings;
// next fit with an order other than address is refused, as the program
// refuses it.
const models = [{}, { merge: 'whole' }, { align: 16 }, { merge: 'whole', align: 4096 }, { resize: 'in-place' },
  { mmapThreshold: 1000n }, { merge: 'whole', resize: 'in-place', mmapThreshold: 4096n }, libc,
  { order: 'lifo' }, { order: 'fifo' }, { order: 'size' }, { coalesce: 'deferred' }, { coalesce: 'never' },
  { order: 'fifo', coalesce: 'deferred', merge: 'whole' }, { order: 'size', coalesce: 'never', resize: 'in-place' },
  { ...libc, order: 'lifo', coalesce: 'deferred' }];
for (const kind of ['growth', 'churn', 'text']) {
  const generated = spawnSync(workload, [kind, 'F', '3000', String(seed)], { maxBuffer: 1 << 28 });
  const file = write(`${kind}-${seed}.hf`, generated.stdout);
  for (const policy of ['F', 'B', 'W', 'N']) {
    for (const model of models) check(file, { policy, ...model });
  }
  check(file, { compare: true, merge: 'whole' });
  check(file, { compare: true, ...libc });
  check(file, { compare: true, order: 'lifo', coalesce: 'deferred' });
  check(file, { compare: jwSet });
  check(file, { compare: jwSet, ...libc });
  check(file, { compare: mixedSet, resize: 'in-place', mmapThreshold: 2000n });
}

// Options the program refuses are refused in its words, and nothing runs:
// next fit with another order (alone, beside a configuration, inside
// one), lists of too few or too many configurations, a setting repeated,
// unknown policies, orders and rules.
const refusedFile = write('refused.hf', Buffer.from('19 F\n' + holes));
for (const settings of [
  { policy: 'N', order: 'lifo' }, { policy: 'N', order: 'size', coalesce: 'never' },
  { compare: 'F,N', order: 'fifo' }, { compare: 'F,N:order=lifo' }, { compare: 'F' }, { compare: 'F,B,W,N,F,B,W' },
  { compare: 'F,,B' }, { compare: 'F,B:order=lifo:order=fifo' }, { compare: 'F,X' }, { compare: 'F,B:order=random' },
  { compare: 'F,B:coalesce=later' }, { compare: 'F,B:heap-limit=1M' }, { compare: 'F,B:merge' },
  { policy: 'X' }, { order: 'LIFO' }, { coalesce: 'Never' },
]) {
  const where = `refused ${JSON.stringify(settings)}`;
  same(where, 'is refused by the program', String(check(refusedFile, settings) !== null), 'true');
}
check(refusedFile, { policy: 'next', coalesce: 'never' });
check(refusedFile, { compare: 'N,N:coalesce=never,N:coalesce=immediate', coalesce: 'deferred' });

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
  check(file, { replay: true, policy: 'N' });
  check(file, { replay: true, policy: 'N', ...libc, coalesce: 'deferred' });
  for (const order of ['lifo', 'fifo', 'size']) check(file, { replay: true, policy: 'F', order });
  check(file, { replay: true, policy: 'B', coalesce: 'never' });
  check(file, { replay: true, compare: jwSet, ...libc });
  check(file, { replay: true, compare: mixedSet });
}

console.log(`${compared} outputs compared, ${failures.length} differ`);
process.exit(failures.length === 0 ? 0 : 1);
