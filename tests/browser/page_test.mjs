// Opens heapfit's HTML pages in headless Chromium and checks what they show
// against heapfit's own output: the blocks of the heap at the page's step,
// stepping by slider, buttons, keys and #step=K, a block's details, texts
// holding markup shown as text, the three maps of a compare page, and a
// large page read in slices behind its progress line.
//
//   node tests/browser/page_test.mjs HEAPFIT OUTDIR
//
// Exit status 0 when every check passed, 1 when one failed (each failure is
// named), 77 when Chromium or playwright-core is not there (skipped). OUTDIR
// keeps the pages, the scripts cut short after each command, and the
// screenshots page.png and compare.png.
//
// What a page must show comes from two outputs of heapfit that do not go
// through the page: the heap after each command is rebuilt from the
// decisions of `--json --explain` (they name every block's offset), and the
// report of the script cut short after that command gives every block's
// size, state and text. The two must agree before the page is looked at.

import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { browserOrSkip } from './launch.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '..', '..');

const [heapfitArg, outArg] = process.argv.slice(2);
if (!heapfitArg || !outArg) {
  console.log('usage: node page_test.mjs HEAPFIT OUTDIR');
  process.exit(1);
}
const heapfit = path.resolve(heapfitArg);
const outDir = path.resolve(outArg);

// The scripts whose pages are checked. The walkthrough comes first: its page
// holds no markup in any text, so its script elements are the page's own.
const pageScripts = [
  { name: 'walkthrough', script: path.join(root, 'examples', 'walkthrough.hf') },
  // Splits, merges, a trim, resizes that move and one that stays, a block
  // handed out whole, and a text of markup, quotes and ampersands.
  { name: 'holes', script: path.join(here, 'holes.hf'), screenshot: 'page.png' },
];
// The three policies end on three different heaps here.
const compareScripts = [
  { name: 'first-fit', script: path.join(root, 'examples', 'first-fit.hf'), screenshot: 'compare.png' },
];
const policies = ['first', 'best', 'worst'];
const markupText = '<script>alert(1)</script>';

// A fault in what the page is checked against, not in the page.
class CannotCheck extends Error {}

const failures = [];
function fail(where, message) {
  failures.push(where);
  console.log(`FAIL ${where}: ${message}`);
}

// The page of a best-fit churn of `commands` commands, written to outDir
// under `name`; false when makePage could not write it. Under the
// sanitizers heapfit takes minutes over such a page, so the plain build
// checks it: null then, with a line saying so.
function churnPage(name, commands) {
  if (process.env.HEAPFIT_SANITIZED) {
    console.log(`page_test: the page of ${commands} commands is checked in the plain build, not under the sanitizers`);
    return null;
  }
  const workload = path.join(path.dirname(heapfit), 'heapfit-workload');
  const script = path.join(outDir, `${name}.hf`);
  const w = spawnSync(workload, ['churn', 'B', String(commands), '7'], { maxBuffer: 256 << 20 });
  if (w.status !== 0) throw new CannotCheck(`${workload} did not write the churn`);
  fs.writeFileSync(script, w.stdout);
  const html = path.join(outDir, `${name}.html`);
  return makePage(name, html, [], script) ? html : null;
}

function runHeapfit(args) {
  const r = spawnSync(heapfit, args, { encoding: 'utf8', maxBuffer: 256 << 20, timeout: 60_000 });
  if (r.error) throw new CannotCheck(`${heapfit} ${args.join(' ')}: ${r.error.message}`);
  return r;
}

function jsonOf(args) {
  const r = runHeapfit(args);
  if (r.status === 2) throw new CannotCheck(`heapfit ${args.join(' ')} exited 2: ${r.stderr.trim()}`);
  try {
    return JSON.parse(r.stdout);
  } catch (e) {
    throw new CannotCheck(`heapfit ${args.join(' ')} printed no JSON: ${e.message}`);
  }
}

const describe = (b) => (b ? `${b.free ? 'free' : 'used'} ${b.size}` : '-');
const sameBlocks = (a, b) =>
  a.length === b.length && a.every((x, i) => x.offset === b[i].offset && x.size === b[i].size && x.free === b[i].free);

// The heap after each command of SCRIPT under POLICY (the header's when
// null): states[k] is the heap after k commands, in address order, each block
// { offset, size, free, text }. lines[k] is the k-th command as written.
function expected(script, policy, name) {
  const policyArgs = policy ? [`--policy=${policy}`] : [];
  const doc = jsonOf(['--json', '--explain', ...policyArgs, script]);
  const scriptLines = fs.readFileSync(script, 'utf8').split('\n');
  const heap = new Map();
  const states = [[]];
  const lines = [null];
  const need = (offset, step) => {
    if (!heap.has(offset)) throw new CannotCheck(`${script} step ${step}: --explain names a block at ${offset} the rebuilt heap lacks`);
    return heap.get(offset);
  };
  doc.steps.forEach((step, i) => {
    const k = i + 1;
    for (const d of step.decisions) {
      switch (d.kind) {
        case 'grow': heap.set(d.block, { size: d.request, free: 0 }); break;
        case 'split':
          need(d.block, k);
          heap.set(d.block, { size: d.request, free: 0 });
          heap.set(d.rest, { size: d.rest_size, free: 1 });
          break;
        case 'reuse': need(d.block, k); heap.set(d.block, { size: d.block_size, free: 0 }); break;
        case 'release': need(d.block, k).free = 1; break;
        case 'merge': need(d.absorbed, k); heap.delete(d.absorbed); need(d.block, k).size = d.size; break;
        case 'trim': need(d.block, k); heap.delete(d.block); break;
        case 'stay': case 'move': case 'fail': break;
        default: throw new CannotCheck(`${script} step ${k}: a decision this test does not know: ${d.kind}`);
      }
    }
    // The report of the script cut short after this command.
    const cut = path.join(outDir, `${name}${policy ? '.' + policy : ''}.step-${k}.hf`);
    fs.writeFileSync(cut, scriptLines.slice(0, step.line).join('\n') + '\n');
    const report = jsonOf(['--json', ...policyArgs, cut]).report;
    const offsets = [...heap.keys()].sort((a, b) => a - b);
    const rebuilt = offsets.map((offset) => ({ offset, ...heap.get(offset) }));
    if (!sameBlocks(rebuilt, report.map((b, j) => ({ offset: offsets[j], size: b.size, free: b.free })))) {
      throw new CannotCheck(
        `${script}${policy ? ' under ' + policy : ''} step ${k}: the heap rebuilt from --explain ` +
          `(${rebuilt.map(describe).join(', ')}) is not the report of ${cut} (${report.map(describe).join(', ')})`);
    }
    states.push(rebuilt.map((b, j) => ({ ...b, text: report[j].text })));
    lines.push(scriptLines[step.line - 1].replace(/\r$/, ''));
  });
  const whole = doc.report;
  const last = states[states.length - 1];
  if (!sameBlocks(last, whole.map((b, j) => ({ offset: last[j]?.offset, size: b.size, free: b.free })))) {
    throw new CannotCheck(`${script}: the heap after the last command is not the whole script's report`);
  }
  return { states, lines, n: states.length - 1 };
}

