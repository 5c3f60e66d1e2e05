// The playground's worker: holds heapfit's WebAssembly module and runs the
// page's requests on it, one at a time, off the page's thread. The page
// builds this worker from a Blob of the module's script followed by this
// one, so createHeapfitModule is defined above.
//
// A request: { id, input (ArrayBuffer), name, flags (the outputs wanted),
// args (the command line's options: the settings, --policy, --compare) }.
// The answer: { id, status, trace, policy, ms, outputs: { stats, report,
// json, diagnostics, page, refused, pageRefused } as ArrayBuffers }, or
// { id, error } when the module failed; then the worker is of no more use
// and the page makes a new one.
'use strict';
/* global createHeapfitModule */

const OUTPUTS = ['stats', 'report', 'json', 'diagnostics', 'page', 'refused', 'pageRefused'];

const ready = createHeapfitModule({
  print: () => {},
  printErr: (text) => console.warn(text),
  noExitRuntime: true,
});

function put(M, which, bytes) {
  const at = Number(M._playground_buffer(which, bytes.length));
  if (at === 0 && bytes.length > 0) throw new Error('no memory for the input');
  M.HEAPU8.set(bytes, at);
}

function output(M, which) {
  const at = Number(M._playground_output(which));
  const size = M._playground_output_size(which);
  // A copy: the module's memory is reused by the next run.
  return M.HEAPU8.slice(at, at + size).buffer;
}

self.onmessage = async (event) => {
  const request = event.data;
  let M;
  try {
    M = await ready;
  } catch (e) {
    self.postMessage({ id: request.id, error: 'this browser cannot run heapfit\'s WebAssembly module (it needs ' +
      'WebAssembly exceptions: Chrome or Edge 95, Firefox 100, Safari 15.2 or later): ' + (e && e.message) });
    return;
  }
  try {
    const started = performance.now();
    put(M, 0, new Uint8Array(request.input));
    put(M, 1, new TextEncoder().encode(request.name));
    const args = request.args.slice();
    const compare = args.some((a) => a === '--compare' || a.startsWith('--compare='));
    const given = args.find((a) => a.startsWith('--policy='));
    let policy = given ? given.slice('--policy='.length) : '';
    // A trace is replayed; it names no placement letter, so a single run
    // of it needs one.
    const trace = M._playground_looks_like_trace() === 1;
    if (trace) {
      args.push('--replay');
      if (!policy && !compare) {
        policy = 'F';
        args.push('--policy=F');
      }
    }
    put(M, 2, new TextEncoder().encode(args.join('\n')));
    const status = M._playground_run(request.flags);
    const outputs = {};
    const transfer = [];
    OUTPUTS.forEach((name, which) => {
      outputs[name] = output(M, which);
      transfer.push(outputs[name]);
    });
    self.postMessage({ id: request.id, status, trace, policy, ms: performance.now() - started, outputs },
      transfer);
  } catch (e) {
    self.postMessage({ id: request.id, error: 'the run stopped: ' + (e && e.message ? e.message : e) });
  }
};
