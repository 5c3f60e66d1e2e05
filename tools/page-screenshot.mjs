// Remakes docs/page.png, the README's picture of the HTML page, from a build:
//
//   npm ci --prefix tests/browser && node tools/page-screenshot.mjs build
//
// The page is that of a 40-command churn (heapfit-workload churn F 40 1:
// splits, merges, a trim and free holes left between blocks in use), opened
// at its last step with the mouse on its first free block, in headless
// Chromium at 1280x900 pixels. The same build gives the same picture.
// Chromium is $HEAPFIT_CHROMIUM, /usr/bin/chromium or `chromium` on PATH.

import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { findChromium, loadPlaywright } from '../tests/browser/launch.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const build = path.resolve(process.argv[2] ?? path.join(root, 'build'));
const out = path.join(root, 'docs', 'page.png');

function die(message) {
  console.error(`page-screenshot: ${message}`);
  process.exit(1);
}

for (const tool of ['heapfit', 'heapfit-workload']) {
  if (!fs.existsSync(path.join(build, tool))) die(`no ${tool} in ${build}; build it first (cmake --build ${build})`);
}
const browserFound = findChromium();
const pw = loadPlaywright();
for (const it of [browserFound, pw]) if (it.missing) die(it.missing);

// In a directory of its own, so the page names the script churn.hf.
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'heapfit-screenshot-'));
const run = (tool, args, stdout) => {
  const r = spawnSync(path.join(build, tool), args, { cwd: work, encoding: 'utf8' });
  if (r.status !== 0) die(`${tool} ${args.join(' ')} exited ${r.status}: ${r.stderr.trim()}`);
  if (stdout) fs.writeFileSync(path.join(work, stdout), r.stdout);
};
run('heapfit-workload', ['churn', 'F', '40', '1'], 'churn.hf');
run('heapfit', ['--html=churn.html', 'churn.hf']);

const browser = await pw.chromium.launch({ executablePath: browserFound.path });
try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 900 }, deviceScaleFactor: 1 });
  await page.route('**/*', (route) =>
    route.request().url() === pathToFileURL(path.join(work, 'churn.html')).href ? route.continue() : route.abort());
  await page.goto(pathToFileURL(path.join(work, 'churn.html')).href);
  await page.waitForFunction(() => document.documentElement.dataset.ready === '1', null, { timeout: 20_000 });
  await page.locator('.block[data-free="1"]').first().hover();
  fs.mkdirSync(path.dirname(out), { recursive: true });
  await page.screenshot({ path: out });
} finally {
  await browser.close();
  fs.rmSync(work, { recursive: true, force: true });
}
console.log(`wrote ${path.relative(process.cwd(), out) || out}`);