const key = (state) => JSON.stringify(state.map((b) => [b.offset, b.size, b.free]));

// A step inside the run whose heap differs from those of the steps beside
// it and from the last one, so a page one step off cannot pass.
function middleStep(model, where) {
  const { states, n } = model;
  const order = [...Array(n).keys()].slice(1).sort((a, b) => Math.abs(a - n / 2) - Math.abs(b - n / 2));
  for (const k of order) {
    const seen = new Set([states[k - 1], states[k], states[k + 1], states[n]].map(key));
    if (seen.size === 4 || (k + 1 === n && seen.size === 3)) return k;
  }
  throw new CannotCheck(`${where}: no step whose heap differs from its neighbours'`);
}

// Compares a page's blocks (attribute strings) with the expected blocks; a
// table of the differences, or null.
function blockTable(want, got) {
  const parsed = got.map((b) => ({
    offset: /^\d+$/.test(b.offset ?? '') ? Number(b.offset) : b.offset,
    size: /^\d+$/.test(b.size ?? '') ? Number(b.size) : b.size,
    free: b.free === '1' ? 1 : b.free === '0' ? 0 : b.free,
  }));
  const sorted = [...parsed].sort((a, b) => Number(a.offset) - Number(b.offset));
  if (sameBlocks(sorted, want)) return null;
  const offsets = [...new Set([...want.map((b) => b.offset), ...sorted.map((b) => b.offset)])]
    .sort((a, b) => Number(a) - Number(b));
  const rows = [`      ${'offset'.padStart(8)}  ${'expected'.padEnd(12)}page`];
  for (const o of offsets) {
    const w = want.find((b) => b.offset === o);
    const g = sorted.filter((b) => b.offset === o);
    const gs = g.length ? g.map((b) => `${b.free === 0 ? 'used' : b.free === 1 ? 'free' : `free=${b.free}`} ${b.size}`).join(' + ') : '-';
    const mark = g.length === 1 && w && describe(w) === gs ? ' ' : '*';
    rows.push(`    ${mark} ${String(o).padStart(8)}  ${describe(w).padEnd(12)}${gs}`);
  }
  return `${want.length} blocks expected, ${got.length} on the page:\n${rows.join('\n')}`;
}

const { chromium, executablePath, playwrightVersion } = browserOrSkip();

// One page, its failures named after `where`; anything it asks for besides
// its own file is refused and a failure.
async function open(context, htmlPath, hash, where) {
  const page = await context.newPage();
  const own = pathToFileURL(htmlPath).href;
  page.on('console', (m) => { if (m.type() === 'error') fail(where, `console error: ${m.text()}`); });
  page.on('pageerror', (e) => fail(where, `page error: ${e.message}`));
  page.on('dialog', (d) => { fail(where, `opened a ${d.type()} dialog: ${d.message()}`); d.dismiss().catch(() => {}); });
  page.on('websocket', (ws) => fail(where, `opened a WebSocket to ${ws.url()}`));
  page.on('popup', (p) => fail(where, `opened a window at ${p.url()}`));
  await page.route('**/*', (route) => {
    const url = route.request().url().split('#')[0];
    if (url === own) return route.continue();
    fail(where, `requested ${url}`);
    return route.abort();
  });
  await page.goto(own + hash, { waitUntil: 'load' });
  const ready = await page
    .waitForFunction(() => document.documentElement.dataset.ready === '1', null, { timeout: 20_000 })
    .then(() => true, () => false);
  if (!ready) fail(where, 'document.documentElement.dataset.ready never became "1"');
  return ready ? page : (await page.close(), null);
}

// What the page shows now: its step, its controls and the blocks in each
// of `scopes` (a selector, or null for the whole document).
async function read(page, scopes) {
  return page.evaluate((scopes) => {
    const blocks = (el) => [...el.querySelectorAll('.block')].map((b) => ({
      offset: b.getAttribute('data-offset'), size: b.getAttribute('data-size'), free: b.getAttribute('data-free'),
    }));
    const range = document.getElementById('step');
    // A compare page has a .command, .explanation and .details in each run's
    // section instead of the one page's #command, #explanation and #details.
    const text = (id) =>
      (document.getElementById(id) ?? (scopes[0] ? document.querySelector(`${scopes[0]} .${id}`) : null))
        ?.textContent ?? null;
    return {
      step: document.documentElement.dataset.step,
      range: range && { type: range.type, min: range.min, max: range.max, value: range.value },
      command: text('command'),
      explanation: text('explanation'),
      all: document.querySelectorAll('.block').length,
      scopes: scopes.map((s) => {
        const found = s ? document.querySelectorAll(s) : [document];
        return { count: found.length, blocks: found.length === 1 ? blocks(found[0]) : [] };
      }),
    };
  }, scopes);
}

