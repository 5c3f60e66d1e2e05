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
  const parts = [];
  for (const [, attrs, body] of scripts) {
    const cls = /class="(hf-[a-z]+)"/.exec(attrs);
    if (!cls) continue;
    const run = /data-run="(\d+)"/.exec(attrs);
    parts.push({ cls: cls[1], run: run ? Number(run[1]) : 0, textContent: body });
  }
  return api.readRuns(parts);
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
// A text command writes no zero after its bytes, so a block it takes whole
// shows in the report what it held before past them, which the page leaves
// out; only where no text takes a larger block are the texts' lengths
// compared too.
let wholeTexts = false;
const reportCache = new Map();
function check(name, run, step, report) {
  run.seek(step);
  const m = run.model;
  const got = m.sorted().map((off) => m.blocks.get(off));
  const problems = [];
  // The report's mapped entries, "m SIZE" and their text, follow its blocks.
  const expected = report.filter((l) => !l.startsWith('m '));
  checkMappings(run, report.filter((l) => l.startsWith('m ')), problems);
  if (got.length !== expected.length) problems.push(got.length + ' blocks, the report has ' + expected.length);
  for (let i = 0; i < Math.min(got.length, expected.length) && problems.length < 3; i++) {
    // "FREE SIZE" and the text straight after it.
    const [, free, size, rawText] = /^([01]) (\d+)([\s\S]*)$/.exec(expected[i]);
    const b = got[i];
    const text = showText(rawText);
    const shown = run.blockDetails(b.off).text;
    if (b.free !== Number(free) || b.size !== Number(size)) {
      problems.push('block ' + i + ' is ' + b.free + ' ' + b.size + ', the report says ' + free + ' ' + size);
    } else if (!b.free && !shown) {
      problems.push('block ' + i + ' is in use, and the page does not know its text');
    } else if (!b.free && !text.startsWith(shown.shown)) {
      problems.push('block ' + i + ' shows "' + shown.shown + '", the report "' + text + '"');
    } else if (!b.free && wholeTexts && shown.length !== rawText.length) {
      problems.push('block ' + i + ' has a text of ' + shown.length + ' bytes, the report ' + rawText.length);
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

// The page's mappings, oldest first, against the report's "m SIZE[ TEXT]"
// lines: each one's size, its mapping's length, and the first bytes of its text.
function checkMappings(run, lines, problems) {
  const got = [...run.model.maps.values()];
  if (got.length !== lines.length) problems.push(got.length + ' mappings, the report has ' + lines.length);
  let mapped = 0;
  for (const b of got) mapped += b.length;
  if (mapped !== run.model.mapped) problems.push(run.model.mapped + ' bytes mapped, the mappings add up to ' + mapped);
  for (let i = 0; i < Math.min(got.length, lines.length) && problems.length < 3; i++) {
    const [, size, rawText] = /^m (\d+)([\s\S]*)$/.exec(lines[i]);
    const d = run.mappingDetails(got[i].seq);
    const text = showText(rawText);
    const length = Math.ceil((Number(size) + run.model.H) / 4096) * 4096;
    if (d.size !== Number(size) || d.length !== length) {
      problems.push('mapping ' + i + ' is ' + d.size + ' in ' + d.length + ', the report says ' + size + ' in ' + length);
    } else if (!d.text) {
      problems.push('mapping ' + i + ' is held, and the page does not know its text');
    } else if (!text.startsWith(d.text.shown)) {
      problems.push('mapping ' + i + ' shows "' + d.text.shown + '", the report "' + text + '"');
    } else if (wholeTexts && d.text.length !== rawText.length) {
      problems.push('mapping ' + i + ' has a text of ' + d.text.length + ' bytes, the report ' + rawText.length);
    }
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
      if (line.startsWith('m ')) continue;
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

// HEAPFIT_PAGE_CASES, a regular expression, checks only the scripts it
// names; HEAPFIT_PAGE_SHARD=K/N only the cases whose names hash to K of N,
// so that N processes share the cases between them (a case and the script
// inside it share a name, and so a shard).
const only = process.env.HEAPFIT_PAGE_CASES ? new RegExp(process.env.HEAPFIT_PAGE_CASES) : null;
const [shard, shards] = (process.env.HEAPFIT_PAGE_SHARD || '0/1').split('/').map(Number);
function picked(name) {
  if (only && !only.test(name)) return false;
  let hash = 0;
  for (let i = 0; i < name.length; i++) hash = (hash * 31 + name.charCodeAt(i)) >>> 0;
  return hash % shards === shard;
}
function checkScript(name, script, args = [], figuresOnly = false) {
  if (!picked(name)) return;
  const lines = script.replace(/\n$/, '').split('\n');
  const path = join(work, name.replace(/[^A-Za-z0-9.-]/g, '_'));
  writeFileSync(path + '.hf', script, 'latin1');
  run(heapfit, [...args, '--html=' + path + '.html', path + '.hf'], '');
  const html = readFileSync(path + '.html', 'latin1');
  // As the page loads it, and with a snapshot after nearly every step.
  if (!figuresOnly) {
    for (const snapshotEvery of [undefined, 1, 7]) checkPage(name, loadPage(html, snapshotEvery)[0], lines, args);
  }
  checkFigures(name, loadPage(html)[0], lines, args, path);
  checkStats(name, loadPage(html)[0], args, path);
  if (!figuresOnly) checkSentences(name, loadPage(html)[0], args, path);
}

// The metrics the page shows at its end, and the model it names, are
// --json's: the commands counted leave out the skipped ones, and the merge
// rule and alignment are the run's.
function checkStats(name, page, args, path) {
  const want = JSON.stringify(JSON.parse(run(heapfit, [...args, '--json', path + '.hf'], '').toString('latin1')).stats);
  const got = JSON.stringify(page.meta.stats);
  if (got !== want) {
    failures++;
    console.log('FAIL ' + name + ' stats:\n  page:  ' + got + '\n  --json: ' + want);
  }
}

// Each step's decisions and result on the page are the sentences --explain
// says for them, line for line; the page's details stand apart.
function checkSentences(name, page, args, path) {
  const text = run(heapfit, [...args, '--explain', '--no-picture', path + '.hf'], '').toString('latin1');
  const said = [];
  for (const line of text.split('\n')) {
    if (line === 'report:') break;
    if (/^line \d+: /.test(line)) said.push([]);
    else if (line.startsWith('  ') && said.length > 0) said[said.length - 1].push(line.slice(2));
  }
  for (let k = 1; k <= page.steps; k++) {
    const story = page.story(k);
    const got = story.decisions.concat([story.result]);
    const want = said[k - 1] || [];
    if (got.join('\n') !== want.join('\n')) {
      failures++;
      console.log('FAIL ' + name + ' sentences at step ' + k + ':\n  page:    ' + got.join('\n           ') +
        '\n  explain: ' + want.join('\n           '));
      return;
    }
  }
  console.log('ok ' + name + ': the sentences of ' + page.steps + ' steps');
}

// What the page works out itself, against what heapfit says: the status
// line's figures and each chart's value at a step against --json's stats of
// the script cut there; each block's details against the heap rebuilt from
// --json --explain (offsets, and the size each block was last asked for);
// the outcome, the free blocks examined and the "enough, but in pieces"
// wording of each step. Every step of a short run, and a spread of them
// (with the charts' point ends) in a long one.
function checkFigures(name, page, lines, args, path) {
  const steps = page.steps;
  const doc = JSON.parse(run(heapfit, [...args, '--json', '--explain', path + '.hf'], '').toString('latin1'));
  const H = page.meta.header;
  const per = page.meta.series.per_point;
  const wanted = new Set([steps]);
  if (steps <= 80) for (let s = 0; s <= steps; s++) wanted.add(s);
  else {
    for (let i = 1; i <= 12; i++) wanted.add(Math.floor((steps * i) / 13));
    // Point i stands for steps i × per to (i + 1) × per - 1, and shows the last.
    for (const i of [0, 1, 2, Math.floor(steps / per / 2), Math.floor(steps / per) - 1]) wanted.add(i * per + per - 1);
  }
  // The heap rebuilt from the decisions: offset -> { size, free, asked }.
  const heap = new Map();
  let brk = 0;
  const problems = [];
  const say = (step, what) => { if (problems.length < 6) problems.push('step ' + step + ': ' + what); };
  for (let k = 0; k <= steps; k++) {
    if (k > 0) {
      const st = doc.steps[k - 1];
      for (const d of st.decisions) {
        if (d.kind === 'grow') { heap.set(d.block, { size: d.request, free: 0 }); brk = d.break; }
        else if (d.kind === 'split') { heap.set(d.block, { size: d.request, free: 0 }); heap.set(d.rest, { size: d.rest_size, free: 1 }); }
        else if (d.kind === 'reuse') heap.set(d.block, { size: d.block_size, free: 0 });
        else if (d.kind === 'release') heap.get(d.block).free = 1;
        else if (d.kind === 'merge') { heap.delete(d.absorbed); heap.get(d.block).size = d.size; }
        else if (d.kind === 'trim') { heap.delete(d.block); brk = d.break; }
        else if (d.kind === 'shrink_in_place') { heap.get(d.block).size = d.request; heap.set(d.rest, { size: d.rest_size, free: 1 }); }
        else if (d.kind === 'grow_in_place') {
          if (d.absorbed !== null) heap.delete(d.absorbed);
          if (d.rest !== null) heap.set(d.rest, { size: d.rest_size, free: 1 });
          heap.get(d.block).size = d.size;
          brk = d.break;
        }
      }
      if (st.result.outcome === 'done' && st.result.block !== null && st.result.block !== undefined && heap.has(st.result.block)) {
        heap.get(st.result.block).asked = Number(st.size);
      }
      if (!wanted.has(k)) continue;
      const story = page.story(k);
      const outcome = ['done', 'failed', 'skipped'][story.outcome];
      if (outcome !== st.result.outcome) say(k, 'the page says ' + outcome + ', --explain ' + st.result.outcome);
      st.decisions.forEach((d, i) => {
        // The free blocks examined, in the decision's detail where it has one.
        const detail = /^(\d+) free blocks? examined/.exec(story.details[i]);
        if (d.examined !== undefined && (detail ? Number(detail[1]) !== d.examined : d.examined > 0)) {
          say(k, 'the page\'s detail "' + story.details[i] + '" for ' + d.examined + ' free blocks examined');
        }
        // The search's path, from the page's free list in its order before
        // the step: the blocks examined in order, where next fit began, and
        // the block chosen.
        if (d.examined_blocks !== undefined) {
          const search = story.search || { path: [] };
          const path = search.path.slice(0, d.examined_blocks.length);
          if (path.join() !== d.examined_blocks.join()) {
            say(k, 'the page\'s search examined ' + path.join(', ') + ', --explain ' + d.examined_blocks.join(', '));
          }
          const chosen = d.kind === 'split' || d.kind === 'reuse' ? d.block : null;
          if (search.chosen !== chosen) say(k, 'the page\'s search chose ' + search.chosen + ', --explain ' + chosen);
          if (d.rover !== undefined && (search.rover !== d.rover || search.start !== d.search_start)) {
            say(k, 'the page\'s search began at ' + search.start + ' with the rover at ' + search.rover +
              ', --explain at ' + d.search_start + ' with ' + d.rover);
          }
        }
        if (d.kind !== 'grow' || d.free_blocks === 0) return;
        const inPieces = story.decisions[i].includes('enough, but in pieces');
        if (inPieces !== (d.free_bytes >= d.request)) {
          say(k, '"' + story.decisions[i] + '" for ' + d.free_bytes + ' free bytes and a request of ' + d.request);
        }
      });
    }
    if (!wanted.has(k)) continue;
    const cut = path + '.cut.hf';
    writeFileSync(cut, lines[0] + '\n' + lines.slice(1, k + 1).map((l) => l + '\n').join(''), 'latin1');
    const cutDoc = JSON.parse(run(heapfit, [...args, '--json', cut], '').toString('latin1'));
    const stats = cutDoc.stats;
    const want = { break: stats.heap_final, blocks: stats.blocks_final, free_blocks: stats.free_blocks_final,
      free_bytes: stats.free_bytes_final, largest_free: stats.largest_free_final, live: stats.live_final,
      utilization: stats.utilization, fragmentation: stats.external_fragmentation_final };
    // Under a mapping threshold, the bytes mapped and the mappings held.
    if (stats.mapped_final !== undefined) {
      want.mapped = stats.mapped_final;
      want.mappings = (cutDoc.mapped || []).length;
    }
    const got = page.figures(k);
    for (const key of Object.keys(want)) {
      if (Math.abs(got[key] - want[key]) > 1e-9) say(k, 'the status line\'s ' + key + ' is ' + got[key] + ', --stats ' + want[key]);
    }
    // Each chart's point for this step, where one ends here.
    const series = page.meta.series;
    const point = Math.min(Math.floor(k / per), series.last[0].length - 1);
    if ((k + 1) % per === 0 || k === steps) {
      const names = { break: 'break', live: 'live', utilization: 'utilization', free_blocks: 'free_blocks', fragmentation: 'fragmentation' };
      for (const [key, field] of Object.entries(names)) {
        const v = series.last[series.names.indexOf(key)][point];
        const w = want[field];
        const tolerance = key === 'utilization' || key === 'fragmentation' ? 1e-6 : 0;
        if (Math.abs(v - w) > tolerance) say(k, 'the ' + key + ' chart shows ' + v + ' at point ' + point + ', --stats ' + w);
        const { value, exact } = globalThis.HEAPFIT_PAGE_TEST.seriesValue(page, key, k);
        if (!exact || value !== v) say(k, 'the ' + key + ' chart\'s readout is ' + value + (exact ? '' : ' (≈)') + ', its point ' + v);
      }
    }
    // The details of every block.
    const offsets = [...heap.keys()].sort((a, b) => a - b);
    if (brk !== got.break) say(k, 'the rebuilt break is ' + brk + ', the page\'s ' + got.break);
    offsets.forEach((off, i) => {
      const b = heap.get(off);
      const d = page.blockDetails(off);
      const space = (i + 1 < offsets.length ? offsets[i + 1] : brk) - off - H;
      if (!d) return say(k, 'no block at ' + off + ' on the page');
      const wantD = { offset: off, header: H, size: b.size, space, asked: b.free ? null : b.asked };
      for (const key of Object.keys(wantD)) {
        if (d[key] !== wantD[key]) say(k, 'the block at ' + off + ' has ' + key + ' ' + d[key] + ', expected ' + wantD[key]);
      }
    });
  }
  if (problems.length > 0) {
    failures++;
    console.log('FAIL ' + name + ' figures: ' + problems.join('; '));
  } else {
    console.log('ok ' + name + ': figures at ' + wanted.size + ' steps');
  }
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
if (picked('big-sizes')) {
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

// Resizes in place: a block cut down where it stands (its tail merged with a
// free neighbour, trimmed at the top, or left as a hole; a text cut with
// it), one grown into its free right neighbour (split, or taken whole) or
// by the break, and growths that must move after all, one for a break the
// limit holds down; alone and with the other settings, under each policy.
{
  const inPlace = ['--resize=in-place'];
  checkScript('in-place-each-case', recount(['1 F', 's abcdefghijklmnopqrstuvwxyz0123456789', 'r 100', 'r 200',
    'r 50', 'f 0 2', 'f 2 600', 'f 1 250', 'f 1 200', 'f 1 290', 'f 3 10', 'f 2 700', 'f 2 0', 'f 3 45',
    'f 0 3000', 'f 0 1000', 's 0123456789', 'f 4 30', 's ' + 'xyz'.repeat(14), 'r 8', 'f 5 20', 'f 5 5',
    'f 5 40', 'f 5 900', 'f 6 200', 'f 6 400'].join('\n') + '\n'),
  [...inPlace, '--heap-limit=2K']);
  // A text that filled its block runs on into the bytes a growth takes:
  // here bytes a recorded merge hid, which hold an older text.
  wholeTexts = true;
  checkScript('in-place-text-runs-on', recount(['1 F', 'r 2', 's ' + 'q'.repeat(99), 'r 1', 'f 0 300', 'f 1 400',
    's ' + 't'.repeat(101), 'f 2 50', 'f 3 120'].join('\n') + '\n'), inPlace);
  wholeTexts = false;
  for (const model of [[], ['--merge=whole'], ['--merge=whole', '--align=16'], ['--align=8']]) {
    const args = [...inPlace, ...model];
    for (const policy of ['F', 'B', 'W']) {
      const script = run(workload, ['churn', policy, '150', String(seed)], '').toString('latin1');
      checkScript('churn-' + policy + args.join(''), script, args);
      const trace = run(workload, ['trace', policy, '150', String(seed)], '').toString('latin1');
      checkScript('trace-' + policy + args.join(''), trace, ['--replay', '--policy=' + policy, ...args]);
    }
    const text = run(workload, ['text', 'B', '120', String(seed)], '').toString('latin1');
    checkScript('text-B' + args.join(''), text, args);
  }
}
// Mapped entries: requests of at least the threshold served by mappings of
// their own, which the page keeps beside the heap and checks against the
// report's "m" lines. Each case: a text and a reserve mapped, a mapped
// resize that stays (its text cut, then running on again), one that moves
// to a new mapping, one that moves into the heap, a heap entry moved to a
// mapping, a resize to 0, releases of both, a mapping the limit refuses and
// a heap request the mappings leave no room for; under each policy.
{
  const text = 'm'.repeat(90);
  const eachCase = recount(['1 F', 's ' + text, 'r 100', 'r 5000', 'f 0 80', 'f 0 90', 'f 0 70', 'f 2 6000',
    'f 2 7000', 'f 2 9000', 'f 1 300', 'f 1 30', 'f 2 0', 'f 0 20', 'r 40', 'r 30000', 'r 1500', 'f 5 200',
    'f 3 500', 's ' + text, 'r 9000', 'r 2', 'f 8 70000'].join('\n') + '\n');
  // A trace releases: a heap request the mappings leave no room for, a
  // mapping that stays, moves to a larger one and back into the heap, a heap
  // entry resized into a mapping, requests whose mappings pass the limit or
  // 2^64, and releases of both kinds.
  const eachRelease = ['0 10 29 1', 'a 0 8000', 'a 1 1000', 'a 2 3000', 'a 5 3000', 'a 6 3000', 'a 7 3000',
    'a 8 3000', 'a 9 1000', 'f 8', 'f 7', 'f 6', 'f 5', 'r 0 8100', 'r 0 4050', 'r 0 4060', 'r 0 9000', 'r 0 100',
    'r 1 3500', 'r 1 3600', 'a 3 18446744073709551615', 'a 4 9007199254740993', 'r 2 40000', 'f 1', 'f 0',
    'a 5 3500', 'f 2', 'f 5', 'f 9'].join('\n') + '\n';
  for (const policy of ['F', 'B', 'W']) {
    const args = ['--policy=' + policy, '--mmap-threshold=64', '--heap-limit=32K'];
    // A mapped text cut by a stay, and running on again, is checked whole.
    wholeTexts = true;
    checkScript('mapped-each-case-' + policy, eachCase, args);
    checkScript('mapped-each-case-in-place-' + policy, eachCase, [...args, '--resize=in-place']);
    wholeTexts = false;
    const traced = ['--replay', '--policy=' + policy, '--mmap-threshold=3K', '--heap-limit=24K'];
    checkScript('mapped-releases-' + policy, eachRelease, traced);
    checkScript('mapped-releases-in-place-' + policy, eachRelease, [...traced, '--resize=in-place']);
  }
  // Every mapping kind under each policy, alone and with the other settings;
  // --model=libc maps 128 KiB or more, so a trace's sizes are scaled up to
  // reach it.
  const scaled = (trace) => trace.replace(/^([ar]) (\d+) (\d+)$/gm, (l, op, id, n) => op + ' ' + id + ' ' + n * 200);
  for (const model of [['--mmap-threshold=1K'], ['--mmap-threshold=1K', '--resize=in-place'],
    ['--mmap-threshold=1K', '--merge=whole', '--align=16'], ['--model=libc']]) {
    for (const policy of ['F', 'B', 'W']) {
      const name = policy + model.join('');
      if (model[0] !== '--model=libc') {
        const script = run(workload, ['churn', policy, '150', String(seed)], '').toString('latin1');
        checkScript('churn-' + name, script, model);
      }
      let trace = run(workload, ['trace', policy, '150', String(seed)], '').toString('latin1');
      if (model[0] === '--model=libc') trace = scaled(trace);
      checkScript('trace-' + name, trace, ['--replay', '--policy=' + policy, ...model]);
    }
  }
}
// The free list's settings: next fit, each list order under each policy,
// and the held coalescing rules (alone, with the whole merge rule, resizes
// in place and a mapping threshold), on generated churn and traces. The
// search's path and the sentences that name it are checked against
// --explain's at each step.
{
  const churn = (policy, n) => run(workload, ['churn', policy, String(n), String(seed)], '').toString('latin1');
  const trace = (policy, n) => run(workload, ['trace', policy, String(n), String(seed)], '').toString('latin1');
  const cases = [[['--policy=N']], [['--policy=N', '--resize=in-place']], [['--policy=N', '--mmap-threshold=1K']]];
  for (const order of ['lifo', 'fifo', 'size']) {
    for (const policy of ['F', 'B', 'W']) cases.push([['--policy=' + policy, '--order=' + order]]);
    cases.push([['--policy=F', '--order=' + order, '--resize=in-place', '--merge=whole']]);
  }
  for (const rule of ['deferred', 'never']) {
    for (const policy of ['F', 'B', 'W', 'N']) cases.push([['--policy=' + policy, '--coalesce=' + rule]]);
    for (const more of [['--merge=whole'], ['--resize=in-place'], ['--mmap-threshold=1K'],
      ['--order=lifo', '--resize=in-place'], ['--order=size', '--merge=whole', '--align=16']]) {
      cases.push([['--policy=F', '--coalesce=' + rule, ...more]]);
    }
  }
  for (const [args] of cases) {
    const policy = args[0].slice(-1) === 'N' ? 'F' : args[0].slice(-1);
    const name = args.join('');
    checkScript('churn' + name, churn(policy, 120), args);
    checkScript('trace' + name, trace(policy, 120), ['--replay', ...args]);
  }
  // A pass that merges runs and trims the end, a search after it that finds
  // a block, a rover past the break's end and a search that wraps around.
  const passes = ['0 13 19 1', 'a 0 10', 'a 1 10', 'a 2 10', 'a 3 10', 'a 4 10', 'f 0', 'f 1', 'f 3', 'f 4',
    'a 5 60', 'a 6 5', 'a 7 5', 'a 8 5', 'f 6', 'a 9 30', 'a 10 3', 'f 2', 'a 11 4', 'a 12 15'].join('\n') + '\n';
  for (const policy of ['F', 'N']) {
    for (const rule of ['deferred', 'never']) {
      checkScript('passes-' + policy + '-' + rule, passes, ['--replay', '--policy=' + policy, '--coalesce=' + rule]);
    }
    checkScript('passes-' + policy, passes, ['--replay', '--policy=' + policy]);
  }
}
// Skipped commands, resizes that stay, a move that leaves a hole, and a
// last step that fails for room.
// Two holes of 10 bytes, then a request for exactly their 20: enough, but
// in pieces.
checkScript('skips-stays-failed-last', recount(['1 F', 'r 10', 'f 5 20', 's hello', 'r 1', 'r 10', 'r 1',
  'f 0 10', 'f 0 100', 'f 3 100', 'r 20', 'f 9 4', 'r 5000'].join('\n') + '\n'), ['--heap-limit=1K']);
// Past 4,096 steps the charts' points stand for several steps each.
checkScript('long-churn', run(workload, ['churn', 'B', '5000', String(seed)], '').toString('latin1'), [], true);

// The first difference of a compare page: the first step whose decisions
// (leaving out the free blocks examined) differ between the policies.
if (picked('first-difference')) {
  const path = join(work, 'first-difference');
  const script = readFileSync(join(examples, 'first-fit.hf'), 'latin1');
  writeFileSync(path + '.hf', script, 'latin1');
  run(heapfit, ['--compare', '--html=' + path + '.html', path + '.hf'], '');
  const runs = loadPage(readFileSync(path + '.html', 'latin1'));
  for (const r of runs) r.at(r.steps);
  const got = globalThis.HEAPFIT_PAGE_TEST.firstDifference(runs);
  const docs = ['F', 'B', 'W'].map((p) => JSON.parse(run(heapfit, ['--json', '--explain', '--policy=' + p, path + '.hf'], '')));
  const strip = (st) => JSON.stringify(st.decisions.map(({ examined, ...d }) => d));
  let want = 0;
  for (let s = 0; s < docs[0].steps.length && !want; s++) {
    if (docs.some((d) => strip(d.steps[s]) !== strip(docs[0].steps[s]))) want = s + 1;
  }
  if (got !== want || want === 0) {
    failures++;
    console.log('FAIL first difference: the page says step ' + got + ', --explain step ' + want);
  } else console.log('ok first difference at step ' + got);
}

// A compare page of configurations of these settings: each run's heap at
// every step is the report of that configuration run alone.
if (picked('compare-configurations')) {
  const configs = ['F', 'F:order=lifo', 'N', 'B:coalesce=deferred', 'W:order=size:coalesce=never'];
  const script = run(workload, ['churn', 'F', '120', String(seed)], '').toString('latin1');
  const lines = script.replace(/\n$/, '').split('\n');
  const path = join(work, 'compare-configurations');
  writeFileSync(path + '.hf', script, 'latin1');
  run(heapfit, ['--compare=' + configs.join(','), '--html=' + path + '.html', path + '.hf'], '');
  const runs = loadPage(readFileSync(path + '.html', 'latin1'));
  if (runs.length !== configs.length) {
    failures++;
    console.log('FAIL compare-configurations: ' + runs.length + ' runs for ' + configs.length + ' configurations');
  }
  runs.forEach((page, i) => {
    const [policy, ...settings] = configs[i].split(':');
    const args = ['--policy=' + policy, ...settings.map((x) => '--' + x)];
    checkPage('compare-configurations ' + configs[i], page, lines, args);
    checkSentences('compare-configurations ' + configs[i], page, args, path);
  });
}

// A page that holds a window of steps: the heap at each of them is the
// report's of the script cut there, its figures are --stats', and a step
// outside shows the charts' values; with --compare, each policy's. Under the
// in-place resize rule too, whose blocks change size before the window; in
// the last case the peak break, which utilization is made of, is one a block
// grown in place raised, and only there.
const generated = (kind) => run(workload, [kind, 'F', '300', String(seed)], '').toString('latin1');
for (const [kind, script, model, first, last] of [
  ['churn', generated('churn'), [], 101, 180],
  ['churn', generated('churn'), ['--resize=in-place'], 101, 180],
  ['trace', generated('trace'), ['--replay', '--resize=in-place'], 101, 180],
  // Mappings held as the window starts, made, kept and given back in it.
  ['churn', generated('churn'), ['--mmap-threshold=1K'], 101, 180],
  ['trace', generated('trace').replace(/^([ar]) (\d+) (\d+)$/gm, (l, op, id, n) => op + ' ' + id + ' ' + n * 200),
    ['--replay', '--model=libc'], 101, 180],
  ['peak', recount('1 F\nr 10\nr 10\nf 1 1000\nf 1 1\nr 5\nr 6\n'), ['--resize=in-place'], 5, 6],
  // The free list's order as the window starts, and free blocks that wait
  // to merge: each step's search path is --explain's.
  ['churn', generated('churn'), ['--order=lifo'], 101, 180],
  ['trace', generated('trace'), ['--replay', '--order=fifo', '--coalesce=deferred'], 101, 180],
  ['churn', generated('churn'), ['--order=size', '--coalesce=never'], 101, 180]]) {
  if (!picked('window ' + kind + model.join(''))) continue;
  const lines = script.replace(/\n$/, '').split('\n');
  const path = join(work, 'window');
  writeFileSync(path + '.hf', script, 'latin1');
  for (const compare of [false, true]) {
    run(heapfit, [...model, ...(compare ? ['--compare'] : ['--policy=F']), '--html-steps=' + first + '-' + last,
      '--html=' + path + '.html', path + '.hf'], '');
    const runs = loadPage(readFileSync(path + '.html', 'latin1'));
    runs.forEach((page, r) => {
      const policy = compare ? ['F', 'B', 'W'][r] : 'F';
      const name = 'window ' + kind + model.join('') + (compare ? ' compare ' : ' ') + policy;
      const problems = [];
      if (page.first !== first || page.last !== last || page.steps !== lines.length - 1) {
        problems.push('holds ' + page.first + ' to ' + page.last + ' of ' + page.steps);
      }
      for (const k of new Set([first - 1, first, first + 1, Math.min(140, last), last - 1, last])) {
        const before = failures;
        check(name, page, k, reportAfter(lines, k, [...model, '--policy=' + policy]));
        if (failures !== before) return;
        const cut = path + '.cut.hf';
        writeFileSync(cut, lines[0] + '\n' + lines.slice(1, k + 1).map((l) => l + '\n').join(''), 'latin1');
        const stats = JSON.parse(run(heapfit, [...model, '--policy=' + policy, '--json', cut], '').toString('latin1')).stats;
        const got = page.figures(k);
        const want = { break: stats.heap_final, blocks: stats.blocks_final, free_blocks: stats.free_blocks_final,
          live: stats.live_final, utilization: stats.utilization };
        if (stats.mapped_final !== undefined) want.mapped = stats.mapped_final;
        for (const key of Object.keys(want)) {
          if (Math.abs(got[key] - want[key]) > 1e-9) problems.push('step ' + k + ': ' + key + ' ' + got[key] + ', --stats ' + want[key]);
        }
        if (k > first - 1 && !page.at(k)) problems.push('no story at step ' + k);
      }
      // Each held step's search, from the list the window started with.
      const doc = JSON.parse(run(heapfit, [...model, '--policy=' + policy, '--json', '--explain', path + '.hf'], ''));
      for (let k = first; k <= last && problems.length < 3; k++) {
        const d = doc.steps[k - 1].decisions.find((x) => x.examined_blocks !== undefined);
        if (!d) continue;
        const story = page.at(k);
        const got = story && story.search ? story.search.path.slice(0, d.examined_blocks.length) : [];
        if (got.join() !== d.examined_blocks.join()) {
          problems.push('step ' + k + ': the search examined ' + got.join(', ') + ', --explain ' + d.examined_blocks.join(', '));
        }
      }
      for (const k of [0, first - 2, last + 1, page.steps].filter((k) => k < first - 1 || (k > last && k <= page.steps))) {
        const f = page.figures(k);
        const want = globalThis.HEAPFIT_PAGE_TEST.seriesValue(page, 'break', k).value;
        if (page.holds(k) || !f.summary || f.break !== want) problems.push('step ' + k + ' is not shown as the charts\' summary');
      }
      if (problems.length > 0) {
        failures++;
        console.log('FAIL ' + name + ': ' + problems.join('; '));
      } else console.log('ok ' + name + ': steps ' + first + ' to ' + last);
    });
  }
}

if (failures > 0) {
  console.log(failures + ' steps did not match');
  process.exit(1);
}
