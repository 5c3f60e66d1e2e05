// Opens heapfit-playground.html from disk in headless Chromium and checks
// it against the native program: it loads with no console error and shows
// the walkthrough; a script typed in shows its report's blocks as `.block`
// elements of the run's page; switching the policy reruns it; diagnostics
// stand beside the lines they name; a #script= link opens with its script,
// policy and step, and stepping writes the step back into the address; the
// compare view shows the three policies, and the configurations given; a
// trace pasted in is replayed; the --json tab holds --json --explain; next
// fit, the list order and the coalescing rule reach the run and the address,
// next fit is offered with address order only, and what heapfit refuses
// (a list of configurations, a page) is refused in its words.
//
//   node tests/browser/playground_test.mjs PLAYGROUND_HTML HEAPFIT OUTDIR
//
// Exit status 0 when every check passed, 1 when one failed (each named), 77
// when the playground was not built or Chromium or playwright-core is not
// there (skipped). OUTDIR keeps the screenshots playground.png and
// playground-compare.png.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { browserOrSkip } from './launch.mjs';

const [htmlArg, heapfitArg, outArg] = process.argv.slice(2);
if (!htmlArg || !heapfitArg || !outArg) {
  console.log('usage: node playground_test.mjs PLAYGROUND_HTML HEAPFIT OUTDIR');
  process.exit(1);
}
if (!fs.existsSync(htmlArg)) {
  console.log(`skipped: ${htmlArg} was not built (HEAPFIT_PLAYGROUND=OFF, or emscripten or node-acorn missing)`);
  process.exit(77);
}
const { chromium, executablePath } = browserOrSkip();
const heapfit = path.resolve(heapfitArg);
const outDir = path.resolve(outArg);
fs.mkdirSync(outDir, { recursive: true });
const pageUrl = pathToFileURL(path.resolve(htmlArg)).href;

const failures = [];
function check(where, ok, message) {
  if (ok) return;
  failures.push(where);
  console.log(`FAIL ${where}: ${message}`);
}

// heapfit's output for SCRIPT (written to OUTDIR) with ARGS.
function native(script, args, name = 'script.hf') {
  return nativeRun(script, args, name).stdout;
}
function nativeRun(script, args, name = 'script.hf') {
  const file = path.join(outDir, name);
  fs.writeFileSync(file, script);
  return spawnSync(heapfit, ['--heap-limit=512M', ...args, file], { encoding: 'utf8' });
}
// heapfit's usage error for SCRIPT with ARGS, its first line less the
// program's name.
const refusal = (script, args, name) =>
  nativeRun(script, args, name).stderr.split('\n')[0].replace(/^heapfit: /, '');
const reportBlocks = (script, args) =>
  JSON.parse(native(script, ['--json', ...args])).report.map((b) => ({ free: b.free, size: b.size }));
const describe = (blocks) => blocks.map((b) => `${b.free ? 'free' : 'used'} ${b.size}`).join(', ');

// Evaluates FN in the frame of the run's page, again if that frame was
// navigated under it (a run that came in the meantime).
async function inView(page, fn, arg) {
  for (let attempt = 0; ; attempt++) {
    const frame = page.frames().find((f) => f !== page.mainFrame());
    try {
      return await frame.evaluate(fn, arg);
    } catch (e) {
      if (attempt === 5 || !/context was destroyed|detached|navigat/i.test(e.message)) throw e;
      await page.waitForTimeout(200);
    }
  }
}

// The blocks each heap map of the run's page shows, in address order.
async function shownBlocks(page) {
  return inView(page, () => Array.from(document.querySelectorAll('section.run')).map((run) =>
    Array.from(run.querySelectorAll('.block'))
      .map((b) => ({ offset: Number(b.dataset.offset), free: Number(b.dataset.free), size: Number(b.dataset.size) }))
      .sort((a, b) => a.offset - b.offset)
      .map(({ free, size }) => ({ free, size }))));
}

// Waits for the run after `runs` runs, and for its page.
async function nextView(page, views) {
  await page.waitForFunction((n) => Number(document.documentElement.dataset.views || 0) > n, views,
    { timeout: 60_000 });
  return page.evaluate(() => Number(document.documentElement.dataset.views));
}
const viewsNow = (page) => page.evaluate(() => Number(document.documentElement.dataset.views || 0));