// Waits (a few seconds at most) for the page to show step `step`, then
// checks it against `models` (one a scope), named `where`.
// Returns whether it showed the step and its heap (the rest may be wrong).
async function checkStep(page, where, scopes, models, step) {
  let heapOk = true;
  const want = models.map((m) => m.states[step]);
  await page
    .waitForFunction(({ step, scopes, want }) => {
      if (document.documentElement.dataset.step !== String(step)) return false;
      return scopes.every((s, i) => {
        const el = s ? document.querySelector(s) : document;
        const got = el ? [...el.querySelectorAll('.block')] : [];
        return got.length === want[i].length;
      });
    }, { step, scopes, want: want.map((w) => w.map((b) => b.offset)) }, { timeout: 3000 })
    .catch(() => {});
  const view = await read(page, scopes);
  const n = models[0].n;
  if (view.step !== String(step)) {
    heapOk = false;
    fail(where, `dataset.step is ${JSON.stringify(view.step)}, not "${step}"`);
  }
  if (!view.range) {
    fail(where, 'no element #step');
  } else {
    const r = view.range;
    if (r.type !== 'range' || r.min !== '0' || r.max !== String(n) || r.value !== String(step)) {
      fail(where, `#step is type=${r.type} min=${r.min} max=${r.max} value=${r.value}, not range 0..${n} at ${step}`);
    }
  }
  if (step > 0) {
    const line = models[0].lines[step];
    if (view.command === null) fail(where, 'no element #command');
    else if (!shows(view.command, line)) fail(where, `#command shows ${JSON.stringify(view.command)}, not the command ${JSON.stringify(line)}`);
    if (view.explanation === null) fail(where, 'no element #explanation');
    else if (view.explanation.trim() === '') fail(where, '#explanation is empty');
  }
  let total = 0;
  view.scopes.forEach((s, i) => {
    const name = scopes[i] ? ` in ${scopes[i]}` : '';
    total += want[i].length;
    if (s.count !== 1) {
      heapOk = false;
      return fail(where, `${s.count} elements match ${scopes[i]}, not 1`);
    }
    const table = blockTable(want[i], s.blocks);
    if (table) {
      heapOk = false;
      fail(where, `the blocks${name} at step ${step} are not the heap after ${step} commands; ${table}`);
    }
  });
  if (view.all !== total) {
    heapOk = false;
    fail(where, `${view.all} elements of class block in the document, ${total} expected`);
  }
  return heapOk;
}

// The ways of reaching a step, each from a freshly opened page: the hash it
// opens with, what is done, and the step that must show.
function ways(n, k) {
  const press = (...keys) => async (page) => {
    await page.evaluate(() => document.activeElement?.blur());
    for (const k of keys) await page.keyboard.press(k);
  };
  // A button the page disables at an end is not clicked; the step must stay.
  const click = (...ids) => async (page) => {
    for (const id of ids) {
      const button = page.locator(id);
      if (!(await button.isDisabled({ timeout: 5000 }))) await button.click({ timeout: 5000 });
    }
  };
  const slide = (to) => async (page) => page.$eval('#step', (el, to) => {
    el.value = String(to);
    el.dispatchEvent(new Event('input', { bubbles: true }));
    el.dispatchEvent(new Event('change', { bubbles: true }));
  }, to);
  const focusedSlider = (key) => async (page) => { await page.focus('#step'); await page.keyboard.press(key); };
  return [
    { how: 'opened', hash: '', step: n },
    { how: `opened at #step=${k}`, hash: `#step=${k}`, step: k },
    { how: 'opened at #step=0', hash: '#step=0', step: 0 },
    { how: `opened at #step=${n}`, hash: `#step=${n}`, step: n },
    // A step is decimal digits to the field's end; anything else is ignored.
    ...['0x10', '1e400', '1.5', '-1', 'NaN', ''].map((bad) =>
      ({ how: `opened at #step=${bad} (not a step)`, hash: `#step=${bad}`, step: n })),
    { how: 'opened past the last step', hash: '#step=99999999999999999999', step: n },
    { how: 'ArrowLeft', hash: '', act: press('ArrowLeft'), step: n - 1 },
    { how: 'ArrowLeft ArrowRight', hash: '', act: press('ArrowLeft', 'ArrowRight'), step: n },
    { how: 'Home', hash: '', act: press('Home'), step: 0 },
    { how: 'Home End', hash: '', act: press('Home', 'End'), step: n },
    { how: `ArrowRight from #step=${k}`, hash: `#step=${k}`, act: press('ArrowRight'), step: k + 1 },
    { how: `ArrowLeft from #step=${k}`, hash: `#step=${k}`, act: press('ArrowLeft'), step: k - 1 },
    { how: 'ArrowRight at the last step', hash: '', act: press('ArrowRight'), step: n },
    { how: 'ArrowLeft at step 0', hash: '#step=0', act: press('ArrowLeft'), step: 0 },
    { how: '#prev', hash: '', act: click('#prev'), step: n - 1 },
    { how: '#prev #next', hash: '', act: click('#prev', '#next'), step: n },
    { how: '#next at the last step', hash: '', act: click('#next'), step: n },
    { how: '#prev at step 0', hash: '#step=0', act: click('#prev'), step: 0 },
    { how: `the slider moved to ${k}`, hash: '', act: slide(k), step: k },
    { how: 'ArrowLeft on the focused slider', hash: '', act: focusedSlider('ArrowLeft'), step: n - 1 },
    { how: `ArrowRight on the focused slider from #step=${k}`, hash: `#step=${k}`, act: focusedSlider('ArrowRight'), step: k + 1 },
  ];
}

// Does what a way of stepping does; a control that cannot be used is a failure.
async function act(page, where, what) {
  if (!what) return true;
  try {
    await what(page);
    return true;
  } catch (e) {
    fail(where, e.message.split('\n')[0]);
    return false;
  }
}

// Every step in turn with #next from step 0, then back with #prev, as far
// as the first step whose heap is wrong.
async function walk(page, where, scopes, models) {
  const n = models[0].n;
  await page.evaluate(() => document.activeElement?.blur());
  await page.keyboard.press('Home');
  if (!(await checkStep(page, `${where}, Home`, scopes, models, 0))) return;
  for (let s = 1; s <= n; ++s) {
    const at = `${where}, #next to step ${s}`;
    if (!(await act(page, at, (p) => p.click('#next', { timeout: 5000 })))) return;
    if (!(await checkStep(page, at, scopes, models, s))) return;
  }
  for (let s = n - 1; s >= 0; --s) {
    const at = `${where}, #prev to step ${s}`;
    if (!(await act(page, at, (p) => p.click('#prev', { timeout: 5000 })))) return;
    if (!(await checkStep(page, at, scopes, models, s))) return;
  }
}

