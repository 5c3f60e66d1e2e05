// Replays the data of heapfit's pages outside a browser, with the page's own
// script, and checks the heap it rebuilds at every step against heapfit's
// report of the script cut after that many commands: the blocks in order,
// each one's recorded size, state and the first bytes of its text. Steps are
// visited forwards, backwards and at random, so the snapshots and the
// replays from them are checked too.
//
//   node replay_test.mjs HEAPFIT HEAPFIT_WORKLOAD EXAMPLES_DIR WORK_DIR
//
// Exit status: 0 when every step matches, 1 otherwise.
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

const [, , heapfit, workload, examples, work] = process.argv;
mkdirSync(work, { recursive: true });
const seed = Number(process.env.HEAPFIT_SEED || Date.now() % 100000);
console.log('seed ' + seed + ' (set HEAPFIT_SEED to repeat)');

// Scripts are bytes: a string here holds one byte a character.
function run(binary, args, input) {
  if (typeof input === 'string') input = Buffer.from(input, 'latin1');
  try {
    return execFileSync(binary, args, { input, maxBuffer: 1 << 30, stdio: ['pipe', 'pipe', 'ignore'] });
  } catch (e) {
    if (e.stdout) return e.stdout;  // a failed command still prints its report
    throw e;
  }
}

// The page's script, its runs' summaries and data, read from the page.
function loadPage(html, snapshotEvery) {
  const scripts = [...html.matchAll(/<script([^>]*)>([\s\S]*?)<\/script>/g)];
  const api = { snapshotEvery };
  globalThis.HEAPFIT_PAGE_TEST = api;
  const code = scripts[scripts.length - 1][2];
  new Function(code)();
  const runs = [];
  for (const [, attrs, body] of scripts) {
    const run = /data-run="(\d+)"/.exec(attrs);
    if (!run) continue;
    const r = Number(run[1]);
    runs[r] = runs[r] || { meta: null, chunks: [] };
    if (attrs.includes('hf-run')) runs[r].meta = JSON.parse(body);
    else runs[r].chunks.push({ textContent: body });
  }
  return runs.map(({ meta, chunks }) => new api.Run(meta, api.decodeBase64(chunks)));
}

// Report lines "FREE SIZE[ TEXT]" of the script's first `commands` lines.
function reportAfter(lines, commands, args) {
  const script = lines[0] + '\n' + lines.slice(1, commands + 1).map((l) => l + '\n').join('');
  return run(heapfit, args, script).toString('latin1').split('\n').filter((l) => l.length > 0);
}

function showText(bytes) {
  let s = '';
  for (const ch of bytes) {
    const b = ch.charCodeAt(0);
    s += b >= 0x20 && b <= 0x7e && b !== 0x5c ? ch : '\\x' + b.toString(16).padStart(2, '0');
  }
  return s;
}

let failures = 0;
const reportCache = new Map();
function check(name, run, step, expected) {
  run.seek(step);
  const m = run.model;
  const got = m.sorted().map((off) => m.blocks.get(off));
  const problems = [];
  if (got.length !== expected.length) problems.push(got.length + ' blocks, the report has ' + expected.length);
  for (let i = 0; i < Math.min(got.length, expected.length) && problems.length < 3; i++) {
    // "FREE SIZE" and the text straight after it.
    const [, free, size, rawText] = /^([01]) (\d+)([\s\S]*)$/.exec(expected[i]);
    const b = got[i];
    const text = showText(rawText);
    if (b.free !== Number(free) || b.size !== Number(size)) {
      problems.push('block ' + i + ' is ' + b.free + ' ' + b.size + ', the report says ' + free + ' ' + size);
    } else if (!b.free && b.text && !text.startsWith(b.text.shown)) {
      problems.push('block ' + i + ' shows "' + b.text.shown + '", the report "' + text + '"');
    }
    if (i + 1 < got.length && got[i + 1].off < b.off + m.H + b.size) {
      problems.push('block ' + (i + 1) + ' starts inside block ' + i);
    }
  }
  if (problems.length > 0) {
    failures++;
    console.log('FAIL ' + name + ' at step ' + step + ': ' + problems.join('; '));
  }
}

// The charts' free blocks and fragmentation after each step, against the
// same figures added up from the report after that step (its sizes are the
// recorded ones, which the fragmentation is made of too).
function checkSeries(name, page, reports) {
  const series = page.meta.series;
  if (series.per_point !== 1) return;
  const last = (what) => series.last[series.names.indexOf(what)];
  for (let s = 0; s < reports.length; s++) {
    let freeBlocks = 0;
    let freeBytes = 0;
    let largest = 0;
    for (const line of reports[s]) {
      const [, free, size] = /^([01]) (\d+)/.exec(line);
      if (free === '1') {
        freeBlocks++;
        freeBytes += Number(size);
        largest = Math.max(largest, Number(size));
      }
    }
    const fragmentation = freeBytes === 0 ? 0 : Math.round(1e6 * (1 - largest / freeBytes));
    const got = [last('free_blocks')[s], Math.round(1e6 * last('fragmentation')[s])];
    const want = [freeBlocks, fragmentation];
    if (got.some((v, i) => v !== want[i])) {
      failures++;
      console.log('FAIL ' + name + ' at step ' + s + ': the charts say ' + got.join(' free blocks, fragmentation ') +
        ' millionths; the report ' + want.join(' and '));
      return;
    }
  }
}

