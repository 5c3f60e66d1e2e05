// The page's script: reads each run's decision stream, replays it into a
// model of the block list, and draws the heap at the chosen step.
//
// The stream holds one record a command, in order: the command (its op,
// line, entry, size and text), then its decisions, each a kind byte and its
// numbers, then an end byte with the outcome (and, for a block handed out
// by anything but a text, that block's text). The model is the block list as
// a map from header offset to block; replaying the decisions one by one
// turns the heap after step s-1 into the heap after step s. Snapshots taken
// while the page loads make any step a short replay away.
'use strict';
(() => {
  const SVGNS = 'http://www.w3.org/2000/svg';
  // Blocks drawn one by one in a heap map; a larger heap shows a window of
  // this many blocks, chosen on an overview of the whole heap.
  const MAP_BLOCKS = 2000;
  const OPS = ['text', 'reserve', 'resize', 'release', 'allocate'];
  const OUTCOMES = ['done', 'failed', 'skipped'];
  const K = { end: 0, grow: 1, reuse: 2, split: 3, release: 4, merge: 5, trim: 6, fail: 7,
    stay: 8, move: 9, endText: 10 };
  const FAIL_REASONS = ['none', 'no_policy', 'zero_bytes', 'no_room'];
  const SERIES = [
    { key: 'break', title: 'heap size (the break)', unit: 'bytes' },
    { key: 'live', title: 'live bytes', unit: 'bytes' },
    { key: 'utilization', title: 'utilization so far', unit: 'ratio' },
    { key: 'free_blocks', title: 'free blocks', unit: 'count' },
    { key: 'fragmentation', title: 'external fragmentation', unit: 'ratio' },
  ];
  const DASHES = [[], [6, 3], [2, 2]];
  // The snapshots of a run hold about this many blocks in all, spread so that
  // reaching any step replays about as much as any other: a snapshot every
  // steps × blocks / SNAPSHOT_BLOCKS steps, and never closer than
  // SNAPSHOT_EVERY steps.
  const TEST = globalThis.HEAPFIT_PAGE_TEST;
  const SNAPSHOT_BLOCKS = 1500000;
  const SNAPSHOT_EVERY = (TEST && TEST.snapshotEvery) || 64;

  const $ = (sel, root = document) => root.querySelector(sel);
  const el = (tag, attrs = {}, text) => {
    const e = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, v);
    if (text !== undefined) e.textContent = text;
    return e;
  };
  const svg = (tag, attrs = {}) => {
    const e = document.createElementNS(SVGNS, tag);
    for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, v);
    return e;
  };
  const bytes = (n) => (n === 1 ? '1 byte' : n + ' bytes');
  const ratio = (x) => (Math.round(x * 10000) / 10000).toString();
  // The mechanism the figures were measured on, as --stats names it.
  const modelText = (model) => 'Model: merge ' + (model ? model.merge : 'recorded') + ', align ' +
    (model ? model.align : 1);
  const human = (n) => {
    if (n < 1024) return String(n);
    const units = ['K', 'M', 'G', 'T'];
    let u = -1;
    do { n /= 1024; u++; } while (n >= 1024 && u < units.length - 1);
    return (n >= 100 ? n.toFixed(0) : n >= 10 ? n.toFixed(1) : n.toFixed(2)) + units[u];
  };

  // ---- the data of each run ----

  function decodeBase64(elements) {
    const parts = elements.map((e) => atob(e.textContent.trim()));
    let total = 0;
    for (const p of parts) total += p.length;
    const out = new Uint8Array(total);
    let at = 0;
    for (const p of parts) {
      for (let i = 0; i < p.length; i++) out[at + i] = p.charCodeAt(i);
      at += p.length;
    }
    return out;
  }
  // A text's kept bytes, readable: bytes outside printable ASCII, and the
  // backslash, as \xNN, as the explanation writes them.
  function showBytes(data, start, end) {
    let s = '';
    for (let i = start; i < end; i++) {
      const b = data[i];
      if (b >= 0x20 && b <= 0x7e && b !== 0x5c) s += String.fromCharCode(b);
      else s += '\\x' + b.toString(16).padStart(2, '0');
    }
    return s;
  }

  class Reader {
    constructor(data) { this.data = data; this.pos = 0; }
    byte() { return this.data[this.pos++]; }
    varint() {
      let v = 0; let scale = 1; let b;
      do {
        b = this.data[this.pos++];
        v += (b & 0x7f) * scale;
        scale *= 128;
      } while (b & 0x80);
      return v;
    }
    // A varint that may pass 2^53, past which a Number loses digits: read
    // again as a BigInt then, which prints as the exact number. Only sizes
    // asked for (a trace's SIZE, a failed request) get that large.
    exact() {
      const start = this.pos;
      const v = this.varint();
      if (Number.isSafeInteger(v)) return v;
      let big = 0n;
      for (let i = this.pos - 1; i >= start; i--) big = (big << 7n) | BigInt(this.data[i] & 0x7f);
      return big;
    }
    exactSigned() {
      const v = this.exact();
      if (typeof v === 'number') return v % 2 === 0 ? v / 2 : -(v + 1) / 2;
      return v % 2n === 0n ? v / 2n : -(v + 1n) / 2n;
    }
    signed() {
      // Zigzag: even numbers are the non-negative ones.
      const v = this.varint();
      return v % 2 === 0 ? v / 2 : -(v + 1) / 2;
    }
    text() {
      const length = this.varint();
      const kept = this.varint();
      const start = this.pos;
      this.pos += kept;
      return { length, shown: showBytes(this.data, start, start + kept), whole: kept === length };
    }
  }

  // ---- the model: the heap after some step ----

  class Model {
    constructor(run) {
      this.run = run;
      this.H = run.header;
      // A merge records the absorbed header's bytes too under the whole rule.
      const model = run.stats && run.stats.model;
      this.mergeRecordsHeader = model && model.merge === 'whole' ? this.H : 0;
      this.reset();
    }
    reset() {
      this.blocks = new Map();
      this.brk = 0;
      this.freeCount = 0;
      this.freeBytes = 0;
      this.step = 0;
      this.order = [];      // offsets in address order, when `ordered`
      this.ordered = true;
      this.keepOrder = true;
      this.line = 0;
      this.lastOffset = 0;
      this.nextEntry = 0;
    }
    insertOrder(off) {
      if (!this.keepOrder) { this.ordered = false; return; }
      const o = this.order;
      if (o.length === 0 || off > o[o.length - 1]) { o.push(off); return; }
      let lo = 0; let hi = o.length;
      while (lo < hi) { const mid = (lo + hi) >> 1; if (o[mid] < off) lo = mid + 1; else hi = mid; }
      o.splice(lo, 0, off);
    }
    removeOrder(off) {
      if (!this.keepOrder) { this.ordered = false; return; }
      const o = this.order;
      if (o[o.length - 1] === off) { o.pop(); return; }
      let lo = 0; let hi = o.length;
      while (lo < hi) { const mid = (lo + hi) >> 1; if (o[mid] < off) lo = mid + 1; else hi = mid; }
      if (o[lo] === off) o.splice(lo, 1);
    }
    sorted() {
      if (!this.ordered) {
        this.order = Array.from(this.blocks.keys()).sort((a, b) => a - b);
        this.ordered = true;
      }
      return this.order;
    }
    snapshot() {
      const n = this.blocks.size;
      const s = { step: this.step, brk: this.brk, freeCount: this.freeCount,
        freeBytes: this.freeBytes, line: this.line, lastOffset: this.lastOffset,
        nextEntry: this.nextEntry,
        off: new Float64Array(n), size: new Float64Array(n), entry: new Float64Array(n),
        asked: new Float64Array(n), free: new Uint8Array(n), text: new Array(n) };
      let i = 0;
      for (const b of this.blocks.values()) {
        s.off[i] = b.off; s.size[i] = b.size; s.entry[i] = b.entry; s.asked[i] = b.asked;
        s.free[i] = b.free; s.text[i] = b.text; i++;
      }
      return s;
    }
    restore(s) {
      this.blocks = new Map();
      for (let i = 0; i < s.off.length; i++) {
        this.blocks.set(s.off[i], { off: s.off[i], size: s.size[i], free: s.free[i],
          entry: s.entry[i], asked: s.asked[i], text: s.text[i] });
      }
      this.brk = s.brk; this.freeCount = s.freeCount; this.freeBytes = s.freeBytes;
      this.step = s.step; this.line = s.line; this.lastOffset = s.lastOffset;
      this.nextEntry = s.nextEntry;
      this.ordered = false;
    }
  }

  // Replays the record at r.pos into the model. With a story, tells each
  // decision in words before it changes the model, and notes what changed.
  function applyStep(m, r, story) {
    const H = m.H;
    const flags = r.byte();
    const op = flags & 7;
    const traced = (flags & 32) !== 0;
    m.line = (flags & 64) ? m.line + 1 : m.line + r.signed();
    let entry = r.signed();
    if ((op === 0 || op === 1) && !traced) {
      entry += m.nextEntry;
      m.nextEntry = entry + 1;
    }
    // A trace's SIZE is unsigned, a script's signed.
    const size = op === 3 ? 0 : traced ? r.exact() : r.exactSigned();
    const cmd = { op, traced, line: m.line, entry, size, text: null };
    if (op === 0) cmd.text = r.text();
    if (story) story.command = cmd;
    const off = () => { m.lastOffset += r.signed(); return m.lastOffset; };
    let placed = null;
    for (;;) {
      const kb = r.byte();
      const kind = kb & 15;
      if (kind === K.end || kind === K.endText) {
        const outcome = kb >> 4;
        if (kind === K.endText) {
          const t = r.text();
          if (placed) placed.text = t;
        } else if (placed && op !== 0) {
          placed.text = { length: 0, shown: '', whole: true };
        }
        if (story) story.outcome = outcome;
        break;
      }
      switch (kind) {
        case K.grow: case K.reuse: case K.split: {
          let o;
          if (kind === K.grow) {
            o = m.brk;
            m.lastOffset = o;
          } else {
            o = off();
          }
          const req = r.varint(); const examined = r.varint();
          let b = m.blocks.get(o);
          if (story) story.decisions.push(describePlacement(m, kind, o, req, examined, b));
          if (kind === K.grow) {
            b = { off: o, size: req, free: 0, entry, asked: size, text: null };
            m.blocks.set(o, b);
            m.insertOrder(o);
            m.brk = o + H + req;
          } else if (kind === K.reuse) {
            b.free = 0; b.entry = entry; b.asked = size;
            m.freeCount--; m.freeBytes -= b.size;
          } else {
            const old = b.size;
            b.free = 0; b.size = req; b.entry = entry; b.asked = size;
            const restOff = o + H + req;
            m.blocks.set(restOff, { off: restOff, size: old - req - H, free: 1, entry: -1,
              asked: 0, text: null });
            m.insertOrder(restOff);
            m.freeBytes -= req + H;
            if (story) story.marks.push({ cls: 'rest', off: restOff });
          }
          b.text = op === 0 ? cmd.text : null;
          placed = b;
          if (story) story.marks.push({ cls: 'chosen', off: o });
          break;
        }
        case K.release: {
          const o = off(); const b = m.blocks.get(o);
          if (story) story.decisions.push('released the block at ' + o + ' (' + bytes(b.size) + ')');
          b.free = 1; b.entry = -1; b.text = null;
          m.freeCount++; m.freeBytes += b.size;
          if (story) story.marks.push({ cls: 'released', off: o });
          break;
        }
        case K.merge: {
          const o = off(); const a = off();
          const left = m.blocks.get(o); const absorbed = m.blocks.get(a);
          const extra = m.mergeRecordsHeader;
          left.size += absorbed.size + extra;
          m.blocks.delete(a);
          m.removeOrder(a);
          m.freeCount--;
          m.freeBytes += extra;
          if (story) {
            story.decisions.push('merged the free block at ' + a + ' (' + bytes(absorbed.size) +
              ') into the block at ' + o + ', which now records ' + bytes(left.size) +
              (extra === 0 ? "; the absorbed header's " + m.H + ' bytes lie hidden in its space'
                : ", the absorbed header's " + m.H + ' bytes included'));
            story.marks.push({ cls: 'merged', off: o });
          }
          break;
        }
        case K.trim: {
          const o = off(); const b = m.blocks.get(o);
          if (story) {
            story.decisions.push('gave the free block at ' + o + ' back to the break, which falls to ' + o);
            story.trimmed.push([o, m.brk]);
          }
          m.blocks.delete(o);
          m.removeOrder(o);
          m.freeCount--; m.freeBytes -= b.size;
          m.brk = o;
          break;
        }
        case K.fail: {
          const req = traced ? r.exact() : r.exactSigned(); const examined = r.varint();
          if (story) story.decisions.push(describeFail(m, FAIL_REASONS[kb >> 4] || 'none', req, examined));
          break;
        }
        case K.stay: {
          const o = off(); const req = r.varint(); const b = m.blocks.get(o);
          if (story) {
            story.decisions.push('the block at ' + o + ' already records ' + bytes(b.size) +
              ', enough for ' + bytes(req) + ': it stays');
            story.marks.push({ cls: 'chosen', off: o });
          }
          b.asked = size;
          placed = null;
          break;
        }
        case K.move: {
          const from = off();
          const old = m.blocks.get(from);
          if (story) story.decisions.push('moved ' + bytes(old ? old.size : 0) + ' from the block at ' +
            from + ' to the block at ' + (placed ? placed.off : '?'));
          if (story && old) story.moved = [from, from + H + old.size];
          break;
        }
        default:
          throw new Error('the page data is damaged (decision kind ' + kind + ')');
      }
    }
    m.step++;
    return cmd;
  }

  function why(m) {
    switch (m.run.policy) {
      case 'first': return 'the lowest free block of at least ';
      case 'best': return 'the smallest free block of at least ';
      default: return 'the largest free block, of at least ';
    }
  }
  const examinedNote = (n) => ' (' + n + (n === 1 ? ' free block' : ' free blocks') + ' examined)';
  function describePlacement(m, kind, o, req, examined, b) {
    const H = m.H;
    if (kind === K.grow) {
      let s = m.freeCount === 0 ? 'no free block'
        : 'no free block of at least ' + bytes(req) + ' (' + m.freeCount +
          (m.freeCount === 1 ? ' free block, ' : ' free blocks, ') + bytes(m.freeBytes) +
          (m.freeBytes >= req ? ' in all: enough, but in pieces)' : ' in all)');
      s += ': a new block at ' + o + ' for ' + bytes(req) + ' at the break, which rises to ' + (o + H + req);
      return s + (examined > 0 ? examinedNote(examined) : '');
    }
    if (kind === K.split) {
      return 'the block at ' + o + ' (' + bytes(b.size) + '), ' + why(m) + bytes(req) + ': split; ' +
        bytes(req) + ' handed out, the rest a free block at ' + (o + H + req) + ' (' +
        bytes(b.size - req - H) + ')' + examinedNote(examined);
    }
    return 'the block at ' + o + ' (' + bytes(b.size) + '), ' + why(m) + bytes(req) +
      ': handed out whole, as the ' + bytes(b.size - req) + ' over would not hold a header (' +
      bytes(H) + ') and a byte more' + examinedNote(examined);
  }
  function describeFail(m, reason, req, examined) {
    let s = 'the request for ' + req + (req === 1 ? ' byte' : ' bytes') + ' failed: ';
    if (reason === 'no_policy') return s + 'no placement policy is chosen';
    if (reason === 'zero_bytes') return s + 'a request of 0 bytes gets no block';
    if (req < 0) return s + 'a size cannot be negative';
    return s + (m.freeCount === 0 ? 'no free block' : 'no free block that large') +
      ', and the heap cannot grow by ' + bytes(req) + ' and a header (limit ' +
      bytes(m.run.limit) + ')' + (examined > 0 ? examinedNote(examined) : '');
  }

  function commandAsWritten(c) {
    switch (OPS[c.op]) {
      case 'text': return 's' + c.text.shown + (c.text.whole ? '' : '… (' + bytes(c.text.length) + ' in all)');
      case 'reserve': return 'r ' + c.size;
      case 'resize': return (c.traced ? 'r ' : 'f ') + c.entry + ' ' + c.size;
      case 'release': return (c.traced ? 'f ' : 'free ') + c.entry;
      default: return 'a ' + c.entry + ' ' + c.size;
    }
  }
  function resultSentence(m, story) {
    const c = story.command;
    const what = c.traced ? 'id ' : 'entry ';
    if (story.outcome === 2) {
      if (c.traced) return 'skipped: id ' + c.entry + (OPS[c.op] === 'allocate' ? ' is still allocated' : ' holds nothing');
      return 'skipped: there is no entry ' + c.entry;
    }
    if (c.traced && c.entry === -1) return 'a null pointer: nothing to free';
    let held = null;
    for (const b of m.blocks.values()) if (!b.free && b.entry === c.entry) { held = b; break; }
    if (!held) return what + c.entry + (c.traced ? ': holds nothing' : ': null');
    return what + c.entry + (story.outcome === 1 ? ' keeps the block at ' : ': the block at ') +
      held.off + ' (' + bytes(held.size) + ')';
  }

  // One run: its data, the index of its steps, its snapshots and its model.
  class Run {
    constructor(meta, data) {
      // The ratios come in millionths, to keep the numbers short.
      const scale = meta.series.ratio_scale || 1;
      SERIES.forEach((s, i) => {
        if (s.unit !== 'ratio') return;
        for (const part of ['low', 'high', 'last']) meta.series[part][i] = meta.series[part][i].map((v) => v / scale);
      });
      this.meta = meta;
      this.data = data;
      this.steps = meta.steps;
      this.model = new Model(meta);
      this.stepAt = new Float64Array(this.steps + 1);  // where each record starts
      this.snapshots = [];
      this.index();
    }
    // One pass over the stream: where every step starts, and the snapshots.
    index() {
      const m = this.model;
      const r = new Reader(this.data);
      m.keepOrder = false;
      this.snapshots.push(m.snapshot());
      let last = 0;
      for (let s = 0; s < this.steps; s++) {
        this.stepAt[s] = r.pos;
        if (applyStep(m, r, null).traced) this.traced = true;
        const every = Math.max(SNAPSHOT_EVERY, (this.steps * (m.blocks.size + 16)) / SNAPSHOT_BLOCKS);
        if (s + 1 - last >= every) {
          this.snapshots.push(m.snapshot());
          last = s + 1;
        }
      }
      this.stepAt[this.steps] = r.pos;
      m.keepOrder = true;
      m.sorted();
    }
    // Brings the model to the heap after `step` commands.
    seek(step) {
      const m = this.model;
      // The last snapshot at or before the step; snapshots are in step order.
      let lo = 0; let hi = this.snapshots.length - 1;
      while (lo < hi) {
        const mid = (lo + hi + 1) >> 1;
        if (this.snapshots[mid].step <= step) lo = mid; else hi = mid - 1;
      }
      const best = this.snapshots[lo];
      if (step < m.step || best.step > m.step + SNAPSHOT_EVERY) m.restore(best);
      const r = new Reader(this.data);
      const far = step - m.step > 64;
      if (far) m.keepOrder = false;
      while (m.step < step) {
        r.pos = this.stepAt[m.step];
        applyStep(m, r, null);
      }
      m.keepOrder = true;
      m.sorted();
    }
    // The story of step `step` (from 1), leaving the model at that step.
    story(step) {
      this.seek(step - 1);
      const r = new Reader(this.data);
      r.pos = this.stepAt[step - 1];
      const story = { decisions: [], marks: [], trimmed: [], moved: null, command: null, outcome: 0 };
      applyStep(this.model, r, story);
      this.model.sorted();
      story.result = resultSentence(this.model, story);
      return story;
    }
    at(step) {
      if (step === 0) {
        this.seek(0);
        return null;
      }
      return this.story(step);
    }
  }

  // ---- drawing ----

  function legend() {
    const box = el('div', { class: 'legend' });
    const item = (fill, label, stroke) => {
      const s = svg('svg', { width: 22, height: 12 });
      s.appendChild(svg('rect', { x: 0.5, y: 0.5, width: 21, height: 11, fill, stroke: stroke || '#777' }));
      const span = el('span');
      span.appendChild(s);
      span.appendChild(document.createTextNode(label));
      box.appendChild(span);
    };
    item('var(--used)', 'in use');
    item('url(#hf-free)', 'free (hatched)');
    item('var(--used-header)', 'header (darker part)');
    item('none', 'chosen block', 'var(--mark)');
    item('none', 'split remainder', 'var(--mark2)');
    return box;
  }

  function sharedDefs() {
    const s = svg('svg', { width: 0, height: 0, style: 'position:absolute', 'aria-hidden': 'true' });
    const defs = svg('defs');
    const free = svg('pattern', { id: 'hf-free', width: 6, height: 6, patternUnits: 'userSpaceOnUse',
      patternTransform: 'rotate(45)' });
    free.appendChild(svg('rect', { width: 6, height: 6, fill: 'var(--free)' }));
    free.appendChild(svg('line', { x1: 0, y1: 0, x2: 0, y2: 6, stroke: '#b9b5a8', 'stroke-width': 2 }));
    const trim = svg('pattern', { id: 'hf-trim', width: 6, height: 6, patternUnits: 'userSpaceOnUse',
      patternTransform: 'rotate(-45)' });
    trim.appendChild(svg('line', { x1: 0, y1: 0, x2: 0, y2: 6, stroke: 'var(--mark)', 'stroke-width': 1 }));
    defs.appendChild(free);
    defs.appendChild(trim);
    s.appendChild(defs);
    return s;
  }

  class RunView {
    constructor(run, root, page) {
      this.run = run;
      this.page = page;
      this.root = root;
      this.windowStart = null;  // first block index of the map's window in a large heap
      this.selected = null;
      const meta = run.meta;
      root.setAttribute('data-policy', meta.policy);
      const title = el('h2');
      title.appendChild(el('span', { class: 'policy' }, meta.policy === 'none' ? 'no policy' : meta.policy + ' fit'));
      root.appendChild(title);
      this.mapBox = el('div', { class: 'map' });
      root.appendChild(this.mapBox);
      const panel = el('div', { class: 'step-panel' });
      const left = el('div');
      this.command = el('div', { class: 'command', id: page.single ? 'command' : null });
      this.explanation = el('ul', { class: 'explanation', id: page.single ? 'explanation' : null });
      this.now = el('div', { class: 'now' });
      left.appendChild(this.command);
      left.appendChild(this.explanation);
      left.appendChild(this.now);
      this.details = el('div', { class: 'details', id: page.single ? 'details' : null });
      this.details.appendChild(el('span', { class: 'sub' }, 'Hover over or click a block to see it.'));
      panel.appendChild(left);
      panel.appendChild(this.details);
      root.appendChild(panel);
      for (const e of [this.command, this.explanation, this.details]) {
        if (!page.single) e.removeAttribute('id');
      }
    }

    render(step) {
      const story = this.run.at(step);
      const m = this.run.model;
      this.command.textContent = story
        ? 'line ' + story.command.line + ': ' + commandAsWritten(story.command)
        : 'step 0: the heap before the first command';
      this.explanation.replaceChildren();
      if (story) {
        for (const d of story.decisions) this.explanation.appendChild(el('li', {}, d));
        if (story.decisions.length === 0) this.explanation.appendChild(el('li', {}, 'no decision'));
        this.explanation.appendChild(el('li', { class: 'result' }, story.result + ' · ' +
          OUTCOMES[story.outcome]));
      }
      this.drawMap(story);
      this.drawNow();
      if (this.selected !== null) {
        const b = m.blocks.get(this.selected);
        if (b) this.showDetails(b); else this.selected = null;
      }
    }

    drawNow() {
      const m = this.run.model;
      let live = 0; let largest = 0;
      for (const b of m.blocks.values()) {
        if (b.free) { if (b.size > largest) largest = b.size; } else live += b.asked;
      }
      const frag = m.freeBytes === 0 ? 0 : 1 - largest / m.freeBytes;
      this.now.textContent = 'break ' + m.brk + ' · ' + m.blocks.size + ' blocks · ' + m.freeCount +
        ' free (' + bytes(m.freeBytes) + ', largest ' + largest + ') · live ' + bytes(live) +
        ' · external fragmentation ' + ratio(frag);
    }

    showDetails(b) {
      const m = this.run.model;
      const order = m.sorted();
      const H = m.H;
      const i = lowerBound(order, b.off);
      const end = i + 1 < order.length ? order[i + 1] : m.brk;
      const rows = [
        ['offset', String(b.off)],
        ['header', bytes(H) + ' (' + b.off + '–' + (b.off + H - 1) + ')'],
        ['recorded size', bytes(b.size)],
        ['space', bytes(end - b.off - H)],
        ['state', b.free ? 'free' : 'in use'],
      ];
      if (!b.free) {
        rows.push(['requested size', bytes(b.asked)]);
        rows.push([this.run.traced ? 'id' : 'entry', String(b.entry)]);
        const t = b.text;
        rows.push(['text', t == null ? '(not known)' : t.shown + (t.whole ? '' : '… (' + bytes(t.length) + ')')]);
      }
      const dl = el('dl');
      for (const [k, v] of rows) { dl.appendChild(el('dt', {}, k)); dl.appendChild(el('dd', {}, v)); }
      this.details.replaceChildren(dl);
    }

    drawMap(story) {
      const m = this.run.model;
      const H = m.H;
      const order = m.sorted();
      this.mapBox.replaceChildren();
      let first = 0; let last = order.length;
      if (order.length > MAP_BLOCKS) {
        let focus = order.length - 1;
        if (story && story.marks.length) focus = lowerBound(order, story.marks[0].off);
        if (this.windowStart === null || this.followChanges) {
          first = Math.max(0, Math.min(focus - MAP_BLOCKS / 2, order.length - MAP_BLOCKS));
        } else {
          first = Math.max(0, Math.min(this.windowStart, order.length - MAP_BLOCKS));
        }
        last = first + MAP_BLOCKS;
        this.drawOverview(order, first, last);
        this.mapBox.appendChild(el('div', { class: 'window-note' },
          'blocks ' + first + '–' + (last - 1) + ' of ' + order.length +
          ' (the whole heap above; click it to move the window)'));
      }
      const lo = order.length ? order[first] : 0;
      const hi = last < order.length ? order[last] : m.brk;
      const span = Math.max(hi - lo, 1);
      // Rows of equal bytes, as many as it takes to keep small blocks visible.
      const width = this.page.single ? 1000 : 480;
      const rowsWanted = Math.min(12, Math.max(this.page.single ? 1 : 2, Math.ceil((last - first) / 60)));
      const rowBytes = Math.max(1, Math.ceil(span / rowsWanted));
      const rowCount = Math.max(1, Math.ceil(span / rowBytes));
      const rowH = 34; const gap = 16;
      const height = rowCount * (rowH + gap) + 4;
      const s = svg('svg', { viewBox: '0 0 ' + width + ' ' + height, role: 'img',
        'aria-label': 'the heap at this step, in address order' });
      const scale = width / rowBytes;
      const pieces = (from, to, cls, parent, fill) => {
        // The part [from, to) of the heap as rectangles, one a row it crosses.
        for (let a = from; a < to;) {
          const row = Math.floor((a - lo) / rowBytes);
          const rowEnd = lo + (row + 1) * rowBytes;
          const b = Math.min(to, rowEnd);
          const attrs = { class: cls, x: ((a - lo) - row * rowBytes) * scale,
            y: row * (rowH + gap) + 2, width: Math.max((b - a) * scale, 0.6), height: rowH };
          if (fill) attrs.fill = fill;
          parent.appendChild(svg('rect', attrs));
          a = b;
        }
      };
      for (let row = 0; row < rowCount; row++) {
        const t = svg('text', { x: 0, y: row * (rowH + gap) + rowH + 13, 'font-size': 11, fill: '#5b6570' });
        t.textContent = String(lo + row * rowBytes);
        s.appendChild(t);
      }
      const endLabel = svg('text', { x: Math.min((hi - lo - (rowCount - 1) * rowBytes) * scale, width),
        y: (rowCount - 1) * (rowH + gap) + rowH + 13, 'font-size': 11, fill: '#5b6570', 'text-anchor': 'end' });
      endLabel.textContent = (last < order.length ? '' : 'break ') + hi;
      s.appendChild(endLabel);
      for (let i = first; i < last; i++) {
        const b = m.blocks.get(order[i]);
        const end = i + 1 < order.length ? order[i + 1] : m.brk;
        const g = svg('g', { class: 'block', 'data-offset': b.off, 'data-size': b.size,
          'data-free': b.free });
        if (this.selected === b.off) g.classList.add('selected');
        pieces(b.off, Math.min(b.off + H, end), 'header', g,
          b.free ? 'var(--free-header)' : 'var(--used-header)');
        pieces(b.off + H, end, 'payload', g, b.free ? 'url(#hf-free)' : 'var(--used)');
        const tip = svg('title');
        tip.textContent = (b.free ? 'free' : 'in use') + ' block at ' + b.off + ', ' + bytes(b.size);
        g.appendChild(tip);
        g.addEventListener('mouseenter', () => this.showDetails(b));
        g.addEventListener('click', () => { this.selected = b.off; this.showDetails(b); this.page.redraw(); });
        s.appendChild(g);
      }
      if (story) {
        const within = (a) => a >= lo && a < hi;
        for (const mk of story.marks) {
          const b = m.blocks.get(mk.off);
          if (!b || !within(mk.off)) continue;
          const i = lowerBound(order, mk.off);
          const end = i + 1 < order.length ? order[i + 1] : m.brk;
          pieces(mk.off, end, 'mark ' + mk.cls, s);
        }
        for (const [a, b] of story.trimmed) {
          if (b > lo && a < hi + (b - a)) pieces(Math.max(a, lo), Math.min(b, a + rowBytes * rowCount), 'mark trimmed', s);
        }
      }
      this.mapBox.appendChild(s);
    }

    drawOverview(order, first, last) {
      const m = this.run.model;
      const c = el('canvas', { width: 1000, height: 36, title: 'the whole heap: darker is more in use' });
      const ctx = c.getContext('2d');
      const used = new Float64Array(1000); const inside = new Float64Array(1000);
      const per = Math.max(m.brk, 1) / 1000;
      const add = (a, b, arr) => {
        for (let x = Math.floor(a / per); x < 1000 && x * per < b; x++) {
          const lo = Math.max(a, x * per); const hi = Math.min(b, (x + 1) * per);
          if (hi > lo) arr[x] += hi - lo;
        }
      };
      for (let i = 0; i < order.length; i++) {
        const b = m.blocks.get(order[i]);
        const end = i + 1 < order.length ? order[i + 1] : m.brk;
        add(b.off, end, inside);
        if (!b.free) add(b.off, end, used); else add(b.off, b.off + m.H, used);
      }
      for (let x = 0; x < 1000; x++) {
        const share = inside[x] > 0 ? used[x] / inside[x] : 0;
        const light = Math.round(236 - share * 170);
        ctx.fillStyle = 'rgb(' + light + ',' + (light + 4) + ',' + (light + 10) + ')';
        ctx.fillRect(x, 0, 1, 36);
      }
      const a = order[first] / per; const b = (last < order.length ? order[last] : m.brk) / per;
      ctx.strokeStyle = '#d9480f'; ctx.lineWidth = 2;
      ctx.strokeRect(a, 1, Math.max(b - a, 2), 34);
      c.addEventListener('click', (ev) => {
        const rect = c.getBoundingClientRect();
        const at = ((ev.clientX - rect.left) / rect.width) * m.brk;
        this.windowStart = Math.max(0, lowerBound(order, at) - MAP_BLOCKS / 2);
        this.followChanges = false;
        this.page.redraw();
      });
      this.mapBox.appendChild(c);
    }
  }

  function lowerBound(a, x) {
    let lo = 0; let hi = a.length;
    while (lo < hi) { const mid = (lo + hi) >> 1; if (a[mid] < x) lo = mid + 1; else hi = mid; }
    return lo;
  }

  // ---- charts and the timeline ----

  function drawChart(canvas, runs, key, step) {
    const ctx = canvas.getContext('2d');
    const w = canvas.width; const h = canvas.height;
    ctx.clearRect(0, 0, w, h);
    const idx = SERIES.findIndex((s) => s.key === key);
    let top = 0;
    for (const r of runs) for (const v of r.meta.series.high[idx]) if (v > top) top = v;
    if (SERIES[idx].unit === 'ratio') top = Math.max(top, 1e-9);
    top = top || 1;
    const steps = Math.max(runs[0].steps, 1);
    const X = (s) => (s / steps) * (w - 2) + 1;
    const Y = (v) => h - 2 - (v / top) * (h - 6);
    runs.forEach((r, k) => {
      const ser = r.meta.series; const per = ser.per_point;
      ctx.fillStyle = 'rgba(47,93,138,0.18)';
      if (per > 1) {
        for (let i = 0; i < ser.low[idx].length; i++) {
          const x0 = X(i * per); const x1 = X(Math.min((i + 1) * per, steps));
          ctx.fillRect(x0, Y(ser.high[idx][i]), Math.max(x1 - x0, 1), Math.max(Y(ser.low[idx][i]) - Y(ser.high[idx][i]), 1));
        }
      }
      ctx.strokeStyle = '#17324d'; ctx.lineWidth = 1.4;
      ctx.setLineDash(DASHES[k % DASHES.length]);
      ctx.beginPath();
      const last = ser.last[idx];
      for (let i = 0; i < last.length; i++) {
        const x = X(Math.min(i * per + per - 1, steps));
        if (i === 0) ctx.moveTo(X(0), Y(last[0])); else ctx.lineTo(x, Y(last[i]));
      }
      ctx.stroke();
      ctx.setLineDash([]);
    });
    ctx.strokeStyle = '#d9480f'; ctx.lineWidth = 1.5;
    ctx.beginPath(); ctx.moveTo(X(step), 0); ctx.lineTo(X(step), h); ctx.stroke();
    return top;
  }

  function seriesValue(run, key, step) {
    const idx = SERIES.findIndex((s) => s.key === key);
    const ser = run.meta.series;
    const i = Math.min(Math.floor(step / ser.per_point), ser.last[idx].length - 1);
    return { value: ser.last[idx][i], exact: ser.per_point === 1 };
  }

  function drawTimelineBase(run, canvas) {
    const t = run.meta.timeline;
    const ctx = canvas.getContext('2d');
    const w = canvas.width; const h = canvas.height;
    ctx.fillStyle = '#ffffff'; ctx.fillRect(0, 0, w, h);
    const steps = t.steps + 1;
    const peak = Math.max(t.peak, 1);
    if (t.exact) {
      const seg = t.segments;
      for (let i = 0; i < seg.length; i += 5) {
        const x0 = (seg[i] / steps) * w; const x1 = (seg[i + 1] / steps) * w;
        const y0 = h - ((seg[i + 2] + seg[i + 3]) / peak) * h; const y1 = h - (seg[i + 2] / peak) * h;
        ctx.fillStyle = seg[i + 4] ? '#e4e1d6' : '#2f5d8a';
        ctx.fillRect(x0, y0, Math.max(x1 - x0, 0.5), Math.max(y1 - y0, 0.5));
        if (!seg[i + 4] && y1 - y0 > 3) {
          ctx.strokeStyle = '#fbfbf9'; ctx.lineWidth = 0.5; ctx.strokeRect(x0, y0, x1 - x0, y1 - y0);
        }
      }
    } else {
      const cells = atob(t.cells);
      const img = ctx.createImageData(t.columns, t.rows);
      for (let c = 0; c < t.columns; c++) {
        for (let r = 0; r < t.rows; r++) {
          const k = (c * t.rows + r) * 2;
          const inside = cells.charCodeAt(k) / 255; const used = cells.charCodeAt(k + 1) / 255;
          const light = 236 - used * 170;
          // Outside the heap stays white; inside, darker is more in use.
          const v = 255 * (1 - inside) + light * inside;
          const p = ((t.rows - 1 - r) * t.columns + c) * 4;
          img.data[p] = v; img.data[p + 1] = v + 4 * inside; img.data[p + 2] = v + 10 * inside; img.data[p + 3] = 255;
        }
      }
      const tmp = document.createElement('canvas');
      tmp.width = t.columns; tmp.height = t.rows;
      tmp.getContext('2d').putImageData(img, 0, 0);
      const usedW = Math.min(1, (t.columns * t.steps_per_column) / steps);
      const usedH = Math.min(1, (t.rows * t.bytes_per_row) / peak);
      ctx.imageSmoothingEnabled = false;
      ctx.drawImage(tmp, 0, 0, t.columns, t.rows, 0, h - h / usedH, w / usedW, h / usedH);
    }
  }

  // ---- the page ----

  class Page {
    constructor() {
      const metas = Array.from(document.querySelectorAll('script.hf-run'))
        .map((e) => ({ run: Number(e.dataset.run), meta: JSON.parse(e.textContent) }))
        .sort((a, b) => a.run - b.run);
      this.runs = metas.map(({ run, meta }) => {
        const chunks = Array.from(document.querySelectorAll('script.hf-stream'))
          .filter((e) => Number(e.dataset.run) === run);
        return new Run(meta, decodeBase64(chunks));
      });
      this.single = this.runs.length === 1;
      this.steps = Math.max(...this.runs.map((r) => r.steps));
      this.step = this.steps;
      this.build();
    }

    build() {
      document.body.appendChild(sharedDefs());
      const controls = el('div', { id: 'controls' });
      this.prev = el('button', { id: 'prev', type: 'button', title: 'previous step (←)' }, '◀ prev');
      this.slider = el('input', { id: 'step', type: 'range', min: 0, max: this.steps, value: this.steps,
        'aria-label': 'step' });
      this.next = el('button', { id: 'next', type: 'button', title: 'next step (→)' }, 'next ▶');
      this.label = el('span', { id: 'step-label' });
      controls.append(this.prev, this.slider, this.next, this.label);
      document.body.appendChild(controls);
      document.body.appendChild(legend());
      this.prev.addEventListener('click', () => this.go(this.step - 1));
      this.next.addEventListener('click', () => this.go(this.step + 1));
      this.slider.addEventListener('input', () => this.go(Number(this.slider.value)));
      document.addEventListener('keydown', (ev) => {
        const moves = { ArrowLeft: -1, ArrowRight: 1, ArrowDown: -1, ArrowUp: 1 };
        let to = null;
        if (ev.key in moves) to = this.step + moves[ev.key];
        else if (ev.key === 'Home') to = 0;
        else if (ev.key === 'End') to = this.steps;
        else if (ev.key === 'PageUp') to = this.step - Math.max(1, Math.round(this.steps / 20));
        else if (ev.key === 'PageDown') to = this.step + Math.max(1, Math.round(this.steps / 20));
        if (to === null) return;
        ev.preventDefault();
        this.go(to);
      });
      window.addEventListener('hashchange', () => {
        const s = this.hashStep();
        if (s !== null && s !== this.step) this.go(s);
      });

      const runsBox = el('div', { class: 'runs' + (this.single ? '' : ' three') });
      this.views = this.runs.map((r) => {
        const box = el('section', { class: 'run' });
        runsBox.appendChild(box);
        return new RunView(r, box, this);
      });
      document.body.appendChild(runsBox);

      document.body.appendChild(el('h2', {}, 'Over time'));
      if (!this.single) {
        const keys = el('div', { class: 'keys' });
        this.runs.forEach((r, k) => {
          const s = svg('svg', { width: 28, height: 8 });
          s.appendChild(svg('line', { x1: 0, y1: 4, x2: 28, y2: 4, stroke: '#17324d', 'stroke-width': 1.6,
            'stroke-dasharray': DASHES[k].join(' ') }));
          const span = el('span'); span.appendChild(s); span.appendChild(document.createTextNode(' ' + r.meta.policy + ' fit'));
          keys.appendChild(span);
        });
        document.body.appendChild(keys);
      }
      const charts = el('div', { class: 'charts' });
      this.charts = SERIES.map((s) => {
        const box = el('div', { class: 'chart' });
        const title = el('div', { class: 'title' });
        const name = el('span', {}, s.title);
        const value = el('span');
        title.append(name, value);
        const canvas = el('canvas', { width: 500, height: 180, 'aria-label': s.title });
        canvas.addEventListener('click', (ev) => this.go(this.stepAtX(canvas, ev)));
        box.append(title, canvas);
        charts.appendChild(box);
        return { s, canvas, value };
      });
      document.body.appendChild(charts);

      document.body.appendChild(el('h2', {}, 'The whole history'));
      document.body.appendChild(el('div', { class: 'sub' },
        'x: the step; y: the address, the break at the top edge of the coloured area. ' +
        'Dark: in use; light: free; white: above the break.'));
      this.timelines = this.runs.map((r) => {
        const box = el('div', { class: 'timeline' });
        if (!this.single) box.appendChild(el('div', { class: 'sub' }, r.meta.policy + ' fit'));
        const canvas = el('canvas', { width: 1200, height: 520,
          'aria-label': 'the heap over time, ' + r.meta.policy + ' fit' });
        box.appendChild(canvas);
        if (!r.meta.timeline.exact) {
          box.appendChild(el('div', { class: 'sub' }, 'Too many blocks to draw one by one: each cell is ' +
            r.meta.timeline.steps_per_column + ' steps by ' + r.meta.timeline.bytes_per_row +
            ' bytes, darker as more of it is in use.'));
        }
        drawTimelineBase(r, canvas);
        const base = document.createElement('canvas');
        base.width = canvas.width; base.height = canvas.height;
        base.getContext('2d').drawImage(canvas, 0, 0);
        canvas.addEventListener('click', (ev) => this.go(this.stepAtX(canvas, ev, true)));
        document.body.appendChild(box);
        return { canvas, base, run: r };
      });

      document.body.appendChild(el('h2', {}, 'Metrics at the end'));
      document.body.appendChild(el('div', { class: 'sub model' }, modelText(this.runs[0].meta.stats.model)));
      document.body.appendChild(this.statsTable());
      document.body.appendChild(el('footer', {}, 'Keys: ← → step, Home and End go to the ends, ' +
        'PageUp and PageDown by a twentieth. Link to a step with #step=N at the end of the address.'));
    }

    statsTable() {
      const table = el('table', { class: 'stats' });
      const head = el('tr');
      head.appendChild(el('th', {}, 'metric'));
      for (const r of this.runs) head.appendChild(el('th', {}, r.meta.policy));
      table.appendChild(head);
      for (const key of Object.keys(this.runs[0].meta.stats)) {
        if (key === 'policy' || key === 'model') continue;
        const tr = el('tr');
        const values = this.runs.map((r) => r.meta.stats[key]);
        if (values.some((v) => v !== values[0])) tr.classList.add('differs');
        tr.appendChild(el('td', {}, key));
        for (const v of values) tr.appendChild(el('td', {}, typeof v === 'number' && !Number.isInteger(v) ? ratio(v) : String(v)));
        table.appendChild(tr);
      }
      return table;
    }

    stepAtX(canvas, ev, timeline) {
      const rect = canvas.getBoundingClientRect();
      const share = (ev.clientX - rect.left) / rect.width;
      return Math.round(share * (this.steps + (timeline ? 1 : 0)) - (timeline ? 0.5 : 0));
    }

    hashStep() {
      const m = /(?:^#|&)step=(\d+)/.exec(location.hash);
      return m ? Math.min(Number(m[1]), this.steps) : null;
    }

    go(step) {
      step = Math.max(0, Math.min(this.steps, Math.round(step)));
      if (!Number.isFinite(step)) return;
      this.step = step;
      this.redraw();
      try {
        history.replaceState(null, '', '#step=' + step);
      } catch (e) {
        // Some browsers refuse to touch the address of a page opened from disk.
      }
    }

    redraw() {
      const step = this.step;
      this.slider.value = String(step);
      this.prev.disabled = step === 0;
      this.next.disabled = step === this.steps;
      this.label.textContent = 'step ' + step + ' of ' + this.steps;
      for (const v of this.views) v.render(step);
      for (const c of this.charts) {
        drawChart(c.canvas, this.runs, c.s.key, step);
        c.value.textContent = this.runs.map((r) => {
          const { value, exact } = seriesValue(r, c.s.key, step);
          const shown = c.s.unit === 'ratio' ? ratio(value) : c.s.unit === 'bytes' ? human(value) : String(value);
          return (exact ? '' : '≈') + shown;
        }).join(' / ');
      }
      for (const t of this.timelines) {
        const ctx = t.canvas.getContext('2d');
        ctx.drawImage(t.base, 0, 0);
        const x = ((step + 0.5) / (this.steps + 1)) * t.canvas.width;
        ctx.strokeStyle = '#d9480f'; ctx.lineWidth = 2;
        ctx.beginPath(); ctx.moveTo(x, 0); ctx.lineTo(x, t.canvas.height); ctx.stroke();
      }
      document.documentElement.dataset.step = String(step);
    }
  }

  // The page's tests replay a page's data outside a browser.
  if (TEST) {
    Object.assign(TEST, { Run, commandAsWritten, decodeBase64 });
    return;
  }

  function start() {
    let page;
    try {
      page = new Page();
    } catch (e) {
      document.body.appendChild(el('p', { class: 'error' }, 'This page cannot be shown: ' + e.message));
      throw e;
    }
    const s = page.hashStep();
    page.go(s === null ? page.steps : s);
    document.documentElement.dataset.ready = '1';
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