// Whether `shown` holds `text` as it is, or cut short and marked so with
// "…" after at least its first 32 characters (the page keeps only the start
// of a long text).
function shows(shown, text) {
  if (shown.includes(text)) return true;
  for (let cut = text.length - 1; cut >= Math.min(32, text.length); --cut) {
    if (shown.includes(text.slice(0, cut) + '…')) return true;
  }
  return false;
}

const wordIn = (text, n) => new RegExp(`(^|[^0-9])${n}([^0-9]|$)`).test(text);

// Hovers, then clicks, every block of the last step; #details must hold its
// offset, recorded size and text, as text.
async function details(page, where, scope, state) {
  for (const how of ['hover', 'click']) {
    for (const b of state) {
      const at = `${where}, ${how} on the block at ${b.offset}`;
      // A block that wraps to the next row of the map has empty space at the
      // middle of its box: point at its first piece.
      const el = page.locator(`${scope ?? ''} .block[data-offset="${b.offset}"] > *`.trim()).first();
      try {
        await el[how]({ timeout: 5000 });
      } catch (e) {
        fail(at, `could not ${how} it: ${e.message.split('\n')[0]}`);
        continue;
      }
      const shown = await page.evaluate((scope) => {
        const d = document.getElementById('details') ?? (scope ? document.querySelector(`${scope} .details`) : null);
        return d && { text: d.textContent, scripts: d.querySelectorAll('script').length };
      }, scope ?? null);
      if (!shown) return fail(at, 'no element #details');
      if (shown.scripts) fail(at, `#details holds ${shown.scripts} script elements`);
      if (!wordIn(shown.text, b.offset)) fail(at, `#details does not show the offset ${b.offset}: ${JSON.stringify(shown.text)}`);
      if (!wordIn(shown.text, b.size)) fail(at, `#details does not show the recorded size ${b.size}: ${JSON.stringify(shown.text)}`);
      if (!b.free && !shows(shown.text, b.text)) fail(at, `#details does not show the text ${JSON.stringify(b.text)}: ${JSON.stringify(shown.text)}`);
      if (!b.text.includes(markupText) && shown.text.includes(markupText)) fail(at, `#details still shows another block's text: ${JSON.stringify(shown.text)}`);
    }
  }
}

// The page's own script elements, and none made from a text.
async function scripts(page, where, own) {
  const found = await page.evaluate(() => ({
    count: document.querySelectorAll('script').length,
    alert: [...document.querySelectorAll('script')].filter((s) => s.textContent.trim() === 'alert(1)').length,
    inside: document.querySelectorAll('#details script, #command script, #explanation script, .details script, ' +
      '.command script, .explanation script, .block script').length,
  }));
  if (own !== null && found.count !== own) fail(where, `${found.count} script elements, the page's own are ${own}`);
  if (found.alert) fail(where, 'a text became a script element');
  if (found.inside) fail(where, 'a script element inside #details, #command, #explanation or a block');
  return found.count;
}

// heapfit [--compare] --html=PAGE SCRIPT, which must exit 0 and leave a page.
function makePage(where, htmlPath, options, script) {
  fs.rmSync(htmlPath, { force: true });
  const args = [...options, `--html=${htmlPath}`, script];
  const r = runHeapfit(args);
  if (r.status !== 0 || !fs.existsSync(htmlPath) || fs.statSync(htmlPath).size === 0) {
    fail(where, `heapfit ${args.join(' ')} exited ${r.status}${fs.existsSync(htmlPath) ? '' : ' and made no page'}: ${r.stderr.trim()}`);
    return false;
  }
  return true;
}

async function main() {
  fs.mkdirSync(outDir, { recursive: true });
  console.log(`chromium ${executablePath}, playwright-core ${playwrightVersion}, heapfit ${heapfit}`);
  const browser = await chromium.launch({ executablePath });
  try {
    const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, deviceScaleFactor: 1 });
    let ownScripts = null;

    for (const { name, script, screenshot } of pageScripts) {
      const model = expected(script, null, name);
      const k = middleStep(model, script);
      if (key(model.states[model.n - 1]) === key(model.states[model.n])) {
        throw new CannotCheck(`${script}: its last two steps show the same heap`);
      }
      const html = path.join(outDir, `${name}.html`);
      if (!makePage(name, html, [], script)) continue;
      for (const way of ways(model.n, k)) {
        const where = `${name}: ${way.how}`;
        const page = await open(context, html, way.hash, where);
        if (!page) continue;
        if (await act(page, where, way.act)) await checkStep(page, where, [null], [model], way.step);
        await page.close();
      }
      const page = await open(context, html, '', `${name}: stepping through`);
      if (!page) continue;
      if (screenshot) await page.screenshot({ path: path.join(outDir, screenshot), fullPage: true });
      ownScripts = await scripts(page, `${name}: opened`, ownScripts);
      await walk(page, `${name}: stepping through`, [null], [model]);
      await page.keyboard.press('End');
      await checkStep(page, `${name}: End after stepping`, [null], [model], model.n);
      await details(page, `${name}: last step`, null, model.states[model.n]);
      await scripts(page, `${name}: after stepping and hovering`, ownScripts);
      await page.close();
      console.log(`checked ${name}: ${model.n} commands, opened at the last step and at #step=${k}`);
    }

    for (const { name, script, screenshot } of compareScripts) {
      const models = policies.map((p) => expected(script, p, name));
      const n = models[0].n;
      if (models.some((m) => m.n !== n)) throw new CannotCheck(`${script}: the policies ran different numbers of commands`);
      if (new Set(models.map((m) => key(m.states[n]))).size !== 3) {
        throw new CannotCheck(`${script}: the three policies do not end on three different heaps`);
      }
      const k = middleStep(models[0], script);
      const scopes = policies.map((p) => `[data-policy="${p}"]`);
      const html = path.join(outDir, `${name}.compare.html`);
      if (!makePage(`${name} compared`, html, ['--compare'], script)) continue;
      for (const way of ways(n, k)) {
        const where = `${name} compared: ${way.how}`;
        const page = await open(context, html, way.hash, where);
        if (!page) continue;
        if (await act(page, where, way.act)) await checkStep(page, where, scopes, models, way.step);
        await page.close();
      }
      const page = await open(context, html, '', `${name} compared: stepping through`);
      if (!page) continue;
      if (screenshot) await page.screenshot({ path: path.join(outDir, screenshot), fullPage: true });
      await scripts(page, `${name} compared: opened`, null);
      await walk(page, `${name} compared: stepping through`, scopes, models);
      await page.keyboard.press('End');
      await checkStep(page, `${name} compared: End after stepping`, scopes, models, n);
      for (const [i, p] of policies.entries()) {
        await details(page, `${name} compared, ${p} fit`, scopes[i], models[i].states[n]);
      }
      await page.close();
      console.log(`checked ${name} compared: ${n} commands under ${policies.join(', ')}`);
    }
    await classroom(context);
    await metricsAtTheEnd(context);
    await mappedLane(browser);
    await freeListAndPath(browser);
    await controls(browser);
    await loadingInSlices(browser);
  } finally {
    await browser.close();
  }
}