function checkScript(name, script, args = []) {
  const lines = script.replace(/\n$/, '').split('\n');
  const path = join(work, name.replace(/[^A-Za-z0-9.-]/g, '_'));
  writeFileSync(path + '.hf', script, 'latin1');
  run(heapfit, [...args, '--html=' + path + '.html', path + '.hf'], '');
  const html = readFileSync(path + '.html', 'latin1');
  // As the page loads it, and with a snapshot after nearly every step.
  for (const snapshotEvery of [undefined, 1, 7]) checkPage(name, loadPage(html, snapshotEvery)[0], lines, args);
}

function checkPage(name, page, lines, args) {
  const steps = page.steps;
  if (steps !== lines.length - 1) {
    failures++;
    console.log('FAIL ' + name + ': ' + steps + ' steps for ' + (lines.length - 1) + ' commands');
    return;
  }
  const key = lines.join('\n') + args.join(' ');
  if (!reportCache.has(key)) {
    const reports = [];
    for (let s = 0; s <= steps; s++) reports.push(reportAfter(lines, s, args));
    reportCache.set(key, reports);
  }
  const reports = reportCache.get(key);
  // Backwards from the end, forwards from the start, then at random.
  checkSeries(name, page, reports);
  for (let s = steps; s >= 0; s--) check(name, page, s, reports[s]);
  for (let s = 0; s <= steps; s++) check(name, page, s, reports[s]);
  let x = seed;
  for (let i = 0; i < 60; i++) {
    x = (x * 1103515245 + 12345) % 2147483648;
    const s = x % (steps + 1);
    check(name, page, s, reports[s]);
  }
  console.log('ok ' + name + ': ' + (steps + 1) + ' steps');
}

for (const file of readdirSync(examples).filter((f) => f.endsWith('.hf')).sort()) {
  checkScript(file, readFileSync(join(examples, file), 'latin1'));
}
// Generated scripts: churn leaves holes, splits and merges; text stores lines.
for (const [kind, policy, commands] of [['churn', 'F', 300], ['churn', 'B', 300], ['churn', 'W', 300],
  ['text', 'B', 150], ['growth', 'F', 100]]) {
  const script = run(workload, [kind, policy, String(commands), String(seed)], '').toString('latin1');
  checkScript(kind + '-' + policy, script);
}
// An allocation trace replayed under each policy: ids in place of entries,
// frees of ids and of null.
for (const policy of ['F', 'B', 'W']) {
  const trace = run(workload, ['trace', policy, '250', String(seed)], '').toString('latin1');
  checkScript('trace-' + policy, trace, ['--replay', '--policy=' + policy]);
}
// The model settings: a merge that records the absorbed header, and
// requests rounded up; the page must rebuild the same sizes.
for (const model of [['--merge=whole'], ['--merge=whole', '--align=8']]) {
  const script = run(workload, ['churn', 'F', '120', String(seed)], '').toString('latin1');
  checkScript('churn-' + model.join(''), script, model);
  const trace = run(workload, ['trace', 'B', '100', String(seed)], '').toString('latin1');
  checkScript('trace-' + model.join(''), trace, ['--replay', '--policy=B', ...model]);
}
// Sizes past 32 bits are placed; past 2^53, where a Number loses digits, and
// past 2^63 they fail, and each step tells them exactly.
{
  const trace = '0 4 4 1\na 0 4294967301\na 1 18446744073709551615\nr 2 9007199254740993\na 3 7\n';
  const args = ['--replay', '--policy=F', '--heap-limit=8G'];
  checkScript('big-sizes', trace, args);
  const path = join(work, 'big-sizes');
  const page = loadPage(readFileSync(path + '.html', 'latin1'))[0];
  const { commandAsWritten } = globalThis.HEAPFIT_PAGE_TEST;
  const told = [1, 2, 3].map((s) => {
    const story = page.story(s);
    return commandAsWritten(story.command) + ': ' + story.decisions[0];
  });
  const want = [
    'a 0 4294967301: no free block: a new block at 0 for 4294967301 bytes at the break, which rises to 4294967333',
    'a 1 18446744073709551615: the request for 18446744073709551615 bytes failed: no free block, ' +
      'and the heap cannot grow by 18446744073709551615 bytes and a header (limit 8589934592 bytes)',
    'r 2 9007199254740993: the request for 9007199254740993 bytes failed: no free block, ' +
      'and the heap cannot grow by 9007199254740993 bytes and a header (limit 8589934592 bytes)',
  ];
  for (let i = 0; i < want.length; i++) {
    if (told[i] !== want[i]) {
      failures++;
      console.log('FAIL big-sizes step ' + (i + 1) + ': ' + told[i] + '\n  expected ' + want[i]);
    }
  }
}
// Releases to the break, a failure for room and texts holding every byte.
const bytes = Array.from({ length: 40 }, (_, i) => String.fromCharCode(1 + ((seed + i * 37) % 254)))
  .filter((c) => c !== '\n').join('');
const recount = (script) => run(heapfit, ['--recount'], script).toString('latin1');
checkScript('limits', recount(['1 B', 's <script>alert(1)</script>', 'r 300', 's ' + bytes, 'f 1 5000',
  'r 40', 'f 0 600', 'f 3 1', 'r 0', 'f 2 900', 'f 9 4', 's </svg>"\'&'].join('\n') + '\n'),
['--heap-limit=2K']);

if (failures > 0) {
  console.log(failures + ' steps did not match');
  process.exit(1);
}
