// How big a page heapfit --html wrote is, and how long headless Chromium
// takes to make it usable: the milliseconds from the start of navigation to
// document.documentElement.dataset.ready becoming "1", taken inside the page
// (performance.now() when the attribute changes), and the longest task on
// the page's thread until then (PerformanceObserver "longtask": the tab
// answers nothing during one), each run in a fresh browser context. For the
// notes on large scripts; not a test.
//
//   node bench/page_load.mjs PAGE.html [RUNS]
//
// e.g. build/heapfit-workload churn F 100000 > /tmp/c.hf &&
//      build/heapfit --html=/tmp/c.html /tmp/c.hf > /dev/null &&
//      node bench/page_load.mjs /tmp/c.html
// Needs playwright-core (npm ci --prefix tests/browser) and a Chromium
// ($HEAPFIT_CHROMIUM, /usr/bin/chromium or `chromium` on PATH).

import fs from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { findChromium, loadPlaywright } from '../tests/browser/launch.mjs';

const [pageArg, runsArg = '3'] = process.argv.slice(2);
const runs = Number(runsArg);
if (!pageArg || !Number.isInteger(runs) || runs < 1) {
  console.error('usage: node bench/page_load.mjs PAGE.html [RUNS]');
  process.exit(2);
}
const file = path.resolve(pageArg);
if (!fs.existsSync(file)) {
  console.error(`page_load: ${file}: no such file`);
  process.exit(2);
}
const browserFound = findChromium();
const pw = loadPlaywright();
for (const it of [browserFound, pw]) {
  if (it.missing) {
    console.error(`page_load: ${it.missing}`);
    process.exit(2);
  }
}

const url = pathToFileURL(file).href;
const bytes = fs.statSync(file).size;
console.log(`${file}: ${bytes} bytes (${(bytes / 1048576).toFixed(2)} MiB)`);

const browser = await pw.chromium.launch({ executablePath: browserFound.path });
const times = [];
const longests = [];
try {
  for (let i = 0; i < runs; ++i) {
    const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
    // Notes the moment the page says it is ready, and the longest task on
    // the page's thread until then, before any script of its own runs.
    await context.addInitScript(() => {
      window.__heapfitLongest = 0;
      new PerformanceObserver((list) => {
        for (const t of list.getEntries()) {
          if (window.__heapfitReadyAt === undefined || t.startTime < window.__heapfitReadyAt) {
            window.__heapfitLongest = Math.max(window.__heapfitLongest, t.duration);
          }
        }
      }).observe({ type: 'longtask', buffered: true });
      new MutationObserver((_, observer) => {
        if (document.documentElement?.dataset.ready === '1') {
          window.__heapfitReadyAt = performance.now();
          observer.disconnect();
        }
      }).observe(document, { attributes: true, subtree: true, attributeFilter: ['data-ready'] });
    });
    const page = await context.newPage();
    page.on('pageerror', (e) => console.error(`page error: ${e.message}`));
    await context.route('**/*', (route) => (route.request().url() === url ? route.continue() : route.abort()));
    await page.goto(url, { timeout: 600_000 });
    await page.waitForFunction(() => window.__heapfitReadyAt !== undefined, null, { timeout: 600_000 });
    // The long tasks are reported a little after they end.
    await page.waitForTimeout(200);
    const { ready, loaded, longest } = await page.evaluate(() => ({
      ready: window.__heapfitReadyAt,
      loaded: performance.getEntriesByType('navigation')[0]?.loadEventEnd ?? NaN,
      longest: window.__heapfitLongest,
    }));
    times.push(ready);
    longests.push(longest);
    console.log(`run ${i + 1}: ready after ${ready.toFixed(0)} ms (load event at ${loaded.toFixed(0)} ms), ` +
      `longest task ${longest.toFixed(0)} ms`);
    await context.close();
  }
} finally {
  await browser.close();
}
const sorted = [...times].sort((a, b) => a - b);
console.log(`median: ${sorted[Math.floor((sorted.length - 1) / 2)].toFixed(0)} ms until ready; ` +
  `fastest ${sorted[0].toFixed(0)} ms; shortest longest task ${Math.min(...longests).toFixed(0)} ms`);