// The metrics at the end of the page: the model it names and every row of
// its table are --json's, the command count leaving out a skipped command
// (entry 7 does not exist), under each model setting and compared. Under the
// in-place rule the last resize cuts its block down where it stands.
async function metricsAtTheEnd(context) {
  const script = path.join(outDir, 'skipped.hf');
  fs.writeFileSync(script, '8 F\nr 40\nf 7 20\nr 5\nf 0 0\n');
  const html = path.join(outDir, 'skipped.html');
  for (const options of [[], ['--merge=whole', '--align=16'], ['--compare', '--merge=whole', '--align=4096'],
    ['--resize=in-place'], ['--compare', '--resize=in-place', '--align=8'], ['--mmap-threshold=16'],
    ['--compare', '--model=libc'], ['--model=libc', '--mmap-threshold=32']]) {
    const where = `metrics at the end${options.length ? ' with ' + options.join(' ') : ''}`;
    fs.rmSync(html, { force: true });
    const r = runHeapfit([...options, `--html=${html}`, script]);
    if (r.status !== 1 || !fs.existsSync(html)) {
      fail(where, `heapfit exited ${r.status} (not 1, for the skipped command): ${r.stderr.trim()}`);
      continue;
    }
    const doc = jsonOf([...options, '--json', script]);
    const runs = doc.runs || [doc];
    const model = runs[0].stats.model;
    const page = await open(context, html, '', where);
    if (!page) continue;
    const shown = await page.evaluate(() => ({
      model: document.querySelector('.sub.model')?.textContent,
      rows: Array.from(document.querySelectorAll('table.stats tr')).slice(1)
        .map((tr) => Array.from(tr.cells).map((c) => c.textContent)),
    }));
    // The named model first; the resize rule and the mapping threshold only
    // when they are not the defaults.
    const wantModel = `Model: ${model.name ? model.name + ': ' : ''}merge ${model.merge}, align ${model.align}` +
      (model.resize === 'move' ? '' : `, resize ${model.resize}`) +
      (model.mmap_threshold ? `, mmap-threshold ${model.mmap_threshold}` : '');
    if (shown.model !== wantModel) fail(where, `the page names ${JSON.stringify(shown.model)}, not ${wantModel}`);
    const ratio = (v) => (typeof v === 'number' && !Number.isInteger(v) ? (Math.round(v * 10000) / 10000).toString() : String(v));
    const wantRows = Object.keys(runs[0].stats).filter((k) => k !== 'policy' && k !== 'model')
      .map((k) => [k, ...runs.map((run) => ratio(run.stats[k]))]);
    if (JSON.stringify(shown.rows) !== JSON.stringify(wantRows)) {
      fail(where, `the table is ${JSON.stringify(shown.rows)}, --json says ${JSON.stringify(wantRows)}`);
    }
    if (runs[0].stats.commands !== 3) fail(where, `--json counts ${runs[0].stats.commands} commands, not 3`);
    await page.close();
  }
}

// The lane of mapped entries under the heap map: at every step, one element
// a mapping held, oldest first, of the size and length --json's "mapped"
// gives for the script cut there, and one cross-hatched element for each
// mapping the step gave back; the status line's bytes mapped; a mapping's
// details on a click; and a screenshot at 1280x720.
async function mappedLane(browser) {
  const where = 'the lane of mapped entries';
  const text = 'lane '.repeat(220);
  const script = path.join(outDir, 'mapped.hf');
  const lines = ['r 300', 's ' + text, 'r 2000', 'r 5000', 'f 0 100', 'f 2 9000', 'r 40', 'f 3 3000', 'f 0 1500'];
  // The header's count, made to read every command given.
  const recounted = (file, commands) => {
    fs.writeFileSync(file, `1 F\n${commands.map((l) => l + '\n').join('')}`);
    fs.writeFileSync(file, runHeapfit(['--recount', file]).stdout);
  };
  recounted(script, lines);
  const options = ['--mmap-threshold=1K'];
  const html = path.join(outDir, 'mapped.html');
  if (!makePage(where, html, options, script)) return;
  const doc = jsonOf([...options, '--json', '--explain', script]);
  const context = await browser.newContext({ viewport: { width: 1280, height: 720 }, deviceScaleFactor: 1 });
  const page = await open(context, html, '#step=0', where);
  if (!page) return context.close();
  for (let k = 0; k <= lines.length; k++) {
    if (k > 0) await act(page, where, (p) => p.keyboard.press('ArrowRight'));
    const cut = path.join(outDir, 'mapped.cut.hf');
    recounted(cut, lines.slice(0, k));
    const want = (jsonOf([...options, '--json', cut]).mapped || []).map((m) => [String(m.size), String(m.length)]);
    const got = await page.$$eval('.lane g.mapping', (gs) => gs.map((g) => [g.getAttribute('data-size'), g.getAttribute('data-length')]));
    if (JSON.stringify(got) !== JSON.stringify(want)) fail(`${where} at step ${k}`, `the lane holds ${JSON.stringify(got)}, --json ${JSON.stringify(want)}`);
    const unmaps = k === 0 ? 0 : doc.steps[k - 1].decisions.filter((d) => d.kind === 'unmap').length;
    const gone = await page.$$eval('.lane g.unmapped', (gs) => gs.length);
    if (gone !== unmaps) fail(`${where} at step ${k}`, `${gone} mappings drawn given back, --explain gives back ${unmaps}`);
    const mapped = want.reduce((a, m) => a + Number(m[1]), 0);
    const now = await page.$eval('#now', (e) => e.textContent);
    if (!now.includes(`mapped ${mapped} bytes in ${want.length} mapping`)) fail(`${where} at step ${k}`, `the status line says ${JSON.stringify(now)}`);
    if (k === 6) await page.screenshot({ path: path.join(outDir, 'page-mapped.png') });
  }
  // The text entry's mapping, clicked, shows its details and keeps them.
  await page.click(`.lane g.mapping[data-size="${text.length + 1}"] > .payload`);
  const shown = (await page.$eval('#details', (d) => d.textContent)).replace(/\s+/g, ' ');
  for (const part of [`recorded size${text.length + 1} bytes`, 'length4096 bytes', 'entry1', 'text lane lane']) {
    if (!shown.includes(part)) fail(where, `a click on the text's mapping shows ${JSON.stringify(shown)}, without ${JSON.stringify(part)}`);
  }
  const selected = await page.$$eval('.lane g.mapping.selected', (gs) => gs.map((g) => g.getAttribute('data-size')));
  if (JSON.stringify(selected) !== JSON.stringify([String(text.length + 1)])) fail(where, `the mappings drawn selected are ${JSON.stringify(selected)}`);
  await page.close();
  await context.close();
  console.log(`checked ${where} at ${lines.length + 1} steps`);
}

