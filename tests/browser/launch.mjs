// Finds the Chromium and the playwright-core that drive heapfit's HTML pages,
// for the page test, the screenshot tool and the page-load measurement.
//
// Chromium: $HEAPFIT_CHROMIUM, else /usr/bin/chromium, else `chromium` on
// PATH. playwright-core: tests/browser/node_modules only (npm ci --prefix
// tests/browser), the exact version package-lock.json pins.

import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));

function executable(file) {
  try {
    fs.accessSync(file, fs.constants.X_OK);
    return fs.statSync(file).isFile();
  } catch {
    return false;
  }
}

// Returns { path } or { missing: "why" }.
export function findChromium() {
  const chosen = process.env.HEAPFIT_CHROMIUM;
  if (chosen) {
    return executable(chosen) ? { path: chosen } : { missing: `HEAPFIT_CHROMIUM=${chosen} not found` };
  }
  if (executable('/usr/bin/chromium')) return { path: '/usr/bin/chromium' };
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    if (dir && executable(path.join(dir, 'chromium'))) return { path: path.join(dir, 'chromium') };
  }
  return { missing: 'chromium not found (set HEAPFIT_CHROMIUM, or apt-get install chromium)' };
}

// Returns { chromium, version } (playwright-core's browser type) or { missing: "why" }.
export function loadPlaywright() {
  const manifest = path.join(here, 'node_modules', 'playwright-core', 'package.json');
  if (!fs.existsSync(manifest)) {
    return { missing: `playwright-core not found in ${path.join(here, 'node_modules')} (npm ci --prefix tests/browser)` };
  }
  const require = createRequire(path.join(here, 'package.json'));
  const { chromium } = require('playwright-core');
  return { chromium, version: JSON.parse(fs.readFileSync(manifest, 'utf8')).version };
}

// Both, or a line saying what is missing and exit status 77 (a skip to CTest).
export function browserOrSkip() {
  const found = findChromium();
  const pw = loadPlaywright();
  for (const it of [found, pw]) {
    if (it.missing) {
      console.log(`skipped: ${it.missing}`);
      process.exit(77);
    }
  }
  return { chromium: pw.chromium, playwrightVersion: pw.version, executablePath: found.path };
}
