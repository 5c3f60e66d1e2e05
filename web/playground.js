// The playground's page: an editor for a script or trace, the settings of
// the command line as controls, and the run's outputs, remade on every
// edit by heapfit's WebAssembly module in a worker. The run is shown by the
// page --html writes (its own script, page.js), in a frame of its own; this
// script only reads the step it is at and sets it through the address of
// that frame, as a link to a step does.
'use strict';
(() => {
  const $ = (id) => document.getElementById(id);
  // The outputs a run makes; what it runs, its options say.
  const FLAGS = { text: 4, json: 8, page: 16 };
  // Limits the page states (#limits): the input run, the script kept in the
  // address, and the JSON shown in the page rather than downloaded.
  const INPUT_LIMIT = 32 << 20;
  const ADDRESS_LIMIT = 1 << 20;
  const SHOWN_LIMIT = 256 << 10;
  // Past this size an input is not put in the editor, whose layout of a
  // million lines would hold the page for seconds: the editor shows its
  // first lines, read-only, and the run is of all of it.
  const EDIT_LIMIT = 1 << 20;
  const PREVIEW_LINES = 2000;
  // And at most this many characters of them: Chromium lays out a line of
  // 14 MB in the editor in over a second, one of 256 KiB in about 20 ms.
  const PREVIEW_CHARS = 256 << 10;
  // The input is encoded for the worker a slice of this many characters at
  // a time, the page's thread given its turn between slices of SLICE_MS, as
  // the page of the run reads its data.
  const ENCODE_CHARS = 1 << 20;
  const SLICE_MS = 40;
  // A page of the run larger than this is drawn when asked for: the page's
  // own script reads it on this page's thread, in slices that keep it
  // answering, a few seconds at a million commands.
  const PAGE_AUTO_LIMIT = 8 << 20;
  const LISTED_DIAGNOSTICS = 1000;
  // Inputs up to this size run at every keystroke; larger ones wait for a
  // pause in the typing.
  const SMALL_INPUT = 64 << 10;
  const ROW = 18;  // px, the editor's line height (playground.css --row)

  const editor = $('script');
  const gutter = $('gutter');
  const notes = $('notes');
  const statusBox = $('status');
  const view = $('view');
  const encoder = new TextEncoder();
  const decoder = new TextDecoder();
  const examples = JSON.parse($('heapfit-examples').textContent);

  // mmapThreshold: the bytes in decimal (they may pass 2^53), '' for none;
  // configs: the list of --compare=CONFIG,..., '' for the three policies.
  const settings = { policy: '', merge: 'recorded', align: 1, resize: 'move', mmapThreshold: '', order: 'address',
    coalesce: 'immediate', compare: false, configs: '' };
  const ORDERS = ['address', 'lifo', 'fifo', 'size'];
  const COALESCE = ['immediate', 'deferred', 'never'];
  const POLICY_NAMES = { F: 'first', B: 'best', W: 'worst', N: 'next' };
  // --model=libc, as the button sets it.
  const LIBC = { merge: 'whole', align: 16, resize: 'in-place', mmapThreshold: '131072' };

  // The settings as heapfit's options: the module reads them as the
  // program does, refusing what it refuses and leaving out a page it would
  // not write.
  function optionsOf() {
    const args = [];
    if (settings.policy && !settings.compare) args.push('--policy=' + settings.policy);
    if (settings.merge !== 'recorded') args.push('--merge=' + settings.merge);
    if (settings.align !== 1) args.push('--align=' + settings.align);
    if (settings.resize !== 'move') args.push('--resize=' + settings.resize);
    if (settings.mmapThreshold !== '') args.push('--mmap-threshold=' + settings.mmapThreshold);
    if (settings.order !== 'address') args.push('--order=' + settings.order);
    if (settings.coalesce !== 'immediate') args.push('--coalesce=' + settings.coalesce);
    if (settings.compare) args.push(settings.configs ? '--compare=' + settings.configs : '--compare');
    return args;
  }

  // A SIZE as --mmap-threshold reads it: decimal digits, perhaps one of K,
  // M or G (or k, m, g) after them for 1024, 1024^2 or 1024^3, at least 1
  // byte and at most 2^64 - 1. The bytes in decimal, or null.
  function thresholdBytes(text) {
    const m = /^(\d+)([KkMmGg]?)$/.exec(text);
    if (!m) return null;
    const n = BigInt(m[1]) << BigInt({ '': 0, k: 10, m: 20, g: 30 }[m[2].toLowerCase()]);
    return n >= 1n && n <= 0xffffffffffffffffn ? n.toString() : null;
  }
  let step = null;  // the step the address names; null: the last
  let name = 'script.hf';
  let held = null;  // an input too large for the editor, or null
  let tab = 'report';
  let result = null;  // the last answer of the worker, its outputs decoded on demand
  let diagnosticsByLine = new Map();
  let lineStarts = [0];

  // ---- the worker ----

  let worker = null;
  let nextId = 1;
  let running = null;  // { id, request, started }
  let waiting = null;  // the newest request, to run once the one running is done

  function startWorker() {
    const source = $('heapfit-module').textContent + '\n;\n' + $('heapfit-worker').textContent;
    const url = URL.createObjectURL(new Blob([source], { type: 'text/javascript' }));
    const w = new Worker(url);
    w.onmessage = (event) => {
      URL.revokeObjectURL(url);
      answered(event.data);
    };
    w.onerror = (event) => {
      event.preventDefault();
      failed('the worker stopped: ' + (event.message || 'unknown error'));
      worker = null;
      running = null;
    };
    return w;
  }

  function send(request) {
    if (!worker) worker = startWorker();
    running = { id: nextId++, request, started: performance.now() };
    const copy = request.input.slice(0);
    worker.postMessage({ id: running.id, input: copy, name: request.name, flags: request.flags,
      args: request.args }, [copy]);
    setTimeout(() => {
      if (running && running.request === request) showStatus('running…', 'running');
    }, 150);
  }

  function submit(request) {
    if (running) {
      waiting = request;
      // A long run that an edit has made stale is given up, and the worker
      // with it: the next one starts at once.
      if (performance.now() - running.started > 1000) {
        worker.terminate();
        worker = null;
        running = null;
        const next = waiting;
        waiting = null;
        send(next);
      }
      return;
    }
    send(request);
  }

  function answered(answer) {
    if (!running || answer.id !== running.id) return;
    const request = running.request;
    running = null;
    if (waiting) {
      const next = waiting;
      waiting = null;
      send(next);
      return;
    }
    if (answer.error) {
      failed(answer.error);
      worker = null;
      return;
    }
    if (request.jsonOnly) {
      if (!result || result.request.version !== request.version) return;  // made stale by an edit
      result.outputs.json = answer.outputs.json;
      delete result.decoded.json;
      result.hasJson = true;
      showOutput();
      return;
    }
    show(request, answer);
  }

  // ---- running ----

  let timer = null;
  let runsBegun = 0;  // runs begun and edits made: a run that finds it moved on is stale
  const script = () => (held !== null ? held : editor.value);

  function runSoon() {
    clearTimeout(timer);
    runsBegun++;  // an input still being encoded is stale
    const size = script().length;
    if (size <= SMALL_INPUT) {
      run();
    } else {
      showStatus('running…', 'running');
      timer = setTimeout(run, 300);
    }
  }

  // The browser's turn: a message to ourselves, a task behind those already
  // waiting (timers, input), as the page of the run gives it.
  function giveWay() {
    return new Promise((resume) => {
      const channel = new MessageChannel();
      channel.port1.onmessage = () => { channel.port1.close(); resume(); };
      channel.port2.postMessage(0);
    });
  }

  // The bytes of `text` in UTF-8, a generator that yields after each slice;
  // a slice never ends between the halves of a surrogate pair, so the bytes
  // are those of the whole text encoded at once.
  function* encoding(text) {
    if (text.length <= ENCODE_CHARS) return encoder.encode(text).buffer;
    const parts = [];
    let total = 0;
    for (let at = 0; at < text.length;) {
      let end = Math.min(text.length, at + ENCODE_CHARS);
      const last = text.charCodeAt(end - 1);
      if (end < text.length && last >= 0xd800 && last <= 0xdbff) end++;
      const part = encoder.encode(text.slice(at, end));
      parts.push(part);
      total += part.length;
      at = end;
      yield;
    }
    const bytes = new Uint8Array(total);
    let at = 0;
    for (const part of parts) {
      bytes.set(part, at);
      at += part.length;
    }
    return bytes.buffer;
  }

  // Runs `work` to its end in slices of about SLICE_MS; resolves to what it
  // returns, or to null when `stale()` says a later run has begun.
  async function inSlices(work, stale) {
    for (;;) {
      const sliceEnd = performance.now() + SLICE_MS;
      let step;
      do step = work.next(); while (!step.done && performance.now() < sliceEnd);
      if (step.done) return step.value;
      await giveWay();
      if (stale()) return null;
    }
  }

  // A request for the run's outputs of `input` (bytes); `jsonFor`, a shown
  // run whose --json alone is asked for, to add to it.
  let version = 0;
  function requestFor(withJson, jsonFor, input = jsonFor.input) {
    let flags = jsonFor ? FLAGS.json : FLAGS.text | FLAGS.page;
    if (withJson) flags |= FLAGS.json;
    const shown = jsonFor || { args: optionsOf(), compare: settings.compare,
      configs: settings.compare ? settings.configs : '' };
    return { input, name, flags, args: shown.args, compare: shown.compare, configs: shown.configs, withJson,
      version: jsonFor ? jsonFor.version : ++version, jsonOnly: !!jsonFor };
  }

  async function run() {
    writeAddress();
    const begun = ++runsBegun;
    const stale = () => begun !== runsBegun;
    const input = await inSlices(encoding(script()), stale);
    if (input === null || stale()) return;
    const request = requestFor(tab === 'json', null, input);
    if (request.input.byteLength > INPUT_LIMIT) {
      showStatus('The input is ' + mib(request.input.byteLength) + ': the playground runs up to ' +
        mib(INPUT_LIMIT) + '. Run it with the heapfit program.', 'failed');
      return;
    }
    submit(request);
  }

  // ---- what a run shows ----

  function text(which) {
    if (!result) return '';
    if (!(which in result.decoded)) result.decoded[which] = decoder.decode(result.outputs[which]);
    return result.decoded[which];
  }

  // Runs shown, and pages of them ready, counted on the document for
  // tools and tests that wait for the next.
  let shown = 0;
  let viewsReady = 0;

  function show(request, answer) {
    result = { request, answer, outputs: answer.outputs, decoded: {}, hasJson: request.withJson };
    document.documentElement.dataset.runs = String(++shown);
    const seconds = answer.ms < 1000 ? Math.round(answer.ms) + ' ms' : (answer.ms / 1000).toFixed(1) + ' s';
    // Options the program refuses run nothing: the status says why in its
    // words, and the list of configurations is marked when it is theirs.
    const refused = text('refused');
    const configs = $('configs');
    if (refused && request.configs) {
      configs.setAttribute('aria-invalid', 'true');
      configs.title = refused;
    } else {
      configs.removeAttribute('aria-invalid');
      configs.title = '';
    }
    if (refused) showStatus(refused, 'failed');
    else showStatus('ran in ' + seconds + ' · exit status ' + answer.status, '');
    const compared = !request.compare ? ''
      : request.configs ? 'the configurations of --compare=' + request.configs : 'first, best and worst fit (--compare)';
    $('mode').textContent = answer.trace
      ? 'An allocation trace, replayed (--replay) under ' +
        (compared ? compared.replace(/^first, best and worst fit/, 'the three policies') : POLICY_NAMES[answer.policy] + ' fit') + '.'
      : compared ? 'A command script, under ' + compared + '.' : 'A command script.';
    document.querySelector('[data-tab="json"]').textContent = request.compare ? '--json' : '--json --explain';
    showDiagnostics(text('diagnostics'));
    showOutput();
    showPage();
  }

  function showStatus(message, kind) {
    statusBox.textContent = message;
    statusBox.className = kind || '';
  }
  function failed(message) {
    showStatus(message, 'failed');
  }
  const mib = (n) => (n < 1048576 ? Math.round(n / 1024) + ' KiB'
    : (n / 1048576).toFixed(n < 10485760 ? 1 : 0) + ' MiB');

  function showOutput() {
    const out = $('output');
    const note = $('output-note');
    note.textContent = '';
    if (tab === 'json' && result && !result.hasJson) {
      out.textContent = result.request.compare ? 'making --json…' : 'making --json --explain…';
      submit(requestFor(true, result.request));
      return;
    }
    const which = tab === 'json' ? 'json' : tab === 'stats' ? 'stats' : 'report';
    const bytes = result ? result.outputs[which] : null;
    if (bytes && bytes.byteLength > SHOWN_LIMIT) {
      out.textContent = decoder.decode(new Uint8Array(bytes, 0, SHOWN_LIMIT));
      note.textContent = 'The first ' + mib(SHOWN_LIMIT) + ' of ' + mib(bytes.byteLength) +
        '; the download has all of it.';
    } else {
      out.textContent = text(which);
    }
    if (result && result.request.compare && which === 'report' && !text('refused')) {
      note.textContent = 'With --compare the program prints the comparison, with the reports side by side.';
    }
  }

  // The diagnostics beside the lines they name, and listed under the editor.
  function showDiagnostics(all) {
    diagnosticsByLine = new Map();
    const list = $('diagnostics');
    list.textContent = '';
    const prefix = 'heapfit: ' + name + ':';
    for (const line of all.split('\n')) {
      if (!line) continue;
      let number = null;
      let message = line.replace(/^heapfit: /, '');
      if (line.startsWith(prefix)) {
        const m = /^(\d+): (.*)$/.exec(line.slice(prefix.length));
        if (m) {
          number = Number(m[1]);
          message = m[2];
        }
      }
      const kind = /(^|: )warning: /.test(message) ? 'warning' : 'error';
      if (list.childElementCount === LISTED_DIAGNOSTICS) {
        const more = document.createElement('li');
        more.textContent = 'and more: download the output for all of them';
        list.appendChild(more);
      }
      const item = document.createElement('li');
      item.className = kind;
      item.textContent = (number !== null ? 'line ' + number + ': ' : '') + message;
      if (number !== null) {
        if (!diagnosticsByLine.has(number)) diagnosticsByLine.set(number, []);
        diagnosticsByLine.get(number).push({ kind, message });
        item.addEventListener('click', () => goToLine(number));
      }
      if (list.childElementCount < LISTED_DIAGNOSTICS) list.appendChild(item);
    }
    drawGutter();
  }

  function measureLines() {
    lineStarts = [0];
    const value = editor.value;
    for (let at = value.indexOf('\n'); at !== -1; at = value.indexOf('\n', at + 1)) lineStarts.push(at + 1);
  }

  // Only the rows in sight are drawn, so a script of a million lines costs
  // what a short one does.
  function drawGutter() {
    const first = Math.floor(editor.scrollTop / ROW);
    const rows = Math.ceil(editor.clientHeight / ROW) + 1;
    const shift = -(editor.scrollTop % ROW);
    gutter.textContent = '';
    notes.textContent = '';
    for (let k = 0; k < rows && first + k < lineStarts.length; k++) {
      const line = first + k + 1;
      const top = shift + k * ROW + 'px';
      const number = document.createElement('div');
      number.style.top = top;
      number.textContent = String(line);
      const found = diagnosticsByLine.get(line);
      if (found) {
        const kind = found.some((d) => d.kind === 'error') ? 'error' : 'warning';
        number.className = kind;
        const note = document.createElement('div');
        note.className = kind;
        note.style.top = top;
        note.textContent = found.map((d) => d.message).join(' · ');
        note.title = note.textContent;
        notes.appendChild(note);
      }
      gutter.appendChild(number);
    }
  }

  function goToLine(line) {
    const start = lineStarts[line - 1] ?? editor.value.length;
    const end = line < lineStarts.length ? lineStarts[line] - 1 : editor.value.length;
    editor.focus();
    editor.setSelectionRange(start, end);
    editor.scrollTop = Math.max(0, (line - 3) * ROW);
    drawGutter();
  }

  // ---- the page of the run, in its frame ----

  let watching = null;
  function showPage(asked) {
    const bytes = result.outputs.page;
    const button = $('draw');
    const note = $('view-note');
    const refused = text('refused');
    const pageRefused = text('pageRefused');
    const without = refused !== '' || pageRefused !== '';
    note.hidden = !without;
    note.textContent = refused ? 'Nothing ran: heapfit refuses these settings (' + refused + ').'
      : pageRefused ? 'This run has no step-by-step page, as heapfit --html refuses it: ' + pageRefused + '.' : '';
    view.hidden = without;
    $('download-page').disabled = without;
    if (bytes.byteLength === 0) {
      view.removeAttribute('srcdoc');
      return;
    }
    if (bytes.byteLength > PAGE_AUTO_LIMIT && !asked) {
      view.removeAttribute('srcdoc');
      view.style.height = '0';
      button.hidden = false;
      button.textContent = 'draw the run step by step (a page of ' + mib(bytes.byteLength) +
        ': it takes a few seconds to load)';
      return;
    }
    button.hidden = true;
    showStatus(statusBox.textContent + ' · drawing the page…', 'running');
    const shownRun = result;
    // A frame first, so the status shows before the page's script runs.
    requestAnimationFrame(() => setTimeout(() => {
      if (result !== shownRun) return;
      // The page reads its data in slices, saying how far it is: in sight.
      if (view.style.height === '0px') view.style.height = '';
      view.onload = pageLoaded;
      view.srcdoc = text('page');
    }, 0));
  }

  function pageLoaded() {
    let doc;
    try {
      doc = view.contentDocument;
    } catch (e) {
      return;  // a browser that keeps the frame apart: it still shows the run
    }
    if (!doc) return;
    if (watching) watching.disconnect();
    const slider = () => doc.getElementById('step');
    const fit = () => {
      view.style.height = Math.max(600, doc.documentElement.scrollHeight + 24) + 'px';
    };
    const follow = () => {
      const at = doc.documentElement.dataset.step;
      const s = slider();
      if (at === undefined || !s) return;
      const now = Number(at) === Number(s.max) ? null : Number(at);
      if (now !== step) {
        step = now;
        writeAddress();
      }
    };
    const whenReady = () => {
      if (view.contentDocument !== doc) return;  // a later run's page has replaced it
      if (doc.documentElement.dataset.ready !== '1') {
        setTimeout(whenReady, 30);
        return;
      }
      showStatus(statusBox.textContent.replace(' · drawing the page…', ''), '');
      const s = slider();
      if (step !== null && s) {
        const target = Math.min(step, Number(s.max));
        view.contentWindow.location.hash = '#step=' + target;
      }
      watching = new MutationObserver(() => {
        follow();
        fit();
      });
      watching.observe(doc.documentElement, { attributes: true, attributeFilter: ['data-step'] });
      fit();
      document.documentElement.dataset.views = String(++viewsReady);
    };
    whenReady();
  }

  // ---- the address ----

  function writeAddress() {
    const parts = [];
    const whole = script();
    const encoded = whole.length <= ADDRESS_LIMIT ? encodeURIComponent(whole) : '';
    if (whole.length <= ADDRESS_LIMIT && encoded.length <= ADDRESS_LIMIT) parts.push('script=' + encoded);
    if (settings.policy) parts.push('policy=' + settings.policy);
    if (settings.merge !== 'recorded') parts.push('merge=' + settings.merge);
    if (settings.align !== 1) parts.push('align=' + settings.align);
    if (settings.resize !== 'move') parts.push('resize=' + settings.resize);
    if (settings.mmapThreshold !== '') parts.push('mmap-threshold=' + settings.mmapThreshold);
    if (settings.order !== 'address') parts.push('order=' + settings.order);
    if (settings.coalesce !== 'immediate') parts.push('coalesce=' + settings.coalesce);
    if (settings.compare) parts.push('compare=1');
    if (settings.compare && settings.configs) parts.push('configs=' + encodeURIComponent(settings.configs));
    if (step !== null) parts.push('step=' + step);
    const hash = '#' + parts.join('&');
    if (location.hash === hash) return;
    try {
      history.replaceState(null, '', hash);
    } catch (e) {
      // Some browsers refuse to touch the address of a page opened from disk.
    }
  }

  // Reads the address; false when it names no script.
  function readAddress() {
    const fields = new Map();
    for (const part of location.hash.replace(/^#/, '').split('&')) {
      const at = part.indexOf('=');
      if (at > 0) fields.set(part.slice(0, at), part.slice(at + 1));
    }
    settings.policy = /^[FBWN]$/.test(fields.get('policy') || '') ? fields.get('policy') : '';
    settings.merge = fields.get('merge') === 'whole' ? 'whole' : 'recorded';
    // As --align takes it: decimal digits, a power of two up to 4096.
    const align = /^\d+$/.test(fields.get('align') || '') ? Number(fields.get('align')) : 1;
    settings.align = align >= 1 && align <= 4096 && (align & (align - 1)) === 0 ? align : 1;
    settings.resize = fields.get('resize') === 'in-place' ? 'in-place' : 'move';
    // As --mmap-threshold takes it; the address then holds its bytes.
    settings.mmapThreshold = (fields.has('mmap-threshold') && thresholdBytes(fields.get('mmap-threshold'))) || '';
    settings.order = ORDERS.includes(fields.get('order')) ? fields.get('order') : 'address';
    settings.coalesce = COALESCE.includes(fields.get('coalesce')) ? fields.get('coalesce') : 'immediate';
    settings.compare = fields.get('compare') === '1';
    // Next fit searches in address order only, as the command line says: a
    // single run of it ignores another order.
    if (settings.policy === 'N' && !settings.compare) settings.order = 'address';
    try {
      settings.configs = fields.has('configs') ? decodeURIComponent(fields.get('configs')).trim() : '';
    } catch (e) {
      settings.configs = '';
    }
    step = /^\d+$/.test(fields.get('step') || '') ? Number(fields.get('step')) : null;
    showSettings();
    if (!fields.has('script')) return false;
    let script;
    try {
      script = decodeURIComponent(fields.get('script'));
    } catch (e) {
      return false;
    }
    setScript(script, 'script.hf');
    return true;
  }

  function showSettings() {
    $('policy').value = settings.policy;
    $('merge').value = settings.merge;
    $('align').value = String(settings.align);
    $('resize').value = settings.resize;
    const threshold = $('mmap-threshold');
    threshold.value = settings.mmapThreshold;
    threshold.removeAttribute('aria-invalid');
    threshold.title = '';
    $('order').value = settings.order;
    $('coalesce').value = settings.coalesce;
    $('compare').checked = settings.compare;
    $('policy').disabled = settings.compare;
    $('configs').value = settings.configs;
    $('configs').disabled = !settings.compare;
    showPolicyOrder();
  }

  // Next fit searches the free list in address order: with one chosen, the
  // other orders are not offered, nor next fit with another order.
  function showPolicyOrder() {
    const single = !settings.compare;
    for (const option of $('order').options) {
      option.disabled = single && settings.policy === 'N' && option.value !== 'address';
    }
    $('policy').querySelector('option[value="N"]').disabled = single && settings.order !== 'address';
  }

  function setScript(text, scriptName) {
    name = scriptName;
    held = null;
    editor.readOnly = false;
    if (text.length > EDIT_LIMIT) {
      held = text;
      editor.value = preview(text);
      editor.readOnly = true;
    } else {
      editor.value = text;
    }
    editor.scrollTop = 0;
    measureLines();
    drawGutter();
    showHeld();
  }

  // The start of a text too large for the editor: its first PREVIEW_LINES
  // lines, as many as fit in PREVIEW_CHARS. A line that does not fit, when
  // those before it fill less than half, is shown up to the limit (or a
  // blank just before it).
  function preview(text) {
    let end = 0;
    for (let k = 0; k < PREVIEW_LINES; k++) {
      const next = text.indexOf('\n', end);
      if (next === -1 || next >= PREVIEW_CHARS) {
        if (end >= PREVIEW_CHARS / 2 || end >= text.length) break;
        if (text.length <= PREVIEW_CHARS) return text;
        const blank = Math.max(text.lastIndexOf(' ', PREVIEW_CHARS), text.lastIndexOf('\t', PREVIEW_CHARS));
        let cut = blank > Math.max(end, PREVIEW_CHARS - 1024) ? blank : PREVIEW_CHARS;
        const last = text.charCodeAt(cut - 1);
        if (last >= 0xd800 && last <= 0xdbff) cut--;
        return text.slice(0, cut);
      }
      end = next + 1;
    }
    return text.slice(0, end);
  }

  function showHeld() {
    const box = $('held');
    if (held === null) {
      box.textContent = '';
      return;
    }
    const count = (text) => {
      let lines = 0;
      for (let at = text.indexOf('\n'); at !== -1; at = text.indexOf('\n', at + 1)) lines++;
      // A last line with no line end is a line too.
      return text.length > 0 && !text.endsWith('\n') ? lines + 1 : lines;
    };
    const lines = (n) => n.toLocaleString('en') + (n === 1 ? ' line' : ' lines');
    const shown = editor.value;
    box.textContent = 'This input has ' + lines(count(held)) + ' (' + mib(held.length) + '): the editor shows its first ' +
      (shown.endsWith('\n') ? lines(count(shown)) : mib(shown.length)) +
      ', read-only, and the run is of all of it. Scripts up to ' + mib(EDIT_LIMIT) + ' are edited here.';
  }

  // ---- copy and download ----

  function currentOutput() {
    const which = tab === 'json' ? 'json' : tab === 'stats' ? 'stats' : 'report';
    return { which, bytes: result ? result.outputs[which] : null };
  }

  function download(bytes, fileName, type) {
    const url = URL.createObjectURL(new Blob([bytes], { type }));
    const a = document.createElement('a');
    a.href = url;
    a.download = fileName;
    document.body.appendChild(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 10000);
  }

  function baseName() {
    return name.replace(/\.[^.]*$/, '') || 'script';
  }

  async function copy() {
    const { which } = currentOutput();
    const value = text(which);
    try {
      await navigator.clipboard.writeText(value);
    } catch (e) {
      const area = document.createElement('textarea');
      area.value = value;
      document.body.appendChild(area);
      area.select();
      document.execCommand('copy');
      area.remove();
    }
    showStatus('copied ' + (which === 'json' ? '--json' : which === 'stats' ? '--stats' : 'the report'), '');
  }

  // ---- wiring ----

  // The examples' menu: one click puts an example in the editor and runs it.
  function setUpExamples() {
    const select = $('example');
    examples.forEach((example, k) => {
      const option = document.createElement('option');
      option.value = String(k);
      option.textContent = example.name;
      select.appendChild(option);
    });
    select.addEventListener('change', () => {
      const example = examples[Number(select.value)];
      if (!example) return;
      step = null;
      setScript(example.text, example.name.replace(/^.*\//, ''));
      runSoon();
    });
  }

  // The placement letter, the model settings and the compare switch.
  function setUpSettings() {
    const align = $('align');
    for (let a = 1; a <= 4096; a *= 2) {
      const option = document.createElement('option');
      option.value = String(a);
      option.textContent = String(a);
      align.appendChild(option);
    }
    $('policy').addEventListener('change', (e) => {
      settings.policy = e.target.value;
      showPolicyOrder();
      runSoon();
    });
    $('order').addEventListener('change', (e) => {
      settings.order = e.target.value;
      showPolicyOrder();
      runSoon();
    });
    $('coalesce').addEventListener('change', (e) => { settings.coalesce = e.target.value; runSoon(); });
    // The list runs as the command line reads it: the module refuses what
    // the program refuses, in its words.
    $('configs').addEventListener('input', (e) => {
      const list = e.target.value.trim();
      if (list === settings.configs) return;
      settings.configs = list;
      runSoon();
    });
    $('merge').addEventListener('change', (e) => { settings.merge = e.target.value; runSoon(); });
    align.addEventListener('change', (e) => { settings.align = Number(e.target.value); runSoon(); });
    $('resize').addEventListener('change', (e) => { settings.resize = e.target.value; runSoon(); });
    // A threshold runs once it reads as the command line reads it; until
    // then the field says what is wrong, in heapfit's words, and the last
    // good one stands.
    const threshold = $('mmap-threshold');
    threshold.addEventListener('input', () => {
      const text = threshold.value.trim();
      const bytes = text === '' ? '' : thresholdBytes(text);
      if (bytes === null) {
        threshold.setAttribute('aria-invalid', 'true');
        threshold.title = 'invalid mapping threshold \'' + text +
          '\' (expected a size of at least 1 byte, such as 131072 or 128K)';
        showStatus(threshold.title, 'failed');
        return;
      }
      threshold.removeAttribute('aria-invalid');
      threshold.title = '';
      if (bytes === settings.mmapThreshold) return;
      settings.mmapThreshold = bytes;
      runSoon();
    });
    threshold.addEventListener('change', () => {
      if (threshold.getAttribute('aria-invalid') !== 'true') threshold.value = settings.mmapThreshold;
    });
    $('model-libc').addEventListener('click', () => {
      Object.assign(settings, LIBC);
      showSettings();
      runSoon();
    });
    $('compare').addEventListener('change', (e) => {
      settings.compare = e.target.checked;
      showSettings();
      runSoon();
    });
  }

  // The editor: every edit runs again; a paste too large for it is held aside.
  function setUpEditor() {
    editor.addEventListener('input', () => {
      measureLines();
      drawGutter();
      runSoon();
    });
    editor.addEventListener('scroll', drawGutter);
    // A paste too large for the editor is held aside, as a dropped file is.
    editor.addEventListener('paste', (e) => {
      const pasted = e.clipboardData && e.clipboardData.getData('text/plain');
      if (pasted && pasted.length > EDIT_LIMIT) {
        e.preventDefault();
        step = null;
        setScript(pasted, 'script.hf');
        runSoon();
      }
    });
    new ResizeObserver(drawGutter).observe(editor);
    editor.addEventListener('keydown', (e) => {
      if (e.key === 'Tab' && !e.ctrlKey && !e.metaKey && !e.altKey) {
        e.preventDefault();
        document.execCommand('insertText', false, '\t');
      }
    });
  }

  // A file opened or dropped, or text dropped, becomes the script.
  function setUpFiles() {
    const load = async (file) => {
      step = null;
      setScript(await file.text(), file.name);
      runSoon();
    };
    $('open').addEventListener('change', (e) => {
      if (e.target.files[0]) load(e.target.files[0]);
    });
    const box = $('editor');
    document.addEventListener('dragover', (e) => {
      e.preventDefault();
      box.classList.add('dropping');
    });
    document.addEventListener('dragleave', () => box.classList.remove('dropping'));
    document.addEventListener('drop', (e) => {
      e.preventDefault();
      box.classList.remove('dropping');
      const file = e.dataTransfer.files[0];
      if (file) load(file);
      else if (e.dataTransfer.getData('text/plain')) {
        step = null;
        setScript(e.dataTransfer.getData('text/plain'), 'script.hf');
        runSoon();
      }
    });
  }

  // The output's tabs, copy, the downloads and the page drawn when asked.
  function setUpOutputs() {
    $('draw').addEventListener('click', () => showPage(true));
    for (const button of document.querySelectorAll('[role="tab"]')) {
      button.addEventListener('click', () => {
        tab = button.dataset.tab;
        for (const b of document.querySelectorAll('[role="tab"]')) {
          b.setAttribute('aria-selected', String(b === button));
        }
        if (result) showOutput();
      });
    }
    $('copy').addEventListener('click', copy);
    $('download').addEventListener('click', () => {
      const { which, bytes } = currentOutput();
      if (!bytes) return;
      const suffix = which === 'json' ? '.json' : which === 'stats' ? '.stats.txt' : '.report';
      download(bytes, baseName() + suffix, which === 'json' ? 'application/json' : 'text/plain');
    });
    $('download-page').addEventListener('click', () => {
      if (result && result.outputs.page.byteLength > 0) {
        download(result.outputs.page, baseName() + '.html', 'text/html');
      }
    });
  }

  function setUp() {
    setUpExamples();
    setUpSettings();
    setUpEditor();
    setUpFiles();
    setUpOutputs();
    window.addEventListener('hashchange', () => {
      if (readAddress()) runSoon();
    });

    if (!readAddress()) {
      const first = examples.find((e) => /walkthrough/.test(e.name)) || examples[0];
      setScript(first ? first.text : '', first ? first.name.replace(/^.*\//, '') : 'script.hf');
    }
    measureLines();
    drawGutter();
    run();
  }

  setUp();
})();