// The free list beside the map, in the policy's order, and the search's
// path along it: under lifo first fit a request passes two newer blocks
// too small for it; under next fit the search starts past the rover. The
// path and the chosen block are --json --explain's examined_blocks and
// block; the list drawn before a search that examined it all is that
// search's path. A screenshot at 1280x720 of the step.
async function freeListAndPath(browser) {
  const trace = ['0 9 12 1', 'a 0 40', 'a 1 100', 'a 2 40', 'a 3 20', 'a 4 40', 'a 5 30', 'a 6 40', 'f 1', 'f 3',
    'f 5', 'a 7 80', 'a 8 10'].join('\n') + '\n';
  const script = path.join(outDir, 'freelist.trace');
  fs.writeFileSync(script, trace);
  for (const [options, step] of [[['--replay', '--policy=F', '--order=lifo'], 11],
    [['--replay', '--policy=N', '--coalesce=never'], 12]]) {
    const where = 'the free list under ' + options.slice(1).join(' ');
    const html = path.join(outDir, 'freelist.html');
    if (!makePage(where, html, options, script)) continue;
    const doc = jsonOf([...options, '--json', '--explain', script]);
    const search = doc.steps[step - 1].decisions.find((d) => d.examined_blocks !== undefined);
    const context = await browser.newContext({ viewport: { width: 1280, height: 720 }, deviceScaleFactor: 1 });
    for (const [k, want, cls] of [[step, search.examined_blocks, '.path li[data-offset]'],
      [step - 1, options.includes('--order=lifo') ? search.examined_blocks : null, '.list li[data-offset]']]) {
      if (want === null) continue;
      const page = await open(context, html, '#step=' + k, where);
      if (!page) break;
      const got = await page.$$eval('.freelist ' + cls, (cs) => cs.map((c) => Number(c.getAttribute('data-offset'))));
      if (JSON.stringify(got) !== JSON.stringify(want)) fail(`${where} at step ${k}`, `the page draws ${JSON.stringify(got)}, --explain ${JSON.stringify(want)}`);
      if (k === step) {
        const chosen = await page.$$eval('.freelist .path li.chosen', (cs) => cs.map((c) => Number(c.getAttribute('data-offset'))));
        const wantChosen = search.kind === 'grow' ? [] : [search.block];
        if (JSON.stringify(chosen) !== JSON.stringify(wantChosen)) fail(`${where} at step ${k}`, `the path's chosen block is ${JSON.stringify(chosen)}, --explain ${JSON.stringify(wantChosen)}`);
        const head = await page.$eval('.freelist .path li.head', (e) => e.textContent);
        if (search.rover !== undefined && !head.includes('rover ' + search.rover)) fail(`${where} at step ${k}`, `the path's head says ${JSON.stringify(head)}, the rover is at ${search.rover}`);
        await page.screenshot({ path: path.join(outDir, options.includes('--order=lifo') ? 'page-freelist.png' : 'page-nextfit.png') });
      }
      await page.close();
    }
    await context.close();
    console.log(`checked ${where}`);
  }
}

