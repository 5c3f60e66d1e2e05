// Assembles heapfit-playground.html: the page (web/playground.html) with its
// styles and script, the worker, heapfit's WebAssembly module (its script,
// the module inside it) and the examples, all in one file that fetches
// nothing.
//
//   node web/assemble.mjs MODULE_JS OUT_HTML [EXAMPLE]...
//
// Each piece goes inside a script element, so none may hold "</script"; the
// examples are JSON with "<" written \u003c.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '..');
const [moduleJs, outHtml, ...exampleFiles] = process.argv.slice(2);
if (!moduleJs || !outHtml) {
  console.error('usage: node assemble.mjs MODULE_JS OUT_HTML [EXAMPLE]...');
  process.exit(2);
}

const read = (file) => fs.readFileSync(file, 'utf8');
function scriptSafe(text, what) {
  if (/<\/script/i.test(text)) {
    console.error(`assemble.mjs: ${what} holds "</script" and cannot go inside the page`);
    process.exit(1);
  }
  return text;
}

// The examples in the order a reader meets them: the walkthrough, the three
// policies, the trim, then the traces.
const order = ['walkthrough', 'first-fit', 'best-fit', 'worst-fit', 'trim'];
const rank = (file) => {
  const base = path.basename(file).replace(/\.[^.]*$/, '');
  const k = order.indexOf(base);
  return (file.endsWith('.hft') ? 100 : 0) + (k < 0 ? 50 : k);
};
const examples = exampleFiles
  .slice()
  .sort((a, b) => rank(a) - rank(b) || a.localeCompare(b))
  .map((file) => ({
    name: path.relative(root, file).replace(/\\/g, '/').replace(/^examples\//, ''),
    text: read(file),
  }));
const examplesJson = JSON.stringify(examples).replace(/</g, '\\u003c');

const pieces = {
  PLAYGROUND_CSS: read(path.join(here, 'playground.css')),
  MODULE_JS: scriptSafe(read(moduleJs), moduleJs),
  WORKER_JS: scriptSafe(read(path.join(here, 'playground_worker.js')), 'playground_worker.js'),
  EXAMPLES_JSON: examplesJson,
  PLAYGROUND_JS: scriptSafe(read(path.join(here, 'playground.js')), 'playground.js'),
};
let page = read(path.join(here, 'playground.html'));
page = page.replace('/*@PLAYGROUND_CSS@*/', () => pieces.PLAYGROUND_CSS);
for (const key of ['MODULE_JS', 'WORKER_JS', 'EXAMPLES_JSON', 'PLAYGROUND_JS']) {
  const mark = `@${key}@`;
  if (!page.includes(mark)) {
    console.error(`assemble.mjs: playground.html has no ${mark}`);
    process.exit(1);
  }
  page = page.replace(mark, () => pieces[key]);
}
fs.writeFileSync(outHtml, page);