// Its report differs under each policy and model setting.
const settingsTrace = '0 11 16 1\na 0 70\na 1 1\na 2 45\na 3 1\na 4 100\na 5 1\na 6 10\na 7 10\na 8 1\n' +
  'f 0\nf 2\nf 4\nf 6\nf 7\na 9 40\na 10 30\n';
const holes = '19 F\nr 50\nr 1\nr 41\nr 1\nr 60\nr 1\nf 0 1000\nf 2 1000\nf 4 1000\nr 40\n';

const browser = await chromium.launch({ executablePath });
try {
  const context = await browser.newContext({ viewport: { width: 1400, height: 1000 }, deviceScaleFactor: 1 });
  const page = await context.newPage();
  const errors = [];
  page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
  page.on('pageerror', (e) => errors.push(e.message));

  // Opened with no address: the walkthrough.
  await page.goto(pageUrl);
  let views = await nextView(page, 0);
  const walkthrough = fs.readFileSync(path.join(path.dirname(heapfit), '..', 'examples', 'walkthrough.hf'), 'utf8');
  check('first load', (await page.inputValue('#script')) === walkthrough, 'the editor does not hold the walkthrough');
  check('first load', describe((await shownBlocks(page))[0]) === describe(reportBlocks(walkthrough, [])),
    'the blocks are not the walkthrough report');

  // A script typed in.
  await page.fill('#script', holes);
  views = await nextView(page, views);
  let shown = (await shownBlocks(page))[0];
  check('typed script', describe(shown) === describe(reportBlocks(holes, [])),
    `blocks ${describe(shown)}, report ${describe(reportBlocks(holes, []))}`);
  check('typed script', (await page.textContent('#output')) === native(holes, []), 'the report tab is not the report');
  check('typed script', /script=19%20F%0Ar%2050/.test(page.url()), `the address holds no script: ${page.url()}`);
  await page.screenshot({ path: path.join(outDir, 'playground.png'), fullPage: true });

  // Another policy.
  await page.selectOption('#policy', 'B');
  views = await nextView(page, views);
  shown = (await shownBlocks(page))[0];
  check('policy B', describe(shown) === describe(reportBlocks(holes, ['--policy=B'])),
    `blocks ${describe(shown)}, best fit's report ${describe(reportBlocks(holes, ['--policy=B']))}`);
  check('policy B', /&policy=B/.test(page.url()), 'the address does not name the policy');

  // The --stats and --json tabs.
  await page.click('[data-tab="stats"]');
  check('--stats tab', (await page.textContent('#output')) === native(holes, ['--policy=B', '--stats']),
    'the tab is not --stats');
  await page.click('[data-tab="json"]');
  const json = native(holes, ['--policy=B', '--json', '--explain']);
  await page.waitForFunction((expected) => document.getElementById('output').textContent === expected, json,
    { timeout: 30_000 }).catch(() => check('--json tab', false, 'the tab never showed --json --explain'));
  await page.click('[data-tab="report"]');

  // Diagnostics beside their lines.
  const bad = '5 F\ns abc\nr x\nq\nr 10\n';
  await page.fill('#script', bad);
  views = await nextView(page, views);
  const notes = await page.$$eval('#notes div', (ds) => ds.map((d) => ({ top: d.style.top, text: d.textContent, kind: d.className })));
  const marked = await page.$$eval('#gutter div.error, #gutter div.warning', (ds) => ds.map((d) => d.textContent));
  check('diagnostics', notes.some((n) => /size is not a number/.test(n.text) && n.kind === 'error' && n.top === 2 * 18 + 'px'),
    `no error beside line 3: ${JSON.stringify(notes)}`);
  check('diagnostics', notes.some((n) => /unknown command 'q'/.test(n.text) && n.kind === 'warning'),
    `no warning beside line 4: ${JSON.stringify(notes)}`);
  check('diagnostics', marked.includes('3') && marked.includes('4'), `the gutter marks lines ${marked}`);

  // A trace pasted in is replayed.
  const trace = '0 3 5 1\na 0 10\na 1 20\nf 0\nr 1 30\na 2 5\n';
  await page.selectOption('#policy', '');
  views = await nextView(page, views);
  await page.fill('#script', trace);
  views = await nextView(page, views);
  check('trace', /trace, replayed/.test(await page.textContent('#mode')), 'the page does not say it replays a trace');
  check('trace', (await page.textContent('#output')) === native(trace, ['--replay', '--policy=F'], 'trace.hft'),
    'the report is not the replay under first fit');

  // A trace whose report differs under every policy and model setting: it
  // is replayed under the policy chosen, and the model settings chosen
  // reach the run and the address.
  await page.fill('#script', settingsTrace);
  views = await nextView(page, views);
  for (const [p, fit] of [['B', 'best'], ['W', 'worst']]) {
    await page.selectOption('#policy', p);
    views = await nextView(page, views);
    check(`trace under ${p}`, (await page.textContent('#mode')).includes(`replayed (--replay) under ${fit} fit`),
      `the page says "${await page.textContent('#mode')}"`);
    check(`trace under ${p}`, (await page.textContent('#output')) === native(settingsTrace, ['--replay', `--policy=${p}`], 'trace.hft'),
      `the report is not the replay under ${fit} fit`);
  }
  await page.selectOption('#merge', 'whole');
  views = await nextView(page, views);
  await page.selectOption('#align', '16');
  views = await nextView(page, views);
  const modelArgs = ['--replay', '--policy=W', '--merge=whole', '--align=16'];
  check('model settings', (await page.textContent('#output')) === native(settingsTrace, modelArgs, 'trace.hft'),
    'the report is not the replay under --merge=whole --align=16');
  check('model settings', /&policy=W&merge=whole&align=16$/.test(page.url()), `the address is ${page.url()}`);
  await page.click('[data-tab="stats"]');
  check('model settings', (await page.textContent('#output')) === native(settingsTrace, [...modelArgs, '--stats'], 'trace.hft'),
    'the --stats tab is not the program\'s');
  await page.click('[data-tab="report"]');
  await page.selectOption('#merge', 'recorded');
  views = await nextView(page, views);
  await page.selectOption('#align', '1');
  views = await nextView(page, views);
  check('model settings', /&policy=W$/.test(page.url()), `back to the defaults, the address is ${page.url()}`);

  // The resize rule and the mapping threshold: applied, kept in the
  // address, and drawn by the step-by-step page.
  const runsNow = () => page.evaluate(() => Number(document.documentElement.dataset.runs));
  const nextRun = async (runs) => {
    await page.waitForFunction((n) => Number(document.documentElement.dataset.runs) > n, runs, { timeout: 60_000 });
    return runsNow();
  };
  let runs = await runsNow();
  await page.selectOption('#resize', 'in-place');
  views = await nextView(page, views);
  check('resize in place', (await page.textContent('#output')) ===
    native(settingsTrace, ['--replay', '--policy=W', '--resize=in-place'], 'trace.hft'),
    'the report is not the replay under --resize=in-place');
  check('resize in place', /&policy=W&resize=in-place$/.test(page.url()), `the address is ${page.url()}`);
  check('resize in place', await page.isVisible('#view') && await page.isHidden('#view-note'),
    `the view shows "${await page.textContent('#view-note')}"`);
  await page.fill('#mmap-threshold', '40');
  views = await nextView(page, views);
  const mappedArgs = ['--replay', '--policy=W', '--resize=in-place', '--mmap-threshold=40'];
  check('mmap threshold', (await page.textContent('#output')) === native(settingsTrace, mappedArgs, 'trace.hft'),
    'the report is not the replay under --mmap-threshold=40');
  check('mmap threshold', /&resize=in-place&mmap-threshold=40$/.test(page.url()), `the address is ${page.url()}`);
  // A threshold the command line refuses is not run: the field says why.
  await page.fill('#mmap-threshold', '0');
  await page.waitForFunction(() => document.getElementById('mmap-threshold').getAttribute('aria-invalid') === 'true',
    null, { timeout: 10_000 }).catch(() => check('refused threshold', false, 'the field is not marked'));
  check('refused threshold', (await page.textContent('#status')) ===
    'invalid mapping threshold \'0\' (expected a size of at least 1 byte, such as 131072 or 128K)',
    `the status says "${await page.textContent('#status')}"`);
  check('refused threshold', /&mmap-threshold=40$/.test(page.url()), `the address is ${page.url()}`);
  await page.fill('#mmap-threshold', '1K');
  views = await nextView(page, views);
  check('mmap threshold', /&mmap-threshold=1024$/.test(page.url()), `the address is ${page.url()}`);
  // libc's settings: the four parts of --model=libc.
  await page.click('#model-libc');
  views = await nextView(page, views);
  await page.click('[data-tab="stats"]');
  const libcArgs = ['--replay', '--policy=W', '--merge=whole', '--align=16', '--resize=in-place', '--mmap-threshold=128K'];
  check('libc settings', (await page.textContent('#output')) === native(settingsTrace, [...libcArgs, '--stats'], 'trace.hft'),
    'the --stats tab is not the program\'s under --model=libc\'s settings');
  check('libc settings', /&policy=W&merge=whole&align=16&resize=in-place&mmap-threshold=131072$/.test(page.url()),
    `the address is ${page.url()}`);
  await page.screenshot({ path: path.join(outDir, 'playground-libc.png'), fullPage: false });
  await page.click('[data-tab="report"]');
  // Back to the defaults.
  await page.selectOption('#merge', 'recorded');
  views = await nextView(page, views);
  await page.selectOption('#align', '1');
  views = await nextView(page, views);
  await page.selectOption('#resize', 'move');
  views = await nextView(page, views);
  await page.fill('#mmap-threshold', '');
  views = await nextView(page, views);
  check('model settings', /&policy=W$/.test(page.url()), `back to the defaults, the address is ${page.url()}`);

  // Next fit, the list order and the coalescing rule: each reaches the run
  // (its report and --stats the program's) and the address. Next fit is
  // offered with address order only, and the orders other than address
  // with next fit not at all. A run whose page heapfit --html refuses has
  // none, and the view says why in the program's words.
  const disabled = (selector) => page.$$eval(selector, (os) => os.filter((o) => o.disabled).map((o) => o.value).join());
  const policyOrderRows = [
    { control: '#policy', value: 'N', args: ['--policy=N'], hash: '&policy=N', orders: 'lifo,fifo,size', next: '' },
    { control: '#policy', value: 'F', args: ['--policy=F'], hash: '&policy=F', orders: '', next: '' },
    { control: '#order', value: 'lifo', args: ['--policy=F', '--order=lifo'], hash: '&policy=F&order=lifo', orders: '', next: 'N' },
    { control: '#coalesce', value: 'deferred', args: ['--policy=F', '--order=lifo', '--coalesce=deferred'],
      hash: '&policy=F&order=lifo&coalesce=deferred', orders: '', next: 'N' },
    { control: '#order', value: 'size', args: ['--policy=F', '--order=size', '--coalesce=deferred'],
      hash: '&policy=F&order=size&coalesce=deferred', orders: '', next: 'N' },
    { control: '#coalesce', value: 'never', args: ['--policy=F', '--order=size', '--coalesce=never'],
      hash: '&policy=F&order=size&coalesce=never', orders: '', next: 'N' },
    { control: '#order', value: 'fifo', args: ['--policy=F', '--order=fifo', '--coalesce=never'],
      hash: '&policy=F&order=fifo&coalesce=never', orders: '', next: 'N' },
    { control: '#order', value: 'address', args: ['--policy=F', '--coalesce=never'], hash: '&policy=F&coalesce=never',
      orders: '', next: '' },
    { control: '#policy', value: 'N', args: ['--policy=N', '--coalesce=never'], hash: '&policy=N&coalesce=never',
      orders: 'lifo,fifo,size', next: '' },
    { control: '#coalesce', value: 'immediate', args: ['--policy=N'], hash: '&policy=N', orders: 'lifo,fifo,size', next: '' },
  ];
  for (const { control, value, args, hash, orders, next } of policyOrderRows) {
    const where = `${control} ${value}`;
    runs = await runsNow();
    await page.selectOption(control, value);
    runs = await nextRun(runs);
    const replayArgs = ['--replay', ...args];
    check(where, (await page.textContent('#output')) === native(settingsTrace, replayArgs, 'trace.hft'),
      `the report is not that of ${replayArgs.join(' ')}`);
    check(where, page.url().endsWith(hash), `the address is ${page.url()}`);
    check(where, (await disabled('#order option')) === orders, `the orders not offered are "${await disabled('#order option')}"`);
    check(where, (await disabled('#policy option')) === next, `the policies not offered are "${await disabled('#policy option')}"`);
    const pageRun = nativeRun(settingsTrace, [...replayArgs, `--html=${path.join(outDir, 'p.html')}`], 'trace.hft');
    const note = await page.textContent('#view-note');
    if (pageRun.status === 2) {
      const why = pageRun.stderr.split('\n')[0].replace(/^heapfit: /, '');
      check(where, await page.isHidden('#view') && note.endsWith(`as heapfit --html refuses it: ${why}.`),
        `the view says "${note}", heapfit says "${why}"`);
    } else {
      await page.waitForFunction((n) => Number(document.documentElement.dataset.views || 0) > n, views,
        { timeout: 60_000 }).catch(() => check(where, false, 'the page of the run is not drawn'));
      views = await viewsNow(page);
      check(where, await page.isVisible('#view') && await page.isHidden('#view-note'), `the view says "${note}"`);
    }
  }
  await page.click('[data-tab="stats"]');
  check('next fit', (await page.textContent('#output')) === native(settingsTrace, ['--replay', '--policy=N', '--stats'], 'trace.hft'),
    'the --stats tab is not the program\'s under next fit');
  await page.click('[data-tab="report"]');
  await page.setViewportSize({ width: 1280, height: 720 });
  await page.screenshot({ path: path.join(outDir, 'playground-next-fit.png'), fullPage: false });
  await page.setViewportSize({ width: 1400, height: 1000 });
  runs = await runsNow();
  await page.selectOption('#policy', 'W');
  views = await nextView(page, views);


  // The compare view.
  await page.fill('#script', holes);
  views = await nextView(page, views);
  await page.check('#compare');
  views = await nextView(page, views);
  const three = await shownBlocks(page);
  check('compare', three.length === 3, `${three.length} runs shown`);
  ['F', 'B', 'W'].forEach((p, k) => {
    const expected = describe(reportBlocks(holes, [`--policy=${p}`]));
    check(`compare ${p}`, three[k] && describe(three[k]) === expected, `blocks ${three[k] && describe(three[k])}, report ${expected}`);
  });
  check('compare', (await page.textContent('#output')) === native(holes, ['--compare']), 'the output is not --compare');
  check('compare', /&compare=1/.test(page.url()), 'the address does not say compare');
  await page.screenshot({ path: path.join(outDir, 'playground-compare.png'), fullPage: true });

  // Configurations to compare: run as --compare=CONFIG,... runs them, with
  // the settings beside applying to each; a list heapfit refuses runs
  // nothing, and the field and the status say why in its words; emptied,
  // the three policies again.
  const configRows = [
    { list: 'F,B:merge=whole', beside: [], page: true },
    { list: 'F,F:order=lifo,F:order=fifo,N,B', beside: [], page: true },
    { list: 'B,W:order=size', beside: ['--coalesce=deferred'], page: true },
    { list: 'F', beside: ['--coalesce=deferred'], refused: true },
    { list: 'F,N:order=lifo,B', beside: ['--coalesce=deferred'], refused: true },
    { list: 'F,B:coalesce=deferred:coalesce=never', beside: [], refused: true },
    { list: 'N,B:align=16', beside: ['--order=lifo'], refused: true },
    { list: 'N,B:align=16:order=lifo', beside: [], page: true },
  ];
  for (const { list, beside, page: drawn, refused } of configRows) {
    const where = `compare ${list} ${beside.join(' ')}`;
    const coalesce = beside.find((a) => a.startsWith('--coalesce='));
    const order = beside.find((a) => a.startsWith('--order='));
    if ((await page.inputValue('#coalesce')) !== (coalesce ? coalesce.split('=')[1] : 'immediate')) {
      runs = await runsNow();
      await page.selectOption('#coalesce', coalesce ? coalesce.split('=')[1] : 'immediate');
      runs = await nextRun(runs);
    }
    if ((await page.inputValue('#order')) !== (order ? order.split('=')[1] : 'address')) {
      runs = await runsNow();
      await page.selectOption('#order', order ? order.split('=')[1] : 'address');
      runs = await nextRun(runs);
    }
    runs = await runsNow();
    await page.fill('#configs', list);
    runs = await nextRun(runs);
    const args = [...beside, `--compare=${list}`];
    check(where, page.url().includes('&compare=1&configs=' + encodeURIComponent(list)), `the address is ${page.url()}`);
    if (refused) {
      const why = refusal(holes, args);
      check(where, (await page.textContent('#status')) === why, `the status says "${await page.textContent('#status')}", heapfit "${why}"`);
      check(where, (await page.getAttribute('#configs', 'aria-invalid')) === 'true' &&
        (await page.getAttribute('#configs', 'title')) === why, 'the field is not marked');
      check(where, (await page.textContent('#output')) === '', 'a refused list shows an output');
      check(where, (await page.$$eval('#diagnostics li', (ls) => ls.map((l) => l.textContent).join('|'))) === why,
        'the diagnostics do not say why');
      continue;
    }
    check(where, (await page.getAttribute('#configs', 'aria-invalid')) === null, 'the field is marked');
    check(where, (await page.textContent('#output')) === native(holes, args), `the output is not that of ${args.join(' ')}`);
    check(where, (await page.textContent('#mode')) === `A command script, under the configurations of --compare=${list}.`,
      `the mode says "${await page.textContent('#mode')}"`);
    if (drawn) {
      await page.waitForFunction((n) => Number(document.documentElement.dataset.views || 0) > n, views,
        { timeout: 60_000 }).catch(() => check(where, false, 'the page of the run is not drawn'));
      views = await viewsNow(page);
      const runsShown = await shownBlocks(page);
      const configs = list.split(',');
      check(where, runsShown.length === configs.length, `${runsShown.length} runs shown`);
      configs.forEach((config, k) => {
        const [letter, ...own] = config.split(':');
        const expected = describe(reportBlocks(holes, [...beside, `--policy=${letter}`, ...own.map((o) => `--${o}`)]));
        check(`${where}: ${config}`, runsShown[k] && describe(runsShown[k]) === expected,
          `blocks ${runsShown[k] && describe(runsShown[k])}, report ${expected}`);
      });
      await page.click('[data-tab="json"]');
      await page.waitForFunction((expected) => document.getElementById('output').textContent === expected,
        native(holes, [...args, '--json']), { timeout: 30_000 }).catch(() => check(where, false, 'the --json tab is not the program\'s'));
      await page.click('[data-tab="report"]');
    } else {
      const why = refusal(holes, [...args, `--html=${path.join(outDir, 'p.html')}`]);
      check(where, await page.isHidden('#view') && (await page.textContent('#view-note')).endsWith(`refuses it: ${why}.`),
        `the view says "${await page.textContent('#view-note')}", heapfit "${why}"`);
    }
  }
  await page.setViewportSize({ width: 1280, height: 720 });
  await page.screenshot({ path: path.join(outDir, 'playground-configs.png'), fullPage: false });
  await page.setViewportSize({ width: 1400, height: 1000 });
  runs = await runsNow();
  await page.selectOption('#order', 'address');
  runs = await nextRun(runs);
  await page.fill('#configs', '');
  // The order's change may draw a view of its own before the list's does:
  // wait for the view of the three policies, with a generous bound.
  const comparedAgain = native(holes, ['--compare']);
  for (let tries = 0; tries < 600; ++tries) {
    views = await viewsNow(page);
    if ((await page.textContent('#output')) === comparedAgain && (await shownBlocks(page)).length === 3) break;
    await page.waitForTimeout(100);
  }
  check('compare again', (await page.textContent('#output')) === comparedAgain, 'the output is not --compare');
  check('compare again', (await shownBlocks(page)).length === 3, 'the three policies are not shown');
  check('compare again', /&compare=1$/.test(page.url()), `the address is ${page.url()}`);

  // A paste too large for the editor, one line of 2 MiB: the editor shows
  // its start only (Chromium takes seconds to lay out such a line), and the
  // run is of all of it, encoded in slices; a surrogate pair straddles the
  // first slice's end.
  {
    await page.uncheck('#compare');
    views = await nextView(page, views);
    // Resizes of one entry: a few blocks however long the script.
    let big = '9999999 F\nr 10 ' + 'f 0 20 f 0 10 '.repeat(74000);
    big += ' '.repeat((1 << 20) - 1 - '\ns '.length - big.length) + '\ns \u{1F600}z\n';
    big += 'f 0 30 f 0 40 '.repeat(74000) + 'r 5\n';
    const runs = await page.evaluate(() => Number(document.documentElement.dataset.runs));
    await page.evaluate((text) => {
      const data = new DataTransfer();
      data.setData('text/plain', text);
      document.getElementById('script').dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
    }, big);
    await page.waitForFunction((n) => Number(document.documentElement.dataset.runs) > n, runs, { timeout: 60_000 });
    const shownText = await page.inputValue('#script');
    check('large paste', shownText.length <= 256 << 10 && big.startsWith(shownText),
      `the editor holds ${shownText.length} characters`);
    check('large paste', await page.$eval('#script', (e) => e.readOnly), 'the editor is not read-only');
    check('large paste', /^This input has 4 lines \(2\.0 MiB\): the editor shows its first 256 KiB, read-only/
      .test(await page.textContent('#held')), `the note says "${await page.textContent('#held')}"`);
    await page.click('[data-tab="stats"]');
    check('large paste', (await page.textContent('#output')) === native(big, ['--policy=W', '--stats']),
      'the --stats tab is not the program\'s on the whole script');
    await page.click('[data-tab="report"]');
    views = await viewsNow(page);
  }

  // A link: script, policy and step.
  const link = pageUrl + '#script=' + encodeURIComponent(holes) + '&policy=W&step=4';
  const linked = await context.newPage();
  linked.on('pageerror', (e) => errors.push(e.message));
  await linked.goto(link);
  await nextView(linked, 0);
  await linked.waitForFunction(() => document.getElementById('view').contentDocument.documentElement.dataset.step === '4',
    null, { timeout: 10_000 }).catch(() => check('link', false, 'the page is not at step 4'));
  const frame = linked.frames().find((f) => f !== linked.mainFrame());
  check('link', (await linked.inputValue('#script')) === holes, 'the editor does not hold the linked script');
  check('link', (await linked.inputValue('#policy')) === 'W', 'the policy is not W');
  check('link', (await linked.textContent('#output')) === native(holes, ['--policy=W']), 'the report is not worst fit\'s');
  // Stepping in the page writes the step into the address.
  await frame.click('#next');
  await linked.waitForFunction(() => /&step=5$/.test(location.hash), null, { timeout: 10_000 })
    .catch(() => check('link', false, `the address does not follow the step: ${linked.url()}`));

  // Links with model settings: what the command line takes is applied; a
  // value it would refuse is ignored, and the address then leaves it out.
  const settingsRows = [
    { given: 'merge=whole&align=16', merge: 'whole', align: 16 },
    { given: 'merge=whole', merge: 'whole', align: 1 },
    { given: 'align=4096', merge: 'recorded', align: 4096 },
    { given: 'align=016', merge: 'recorded', align: 16 },
    { given: 'resize=in-place', resize: 'in-place' },
    { given: 'mmap-threshold=40', threshold: '40' },
    { given: 'mmap-threshold=0045', threshold: '45' },
    { given: 'mmap-threshold=1k', threshold: '1024' },
    { given: 'mmap-threshold=16777215G', threshold: '18014397435740160' },
    { given: 'mmap-threshold=18446744073709551615', threshold: '18446744073709551615' },
    { given: 'merge=whole&align=16&resize=in-place&mmap-threshold=128K', merge: 'whole', align: 16, resize: 'in-place',
      threshold: '131072' },
    { given: 'order=lifo', order: 'lifo' },
    { given: 'order=size&coalesce=deferred', order: 'size', coalesce: 'deferred' },
    { given: 'coalesce=never&merge=whole', merge: 'whole', coalesce: 'never' },
    ...['order=LIFO', 'order=', 'order=random', 'coalesce=Never', 'coalesce=later', 'coalesce='].map((given) => ({ given })),
    ...['merge=Whole', 'merge=', 'align=0x10', 'align=16.0', 'align=1e1', 'align=+16', 'align=3', 'align=0',
      'align=8192', 'align=-16', 'resize=inplace', 'resize=In-place', 'resize=', 'mmap-threshold=0',
      'mmap-threshold=0K', 'mmap-threshold=', 'mmap-threshold=1T', 'mmap-threshold=1KB', 'mmap-threshold=-1',
      'mmap-threshold=+1', 'mmap-threshold=1.5K', 'mmap-threshold=0x10', 'mmap-threshold=18446744073709551616',
      'mmap-threshold=17179869184G'].map((given) => ({ given })),
  ];
  for (const { given, merge = 'recorded', align = 1, resize = 'move', threshold = '', order = 'address',
    coalesce = 'immediate' } of settingsRows) {
    const where = `link with ${given}`;
    const runs = await linked.evaluate(() => Number(document.documentElement.dataset.runs));
    await linked.evaluate((hash) => { location.hash = hash; },
      '#script=' + encodeURIComponent(settingsTrace) + '&policy=B&' + given);
    await linked.waitForFunction((n) => Number(document.documentElement.dataset.runs) > n, runs, { timeout: 60_000 });
    const args = ['--replay', '--policy=B'];
    if (merge !== 'recorded') args.push(`--merge=${merge}`);
    if (align !== 1) args.push(`--align=${align}`);
    if (resize !== 'move') args.push(`--resize=${resize}`);
    if (threshold !== '') args.push(`--mmap-threshold=${threshold}`);
    if (order !== 'address') args.push(`--order=${order}`);
    if (coalesce !== 'immediate') args.push(`--coalesce=${coalesce}`);
    const controls = [await linked.inputValue('#merge'), await linked.inputValue('#align'),
      await linked.inputValue('#resize'), await linked.inputValue('#mmap-threshold'), await linked.inputValue('#order'),
      await linked.inputValue('#coalesce')];
    check(where, controls.join() === [merge, align, resize, threshold, order, coalesce].join(),
      `the controls say ${controls.join()}`);
    check(where, (await linked.textContent('#output')) === native(settingsTrace, args, 'trace.hft'),
      `the report is not that of ${args.join(' ')}`);
    const wantHash = '&policy=B' + (merge !== 'recorded' ? `&merge=${merge}` : '') + (align !== 1 ? `&align=${align}` : '') +
      (resize !== 'move' ? `&resize=${resize}` : '') + (threshold !== '' ? `&mmap-threshold=${threshold}` : '') +
      (order !== 'address' ? `&order=${order}` : '') + (coalesce !== 'immediate' ? `&coalesce=${coalesce}` : '');
    check(where, linked.url().endsWith(wantHash), `the address is ${linked.url()}`);
  }

  // Links with next fit and another order: next fit searches in address
  // order only, so the order is left out; links with configurations.
  const linkRows = [
    { given: 'policy=N&order=lifo', args: ['--replay', '--policy=N'], hash: '&policy=N', order: 'address' },
    { given: 'policy=N&order=size&coalesce=never', args: ['--replay', '--policy=N', '--coalesce=never'],
      hash: '&policy=N&coalesce=never', order: 'address' },
    { given: 'compare=1&configs=' + encodeURIComponent('F,N,B:order=fifo'), args: ['--replay', '--compare=F,N,B:order=fifo'],
      hash: '&compare=1&configs=' + encodeURIComponent('F,N,B:order=fifo'), configs: 'F,N,B:order=fifo' },
    { given: 'order=lifo&compare=1&configs=F,B', args: ['--replay', '--order=lifo', '--compare=F,B'],
      hash: '&order=lifo&compare=1&configs=' + encodeURIComponent('F,B'), order: 'lifo', configs: 'F,B' },
    { given: 'policy=N&compare=1&order=lifo', args: ['--replay', '--order=lifo', '--compare'],
      hash: '&policy=N&order=lifo&compare=1', order: 'lifo', configs: '' },
  ];
  for (const { given, args, hash, order = 'address', configs = '' } of linkRows) {
    const where = `link with ${given}`;
    const runs = await linked.evaluate(() => Number(document.documentElement.dataset.runs));
    await linked.evaluate((h) => { location.hash = h; }, '#script=' + encodeURIComponent(settingsTrace) + '&' + given);
    await linked.waitForFunction((n) => Number(document.documentElement.dataset.runs) > n, runs, { timeout: 60_000 });
    check(where, (await linked.textContent('#output')) === native(settingsTrace, args, 'trace.hft'),
      `the output is not that of ${args.join(' ')}`);
    check(where, (await linked.inputValue('#order')) === order && (await linked.inputValue('#configs')) === configs,
      'the controls do not say the link\'s settings');
    check(where, linked.url().endsWith(hash), `the address is ${linked.url()}`);
  }

  check('console', errors.length === 0, `errors: ${errors.join(' | ')}`);
} finally {
  await browser.close();
}
console.log(failures.length === 0 ? 'all checks passed' : `${failures.length} checks failed`);
process.exit(failures.length === 0 ? 0 : 1);