// The failed request's note, the keys on the map, the map held at the peak
// break, and, at 100,000 commands, the step's command and decisions in view.
async function controls(browser) {
  const context = await browser.newContext({ viewport: { width: 1400, height: 1000 }, deviceScaleFactor: 1 });
  const failing = path.join(outDir, 'failing.hf');
  fs.writeFileSync(failing, '6 F\nr 100\nr 5000\nr 20\n');
  const failingHtml = path.join(outDir, 'failing.html');
  // The request fails, so heapfit exits 1; the page is written all the same.
  if (runHeapfit(['--heap-limit=1K', `--html=${failingHtml}`, failing]).status !== 1) {
    fail('failed request', 'heapfit did not exit 1 for a failed request');
  } else {
    for (const [step, shown] of [[2, true], [1, false], [3, false]]) {
      const where = `failed request at #step=${step}`;
      const page = await open(context, failingHtml, `#step=${step}`, where);
      if (!page) continue;
      const note = await page.$eval('.failed-note', (e) => ({ hidden: e.hidden, text: e.textContent }));
      if (note.hidden === shown || (shown && !note.text.includes('the request for 5000 bytes got no block'))) {
        fail(where, `the failed-request note is ${JSON.stringify(note)}`);
      }
      await page.close();
    }
  }
  // Keys: on the page, ← and → move the step; on the focused map they choose
  // the block before or after, and the step stays.
  {
    const html = path.join(outDir, 'holes.keys.html');
    const model = expected(path.join(here, 'holes.hf'), null, 'holes');
    if (makePage('holes keys', html, [], path.join(here, 'holes.hf'))) {
      const where = 'keys';
      const page = await open(context, html, '#step=5', where);
      if (page) {
        const step = () => page.evaluate(() => Number(document.documentElement.dataset.step));
        await page.keyboard.press('ArrowRight');
        if ((await step()) !== 6) fail(where, `→ on the page went to step ${await step()}, not 6`);
        await page.keyboard.press('ArrowLeft');
        await page.keyboard.press('ArrowLeft');
        if ((await step()) !== 4) fail(where, `← twice went to step ${await step()}, not 4`);
        await page.focus('.map');
        const offsets = model.states[4].map((b) => b.offset);
        for (const [k, want] of [['ArrowRight', offsets[0]], ['ArrowRight', offsets[1]], ['ArrowLeft', offsets[0]]]) {
          await page.keyboard.press(k);
          const shown = await page.$eval('#details dd', (e) => e.textContent).catch(() => null);
          if ((await step()) !== 4 || shown !== String(want)) {
            fail(where, `${k} on the map: step ${await step()}, details of ${shown}, not step 4 and the block at ${want}`);
          }
        }
        await page.close();
      }
    }
  }
  // Held at the peak break, the map's scale ends there at every step; the
  // holes script ends below its peak.
  {
    const trimScript = path.join(here, 'holes.hf');
    const doc = jsonOf(['--json', '--explain', trimScript]);
    const peak = doc.stats.heap_peak;
    const html = path.join(outDir, 'trim.hold.html');
    if (makePage('trim held', html, [], trimScript)) {
      const where = 'hold the map at the peak break';
      const page = await open(context, html, '', where);
      if (page) {
        const scaleEnd = () => page.$eval('.map svg', (e) => Number(e.getAttribute('data-scale-end')));
        const n = doc.steps.length;
        const last = doc.steps[n - 1].break;
        if (last >= peak) throw new CannotCheck(`${trimScript} ends at its peak break`);
        if ((await scaleEnd()) !== last) fail(where, `unheld, the map's scale ends at ${await scaleEnd()}, not the break ${last}`);
        await page.check('#hold-peak');
        for (const s of [n, 1, n - 1]) {
          await page.evaluate((s) => { location.hash = '#step=' + s; }, s);
          await page.waitForFunction((s) => document.documentElement.dataset.step === String(s), s);
          if ((await scaleEnd()) !== peak) fail(where, `held, at step ${s} the map's scale ends at ${await scaleEnd()}, not ${peak}`);
        }
        await page.close();
      }
    }
  }
  // At 100,000 commands the step's command and its decisions start within
  // the first 900 pixels of a 1400 × 1000 window.
  const html = churnPage('churn100k', 100000);
  if (html) {
    const where = '100,000 commands at 1400 × 1000';
    const page = await open(context, html, '#step=50000', where);
    if (page) {
      const tops = await page.evaluate(() => ['#command', '#explanation li'].map((q) => {
        const e = document.querySelector(q);
        return e ? e.getBoundingClientRect().top : null;
      }));
      if (tops.some((t) => t === null || t >= 900)) fail(where, `the command and decisions start at ${tops.join(', ')} px`);
      await page.close();
    }
  }
  await context.close();
}

// A page of 300,000 commands reads in slices: its progress line shows how
// far it has read while the controls wait, and goes when the page is ready;
// opened at #step=N it then shows what the same page shows when moved to N
// after opening at the end.
async function loadingInSlices(browser) {
  const html = churnPage('churn300k', 300000);
  if (!html) return;
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, deviceScaleFactor: 1 });
  // What the page's progress line said, and whether the controls waited.
  await context.addInitScript(() => {
    window.__progress = { lines: [], enabledWhileLoading: false };
    new MutationObserver(() => {
      const line = document.getElementById('loading');
      if (!line) return;
      const p = window.__progress;
      if (p.lines[p.lines.length - 1] !== line.textContent) p.lines.push(line.textContent);
      if ([...document.querySelectorAll('#controls input, #controls button')].some((e) => !e.disabled)) {
        p.enabledWhileLoading = true;
      }
    }).observe(document, { childList: true, subtree: true, characterData: true });
  });
  const k = 123457;
  const view = (page) => page.evaluate(() => ({
    step: document.documentElement.dataset.step,
    label: document.getElementById('step-label')?.textContent,
    command: document.getElementById('command')?.textContent,
    explanation: document.getElementById('explanation')?.textContent,
    now: document.getElementById('now')?.textContent,
    blocks: document.querySelectorAll('.block').length,
    loading: document.getElementById('loading') !== null,
    disabled: [...document.querySelectorAll('#controls input, #map-controls input')].filter((e) => e.disabled).length,
  }));
  const where = `300,000 commands opened at #step=${k}`;
  const opened = await open(context, html, `#step=${k}`, where);
  if (!opened) return context.close();
  const progress = await opened.evaluate(() => window.__progress);
  const reading = progress.lines.filter((l) => /^reading step \d+ of 300000…$/.test(l));
  if (reading.length < 2) fail(where, `the progress line said ${JSON.stringify(progress.lines.slice(0, 8))}`);
  if (progress.enabledWhileLoading) fail(where, 'a control was enabled while the page was loading');
  const got = await view(opened);
  await opened.close();
  const moved = await open(context, html, '', `300,000 commands moved to step ${k}`);
  if (!moved) return context.close();
  await moved.evaluate((k) => { location.hash = '#step=' + k; }, k);
  await moved.waitForFunction((k) => document.documentElement.dataset.step === String(k), k, { timeout: 10_000 })
    .catch(() => {});
  const want = await view(moved);
  await moved.close();
  if (got.loading || got.disabled !== 0) fail(where, `when ready, the progress line is ${got.loading ? '' : 'not '}there and ${got.disabled} controls are disabled`);
  if (want.step !== String(k) || !/^break \d+ · \d+ blocks/.test(want.now ?? '') || want.blocks === 0) {
    throw new CannotCheck(`the page moved to step ${k} shows ${JSON.stringify(want)}`);
  }
  for (const key of ['step', 'label', 'command', 'explanation', 'now', 'blocks']) {
    if (got[key] !== want[key]) fail(where, `${key} is ${JSON.stringify(got[key])}, not ${JSON.stringify(want[key])} as when moved there`);
  }
  console.log(`checked 300,000 commands: ${reading.length} progress lines, then step ${k} as when moved there`);
  await context.close();
}

// What the page shows a class: the legend's entries, a trim drawn where it
// gave bytes back, the two ways of sizing blocks, the charts' axes, and the
// compare page's first difference; a screenshot of each.
async function classroom(context) {
  const trimScript = path.join(root, 'examples', 'trim.hf');
  const doc = jsonOf(['--json', '--explain', trimScript]);
  const k = doc.steps.findIndex((st) => st.decisions.some((d) => d.kind === 'trim')) + 1;
  if (k === 0) throw new CannotCheck(`${trimScript} has no trim`);
  const newBreak = doc.steps[k - 1].break;
  const oldBreak = Math.max(...doc.steps[k - 1].decisions.filter((d) => d.break !== undefined).map((d) => d.break),
    doc.steps[k - 2].break);
  const html = path.join(outDir, 'trim.html');
  if (!makePage('trim', html, [], trimScript)) return;
  const where = `trim at #step=${k}`;
  const page = await open(context, html, `#step=${k}`, where);
  if (!page) return;
  const legend = await page.$$eval('.legend .entry', (es) => es.map((e) => e.textContent));
  for (const word of ['in use', 'free', 'header', 'chosen', 'split remainder', 'merged', 'released', 'moved', 'trimmed', 'failed']) {
    if (!legend.some((t) => t.includes(word))) fail(where, `no legend entry names "${word}": ${JSON.stringify(legend)}`);
  }
  const trims = await page.$$eval('.trim', (es) => es.map((e) => [e.getAttribute('data-offset'), e.getAttribute('data-size')]));
  if (trims.length !== 1 || trims[0][0] !== String(newBreak) || trims[0][1] !== String(oldBreak - newBreak)) {
    fail(where, `the .trim elements are ${JSON.stringify(trims)}, not one at ${newBreak} of ${oldBreak - newBreak} bytes`);
  }
  await page.screenshot({ path: path.join(outDir, 'page-trim.png') });
  const axes = await page.$$eval('.chart', (cs) => cs.map((c) => [c.querySelector('.axis-label.x')?.textContent,
    c.querySelector('.axis-label.y')?.textContent, c.querySelectorAll('text.tick').length]));
  if (axes.length !== 5) fail(where, `${axes.length} charts, not 5`);
  for (const [x, y, ticks] of axes) {
    if (x !== 'step' || !y || ticks < 4) fail(where, `a chart's axes are x ${JSON.stringify(x)}, y ${JSON.stringify(y)}, ${ticks} ticks`);
  }
  const widths = () => page.$$eval('.block', (bs) => bs.map((b) => b.getBoundingClientRect().width));
  await act(page, where, (p) => p.check('#width-bytes', { timeout: 5000 }));
  const byBytes = await widths();
  await page.screenshot({ path: path.join(outDir, 'page-bytes.png') });
  await act(page, where, (p) => p.check('#width-equal', { timeout: 5000 }));
  const equal = await widths();
  await page.screenshot({ path: path.join(outDir, 'page-equal.png') });
  const spread = (w) => Math.max(...w) - Math.min(...w);
  if (!(spread(byBytes) > 20)) fail(where, `by bytes the blocks are ${byBytes.map(Math.round)} px wide, all alike`);
  if (!(spread(equal) < 1.5)) fail(where, `one cell per block, the blocks are ${equal.map(Math.round)} px wide`);
  // A block still shows its details on hover, in either width.
  await page.hover('.block[data-offset="0"] > .payload');
  const shown = await page.$eval('#details', (d) => d.textContent);
  if (!/offset0/.test(shown.replace(/\s/g, ''))) fail(where, `hovering the block at 0 with one cell per block shows ${JSON.stringify(shown)}`);
  await page.close();

  // The compare page's first difference: the first command at which the
  // policies' decisions (apart from the free blocks examined) differ.
  const script = path.join(root, 'examples', 'first-fit.hf');
  const docs = policies.map((p) => jsonOf(['--json', '--explain', `--policy=${p}`, script]));
  const strip = (st) => JSON.stringify(st.decisions.map(({ examined, ...d }) => d));
  const first = docs[0].steps.findIndex((st, i) => docs.some((d) => strip(d.steps[i]) !== strip(st))) + 1;
  const chtml = path.join(outDir, 'first-fit.compare.html');
  const cwhere = 'first-fit compared: the first difference';
  const cpage = await open(context, chtml, '#step=0', cwhere);
  if (!cpage) return;
  const link = await cpage.$eval('a.first-difference', (a) => a.getAttribute('href')).catch(() => null);
  if (link !== `#step=${first}`) fail(cwhere, `a.first-difference links to ${JSON.stringify(link)}, not #step=${first}`);
  await cpage.click('a.first-difference');
  await cpage.waitForFunction((k) => document.documentElement.dataset.step === String(k), first, { timeout: 3000 })
    .catch(() => fail(cwhere, `after the click the page shows step ${cpage.evaluate(() => document.documentElement.dataset.step)}`));
  const keys = await cpage.$$eval('.keys .entry', (es) => es.map((e) => e.textContent));
  if (keys.length !== 3) fail(cwhere, `the charts' key has ${keys.length} entries: ${JSON.stringify(keys)}`);
  const dashes = await cpage.$$eval('.chart[data-series="break"] .series', (ls) => ls.map((l) => l.getAttribute('stroke-dasharray')));
  if (new Set(dashes).size !== 3) fail(cwhere, `the policies' lines are dashed ${JSON.stringify(dashes)}, not three ways`);
  await cpage.screenshot({ path: path.join(outDir, 'compare-first-difference.png') });
  await cpage.close();
  console.log(`checked the legend, the trim at step ${k}, the widths, the axes and the first difference at step ${first}`);
}

try {
  await main();
} catch (e) {
  console.log(`page_test: ${e instanceof CannotCheck ? 'cannot check: ' : ''}${e.stack ?? e}`);
  process.exit(1);
}
if (failures.length) {
  console.log(`page_test: FAILED, in ${new Set(failures).size} of the ways the pages were looked at (the FAIL lines above)`);
  process.exit(1);
}
console.log(`page_test: every check passed; screenshots in ${outDir}`);
