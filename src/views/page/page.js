// The page's script: reads the commands and each run's decision stream,
// replays them into a model of the block list, and draws the heap at the
// chosen step.
//
// The commands' stream, one copy for every run of the page, holds one record
// a command: its op, line, entry, size and text. A run's stream holds, for
// the same commands, each one's decisions, each a kind byte and its numbers,
// then an end byte with the outcome (and, for a block handed out by anything
// but a text, that block's text). Both start where the page's window of
// steps starts: the commands' with the steps left out and the reader's state
// after them, a run's with the heap after them. The model is the block list
// as a map from header offset to block; replaying the decisions one by one
// turns the heap after step s-1 into the heap after step s. Snapshots taken
// while the page loads make any step a short replay away.
'use strict';
(() => {
  const SVGNS = 'http://www.w3.org/2000/svg';
  // Blocks drawn one by one in a heap map; a larger heap shows a window of
  // this many blocks, chosen on an overview of the whole heap.
  const MAP_BLOCKS = 2000;
  // The free list's cells drawn, in its order, and those of a search's path.
  const LIST_BLOCKS = 48;
  const OPS = ['text', 'reserve', 'resize', 'release', 'allocate'];
  const OUTCOMES = ['done', 'failed', 'skipped'];
  // The stream's codes: K, MAPPED, LAYOUT, F, COMMAND and ENDINGS.
  /*@HEAPFIT_PAGE_CODES@*/
  const FAIL_REASONS = ['none', 'no_policy', 'zero_bytes', 'no_room', 'no_mapping'];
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
  // The resize rule is named only when set, as there.
  // A run as the page names it: its configuration in a comparison of
  // configurations, else its policy.
  const runName = (meta) => meta.configuration || meta.policy + ' fit';
  const modelText = (model) => 'Model: ' + (model && model.name ? model.name + ': ' : '') + 'merge ' +
    (model ? model.merge : 'recorded') + ', align ' + (model ? model.align : 1) +
    (model && model.resize && model.resize !== 'move' ? ', resize ' + model.resize : '') +
    (model && model.mmap_threshold ? ', mmap-threshold ' + model.mmap_threshold : '');
  // A mapping's bytes for a request of `size`: the size and a header in whole
  // pages, or 0 when that would pass 2^64 (a size past 2^53 is a BigInt).
  const PAGE_BYTES = 4096;
  const mappingLength = (size, H) => {
    if (typeof size === 'bigint') {
      const whole = size + BigInt(H) + BigInt(PAGE_BYTES - 1);
      return whole >= 2n ** 64n ? 0 : Number(whole / BigInt(PAGE_BYTES) * BigInt(PAGE_BYTES));
    }
    return Math.ceil((size + H) / PAGE_BYTES) * PAGE_BYTES;
  };
  // Bytes in binary units, written out: B, KiB (1024 B), MiB, GiB, TiB.
  const BYTE_UNITS = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];
  const byteUnit = (n) => {
    let u = 0;
    while (n >= 1024 && u < BYTE_UNITS.length - 1) { n /= 1024; u++; }
    return u;
  };
  const human = (n) => {
    const u = byteUnit(n);
    if (u === 0) return n + ' B';
    const v = n / 1024 ** u;
    return (v >= 100 ? v.toFixed(0) : v >= 10 ? v.toFixed(1) : v.toFixed(2)) + ' ' + BYTE_UNITS[u];
  };

  // ---- reading in slices ----

  // The page's start-up is one generator: it yields often, each time a line
  // saying what it is doing, and the page runs it in slices of about
  // SLICE_MS, giving the browser its turn between them, so that the tab
  // answers while a large page loads.
  const SLICE_MS = 40;
  const STEPS_PER_YIELD = 1024;
  // The browser's turn: a message to ourselves, a task behind those already
  // waiting (timers, input, another page's in the same thread). Not
  // scheduler.yield(), which resumes ahead of them, nor a timer of 0 ms,
  // which waits 4 ms when nested.
  function giveWay() {
    return new Promise((resume) => {
      const channel = new MessageChannel();
      channel.port1.onmessage = () => { channel.port1.close(); resume(); };
      channel.port2.postMessage(0);
    });
  }
  // Runs `work` to its end in slices, showing each slice's last line with
  // `progress`; resolves to what it returns.
  async function inSlices(work, progress) {
    for (;;) {
      const sliceEnd = performance.now() + SLICE_MS;
      let step;
      do step = work.next(); while (!step.done && performance.now() < sliceEnd);
      if (step.done) return step.value;
      progress(step.value);
      await giveWay();
    }
  }
  // Runs `work` to its end at once.
  function finish(work) {
    for (;;) {
      const step = work.next();
      if (step.done) return step.value;
    }
  }

  // ---- the data of each run ----

  // The bytes of base64 elements, one after another; a generator that
  // yields after each element.
  function* decoding(elements) {
    const parts = [];
    let total = 0;
    for (const e of elements) {
      const p = fromBase64(e.textContent.trim());
      parts.push(p);
      total += p.length;
      yield 'reading the data of the page…';
    }
    const out = new Uint8Array(total);
    let at = 0;
    for (const p of parts) {
      out.set(p, at);
      at += p.length;
    }
    return out;
  }
  // Uint8Array.fromBase64 where the browser has it, else atob and a copy.
  const fromBase64 = typeof Uint8Array.fromBase64 === 'function' ? (text) => Uint8Array.fromBase64(text)
    : (text) => {
      const bytes = atob(text);
      const out = new Uint8Array(bytes.length);
      for (let i = 0; i < bytes.length; i++) out[i] = bytes.charCodeAt(i);
      return out;
    };
  const decodeBase64 = (elements) => finish(decoding(elements));
  const ascii = new TextDecoder('latin1');
  // A text's kept bytes, readable: bytes outside printable ASCII, and the
  // backslash, as \xNN, as the explanation writes them.
  function showBytes(data, start, end) {
    let plain = true;
    for (let i = start; i < end && plain; i++) plain = data[i] >= 0x20 && data[i] <= 0x7e && data[i] !== 0x5c;
    // Most texts are printable throughout: one string at once, not a byte at a time.
    if (plain) return ascii.decode(data.subarray(start, end));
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
    // Passes over a text, giving where it is, as a block keeps it: a text
    // is made readable only when shown, and most never are. Numbers, not
    // objects: a million-command compare page starts 30 % sooner.
    textAt(source) {
      const at = this.pos;
      this.varint();
      const kept = this.varint();
      this.pos += kept;
      return 2 * at + source;
    }
  }
  // Where a block's text is: null when not known, EMPTY_TEXT for a block
  // handed out with none, else twice its position in the commands or in the
  // run's decisions, plus IN_COMMANDS or IN_DECISIONS. A snapshot keeps it
  // in a Float64Array, NaN for null.
  const IN_COMMANDS = 0; const IN_DECISIONS = 1; const EMPTY_TEXT = -1;
  // The text at `where`, as shown: { length, shown, whole }.
  function textOf(run, where) {
    if (where === null) return null;
    if (where === EMPTY_TEXT) return NO_TEXT;
    return textIn(where % 2 === IN_DECISIONS ? run.data : run.commands, where);
  }
  function textIn(data, where) {
    const r = new Reader(data);
    r.pos = Math.floor(where / 2);
    return r.text();
  }

  // ---- the model: the heap after some step ----

  class Model {
    constructor(run) {
      this.run = run;
      this.H = run.header;
      // A merge records the absorbed header's bytes too under the whole rule.
      const model = run.stats && run.stats.model;
      this.mergeRecordsHeader = model && model.merge === 'whole' ? this.H : 0;
      // Requests of at least this many bytes get mappings of their own; 0 for none.
      this.mapThreshold = (model && model.mmap_threshold) || 0;
      // The free list's order, and whether the searches are told (next fit,
      // or an order other than address). Under lifo and fifo each free
      // block keeps a join key, in the order of the decisions that made it
      // free; the keys ascend along the list.
      this.listOrder = (model && model.order) || 'address';
      this.nextFit = run.policy === 'next';
      this.searchTold = this.nextFit || this.listOrder !== 'address';
      this.joinOrder = this.listOrder === 'lifo' || this.listOrder === 'fifo';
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
      // Bytes asked for by the blocks in use, and the peaks utilization is
      // made of: the break's at any moment, live bytes' between commands.
      this.live = 0;
      this.peakBrk = 0;
      this.peakLive = 0;
      this.hash = 0;  // of the step's decisions, when `hashing`
      this.hashing = false;
      // The mappings held, by number in the order they were made (a Map
      // keeps that order); the numbers made so far, the bytes mapped, the
      // live bytes they hold, and the heap's own live peak, which
      // utilization is made of under a mapping threshold.
      this.maps = new Map();
      this.mapsMade = 0;
      this.mapped = 0;
      this.liveMapped = 0;
      this.peakHeapLive = 0;
      this.joins = 0;
    }
    // A block becomes free, or a merge's result, which joins as a new block.
    join(b) {
      if (this.joinOrder) b.join = this.listOrder === 'lifo' ? -++this.joins : ++this.joins;
    }
    // The free blocks' offsets in the list's order.
    freeList() {
      const free = [];
      for (const off of this.sorted()) {
        const b = this.blocks.get(off);
        if (b.free) free.push(b);
      }
      if (this.joinOrder) free.sort((a, b) => a.join - b.join);
      else if (this.listOrder === 'size') free.sort((a, b) => a.size - b.size || a.off - b.off);
      return free.map((b) => b.off);
    }
    // Mixes a decision's numbers into the step's hash (FNV-1a over 32-bit
    // halves), leaving out the free blocks examined: policies that choose
    // the same block differ only there.
    mix(v) {
      const small = v >= 0 && v < 4294967296;
      const lo = small ? v : v % 4294967296; const hi = small ? 0 : Math.floor(v / 4294967296);
      this.hash = Math.imul(this.hash ^ lo, 16777619);
      this.hash = Math.imul(this.hash ^ hi, 16777619);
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
        // A typed array sorts numbers as numbers, and fast; filled by a loop,
        // which is faster than from() on an iterator.
        const keys = new Float64Array(this.blocks.size);
        let i = 0;
        for (const off of this.blocks.keys()) keys[i++] = off;
        this.order = Array.from(keys.sort());
        this.ordered = true;
      }
      return this.order;
    }
    snapshot() {
      const n = this.blocks.size;
      const s = { step: this.step, brk: this.brk, freeCount: this.freeCount,
        freeBytes: this.freeBytes, line: this.line, lastOffset: this.lastOffset,
        nextEntry: this.nextEntry, live: this.live, peakBrk: this.peakBrk, peakLive: this.peakLive,
        off: new Float64Array(n), size: new Float64Array(n), entry: new Float64Array(n),
        asked: new Float64Array(n), free: new Uint8Array(n), text: new Float64Array(n) };
      if (this.joinOrder) { s.join = new Float64Array(n); s.joins = this.joins; }
      let i = 0;
      for (const b of this.blocks.values()) {
        s.off[i] = b.off; s.size[i] = b.size; s.entry[i] = b.entry; s.asked[i] = b.asked;
        s.free[i] = b.free; s.text[i] = b.text === null ? NaN : b.text;
        if (s.join) s.join[i] = b.free ? b.join : 0;
        i++;
      }
      if (this.mapThreshold) {
        s.mapsMade = this.mapsMade; s.mapped = this.mapped; s.liveMapped = this.liveMapped;
        s.peakHeapLive = this.peakHeapLive;
        s.maps = Array.from(this.maps.values(), (b) => ({ ...b }));
      }
      return s;
    }
    restore(s) {
      this.blocks = new Map();
      for (let i = 0; i < s.off.length; i++) {
        this.blocks.set(s.off[i], { off: s.off[i], size: s.size[i], free: s.free[i],
          entry: s.entry[i], asked: s.asked[i], text: Number.isNaN(s.text[i]) ? null : s.text[i] });
        if (s.join) this.blocks.get(s.off[i]).join = s.join[i];
      }
      if (s.join) this.joins = s.joins;
      this.brk = s.brk; this.freeCount = s.freeCount; this.freeBytes = s.freeBytes;
      this.step = s.step; this.line = s.line; this.lastOffset = s.lastOffset;
      this.nextEntry = s.nextEntry;
      this.live = s.live; this.peakBrk = s.peakBrk; this.peakLive = s.peakLive;
      this.ordered = false;
      this.maps = new Map();
      if (s.maps) {
        for (const b of s.maps) this.maps.set(b.seq, { ...b });
        this.mapsMade = s.mapsMade; this.mapped = s.mapped; this.liveMapped = s.liveMapped;
        this.peakHeapLive = s.peakHeapLive;
      }
    }
  }

  // The heap a run's stream starts from, into a model just reset: the blocks
  // in address order, then the break, the live bytes and their peaks.
  function readStart(m, r) {
    const traced = r.byte() === 1;
    const n = r.varint();
    let off = 0;
    for (let i = 0; i < n; i++) {
      off += r.varint();
      const size = r.varint();
      const b = { off, size, free: r.byte(), entry: -1, asked: 0, text: null };
      if (b.free) {
        m.freeCount++; m.freeBytes += size;
      } else {
        b.entry = r.signed();
        b.asked = Number(traced ? r.exact() : r.exactSigned());
        b.text = r.textAt(IN_DECISIONS);
      }
      m.blocks.set(off, b);
    }
    if (m.joinOrder) {
      // The free blocks in list order, each by its rank in address order.
      const free = [];
      for (const b of m.blocks.values()) if (b.free) free.push(b);
      free.sort((a, b) => a.off - b.off);
      for (let i = 0; i < free.length; i++) {
        free[r.varint()].join = m.listOrder === 'lifo' ? i - free.length : i + 1;
      }
      m.joins = free.length;
    }
    m.brk = r.varint(); m.live = r.varint(); m.peakBrk = r.varint(); m.peakLive = r.varint();
    m.ordered = false;
    if (m.mapThreshold) {
      // The mappings held, oldest first, then the heap's own live peak.
      m.mapsMade = r.varint();
      const held = r.varint();
      for (let i = 0; i < held; i++) {
        const seq = r.varint(); const size = r.varint();
        const entry = r.signed();
        const asked = Number(traced ? r.exact() : r.exactSigned());
        const b = { mapped: 1, seq, size, length: mappingLength(size, m.H), free: 0, entry, asked,
          text: r.textAt(IN_DECISIONS) };
        m.maps.set(seq, b);
        m.mapped += b.length; m.liveMapped += asked;
      }
      m.peakHeapLive = r.varint();
    }
    return traced;
  }

  // The text of a block handed out with none, as shown.
  const NO_TEXT = Object.freeze({ length: 0, shown: '', whole: true });

  // Replays the command at c.pos, with its decisions at r.pos, into the
  // model. With a story, tells each decision in words before it changes the
  // model, and notes what changed for the map: marks on blocks (by offset)
  // or on address ranges.
  function applyStep(m, c, r, story) {
    const s = readCommand(m, c, r, story);
    for (;;) {
      const kb = r.byte();
      const kind = kb & LAYOUT.kindMask;
      if (kind === K.endOfStep || kind === K.endWithText || kind === K.endWithMovedText) {
        endStep(s, kind, kb >> LAYOUT.highShift);
        break;
      }
      // The flags differ where the decisions do not: the hash leaves them out.
      if (m.hashing) m.mix(kind === K.fail ? kb : kind);
      s.kb = kb;
      switch (kind) {
        case K.grow: case K.reuse: case K.split: applyPlacement(s, kind); break;
        case K.release: applyRelease(s, nextOffset(m, r)); break;
        case K.merge: applyMerge(s); break;
        case K.trim: applyTrim(s); break;
        case K.fail: applyFail(s, kb >> LAYOUT.highShift); break;
        case K.stay: applyStay(s); break;
        case K.move: applyMove(s); break;
        case K.shrinkInPlace: applyShrinkInPlace(s); break;
        case K.growInPlace: case K.growInPlaceAbsorbing: applyGrowInPlace(s, kind === K.growInPlaceAbsorbing); break;
        case K.mapped: applyMapped(s); break;
        default:
          throw new Error('the page data is damaged (decision kind ' + kind + ')');
      }
      if (kind !== K.fail && kb >> LAYOUT.endingShift !== 0) {
        endStep(s, ENDINGS[kb >> LAYOUT.endingShift], 0);
        break;
      }
    }
    if (m.live > m.peakLive) m.peakLive = m.live;
    if (m.live - m.liveMapped > m.peakHeapLive) m.peakHeapLive = m.live - m.liveMapped;
    m.step++;
    return story ? story.command : null;
  }

  // The command of a step, from the commands' stream: what the step's
  // decisions are read against.
  function readCommand(m, c, r, story) {
    const flags = c.byte();
    const op = flags & COMMAND.opMask;
    const traced = (flags & COMMAND.traced) !== 0;
    m.line = (flags & COMMAND.nextLine) ? m.line + 1 : m.line + c.signed();
    let entry = c.signed();
    if ((op === 0 || op === 1) && !traced) {
      entry += m.nextEntry;
      m.nextEntry = entry + 1;
    }
    // A trace's SIZE is unsigned, a script's signed.
    const size = op === 3 ? 0 : traced ? c.exact() : c.exactSigned();
    const cmdText = op === 0 ? c.textAt(IN_COMMANDS) : null;
    m.traced = traced;
    if (story) {
      story.command = { op, traced, line: m.line, entry, size,
        text: cmdText === null ? null : textIn(c.data, cmdText) };
    }
    if (m.hashing) m.hash = 2166136261;
    const s = current;
    s.m = m; s.r = r; s.story = story; s.op = op; s.traced = traced; s.entry = entry;
    s.size = size; s.cmdText = cmdText; s.placed = null; s.movedText = null; s.req = 0;
    s.passExamined = -1;
    // A request is the size asked, unless its difference from it follows.
    s.asked = Number(size);
    return s;
  }
  // The step being replayed: one object for every step, as a page replays
  // a million of them as it opens.
  const current = { m: null, r: null, story: null, op: 0, traced: false, entry: 0, size: 0,
    asked: 0, cmdText: null, placed: null, movedText: null, kb: 0, req: 0, passExamined: -1 };

  // The end of a step: the outcome, and the text of the block handed out.
  function endStep(s, kind, outcome) {
    const placed = s.placed;
    if (kind === K.endWithText) {
      const t = s.r.textAt(IN_DECISIONS);
      if (placed) placed.text = t;
    } else if (kind === K.endWithMovedText) {
      if (placed) placed.text = s.movedText;
    } else if (placed && s.op !== 0) {
      placed.text = EMPTY_TEXT;
    }
    if (s.story) s.story.outcome = outcome;
  }

  function applyPlacement(s, kind) {
    const { m, r, story, entry, size } = s;
    const H = m.H;
    let o;
    if (kind === K.grow) {
      o = m.brk;
      m.lastOffset = o;
    } else {
      o = nextOffset(m, r);
    }
    const req = request(s);
    const examined = s.kb & F.examined ? r.varint() : m.freeCount;
    const start = m.nextFit ? readSearchStart(r) : null;
    if (m.hashing) { m.mix(o); m.mix(req); }
    let b = m.blocks.get(o);
    if (story) {
      const search = describeSearch(s, examined, start, kind === K.grow ? null : o);
      tell(story, search + describePlacement(m, kind, o, req, b),
        kind !== K.grow || examined > 0 ? examinedNote(examined) : '');
    }
    if (kind === K.grow) {
      b = { off: o, size: req, free: 0, entry, asked: size, text: null };
      m.blocks.set(o, b);
      m.insertOrder(o);
      m.brk = o + H + req;
      if (m.brk > m.peakBrk) m.peakBrk = m.brk;
    } else if (kind === K.reuse) {
      b.free = 0; b.entry = entry; b.asked = size;
      m.freeCount--; m.freeBytes -= b.size;
    } else {
      const old = b.size;
      b.free = 0; b.size = req; b.entry = entry; b.asked = size;
      const restOff = o + H + req;
      const rest = { off: restOff, size: old - req - H, free: 1, entry: -1, asked: 0, text: null };
      m.blocks.set(restOff, rest);
      m.join(rest);
      m.insertOrder(restOff);
      m.freeBytes -= req + H;
      if (story) story.marks.push({ cls: 'rest', off: restOff });
    }
    m.live += size;
    b.text = s.cmdText;
    s.placed = b;
    s.req = req;
    if (story) story.marks.push({ cls: 'chosen', off: o });
  }

  function applyRelease(s, o) {
    const { m, story } = s;
    const b = m.blocks.get(o);
    if (m.hashing) m.mix(o);
    if (story) {
      tell(story, 'released the block at ' + o + ' (' + bytes(b.size) + ')');
      story.marks.push({ cls: 'released', from: o, to: o + m.H + b.size });
    }
    m.live -= b.asked;
    b.free = 1; b.entry = -1; b.text = null; b.asked = 0;
    m.join(b);
    m.freeCount++; m.freeBytes += b.size;
  }

  function applyMerge(s) {
    const { m, r, story } = s;
    const o = nextOffset(m, r); const a = nextOffset(m, r);
    if (m.hashing) { m.mix(o); m.mix(a); }
    const left = m.blocks.get(o); const absorbed = m.blocks.get(a);
    const extra = m.mergeRecordsHeader;
    left.size += absorbed.size + extra;
    m.join(left);
    m.blocks.delete(a);
    m.removeOrder(a);
    m.freeCount--;
    m.freeBytes += extra;
    if (story) {
      tell(story, 'merged the free block at ' + a + ' (' + bytes(absorbed.size) +
        ') into the block at ' + o + ', which now records ' + bytes(left.size) +
        (extra === 0 ? "; the absorbed header's " + m.H + ' bytes lie hidden in its space'
          : ", the absorbed header's " + m.H + ' bytes included'));
      story.marks.push({ cls: 'merged', off: o });
    }
  }

  function applyTrim(s) {
    const { m, r, story } = s;
    const o = nextOffset(m, r); const b = m.blocks.get(o);
    if (m.hashing) m.mix(o);
    if (story) {
      tell(story, 'gave the free block at ' + o + ' back to the break, which falls to ' + o,
        'from ' + m.brk + ': ' + bytes(m.brk - o) + ' given back');
      story.trimmed.push([o, m.brk]);
    }
    m.blocks.delete(o);
    m.removeOrder(o);
    m.freeCount--; m.freeBytes -= b.size;
    m.brk = o;
  }

  function applyFail(s, reasonCode) {
    const { m, r, story } = s;
    const req = s.traced ? r.exact() : r.exactSigned(); const examined = r.varint();
    const reason = FAIL_REASONS[reasonCode] || 'none';
    const start = m.nextFit && reason === 'no_room' ? readSearchStart(r) : null;
    if (m.hashing) m.mix(Number(req));
    if (story) {
      const search = reason === 'no_room' ? describeSearch(s, examined, start, null) : '';
      tell(story, search + describeFail(m, reason, req),
        reason !== 'no_policy' && reason !== 'zero_bytes' && !(req < 0) && examined > 0
          ? examinedNote(examined) : '');
      story.failed = { request: req };
    }
  }

  function applyStay(s) {
    const { m, r, story, size } = s;
    const o = nextOffset(m, r); const req = request(s);
    const b = m.blocks.get(o);
    if (m.hashing) { m.mix(o); m.mix(req); }
    if (story) {
      tell(story, 'the block at ' + o + ' already records ' + bytes(b.size) +
        ', enough for ' + bytes(req) + ': it stays');
      story.marks.push({ cls: 'chosen', off: o });
    }
    m.live += size - b.asked;
    b.asked = size;
    s.placed = null;
  }

  function applyMove(s) {
    const { m, r, story } = s;
    const from = nextOffset(m, r);
    if (m.hashing) m.mix(from);
    const old = m.blocks.get(from);
    s.movedText = old ? old.text : null;
    if (story) tell(story, 'moved ' + bytes(old ? old.size : 0) + ' from the block at ' +
      from + ' to ' + placedName(s.placed));
    if (story && old) {
      story.moved = [from, from + m.H + old.size];
      story.marks.push({ cls: 'moved', from, to: from + m.H + old.size });
    }
    // The old block's release, told by the move's byte.
    if (s.kb & F.thenReleased) {
      if (m.hashing) m.mix(K.release);
      applyRelease(s, from);
    }
  }

  // Where a move went, as --explain names it.
  const placedName = (b) => (!b ? 'the block at ?' : b.mapped ? 'a mapping of its own of ' + bytes(b.length)
    : 'the block at ' + b.off);

  // A decision about a mapping: one made for a request, given back, staying
  // under a resize, or left by a resize's move.
  function applyMapped(s) {
    const { m, r, story, size } = s;
    const what = r.byte();
    if (m.hashing) m.mix(what);
    if (what === MAPPED.coalescePass) {
      const runs = r.varint(); const req = s.asked + r.signed(); const examined = r.varint();
      if (m.hashing) m.mix(runs);
      s.passExamined = examined;
      if (story) {
        tell(story, 'no free block of at least ' + bytes(req) + ' (' + m.freeCount +
          (m.freeCount === 1 ? ' free block, ' : ' free blocks, ') + bytes(m.freeBytes) +
          ' in all): a coalescing pass merged ' + runs + (runs === 1 ? ' run' : ' runs') +
          ' of adjacent free blocks and trimmed the free end of the heap, as follows; then the search ran again',
        examined > 0 ? examinedNote(examined) : '');
      }
      return;
    }
    if (what === MAPPED.map) {
      const req = request(s);
      if (m.hashing) m.mix(req);
      const seq = m.mapsMade++;
      const b = { mapped: 1, seq, size: req, length: mappingLength(req, m.H), free: 0, entry: s.entry,
        asked: size, text: s.cmdText };
      m.maps.set(seq, b);
      m.mapped += b.length;
      m.live += size; m.liveMapped += size;
      s.placed = b; s.req = req;
      if (story) {
        tell(story, bytes(req) + ', at least the mapping threshold of ' + bytes(m.mapThreshold) +
          ': served by a mapping of its own of ' + bytes(b.length) + ' (the request and a header, in whole pages); ' +
          bytes(m.mapped) + ' mapped');
        story.mapMarks.push({ cls: 'chosen', seq });
      }
      return;
    }
    const seq = m.mapsMade - 1 - r.varint();
    const b = m.maps.get(seq);
    if (m.hashing) m.mix(seq);
    if (what === MAPPED.unmap) {
      m.maps.delete(seq);
      m.mapped -= b.length;
      m.live -= b.asked; m.liveMapped -= b.asked;
      if (story) {
        tell(story, 'gave the mapping of ' + bytes(b.length) + ' (' + bytes(b.size) + ') back to the system; ' +
          bytes(m.mapped) + ' mapped');
        story.unmapped.push(b);
      }
    } else if (what === MAPPED.stay) {
      const req = request(s);
      if (m.hashing) m.mix(req);
      if (story) {
        tell(story, 'its mapping of ' + bytes(b.length) + ' holds ' + bytes(req) +
          ' and a header in as many pages: it stays, and records ' + bytes(req));
        story.mapMarks.push({ cls: 'chosen', seq });
      }
      // A resize to 0 bytes keeps the size it had.
      if (req !== 0) b.size = req;
      m.live += size - b.asked; m.liveMapped += size - b.asked;
      b.asked = size;
      s.placed = s.kb & F.newText ? b : null;
    } else if (what === MAPPED.moveFrom) {
      s.movedText = b.text;
      if (story) {
        tell(story, 'moved ' + bytes(Math.min(s.req, b.size)) + ' from its mapping of ' + bytes(b.length) +
          ' to ' + placedName(s.placed));
        story.mapMarks.push({ cls: 'moved', seq });
      }
    } else {
      throw new Error('the page data is damaged (mapping decision ' + what + ')');
    }
  }

  // A resize that cuts its block down where it stands: the tail, of the
  // bytes past the request and a header, is a free block, whose merges and
  // trims follow as a release's do.
  function applyShrinkInPlace(s) {
    const { m, r, story, size } = s;
    const o = nextOffset(m, r); const req = request(s);
    const b = m.blocks.get(o);
    if (m.hashing) { m.mix(o); m.mix(req); }
    const tailOff = o + m.H + req; const tailSize = b.size - req - m.H;
    if (story) {
      tell(story, 'the block at ' + o + ' (' + bytes(b.size) + ') shrinks in place to ' + bytes(req) +
        '; its tail is a free block at ' + tailOff + ' (' + bytes(tailSize) + ')');
      story.marks.push({ cls: 'chosen', off: o }, { cls: 'rest', off: tailOff });
    }
    b.size = req;
    const tail = { off: tailOff, size: tailSize, free: 1, entry: -1, asked: 0, text: null };
    m.blocks.set(tailOff, tail);
    m.join(tail);
    m.insertOrder(tailOff);
    m.freeCount++; m.freeBytes += tailSize;
    m.live += size - b.asked;
    b.asked = size;
    s.placed = s.kb & F.newText ? b : null;
  }

  // How a block of `size` bytes grows in place to `wanted`, as the heap's
  // plan says: into its free right neighbour of `rightSize` bytes when
  // that holds enough, else by raising the break, taking the neighbour
  // first when it has one (a free last block). The stream says whether it
  // took one, which picks the case.
  function inPlaceGrowth(H, size, wanted, absorbs, rightSize) {
    if (absorbs && size + H + rightSize >= wanted) {
      const whole = size + H + rightSize;
      return whole - wanted > H ? { size: wanted, rest: whole - wanted - H, raise: 0 }
        : { size: whole, rest: 0, raise: 0 };
    }
    return { size: wanted, rest: 0, raise: wanted - (absorbs ? size + H + rightSize : size) };
  }

  function applyGrowInPlace(s, absorbs) {
    const { m, r, story, size } = s;
    const o = nextOffset(m, r); const req = request(s);
    const a = absorbs ? nextOffset(m, r) : -1;
    if (m.hashing) { m.mix(o); m.mix(req); m.mix(a); }
    const b = m.blocks.get(o); const right = absorbs ? m.blocks.get(a) : null;
    const g = inPlaceGrowth(m.H, b.size, req, absorbs, right ? right.size : 0);
    const restOff = o + m.H + g.size;
    if (story) {
      let t = 'the block at ' + o + ' (' + bytes(b.size) + ') grows in place to ' + bytes(g.size);
      if (right) {
        // A free last block: under the held coalescing rules one may stay.
        const order = m.sorted();
        t += (order[order.length - 1] === a ? ', taking the free last block at ' : ', taking the free block at ') + a +
          ' (' + bytes(right.size) + ') after it';
        if (g.rest !== 0) t += '; the rest a free block at ' + restOff + ' (' + bytes(g.rest) + ')';
        else if (g.raise === 0) t += ' whole';
      }
      if (g.raise !== 0) {
        t += (right ? ', and the break rises by ' : ', the last block: the break rises by ') + bytes(g.raise) +
          ' to ' + (m.brk + g.raise);
      }
      tell(story, t);
      story.marks.push({ cls: 'chosen', off: o });
      if (g.rest !== 0) story.marks.push({ cls: 'rest', off: restOff });
    }
    if (right) {
      m.blocks.delete(a);
      m.removeOrder(a);
      m.freeCount--; m.freeBytes -= right.size;
    }
    if (g.rest !== 0) {
      const rest = { off: restOff, size: g.rest, free: 1, entry: -1, asked: 0, text: null };
      m.blocks.set(restOff, rest);
      m.join(rest);
      m.insertOrder(restOff);
      m.freeCount++; m.freeBytes += g.rest;
    }
    b.size = g.size;
    m.brk += g.raise;
    if (m.brk > m.peakBrk) m.peakBrk = m.brk;
    m.live += size - b.asked;
    b.asked = size;
    s.placed = s.kb & F.newText ? b : null;
  }

  // A placement's or stay's request: the size asked, or the difference from
  // it that follows.
  const request = (s) => (s.kb & F.request ? s.asked + s.r.signed() : s.asked);

  // Offsets come as differences from the last one.
  function nextOffset(m, r) {
    m.lastOffset += r.signed();
    return m.lastOffset;
  }

  // Next fit's rover before a search, and the free block it began at (null
  // for the lowest one).
  function readSearchStart(r) {
    const rover = r.varint(); const start = r.varint();
    return { rover, block: start === 0 ? null : start - 1 };
  }
  // The free blocks a search examined, in the order examined: the first of
  // the list in its order, or, under next fit, from its start up and
  // around. After a coalescing pass, the second search's.
  function searchPath(m, examined, start) {
    if (examined === 0) return [];
    const list = m.freeList();
    const from = start && start.block !== null ? Math.max(list.indexOf(start.block), 0) : 0;
    const path = [];
    for (let k = 0; k < examined && k < list.length; k++) path.push(list[(from + k) % list.length]);
    return path;
  }
  // What --explain says of a search before the decision: where next fit
  // began, the order searched and, for at most 16, the blocks examined; each
  // line ends with a newline, and the decision's own sentence follows. The
  // story keeps the path, and the block chosen, for the list's drawing.
  function describeSearch(s, examined, start, chosen) {
    const { m, story } = s;
    let t = '';
    if (m.nextFit && examined !== 0) {
      t += 'next fit: the search began at ' + (start.block !== null
        ? 'the block at ' + start.block + ', the first free block ending beyond the rover at ' + start.rover
        : 'the lowest free block, as none ends beyond the rover at ' + start.rover) + '\n';
    }
    // After a pass the count holds both searches, the path the second's.
    const afterPass = s.passExamined >= 0;
    const path = searchPath(m, afterPass ? examined - s.passExamined : examined, start);
    story.search = { path, sizes: path.map((off) => m.blocks.get(off).size), chosen,
      start: start ? start.block : null, rover: start ? start.rover : null, examined, afterPass };
    // The default run tells no search.
    if (!m.searchTold) return '';
    t += 'searched the free list in ' + m.listOrder + ' order';
    if (examined === 0) return t + ': empty\n';
    if (examined > 16 || afterPass) return t + ', examining ' + examined + ' free blocks\n';
    return t + ', examining the ' + (examined === 1 ? 'block at ' : 'blocks at ') +
      path.map((off, i) => (i === 0 ? '' : i + 1 === path.length ? ' and ' : ', ') + off).join('') + '\n';
  }

  function why(m) {
    switch (m.run.policy) {
      case 'first':
        switch (m.listOrder) {
          case 'lifo': return 'the first free block in lifo order of at least ';
          case 'fifo': return 'the first free block in fifo order of at least ';
          case 'size': return 'the smallest free block (the first in size order) of at least ';
          default: return 'the lowest free block of at least ';
        }
      case 'next': return "the first free block from the search's start, around once, of at least ";
      case 'best': return 'the smallest free block of at least ';
      default: return 'the largest free block, of at least ';
    }
  }
  // Each decision's sentence is the one --explain says for it; what the page
  // adds (the free blocks examined, the bytes a trim gave back) goes beside
  // it as a detail of its own.
  function tell(story, sentence, detail = '') {
    story.decisions.push(sentence);
    story.details.push(detail);
  }
  const examinedNote = (n) => n + (n === 1 ? ' free block' : ' free blocks') + ' examined';
  function describePlacement(m, kind, o, req, b) {
    const H = m.H;
    if (kind === K.grow) {
      let s = m.freeCount === 0 ? 'no free block'
        : 'no free block of at least ' + bytes(req) + ' (' + m.freeCount +
          (m.freeCount === 1 ? ' free block, ' : ' free blocks, ') + bytes(m.freeBytes) +
          (m.freeBytes >= req ? ' in all: enough, but in pieces)' : ' in all)');
      return s + ': a new block at ' + o + ' for ' + bytes(req) + ' at the break, which rises to ' + (o + H + req);
    }
    if (kind === K.split) {
      return 'the block at ' + o + ' (' + bytes(b.size) + '), ' + why(m) + bytes(req) + ': split; ' +
        bytes(req) + ' handed out, the rest a free block at ' + (o + H + req) + ' (' +
        bytes(b.size - req - H) + ')';
    }
    return 'the block at ' + o + ' (' + bytes(b.size) + '), ' + why(m) + bytes(req) +
      ': handed out whole, as the ' + bytes(b.size - req) + ' over would not hold a header (' +
      bytes(H) + ') and a byte more';
  }
  function describeFail(m, reason, req) {
    let s = 'the request for ' + req + (req === 1 ? ' byte' : ' bytes') + ' failed: ';
    if (reason === 'no_policy') return s + 'no placement policy is chosen';
    if (reason === 'zero_bytes') return s + 'a request of 0 bytes gets no block';
    if (req < 0) return s + 'a size cannot be negative';
    const limit = m.run.limit;
    if (reason === 'no_mapping') {
      const length = mappingLength(req, m.H);
      if (length === 0) return s + 'a mapping for it and a header would pass 2^64 bytes';
      return s + 'a mapping of its own of ' + bytes(length) + ' would take the heap (' + m.brk +
        ') and its mappings (' + m.mapped + ') past the heap limit (' + bytes(limit) + ')';
    }
    s += (m.freeCount === 0 ? 'no free block' : 'no free block that large') +
      ', and the heap cannot grow by ' + bytes(req) + ' and a header';
    if (m.mapped === 0) return s + ' (limit ' + bytes(limit) + ')';
    // The limit bounds the heap and its mappings together.
    const held = m.brk + m.mapped;
    return s + ": the heap's " + bytes(m.brk) + " and its mappings' " + bytes(m.mapped) + ' leave ' +
      bytes(held < limit ? limit - held : 0) + ' of the limit (' + bytes(limit) + ')';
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
    if (!held) for (const b of m.maps.values()) if (b.entry === c.entry) { held = b; break; }
    if (!held) return what + c.entry + (c.traced ? ': holds nothing' : ': null');
    if (held.mapped) {
      return what + c.entry + (story.outcome === 1 ? ' keeps its mapping of ' : ': a mapping of its own of ') +
        bytes(held.length) + ' (' + bytes(held.size) + ')';
    }
    return what + c.entry + (story.outcome === 1 ? ' keeps the block at ' : ': the block at ') +
      held.off + ' (' + bytes(held.size) + ')';
  }

  // One run: its data, the index of its steps, its snapshots and its model.
  // It holds steps `first` to `last` in full, from the heap after `base`
  // (first - 1) commands; every step when the page has no window.
  class Run {
    // With `hashing`, keeps a hash of each step's decisions, which tells
    // where runs of one script under different policies first part.
    constructor(meta, commands, data, hashing) {
      // The ratios come in millionths, to keep the numbers short.
      const scale = meta.series.ratio_scale || 1;
      SERIES.forEach((s, i) => {
        if (s.unit !== 'ratio') return;
        for (const part of ['low', 'high', 'last']) meta.series[part][i] = meta.series[part][i].map((v) => v / scale);
      });
      this.meta = meta;
      this.commands = commands;
      this.data = data;
      this.steps = meta.steps;
      this.first = meta.first === undefined ? 1 : meta.first;
      this.last = meta.last === undefined ? meta.steps : meta.last;
      this.base = this.first - 1;
      this.model = new Model(meta);
      const held = Math.max(this.last - this.base, 0);
      // Where each held step's command and decisions start.
      this.commandAt = new Float64Array(held + 1);
      this.stepAt = new Float64Array(held + 1);
      this.snapshots = [];
      this.decisionHash = hashing ? new Int32Array(held) : null;
    }
    // Every step is held in full: the page has no window.
    whole() { return this.base === 0 && this.last === this.steps; }
    holds(step) { return step >= this.base && step <= this.last; }
    // One pass over the streams: where every step starts, and the snapshots.
    // It stops before the last step, whose story the page opens on. A
    // generator, so that the page can read in slices: it yields the steps
    // read so far every STEPS_PER_YIELD steps.
    *index() {
      const m = this.model;
      const c = new Reader(this.commands);
      const r = new Reader(this.data);
      if (this.commands.length > 0) {
        c.varint();  // the steps left out, which the summary counts too
        m.line = c.signed();
        m.nextEntry = c.signed();
      }
      if (readStart(m, r)) this.traced = true;
      m.step = this.base;
      m.keepOrder = false;
      m.hashing = this.decisionHash !== null;
      this.snapshots.push(m.snapshot());
      let last = this.base;
      const held = this.last - this.base;
      for (let s = this.base; s < this.last - 1; s++) {
        if ((s - this.base) % STEPS_PER_YIELD === 0) yield s - this.base;
        this.commandAt[s - this.base] = c.pos;
        this.stepAt[s - this.base] = r.pos;
        applyStep(m, c, r, null);
        if (m.traced) this.traced = true;
        if (m.hashing) this.decisionHash[s - this.base] = m.hash;
        const every = Math.max(SNAPSHOT_EVERY, (held * (m.blocks.size + 16)) / SNAPSHOT_BLOCKS);
        if (s + 1 - last >= every) {
          this.snapshots.push(m.snapshot());
          last = s + 1;
        }
      }
      if (held > 0) {
        this.commandAt[held - 1] = c.pos;
        this.stepAt[held - 1] = r.pos;
      }
      this.peakBreak = this.meta.stats.heap_peak;
      m.hashing = false;
      m.keepOrder = true;
      yield Math.max(held - 1, 0);
      m.sorted();
      yield Math.max(held - 1, 0);
    }
    // Brings the model to the heap after `step` commands, a held step.
    seek(step) {
      step = Math.max(this.base, Math.min(this.last, step));
      const m = this.model;
      // The last snapshot at or before the step; snapshots are in step order.
      let lo = 0; let hi = this.snapshots.length - 1;
      while (lo < hi) {
        const mid = (lo + hi + 1) >> 1;
        if (this.snapshots[mid].step <= step) lo = mid; else hi = mid - 1;
      }
      const best = this.snapshots[lo];
      if (step < m.step || best.step > m.step + SNAPSHOT_EVERY) m.restore(best);
      const c = new Reader(this.commands);
      const r = new Reader(this.data);
      const far = step - m.step > 64;
      if (far) m.keepOrder = false;
      while (m.step < step) {
        c.pos = this.commandAt[m.step - this.base];
        r.pos = this.stepAt[m.step - this.base];
        applyStep(m, c, r, null);
      }
      m.keepOrder = true;
      m.sorted();
    }
    // The story of step `step` (from first), leaving the model at that step.
    story(step) {
      this.seek(step - 1);
      const c = new Reader(this.commands);
      const r = new Reader(this.data);
      c.pos = this.commandAt[step - 1 - this.base];
      r.pos = this.stepAt[step - 1 - this.base];
      const story = { decisions: [], details: [], marks: [], trimmed: [], moved: null, command: null,
        outcome: 0, mapMarks: [], unmapped: [] };
      this.model.hashing = this.decisionHash !== null;
      applyStep(this.model, c, r, story);
      if (this.model.hashing) this.decisionHash[step - 1 - this.base] = this.model.hash;
      this.model.hashing = false;
      if (story.command.traced) this.traced = true;
      this.model.sorted();
      story.result = resultSentence(this.model, story);
      return story;
    }
    // The story of a held step, or null for the step the held ones start
    // from (0, before the first command, without a window).
    at(step) {
      if (step <= this.base) {
        this.seek(this.base);
        return null;
      }
      // The story just told, while the model still stands after it.
      if (this.told && this.told.step === step && this.model.step === step) return this.told.story;
      const story = this.story(step);
      this.told = { step, story };
      return story;
    }
    // The figures of the heap after `step` commands, as --stats would give
    // them for the script cut there: worked out from the heap at a held
    // step, and the charts' (with `summary` set) at any other.
    figures(step) {
      if (step !== undefined && !this.holds(step)) {
        const f = { summary: true, exact: true };
        for (const s of SERIES) {
          const { value, exact } = seriesValue(this, s.key, step);
          f[s.key] = value;
          f.exact = f.exact && exact;
        }
        return f;
      }
      if (step !== undefined) this.seek(step);
      const m = this.model;
      let largest = 0;
      for (const b of m.blocks.values()) if (b.free && b.size > largest) largest = b.size;
      // Under a mapping threshold utilization counts the heap's own live bytes.
      const peakLive = m.mapThreshold ? m.peakHeapLive : m.peakLive;
      const f = {
        break: m.brk, blocks: m.blocks.size, free_blocks: m.freeCount, free_bytes: m.freeBytes,
        largest_free: largest, live: m.live,
        utilization: m.peakBrk === 0 ? 0 : peakLive / m.peakBrk,
        fragmentation: m.freeBytes === 0 ? 0 : 1 - largest / m.freeBytes,
      };
      if (m.mapThreshold) { f.mapped = m.mapped; f.mappings = m.maps.size; }
      return f;
    }
    // What the details of the block at `off` say, after the current step.
    blockDetails(off) {
      const m = this.model;
      const b = m.blocks.get(off);
      if (!b) return null;
      const order = m.sorted();
      const i = lowerBound(order, off);
      const end = i + 1 < order.length ? order[i + 1] : m.brk;
      return { offset: b.off, header: m.H, size: b.size, space: end - b.off - m.H, free: b.free,
        asked: b.free ? null : b.asked, entry: b.free ? null : b.entry, text: textOf(this, b.text) };
    }
    // What the details of the mapping numbered `seq` say, after the current step.
    mappingDetails(seq) {
      const b = this.model.maps.get(seq);
      if (!b) return null;
      return { mapping: b.seq, header: this.model.H, size: b.size, length: b.length, asked: b.asked,
        entry: b.entry, text: textOf(this, b.text) };
    }
    // The step whose figures the chart's point `i` shows: the last of the
    // steps it stands for.
    pointStep(i) {
      return Math.min((i + 1) * this.meta.series.per_point - 1, this.steps);
    }
  }

  // The first command at which the runs chose differently (its number, from
  // 1), or 0 when they chose alike throughout the steps they hold.
  function firstDifference(runs) {
    const base = runs[0].base;
    const steps = Math.min(...runs.map((r) => r.last)) - base;
    const h = runs.map((r) => r.decisionHash);
    for (let s = 0; s < steps; s++) {
      for (let k = 1; k < h.length; k++) if (h[k][s] !== h[0][s]) return base + s + 1;
    }
    return 0;
  }

  // The runs of a page from its data elements, in document order: each
  // { cls, run, textContent } of a <script> with class hf-commands (the one
  // copy of the commands), hf-stream (a run's decisions) or hf-run (a run's
  // summary), `run` its data-run.
  // A generator that yields a line saying how far it has read, and returns
  // the runs indexed.
  function* readingRuns(parts) {
    const commands = yield* decoding(parts.filter((p) => p.cls === 'hf-commands'));
    const metas = parts.filter((p) => p.cls === 'hf-run')
      .map((p) => ({ run: p.run, meta: JSON.parse(p.textContent) }))
      .sort((a, b) => a.run - b.run);
    const chunks = new Map();
    for (const p of parts) {
      if (p.cls !== 'hf-stream') continue;
      if (!chunks.has(p.run)) chunks.set(p.run, []);
      chunks.get(p.run).push(p);
    }
    const runs = [];
    for (const { run, meta } of metas) {
      const r = new Run(meta, commands, yield* decoding(chunks.get(run) || []), metas.length > 1);
      const which = metas.length > 1 ? ' of ' + runName(meta) + ' (run ' + (runs.length + 1) + ' of ' +
        metas.length + ')' : '';
      for (const read of r.index()) yield 'reading step ' + (r.base + read) + ' of ' + r.last + which + '…';
      runs.push(r);
    }
    return runs;
  }
  const readRuns = (parts) => finish(readingRuns(parts));

  // ---- drawing ----

  // The marks of a step on the map, each told by its outline (not only its
  // colour) and named in words above the block.
  const MARKS = [
    { cls: 'chosen', label: 'chosen', legend: 'chosen block (thick outline)' },
    { cls: 'rest', label: 'rest', legend: 'split remainder (long dashes)' },
    { cls: 'merged', label: 'merged', legend: 'merged block (double outline)' },
    { cls: 'released', label: 'released', legend: 'released block (dotted)' },
    { cls: 'moved', label: 'moved from', legend: 'moved from here (dash-dot)' },
    { cls: 'trimmed', label: 'trimmed', legend: 'trimmed: given back to the system (cross-hatched, past the break)' },
  ];
  const MARK_LABEL = Object.fromEntries(MARKS.map((k) => [k.cls, k.label]));

  function legend(maps) {
    const box = el('div', { class: 'legend', role: 'list', 'aria-label': 'what the map shows' });
    const entry = (name, draw) => {
      const s = svg('svg', { width: 30, height: 16, 'aria-hidden': 'true' });
      draw(s);
      const span = el('span', { class: 'entry', role: 'listitem', 'data-entry': name.split(' ')[0] });
      span.appendChild(s);
      span.appendChild(document.createTextNode(name));
      box.appendChild(span);
    };
    const box2 = (s, fill) => s.appendChild(svg('rect', { x: 1, y: 2, width: 28, height: 12, fill }));
    entry('in use', (s) => box2(s, 'var(--used)'));
    entry('free (hatched)', (s) => box2(s, 'url(#hf-free)'));
    entry('header (the darker strip at the left)', (s) => {
      box2(s, 'var(--used)');
      s.appendChild(svg('rect', { x: 1, y: 2, width: 7, height: 12, fill: 'var(--used-header)' }));
    });
    for (const k of MARKS) {
      entry(k.legend, (s) => {
        if (k.cls === 'trimmed') box2(s, 'url(#hf-trim)');
        else box2(s, 'url(#hf-free)');
        drawMarkOutline(s, k.cls, 1, 2, 28, 12);
      });
    }
    if (maps) {
      entry('mapped entry, in the lane under the map (the lighter part: its last page\'s bytes unused)', (s) => {
        s.appendChild(svg('rect', { x: 1, y: 2, width: 28, height: 12, fill: 'var(--mapped-slack)' }));
        s.appendChild(svg('rect', { x: 1, y: 2, width: 20, height: 12, fill: 'var(--mapped)' }));
        s.appendChild(svg('rect', { x: 1, y: 2, width: 5, height: 12, fill: 'var(--used-header)' }));
      });
      entry('unmapped: given back to the system (cross-hatched)', (s) => {
        box2(s, 'url(#hf-trim)');
        drawMarkOutline(s, 'trimmed', 1, 2, 28, 12);
      });
    }
    entry('failed request: nothing placed (a struck-out box above the map)', (s) => {
      s.appendChild(svg('rect', { x: 1, y: 2, width: 28, height: 12, class: 'failed-box' }));
      s.appendChild(svg('line', { x1: 1, y1: 2, x2: 29, y2: 14, class: 'failed-strike' }));
    });
    return box;
  }

  function drawMarkOutline(parent, cls, x, y, w, h) {
    parent.appendChild(svg('rect', { class: 'mark ' + cls, x, y, width: Math.max(w, 0.6), height: h }));
    if (cls === 'merged' && w > 6) {
      parent.appendChild(svg('rect', { class: 'mark merged inner', x: x + 3, y: y + 3,
        width: w - 6, height: Math.max(h - 6, 1) }));
    }
  }

  function sharedDefs() {
    const s = svg('svg', { width: 0, height: 0, style: 'position:absolute', 'aria-hidden': 'true' });
    const defs = svg('defs');
    const free = svg('pattern', { id: 'hf-free', width: 6, height: 6, patternUnits: 'userSpaceOnUse',
      patternTransform: 'rotate(45)' });
    free.appendChild(svg('rect', { width: 6, height: 6, fill: 'var(--free)' }));
    free.appendChild(svg('line', { x1: 0, y1: 0, x2: 0, y2: 6, stroke: 'var(--free-line)', 'stroke-width': 2 }));
    const trim = svg('pattern', { id: 'hf-trim', width: 6, height: 6, patternUnits: 'userSpaceOnUse' });
    trim.appendChild(svg('rect', { width: 6, height: 6, fill: '#fff' }));
    trim.appendChild(svg('path', { d: 'M0 0L6 6M6 0L0 6', stroke: 'var(--mark)', 'stroke-width': 0.8 }));
    defs.appendChild(free);
    defs.appendChild(trim);
    s.appendChild(defs);
    return s;
  }

  // Geometry of a map: the window of blocks [first, last) of `order`, laid
  // out in rows either by bytes (`equal` false) or one cell a block. Every
  // shape is asked for by address range, so marks, blocks and the trimmed
  // range are placed the same way in both.
  const ROW = { mark: 14, body: 30, addr: 14 };
  ROW.pitch = ROW.mark + ROW.body + ROW.addr;
  class MapLayout {
    constructor(m, order, first, last, hi, width, equal, minRows, trim) {
      this.m = m; this.order = order; this.first = first; this.last = last;
      this.lo = order.length > first ? order[first] : 0;
      this.hi = hi; this.width = width; this.equal = equal;
      this.blockEnd = last < order.length ? order[last] : m.brk;
      this.trim = trim;  // [new break, old break] or null
      const n = last - first;
      if (equal) {
        const cells = n + (trim ? 1 : 0);
        this.rows = Math.max(1, Math.min(16, Math.ceil((cells * 40) / width)), minRows);
        this.perRow = Math.max(1, Math.ceil(cells / this.rows));
        this.rows = Math.max(1, Math.ceil(cells / this.perRow));
        this.cell = width / this.perRow;
      } else {
        const span = Math.max(hi - this.lo, 1);
        const wanted = Math.min(8, Math.max(minRows, Math.ceil(n / 60)));
        this.rowBytes = Math.max(1, Math.ceil(span / wanted));
        this.rows = Math.max(1, Math.ceil(span / this.rowBytes));
        this.scale = width / this.rowBytes;
      }
      this.height = this.rows * ROW.pitch + 2;
    }
    end(i) { return i + 1 < this.order.length ? this.order[i + 1] : this.m.brk; }
    // The block index of the block holding `a` (within the window).
    indexAt(a) {
      const i = lowerBound(this.order, a);
      return this.order[i] === a ? i : i - 1;
    }
    cellRect(k, from, to) {
      // `from`..`to` as shares of the cell: the header's strip, the payload.
      const row = Math.floor(k / this.perRow); const col = k - row * this.perRow;
      const x = col * this.cell;
      return { x: x + from * this.cell, y: row * ROW.pitch + ROW.mark + 1, width: Math.max((to - from) * this.cell, 0.6),
        height: ROW.body, row };
    }
    // Rectangles covering the addresses [a, b).
    rects(a, b) {
      const out = [];
      if (b <= a) return out;
      if (!this.equal) {
        for (let x = Math.max(a, this.lo); x < Math.min(b, this.hi);) {
          const row = Math.floor((x - this.lo) / this.rowBytes);
          const rowEnd = this.lo + (row + 1) * this.rowBytes;
          const y = Math.min(b, rowEnd, this.hi);
          out.push({ x: (x - this.lo - row * this.rowBytes) * this.scale, y: row * ROW.pitch + ROW.mark + 1,
            width: Math.max((y - x) * this.scale, 0.6), height: ROW.body, row });
          x = y;
        }
        return out;
      }
      // One cell a block: the cells of the blocks the range touches, one
      // rectangle a row; the trimmed range is the cell after the last block.
      if (this.trim && a >= this.trim[0] && this.last === this.order.length) {
        out.push(this.cellRect(this.last - this.first, 0, 1));
        return out;
      }
      const i0 = Math.max(this.first, this.indexAt(a));
      const i1 = Math.min(this.last - 1, this.indexAt(b - 1));
      for (let i = i0; i <= i1;) {
        const k = i - this.first;
        const row = Math.floor(k / this.perRow);
        const rowLast = Math.min(i1, this.first + (row + 1) * this.perRow - 1);
        const r0 = this.cellRect(k, 0, 1); const r1 = this.cellRect(rowLast - this.first, 0, 1);
        out.push({ x: r0.x, y: r0.y, width: r1.x + r1.width - r0.x, height: r0.height, row });
        i = rowLast + 1;
      }
      return out;
    }
    // The header's and the payload's rectangles of block i.
    blockShapes(i, H) {
      const off = this.order[i]; const end = this.end(i);
      if (!this.equal) {
        return { header: this.rects(off, Math.min(off + H, end)), payload: this.rects(off + H, end) };
      }
      const k = i - this.first;
      const strip = Math.min(0.25, 6 / this.cell);
      return { header: [this.cellRect(k, 0, strip)], payload: [this.cellRect(k, strip, 1)] };
    }
    // The address written under the start of each row.
    rowStarts() {
      const out = [];
      for (let row = 0; row < this.rows; row++) {
        if (!this.equal) out.push(this.lo + row * this.rowBytes);
        else {
          const i = this.first + row * this.perRow;
          out.push(i < this.last ? this.order[i] : this.trim ? this.trim[0] : this.m.brk);
        }
      }
      return out;
    }
    // The narrowest block in viewBox units, for choosing the widths.
    narrowest() {
      if (this.equal) return this.cell;
      let w = Infinity;
      for (let i = this.first; i < this.last; i++) w = Math.min(w, (this.end(i) - this.order[i]) * this.scale);
      return w;
    }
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
      title.appendChild(el('span', { class: meta.configuration ? 'configuration' : 'policy' }, meta.policy === 'none' ? 'no policy' : runName(meta)));
      root.appendChild(title);
      this.failedBox = el('div', { class: 'failed-note', hidden: '' });
      root.appendChild(this.failedBox);
      this.overviewBox = el('div', { class: 'overview' });
      root.appendChild(this.overviewBox);
      this.mapBox = el('div', { class: 'map', tabindex: '0',
        'aria-label': 'the heap map: ← and → choose a block when it has the focus' });
      root.appendChild(this.mapBox);
      this.mapBox.addEventListener('keydown', (ev) => this.mapKey(ev));
      // The free list in the policy's order, and the step's search along it.
      this.listBox = el('div', { class: 'freelist' });
      root.appendChild(this.listBox);
      // The mapped entries, which lie outside the heap, in a lane of their own.
      this.selectedMapping = null;
      this.laneBox = null;
      if (run.model.mapThreshold) {
        this.laneBox = el('div', { class: 'map lane', tabindex: '0',
          'aria-label': 'the mapped entries, oldest first: ← and → choose one when it has the focus' });
        root.appendChild(this.laneBox);
        this.laneBox.addEventListener('keydown', (ev) => this.laneKey(ev));
      }
      const panel = el('div', { class: 'step-panel' });
      const left = el('div');
      this.command = el('div', { class: 'command', id: page.single ? 'command' : null });
      this.explanation = el('ul', { class: 'explanation', id: page.single ? 'explanation' : null });
      this.now = el('div', { class: 'now', id: page.single ? 'now' : null });
      left.appendChild(this.command);
      left.appendChild(this.explanation);
      left.appendChild(this.now);
      this.details = el('div', { class: 'details', id: page.single ? 'details' : null });
      this.details.appendChild(el('span', { class: 'sub' }, 'Hover over or click a block' +
        (run.model.mapThreshold ? ' or a mapping' : '') + ' to see it (or focus the map and use ← →).'));
      panel.appendChild(left);
      panel.appendChild(this.details);
      root.appendChild(panel);
      for (const e of [this.command, this.explanation, this.details, this.now]) {
        if (!page.single) e.removeAttribute('id');
      }
    }

    // A step the page does not hold in full: what the charts say of it.
    renderSummary(step) {
      const run = this.run;
      this.story = null;
      this.command.textContent = 'step ' + step + ': outside the steps this page holds in full (' +
        heldSteps(run) + ')';
      this.explanation.replaceChildren(el('li', { class: 'summary' },
        'Its command and decisions are not on this page; the charts and the history cover it. ' +
        'heapfit --html-steps=FIRST-LAST writes a page that holds it.'));
      this.failedBox.hidden = true;
      this.overviewBox.replaceChildren();
      this.mapBox.replaceChildren(el('p', { class: 'outside' },
        'No map at this step: this page holds the heap at steps ' + run.base + ' to ' + run.last + '.'));
      if (this.laneBox) this.laneBox.replaceChildren();
      this.listBox.replaceChildren();
      const f = run.figures(step);
      const mark = f.exact ? '' : '≈';
      this.now.textContent = 'from the charts: break ' + mark + f.break + ' · live ' + mark + bytes(f.live) +
        ' · ' + mark + f.free_blocks + ' free blocks · external fragmentation ' + mark + ratio(f.fragmentation);
    }

    render(step) {
      if (!this.run.holds(step)) {
        this.renderSummary(step);
        return;
      }
      const story = this.run.at(step);
      this.story = story;
      const m = this.run.model;
      this.command.textContent = story
        ? 'line ' + story.command.line + ': ' + commandAsWritten(story.command)
        : step === 0 ? 'step 0: the heap before the first command'
          : 'step ' + step + ': the heap after ' + step + ' commands, where the steps this page holds begin';
      this.explanation.replaceChildren();
      if (story) {
        story.decisions.forEach((d, i) => {
          // A search's lines come before its decision's sentence.
          const lines = d.split('\n');
          lines.forEach((line, j) => {
            const last = j === lines.length - 1;
            const li = el('li', last ? {} : { class: 'search' });
            li.appendChild(el('span', { class: 'sentence' }, line));
            if (last && story.details[i]) li.append(' ', el('span', { class: 'detail' }, '(' + story.details[i] + ')'));
            this.explanation.appendChild(li);
          });
        });
        if (story.decisions.length === 0) this.explanation.appendChild(el('li', {}, 'no decision'));
        this.explanation.appendChild(el('li', { class: 'result outcome-' + OUTCOMES[story.outcome] },
          story.result + ' · ' + OUTCOMES[story.outcome]));
      }
      if (story && story.failed) {
        this.failedBox.hidden = false;
        this.failedBox.textContent = 'failed: the request for ' + story.failed.request +
          ' bytes got no block; nothing was placed';
      } else {
        this.failedBox.hidden = true;
      }
      this.drawMap(story);
      this.drawFreeList(story);
      if (this.laneBox) this.drawLane(story);
      this.drawNow();
      if (this.selected !== null) {
        const b = m.blocks.get(this.selected);
        if (b) this.showDetails(b); else this.selected = null;
      } else if (this.selectedMapping !== null) {
        const b = m.maps.get(this.selectedMapping);
        if (b) this.showMappingDetails(b); else this.selectedMapping = null;
      }
    }

    drawNow() {
      const f = this.run.figures();
      this.now.textContent = 'break ' + f.break + ' · ' + f.blocks + ' blocks · ' + f.free_blocks +
        ' free (' + bytes(f.free_bytes) + ', largest ' + f.largest_free + ') · live ' + bytes(f.live) +
        ' · external fragmentation ' + ratio(f.fragmentation) +
        (f.mapped === undefined ? '' : ' · mapped ' + bytes(f.mapped) + ' in ' + f.mappings +
          (f.mappings === 1 ? ' mapping' : ' mappings'));
    }

    showMappingDetails(b) {
      const d = this.run.mappingDetails(b.seq);
      const t = d.text;
      const rows = [
        ['mapping', 'number ' + d.mapping + ' made (outside the heap)'],
        ['length', bytes(d.length) + ' (' + d.length / PAGE_BYTES + (d.length === PAGE_BYTES ? ' page)' : ' pages)')],
        ['header', bytes(d.header)],
        ['recorded size', bytes(d.size)],
        ['unused', bytes(d.length - d.header - d.size) + ' of its last page'],
        ['state', 'mapped'],
        ['size asked', bytes(d.asked)],
        [this.run.traced ? 'id' : 'entry', String(d.entry)],
        ['text', t == null ? '(not known)' : t.shown + (t.whole ? '' : '… (' + bytes(t.length) + ')')],
      ];
      const dl = el('dl');
      for (const [k, v] of rows) { dl.appendChild(el('dt', {}, k)); dl.appendChild(el('dd', {}, v)); }
      this.details.replaceChildren(dl);
    }

    // ← and → on the focused lane choose the mapping before or after.
    laneKey(ev) {
      if (ev.key !== 'ArrowLeft' && ev.key !== 'ArrowRight') return;
      if (!this.run.holds(this.page.step)) return;
      ev.preventDefault();
      ev.stopPropagation();
      const seqs = [...this.run.model.maps.keys()];
      if (seqs.length === 0) return;
      let i = this.selectedMapping === null ? -1 : seqs.indexOf(this.selectedMapping);
      i = ev.key === 'ArrowRight' ? Math.min(seqs.length - 1, i + 1) : Math.max(0, i < 0 ? seqs.length - 1 : i - 1);
      this.selectedMapping = seqs[i];
      this.selected = null;
      this.render(this.page.step);
    }

    // The mapped entries in the order they were made, each as wide as its
    // length (or one cell each, as the map is drawn), the header darker and
    // the bytes its last page leaves unused lighter; those the step gave
    // back stand cross-hatched where they were. On a scale of the bytes
    // mapped, or the run's most when the map is held at the peak.
    drawLane(story) {
      const m = this.run.model;
      const width = this.page.single ? 1000 : 480;
      const shown = [...m.maps.values()];
      const gone = story ? story.unmapped : [];
      for (const b of gone) shown.push({ ...b, gone: true });
      shown.sort((a, b) => a.seq - b.seq);
      const cut = shown.length > MAP_BLOCKS;
      // Past MAP_BLOCKS mappings, the newest are drawn.
      const drawn = cut ? shown.slice(shown.length - MAP_BLOCKS) : shown;
      let total = 0;
      for (const b of drawn) total += b.length;
      if (this.page.holdPeak) total = Math.max(total, this.run.meta.stats.mapped_peak || 0);
      const equal = this.page.equalWidths;
      // The lane's title, then a row for the marks' words, then the bars.
      const top = 30; const body = 26;
      const s = svg('svg', { viewBox: '0 0 ' + width + ' ' + (top + body + 18), role: 'img',
        'data-widths': equal ? 'equal' : 'bytes',
        'aria-label': 'the mapped entries at this step, oldest first, outside the heap' });
      const title = svg('text', { x: 0, y: 11, class: 'addr' });
      title.textContent = 'mapped entries, outside the heap, oldest first (requests of at least ' +
        bytes(m.mapThreshold) + ')';
      s.appendChild(title);
      const foot = svg('text', { x: 0, y: top + body + 13, class: 'addr' });
      foot.textContent = m.maps.size === 0 ? 'no mapping held at this step'
        : m.maps.size + (m.maps.size === 1 ? ' mapping, ' : ' mappings, ') + bytes(m.mapped) + ' mapped' +
          (cut ? ' (the newest ' + MAP_BLOCKS + ' drawn)' : '');
      s.appendChild(foot);
      const marks = new Map();
      if (story) for (const k of story.mapMarks) marks.set(k.seq, k.cls);
      const cell = drawn.length ? width / drawn.length : 0;
      const fits = (text, w) => text.length * 6.2 + 4 <= w;
      let x = 0;
      const labels = [];
      for (const b of drawn) {
        const w = equal ? cell : (b.length / Math.max(total, 1)) * width;
        const g = svg('g', { class: b.gone ? 'unmapped' : 'mapping', 'data-size': b.size, 'data-length': b.length });
        if (b.gone) {
          g.appendChild(svg('rect', { class: 'trimmed-area', x, y: top, width: Math.max(w, 0.6), height: body,
            fill: 'url(#hf-trim)' }));
          drawMarkOutline(g, 'trimmed', x, top, w, body);
          const mark = marks.get(b.seq);
          labels.push({ x, text: (mark ? MARK_LABEL[mark] + ', ' : '') + 'unmapped ' + bytes(b.length) });
        } else {
          if (this.selectedMapping === b.seq) g.classList.add('selected');
          // Header, payload and the last page's unused bytes, by their shares
          // of the length even when each mapping is one cell.
          const share = w / b.length;
          const hw = Math.min(m.H * share, w);
          const pw = Math.min(b.size * share, w - hw);
          g.appendChild(svg('rect', { class: 'header', x, y: top, width: Math.max(hw, 0.6), height: body,
            fill: 'var(--used-header)' }));
          g.appendChild(svg('rect', { class: 'payload', x: x + hw, y: top, width: Math.max(pw, 0.6), height: body,
            fill: 'var(--mapped)' }));
          if (w - hw - pw > 0.3) {
            g.appendChild(svg('rect', { class: 'slack', x: x + hw + pw, y: top, width: w - hw - pw, height: body,
              fill: 'var(--mapped-slack)' }));
          }
          // The size and length written on the payload where they fit, else
          // the length on the unused bytes, else the size alone.
          const label = b.size + ' / ' + b.length;
          const slack = w - hw - pw;
          const place = fits(label, pw) ? [label, x + hw, pw, false] : fits(label, slack) ? [label, x + hw + pw, slack, true]
            : fits(String(b.size), pw) ? [String(b.size), x + hw, pw, false] : null;
          if (place) {
            const [words, at, room, onSlack] = place;
            const t = svg('text', { class: 'size' + (onSlack ? ' on-free' : ''), x: at + room / 2, y: top + body / 2 + 4,
              'text-anchor': 'middle' });
            t.textContent = words;
            g.appendChild(t);
          }
          const tip = svg('title');
          tip.textContent = 'mapping of ' + bytes(b.length) + ' holding ' + bytes(b.size) + ' for ' +
            (this.run.traced ? 'id ' : 'entry ') + b.entry;
          g.appendChild(tip);
          g.addEventListener('mouseenter', () => this.showMappingDetails(b));
          g.addEventListener('click', () => {
            this.selectedMapping = b.seq; this.selected = null;
            this.showMappingDetails(b); this.page.redraw();
          });
          const mark = marks.get(b.seq);
          if (mark) {
            drawMarkOutline(g, mark, x, top, w, body);
            labels.push({ x, text: MARK_LABEL[mark] });
          }
        }
        s.appendChild(g);
        x += w;
      }
      // The marks' words above their mappings, pushed apart.
      let free = 0;
      for (const { x: at, text } of labels) {
        const w = text.length * 6 + 6;
        const lx = Math.min(Math.max(at, free), width - w);
        const t = svg('text', { class: 'mark-label', x: lx, y: top - 3 });
        t.textContent = text;
        s.appendChild(t);
        free = lx + w;
      }
      this.laneBox.replaceChildren(s);
    }

    // Two rows: the blocks this step's search examined, in the order
    // examined, as they were before it (the one chosen marked), and the free
    // list after the step in its order; each of at most LIST_BLOCKS cells.
    drawFreeList(story) {
      const m = this.run.model;
      const cell = (off, size, cls, n) => {
        const c = el('li', { class: cls, 'data-offset': String(off), title: 'the free block at ' + off +
          ' (' + bytes(size) + ')' });
        if (n !== undefined) c.appendChild(el('span', { class: 'n' }, n + '.'));
        c.append(off + ' ', el('span', { class: 'sz' }, '(' + size + ')'));
        return c;
      };
      const rows = [];
      const search = story && story.search;
      if (search) {
        const row = el('ol', { class: 'path' });
        const said = m.nextFit && search.examined !== 0 ? 'next fit from ' +
          (search.start === null ? 'the lowest block' : search.start) + ' (rover ' + search.rover + ')' : '';
        const head = 'search' + (search.afterPass ? ' after the coalescing pass' : '') + (said ? ', ' + said : '') +
          ': ' + (search.path.length === 0 ? 'the list was empty' : search.path.length +
            (search.path.length === 1 ? ' block' : ' blocks') + ' examined, ' +
            (search.chosen === null ? 'none chosen' : 'chose ' + search.chosen));
        row.appendChild(el('li', { class: 'head' }, head));
        search.path.slice(0, LIST_BLOCKS).forEach((off, i) => {
          row.appendChild(cell(off, search.sizes[i], off === search.chosen ? 'chosen' : 'examined', i + 1));
        });
        if (search.path.length > LIST_BLOCKS) row.appendChild(el('li', { class: 'more' }, '… ' + (search.path.length - LIST_BLOCKS) + ' more'));
        rows.push(row);
      }
      const list = m.freeList();
      const row = el('ol', { class: 'list' });
      row.appendChild(el('li', { class: 'head' }, 'free list, ' + m.listOrder + ' order: ' +
        (list.length === 0 ? 'empty' : list.length + (list.length === 1 ? ' block' : ' blocks') +
          (list.length > LIST_BLOCKS ? ' (the first ' + LIST_BLOCKS + ' drawn)' : ''))));
      for (const off of list.slice(0, LIST_BLOCKS)) row.appendChild(cell(off, m.blocks.get(off).size, 'free'));
      rows.push(row);
      this.listBox.replaceChildren(...rows);
    }

    showDetails(b) {
      const d = this.run.blockDetails(b.off);
      const H = d.header;
      const rows = [
        ['offset', String(d.offset)],
        ['header', bytes(H) + ' (' + d.offset + '–' + (d.offset + H - 1) + ')'],
        ['recorded size', bytes(d.size)],
        ['space', bytes(d.space)],
        ['state', d.free ? 'free' : 'in use'],
      ];
      if (!d.free) {
        rows.push(['size asked', bytes(d.asked)]);
        rows.push([this.run.traced ? 'id' : 'entry', String(d.entry)]);
        const t = d.text;
        rows.push(['text', t == null ? '(not known)' : t.shown + (t.whole ? '' : '… (' + bytes(t.length) + ')')]);
      }
      const dl = el('dl');
      for (const [k, v] of rows) { dl.appendChild(el('dt', {}, k)); dl.appendChild(el('dd', {}, v)); }
      this.details.replaceChildren(dl);
    }

    // ← and → on the focused map choose the block before or after.
    mapKey(ev) {
      if (ev.key !== 'ArrowLeft' && ev.key !== 'ArrowRight') return;
      if (!this.run.holds(this.page.step)) return;
      ev.preventDefault();
      ev.stopPropagation();
      const order = this.run.model.sorted();
      if (order.length === 0) return;
      let i = this.selected === null ? -1 : lowerBound(order, this.selected);
      i = ev.key === 'ArrowRight' ? Math.min(order.length - 1, i + 1) : Math.max(0, i < 0 ? order.length - 1 : i - 1);
      this.selected = order[i];
      this.selectedMapping = null;
      this.windowStart = Math.max(0, i - MAP_BLOCKS / 2);
      this.followChanges = false;
      this.render(this.page.step);
    }

    // The window of blocks the map shows, and its layout.
    layout(story, equal) {
      const m = this.run.model;
      const order = m.sorted();
      let first = 0; let last = order.length;
      if (order.length > MAP_BLOCKS) {
        let focus = order.length - 1;
        const marked = story && story.marks.find((k) => m.blocks.has(k.off !== undefined ? k.off : k.from));
        if (marked) focus = lowerBound(order, marked.off !== undefined ? marked.off : marked.from);
        if (this.windowStart === null || this.followChanges) {
          first = Math.max(0, Math.min(focus - MAP_BLOCKS / 2, order.length - MAP_BLOCKS));
        } else {
          first = Math.max(0, Math.min(this.windowStart, order.length - MAP_BLOCKS));
        }
        last = first + MAP_BLOCKS;
      }
      let trim = null;
      if (story && story.trimmed.length) {
        trim = [Math.min(...story.trimmed.map((t) => t[0])), Math.max(...story.trimmed.map((t) => t[1]))];
      }
      // The map keeps the scale of the larger break of the step (a trim's
      // old one), or the run's peak when held there.
      let hi = last < order.length ? order[last] : m.brk;
      if (last === order.length) {
        if (trim) hi = Math.max(hi, trim[1]);
        if (this.page.holdPeak) hi = Math.max(hi, this.run.peakBreak);
      } else trim = null;
      const width = this.page.single ? 1000 : 480;
      return new MapLayout(m, order, first, last, hi, width, equal, this.page.single ? 1 : 2, trim);
    }

    // The narrowest block, in pixels, the map would draw by bytes.
    narrowestPixels() {
      const L = this.layout(this.story, false);
      const px = (this.mapBox.clientWidth || 1000) / L.width;
      return L.narrowest() * px;
    }

    drawMap(story) {
      const m = this.run.model;
      const H = m.H;
      const L = this.layout(story, this.page.equalWidths);
      const order = L.order;
      this.mapBox.replaceChildren();
      this.overviewBox.replaceChildren();
      if (order.length > MAP_BLOCKS) {
        this.drawOverview(order, L.first, L.last);
        this.overviewBox.appendChild(el('div', { class: 'window-note' },
          'blocks ' + L.first + '–' + (L.last - 1) + ' of ' + order.length +
          ' (the whole heap above, each column shaded by how much of it is free; click it to move the window)'));
      }
      const s = svg('svg', { viewBox: '0 0 ' + L.width + ' ' + L.height, role: 'img',
        'data-widths': L.equal ? 'equal' : 'bytes', 'data-scale-end': L.hi,
        'aria-label': 'the heap at this step, in address order' });
      const addrY = (row) => row * ROW.pitch + ROW.mark + ROW.body + 12;
      L.rowStarts().forEach((a, row) => {
        const t = svg('text', { x: 0, y: addrY(row), class: 'addr' });
        t.textContent = String(a);
        s.appendChild(t);
      });
      // The break, where it falls in the map.
      {
        const at = L.equal ? L.rects(order[L.last - 1] ?? 0, m.brk).pop() : L.rects(Math.max(m.brk - 1, 0), m.brk).pop();
        const row = at ? at.row : 0;
        const x = at ? Math.min(at.x + at.width, L.width) : 0;
        const t = svg('text', { x, y: addrY(row), class: 'addr', 'text-anchor': x > L.width - 60 ? 'end' : 'start' });
        t.textContent = L.last < order.length ? String(L.blockEnd) : 'break ' + m.brk;
        s.appendChild(t);
        if (!L.equal && L.hi > m.brk) {
          s.appendChild(svg('line', { class: 'break-line', x1: x, x2: x, y1: row * ROW.pitch + ROW.mark - 2,
            y2: row * ROW.pitch + ROW.mark + ROW.body + 3 }));
        }
      }
      const fits = (text, w) => text.length * 6.2 + 4 <= w;
      for (let i = L.first; i < L.last; i++) {
        const b = m.blocks.get(order[i]);
        const g = svg('g', { class: 'block', 'data-offset': b.off, 'data-size': b.size,
          'data-free': b.free });
        if (this.selected === b.off) g.classList.add('selected');
        const shapes = L.blockShapes(i, H);
        for (const r of shapes.header) {
          g.appendChild(svg('rect', { class: 'header', x: r.x, y: r.y, width: r.width, height: r.height,
            fill: b.free ? 'var(--free-header)' : 'var(--used-header)' }));
        }
        for (const r of shapes.payload) {
          g.appendChild(svg('rect', { class: 'payload', x: r.x, y: r.y, width: r.width, height: r.height,
            fill: b.free ? 'url(#hf-free)' : 'var(--used)' }));
        }
        // The recorded size written in the block when it fits.
        const widest = shapes.payload.reduce((a, r) => (r.width > a.width ? r : a), { width: 0 });
        const label = String(b.size);
        if (widest.width > 0 && fits(label, widest.width)) {
          const t = svg('text', { class: 'size' + (b.free ? ' on-free' : ''), x: widest.x + widest.width / 2,
            y: widest.y + ROW.body / 2 + 4, 'text-anchor': 'middle' });
          t.textContent = label;
          g.appendChild(t);
        }
        const tip = svg('title');
        tip.textContent = (b.free ? 'free' : 'in use') + ' block at ' + b.off + ', ' + bytes(b.size);
        g.appendChild(tip);
        g.addEventListener('mouseenter', () => this.showDetails(b));
        g.addEventListener('click', () => {
          this.selected = b.off; this.selectedMapping = null; this.showDetails(b); this.page.redraw();
        });
        s.appendChild(g);
      }
      if (story) this.drawMarks(s, story, L);
      this.mapBox.appendChild(s);
    }

    drawMarks(s, story, L) {
      const m = this.run.model;
      // Each mark's range, and the words above it; several marks on one
      // range share one label.
      const ranges = new Map();
      const add = (cls, a, b) => {
        const k = a + ':' + b;
        if (!ranges.has(k)) ranges.set(k, { a, b, cls: [] });
        if (!ranges.get(k).cls.includes(cls)) ranges.get(k).cls.push(cls);
      };
      for (const mk of story.marks) {
        if (mk.off !== undefined) {
          const b = m.blocks.get(mk.off);
          if (!b) continue;
          const i = lowerBound(L.order, mk.off);
          add(mk.cls, mk.off, L.end(i));
        } else if (mk.to <= m.brk) {
          add(mk.cls, mk.from, mk.to);
        }
      }
      const labels = [];
      for (const { a, b, cls } of ranges.values()) {
        if (b <= L.lo || a >= L.blockEnd) continue;
        const rects = L.rects(Math.max(a, L.lo), Math.min(b, L.blockEnd));
        for (const c of cls) for (const r of rects) drawMarkOutline(s, c, r.x, r.y, r.width, r.height);
        if (rects.length) labels.push({ r: rects[0], text: cls.map((c) => MARK_LABEL[c]).join(', ') });
      }
      if (L.trim) {
        const [a, b] = L.trim;
        const g = svg('g', { class: 'trim', 'data-offset': a, 'data-size': b - a });
        const rects = L.rects(a, b);
        for (const r of rects) {
          g.appendChild(svg('rect', { class: 'trimmed-area', x: r.x, y: r.y, width: r.width, height: r.height,
            fill: 'url(#hf-trim)' }));
          drawMarkOutline(g, 'trimmed', r.x, r.y, r.width, r.height);
        }
        const tip = svg('title');
        tip.textContent = 'trimmed: ' + bytes(b - a) + ' from ' + a + ' to ' + b + ' given back to the system';
        g.appendChild(tip);
        s.appendChild(g);
        if (rects.length) labels.push({ r: rects[0], text: 'trimmed ' + bytes(b - a) });
      }
      // Labels left to right in each row, pushed apart so none overlaps.
      labels.sort((p, q) => p.r.row - q.r.row || p.r.x - q.r.x);
      let row = -1; let free = 0;
      for (const { r, text } of labels) {
        if (r.row !== row) { row = r.row; free = 0; }
        const w = text.length * 6 + 6;
        const x = Math.min(Math.max(r.x, free), L.width - w);
        const t = svg('text', { class: 'mark-label', x, y: r.y - 3 });
        t.textContent = text;
        s.appendChild(t);
        free = x + w;
      }
    }

    drawOverview(order, first, last) {
      const m = this.run.model;
      const columns = 1000;
      const c = el('canvas', { width: columns, height: 36,
        title: 'the whole heap: each column shaded by the share of it free, amber for free' });
      const ctx = c.getContext('2d');
      const free = new Float64Array(columns); const inside = new Float64Array(columns);
      const per = Math.max(m.brk, 1) / columns;
      const add = (a, b, arr) => {
        for (let x = Math.floor(a / per); x < columns && x * per < b; x++) {
          const lo = Math.max(a, x * per); const hi = Math.min(b, (x + 1) * per);
          if (hi > lo) arr[x] += hi - lo;
        }
      };
      // The blocks cover the heap from the first one to the break without a
      // gap; only the free ones, fewer, are looked at one by one.
      if (order.length > 0) add(order[0], m.brk, inside);
      for (const b of m.blocks.values()) {
        if (!b.free) continue;
        const i = lowerBound(order, b.off);
        add(b.off + m.H, i + 1 < order.length ? order[i + 1] : m.brk, free);
      }
      const img = ctx.createImageData(columns, 1);
      for (let x = 0; x < columns; x++) {
        const [r, g, bl] = shade(inside[x] > 0 ? free[x] / inside[x] : 0, inside[x] > 0 ? 1 : 0);
        img.data[4 * x] = r; img.data[4 * x + 1] = g; img.data[4 * x + 2] = bl; img.data[4 * x + 3] = 255;
      }
      for (let y = 0; y < 36; y++) ctx.putImageData(img, 0, y);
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
      this.overviewBox.appendChild(c);
    }
  }

  // "F to L" (or "none" for a window past the run's end).
  function heldSteps(run) {
    return run.last >= run.first ? run.first + ' to ' + run.last : 'none, the heap after step ' + run.base;
  }

  function lowerBound(a, x) {
    let lo = 0; let hi = a.length;
    while (lo < hi) { const mid = (lo + hi) >> 1; if (a[mid] < x) lo = mid + 1; else hi = mid; }
    return lo;
  }

  // The colour of a stretch of heap with `freeShare` of what lies inside the
  // heap free and `insideShare` of it inside: in use dark blue, free amber,
  // above the break white. The free share goes on a square-root scale, so
  // that holes of a few per cent still show.
  const USED_RGB = [47, 93, 138]; const FREE_RGB = [240, 178, 84]; const OUT_RGB = [255, 255, 255];
  function shade(freeShare, insideShare) {
    const f = Math.sqrt(Math.max(0, Math.min(1, freeShare)));
    const out = [];
    for (let k = 0; k < 3; k++) {
      const inside = USED_RGB[k] * (1 - f) + FREE_RGB[k] * f;
      out.push(Math.round(inside * insideShare + OUT_RGB[k] * (1 - insideShare)));
    }
    return out;
  }

  // ---- charts and the timeline ----

  // About `count` round ticks from 0 to at least `top`, in steps of 1, 2 or
  // 5 times a power of ten (of the unit `unit`, so 1024 for KiB).
  function niceTicks(top, count, unit = 1) {
    const span = Math.max(top / unit, 1e-12);
    const raw = span / count;
    const p = 10 ** Math.floor(Math.log10(raw));
    const stepInUnit = [1, 2, 2.5, 5, 10].map((k) => k * p).find((v) => v >= raw) || 10 * p;
    const out = [];
    for (let v = 0; v <= span * (1 + 1e-9) + stepInUnit * 0.999 && out.length < 40; v += stepInUnit) {
      out.push(Math.round(v / stepInUnit) * stepInUnit * unit);
      if (v >= span) break;
    }
    return out;
  }
  // Tick labels for a byte axis: all in the one unit that fits the top.
  function byteTicks(top, count) {
    const u = byteUnit(Math.max(top, 1));
    const unit = 1024 ** u;
    const ticks = niceTicks(Math.max(top, 1), count, unit).map((v) => (u === 0 ? Math.round(v) : v))
      .filter((v, i, a) => a.indexOf(v) === i);
    return { ticks, unit: BYTE_UNITS[u], label: (v) => String(+(v / unit).toFixed(2)) };
  }
  const countLabel = (v) => (v >= 1e6 ? +(v / 1e6).toFixed(2) + 'M' : v >= 1e4 ? +(v / 1e3).toFixed(1) + 'k' : String(+v.toFixed(2)));

  // One line style a run, told apart by its dashes as well as its colour;
  // a comparison runs at most six.
  const POLICY_STYLE = [
    { stroke: '#17324d', dash: '', name: 'solid' },
    { stroke: '#b35c00', dash: '7 4', name: 'dashed' },
    { stroke: '#6a1b9a', dash: '2 3', name: 'dotted' },
    { stroke: '#2e7d32', dash: '10 3 2 3', name: 'dash-dot' },
    { stroke: '#c62828', dash: '12 6', name: 'long dashes' },
    { stroke: '#00838f', dash: '2 3 2 3 8 3', name: 'dot-dot-dash' },
  ];

  // A chart of one series: step on x, its value on y, one line a run.
  class Chart {
    constructor(page, s) {
      this.page = page; this.s = s;
      const runs = page.runs;
      this.idx = SERIES.findIndex((x) => x.key === s.key);
      this.box = el('figure', { class: 'chart', 'data-series': s.key });
      const unitName = s.unit === 'bytes' ? 'bytes' : s.unit === 'ratio' ? 'ratio' : 'blocks';
      this.box.appendChild(el('figcaption', { class: 'title', title: s.title }, s.title));
      this.values = el('div', { class: 'values' });
      this.box.appendChild(this.values);
      const W = 440; const Hh = 190; const M = { l: 54, r: 22, t: 10, b: 36 };
      this.W = W; this.Hh = Hh; this.M = M;
      let top = 0;
      for (const r of runs) for (const v of r.meta.series.high[this.idx]) if (v > top) top = v;
      if (s.unit === 'ratio' && top < 1e-6) top = 1;
      top = top || 1;
      let ticks; let fmt; let yName;
      if (s.unit === 'bytes') {
        const bt = byteTicks(top, 4);
        ticks = bt.ticks; fmt = bt.label; yName = 'bytes (' + bt.unit + ')';
      } else if (s.unit === 'ratio') {
        ticks = niceTicks(top, 4); fmt = (v) => String(+v.toFixed(3)); yName = 'ratio';
      } else {
        ticks = niceTicks(top, 4).map((v) => Math.round(v)).filter((v, i, a) => a.indexOf(v) === i);
        fmt = countLabel; yName = unitName;
      }
      this.top = ticks[ticks.length - 1] || top;
      this.steps = Math.max(page.steps, 1);
      const plotW = W - M.l - M.r; const plotH = Hh - M.t - M.b;
      this.X = (step) => M.l + (step / this.steps) * plotW;
      this.Y = (v) => M.t + plotH - (v / this.top) * plotH;
      const g = svg('svg', { viewBox: '0 0 ' + W + ' ' + Hh, role: 'img', 'aria-label': s.title + ' by step' });
      this.svg = g;
      for (const v of ticks) {
        const y = this.Y(v);
        g.appendChild(svg('line', { class: 'grid', x1: M.l, x2: W - M.r, y1: y, y2: y }));
        const t = svg('text', { class: 'tick', x: M.l - 4, y: y + 4, 'text-anchor': 'end' });
        t.textContent = fmt(v);
        g.appendChild(t);
      }
      for (const v of niceTicks(this.steps, 5).filter((v) => v <= this.steps && Number.isInteger(v))) {
        const x = this.X(v);
        g.appendChild(svg('line', { class: 'axis', x1: x, x2: x, y1: M.t + plotH, y2: M.t + plotH + 4 }));
        const t = svg('text', { class: 'tick', x, y: M.t + plotH + 15, 'text-anchor': 'middle' });
        t.textContent = countLabel(v);
        g.appendChild(t);
      }
      g.appendChild(svg('line', { class: 'axis', x1: M.l, x2: W - M.r, y1: M.t + plotH, y2: M.t + plotH }));
      g.appendChild(svg('line', { class: 'axis', x1: M.l, x2: M.l, y1: M.t, y2: M.t + plotH }));
      const xl = svg('text', { class: 'axis-label x', x: M.l + plotW / 2, y: Hh - 4, 'text-anchor': 'middle' });
      xl.textContent = 'step';
      const yl = svg('text', { class: 'axis-label y', x: 0, y: 0, 'text-anchor': 'middle',
        transform: 'translate(12 ' + (M.t + plotH / 2) + ') rotate(-90)' });
      yl.textContent = yName;
      g.append(xl, yl);
      // Each run: the range a point stands for as a band, its last value as a line.
      runs.forEach((r, k) => {
        const ser = r.meta.series; const per = ser.per_point; const style = POLICY_STYLE[k % POLICY_STYLE.length];
        if (per > 1) {
          const up = []; const down = [];
          for (let i = 0; i < ser.low[this.idx].length; i++) {
            const x0 = this.X(i * per); const x1 = this.X(Math.min((i + 1) * per, this.steps));
            up.push(x0 + ',' + this.Y(ser.high[this.idx][i]), x1 + ',' + this.Y(ser.high[this.idx][i]));
            down.push(x1 + ',' + this.Y(ser.low[this.idx][i]), x0 + ',' + this.Y(ser.low[this.idx][i]));
          }
          g.appendChild(svg('polygon', { class: 'band', points: up.concat(down.reverse()).join(' '),
            fill: style.stroke }));
        }
        const pts = [];
        const last = ser.last[this.idx];
        for (let i = 0; i < last.length; i++) pts.push(this.X(r.pointStep(i)) + ',' + this.Y(last[i]));
        g.appendChild(svg('polyline', { class: 'series', 'data-line': r.meta.policy, points: pts.join(' '),
          stroke: style.stroke, 'stroke-dasharray': style.dash }));
      });
      this.marker = svg('line', { class: 'now-line', y1: M.t, y2: M.t + plotH });
      this.hover = svg('line', { class: 'hover-line', y1: M.t, y2: M.t + plotH, visibility: 'hidden' });
      g.append(this.hover, this.marker);
      this.dots = runs.map((r, k) => {
        const d = svg('circle', { class: 'now-dot', r: 3.5, fill: POLICY_STYLE[k % POLICY_STYLE.length].stroke });
        g.appendChild(d);
        return d;
      });
      this.box.appendChild(g);
      this.readout = el('div', { class: 'readout' }, '\u00a0');
      this.box.appendChild(this.readout);
      const stepAt = (ev) => {
        const rect = g.getBoundingClientRect();
        const x = ((ev.clientX - rect.left) / rect.width) * W;
        return Math.max(0, Math.min(this.steps, Math.round(((x - M.l) / plotW) * this.steps)));
      };
      g.addEventListener('mousemove', (ev) => this.showHover(stepAt(ev)));
      g.addEventListener('mouseleave', () => {
        this.hover.setAttribute('visibility', 'hidden');
        this.readout.textContent = '\u00a0';
      });
      g.addEventListener('click', (ev) => page.go(stepAt(ev)));
    }
    show(value) {
      const u = this.s.unit;
      return u === 'ratio' ? ratio(value) : u === 'bytes' ? human(value) : String(value);
    }
    policyName(r) { return runName(r.meta); }
    showHover(step) {
      const x = this.X(step);
      this.hover.setAttribute('x1', x); this.hover.setAttribute('x2', x);
      this.hover.setAttribute('visibility', 'visible');
      this.readout.textContent = 'step ' + step + ': ' + this.page.runs.map((r) => {
        const { value, exact } = seriesValue(r, this.s.key, step);
        return (this.page.single ? '' : this.policyName(r) + ' ') + (exact ? '' : '≈') + this.show(value);
      }).join(' · ') + (seriesValue(this.page.runs[0], this.s.key, step).exact ? ''
        : ' (≈: the last value of the ' + this.page.runs[0].meta.series.per_point + ' steps around it)');
    }
    // The current step: its line, a dot on each run's value, the values.
    update(step, figures) {
      const x = this.X(step);
      this.marker.setAttribute('x1', x); this.marker.setAttribute('x2', x);
      this.values.replaceChildren();
      figures.forEach((f, k) => {
        const v = f[this.s.key];
        this.dots[k].setAttribute('cx', x); this.dots[k].setAttribute('cy', this.Y(v));
        const span = el('span', { class: 'value' });
        if (!this.page.single) {
          const key = svg('svg', { width: 22, height: 8, 'aria-hidden': 'true' });
          key.appendChild(svg('line', { x1: 0, y1: 4, x2: 22, y2: 4, stroke: POLICY_STYLE[k % POLICY_STYLE.length].stroke,
            'stroke-width': 2, 'stroke-dasharray': POLICY_STYLE[k % POLICY_STYLE.length].dash }));
          span.appendChild(key);
          span.appendChild(document.createTextNode(' ' + this.policyName(this.page.runs[k]) + ' '));
        }
        span.appendChild(document.createTextNode(this.show(v)));
        this.values.appendChild(span);
      });
      this.values.prepend(document.createTextNode('at step ' + step + ': '));
    }
  }

  // The chart's series at a step, from its points: exact when every point
  // is one step, else the last value of the steps the point stands for.
  function seriesValue(run, key, step) {
    const idx = SERIES.findIndex((s) => s.key === key);
    const ser = run.meta.series;
    const i = Math.min(Math.floor(step / ser.per_point), ser.last[idx].length - 1);
    return { value: ser.last[idx][i], exact: ser.per_point === 1 || run.pointStep(i) === step };
  }

  // The history of one run: step on x, address on y, drawn inside margins
  // that carry the ticks of both axes.
  const HIST = { w: 1200, h: 540, l: 78, r: 12, t: 10, b: 40 };
  function drawTimelineBase(run, canvas) {
    const t = run.meta.timeline;
    const ctx = canvas.getContext('2d');
    const w = HIST.w - HIST.l - HIST.r; const h = HIST.h - HIST.t - HIST.b;
    ctx.fillStyle = '#fbfbf9'; ctx.fillRect(0, 0, HIST.w, HIST.h);
    ctx.fillStyle = '#ffffff'; ctx.fillRect(HIST.l, HIST.t, w, h);
    const steps = t.steps + 1;
    const peak = Math.max(t.peak, 1);
    ctx.save();
    ctx.translate(HIST.l, HIST.t);
    const rgb = (c) => 'rgb(' + c.join(',') + ')';
    if (t.exact) {
      const seg = t.segments;
      for (let i = 0; i < seg.length; i += 5) {
        const x0 = (seg[i] / steps) * w; const x1 = (seg[i + 1] / steps) * w;
        const y0 = h - ((seg[i + 2] + seg[i + 3]) / peak) * h; const y1 = h - (seg[i + 2] / peak) * h;
        ctx.fillStyle = seg[i + 4] ? rgb(FREE_RGB) : rgb(USED_RGB);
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
          // Per cell: the share inside the heap, and the share of that in use.
          const inside = cells.charCodeAt(k) / 255; const used = cells.charCodeAt(k + 1) / 255;
          const [R, G, B] = shade(inside > 0 ? 1 - used : 0, inside);
          const p = ((t.rows - 1 - r) * t.columns + c) * 4;
          img.data[p] = R; img.data[p + 1] = G; img.data[p + 2] = B; img.data[p + 3] = 255;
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
    ctx.restore();
    // The axes: steps below, addresses at the left, in one byte unit.
    ctx.fillStyle = '#5b6570'; ctx.strokeStyle = '#9aa0a6'; ctx.lineWidth = 1;
    ctx.font = '13px system-ui, sans-serif';
    ctx.textAlign = 'center'; ctx.textBaseline = 'top';
    for (const v of niceTicks(t.steps, 8).filter((v) => v <= t.steps)) {
      const x = HIST.l + ((v + 0.5) / steps) * w;
      ctx.beginPath(); ctx.moveTo(x, HIST.t + h); ctx.lineTo(x, HIST.t + h + 5); ctx.stroke();
      ctx.fillText(countLabel(v), x, HIST.t + h + 7);
    }
    ctx.fillText('step', HIST.l + w / 2, HIST.t + h + 23);
    const bt = byteTicks(peak, 6);
    ctx.textAlign = 'right'; ctx.textBaseline = 'middle';
    for (const v of bt.ticks.filter((v) => v <= peak)) {
      const y = HIST.t + h - (v / peak) * h;
      ctx.beginPath(); ctx.moveTo(HIST.l - 5, y); ctx.lineTo(HIST.l, y); ctx.stroke();
      ctx.fillText(bt.label(v), HIST.l - 7, y);
    }
    ctx.save();
    ctx.translate(16, HIST.t + h / 2); ctx.rotate(-Math.PI / 2); ctx.textAlign = 'center';
    ctx.fillText('address (' + bt.unit + ')', 0, 0);
    ctx.restore();
    ctx.strokeRect(HIST.l + 0.5, HIST.t + 0.5, w - 1, h - 1);
  }

  function historyKey(raster) {
    const box = el('div', { class: 'history-key legend' });
    const item = (rgb, label, line) => {
      const s = svg('svg', { width: 22, height: 12, 'aria-hidden': 'true' });
      if (line) s.appendChild(svg('line', { x1: 11, y1: 0, x2: 11, y2: 12, stroke: 'var(--mark)', 'stroke-width': 2 }));
      else s.appendChild(svg('rect', { x: 0.5, y: 0.5, width: 21, height: 11, fill: 'rgb(' + rgb.join(',') + ')', stroke: '#999' }));
      const span = el('span', { class: 'entry' }); span.append(s, document.createTextNode(label));
      box.appendChild(span);
    };
    item(USED_RGB, 'in use');
    item(FREE_RGB, 'free');
    if (raster) item(shade(0.1, 1), 'partly free (shade by the share free, on a square-root scale: 10% free shown)');
    item(OUT_RGB, 'above the break');
    item(null, 'the current step', true);
    return box;
  }

  // ---- the page ----

  class Page {
    constructor(runs) {
      this.runs = runs;
      this.single = this.runs.length === 1;
      this.steps = Math.max(...this.runs.map((r) => r.steps));
      this.step = this.steps;
      this.equalWidths = false;
      this.holdPeak = false;
      // Until it is drawn at its opening step, the page answers no control.
      this.ready = false;
      this.firstDifference = this.single ? 0 : firstDifference(this.runs);
    }

    // Builds the page's elements, their controls disabled until the page is
    // drawn; a generator that yields between the parts.
    *build() {
      document.body.appendChild(sharedDefs());
      const controls = el('div', { id: 'controls' });
      this.prev = el('button', { id: 'prev', type: 'button', title: 'previous step (←)' }, '◀ prev');
      this.slider = el('input', { id: 'step', type: 'range', min: 0, max: this.steps, value: this.steps,
        'aria-label': 'step' });
      this.next = el('button', { id: 'next', type: 'button', title: 'next step (→)' }, 'next ▶');
      this.label = el('span', { id: 'step-label' });
      controls.append(this.prev, this.slider, this.next, this.label);
      document.body.appendChild(controls);
      const partial = this.runs[0];
      if (!partial.whole()) {
        document.body.appendChild(el('p', { class: 'window-held', id: 'held-steps' },
          'This page holds steps ' + heldSteps(partial) + ' of ' + this.steps + ' in full: their maps, ' +
          'commands and decisions. The charts and the history cover all ' + this.steps +
          ' steps; any other step shows what they say of it.'));
      }
      document.body.appendChild(legend(this.runs.some((r) => r.model.mapThreshold)));
      const view = el('div', { id: 'map-controls' });
      const radio = (id, value, text) => {
        const l = el('label');
        const i = el('input', { type: 'radio', name: 'widths', id, value });
        i.addEventListener('change', () => { this.equalWidths = value === 'equal'; this.redraw(); });
        l.append(i, document.createTextNode(' ' + text));
        return { l, i };
      };
      const bytesRadio = radio('width-bytes', 'bytes', 'widths by bytes');
      const equalRadio = radio('width-equal', 'equal', 'one cell per block');
      this.widthRadios = { bytes: bytesRadio.i, equal: equalRadio.i };
      const hold = el('label');
      this.holdBox = el('input', { type: 'checkbox', id: 'hold-peak' });
      this.holdBox.addEventListener('change', () => { this.holdPeak = this.holdBox.checked; this.redraw(); });
      const peak = Math.max(...this.runs.map((r) => r.peakBreak));
      hold.append(this.holdBox, document.createTextNode(' hold the map at the peak break (' + human(peak) + ')'));
      view.append(el('span', { class: 'sub' }, 'Map:'), bytesRadio.l, equalRadio.l, hold);
      if (!this.single) {
        const k = this.firstDifference;
        const a = el('a', { class: 'first-difference', href: '#step=' + k },
          k ? 'first difference: step ' + k
            : 'the ' + (this.runs[0].meta.configuration ? 'configurations' : 'policies') + ' choose alike throughout');
        if (!k) a.removeAttribute('href');
        view.appendChild(a);
      }
      document.body.appendChild(view);
      this.inputs = [this.prev, this.slider, this.next, bytesRadio.i, equalRadio.i, this.holdBox];
      for (const i of this.inputs) i.disabled = true;
      this.prev.addEventListener('click', () => this.go(this.step - 1));
      this.next.addEventListener('click', () => this.go(this.step + 1));
      this.slider.addEventListener('input', () => this.go(Number(this.slider.value)));
      document.addEventListener('keydown', (ev) => {
        if (ev.defaultPrevented) return;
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
      yield 'drawing the page…';

      document.body.appendChild(el('h2', {}, 'Over time'));
      if (!this.single) {
        const keys = el('div', { class: 'keys legend' });
        this.runs.forEach((r, k) => {
          const s = svg('svg', { width: 34, height: 10, 'aria-hidden': 'true' });
          s.appendChild(svg('line', { x1: 0, y1: 5, x2: 34, y2: 5, stroke: POLICY_STYLE[k % POLICY_STYLE.length].stroke, 'stroke-width': 2,
            'stroke-dasharray': POLICY_STYLE[k % POLICY_STYLE.length].dash }));
          const span = el('span', { class: 'entry' }); span.appendChild(s);
          span.appendChild(document.createTextNode(' ' + runName(r.meta) + ' (' +
            POLICY_STYLE[k % POLICY_STYLE.length].name + ')'));
          keys.appendChild(span);
        });
        document.body.appendChild(keys);
      }
      const charts = el('div', { class: 'charts' });
      this.charts = [];
      for (const s of SERIES) {
        const c = new Chart(this, s);
        charts.appendChild(c.box);
        this.charts.push(c);
        yield 'drawing the charts…';
      }
      document.body.appendChild(charts);

      document.body.appendChild(el('h2', {}, 'The whole history'));
      const raster = this.runs.some((r) => !r.meta.timeline.exact);
      document.body.appendChild(el('div', { class: 'sub' },
        'x: the step; y: the address, the break at the top edge of the coloured area.'));
      document.body.appendChild(historyKey(raster));
      this.timelines = [];
      for (const r of this.runs) {
        const box = el('div', { class: 'timeline' });
        if (!this.single) box.appendChild(el('div', { class: 'sub' }, runName(r.meta)));
        const canvas = el('canvas', { width: HIST.w, height: HIST.h,
          'aria-label': 'the heap over time, ' + runName(r.meta) });
        box.appendChild(canvas);
        if (!r.meta.timeline.exact) {
          box.appendChild(el('div', { class: 'sub' }, 'Too many blocks to draw one by one: each cell is ' +
            r.meta.timeline.steps_per_column + ' steps by ' + human(r.meta.timeline.bytes_per_row) +
            ', shaded by how much of it is free.'));
        }
        drawTimelineBase(r, canvas);
        const base = document.createElement('canvas');
        base.width = canvas.width; base.height = canvas.height;
        base.getContext('2d').drawImage(canvas, 0, 0);
        canvas.addEventListener('click', (ev) => this.go(this.stepAtX(canvas, ev, true)));
        document.body.appendChild(box);
        this.timelines.push({ canvas, base, run: r });
        yield 'drawing the history…';
      }

      document.body.appendChild(el('h2', {}, 'Metrics at the end'));
      // Configurations may differ in their models: each is named with its run.
      if (this.runs[0].meta.configuration) {
        for (const r of this.runs) {
          document.body.appendChild(el('div', { class: 'sub model' },
            r.meta.configuration + ': ' + modelText(r.meta.stats.model)));
        }
      } else {
        document.body.appendChild(el('div', { class: 'sub model' }, modelText(this.runs[0].meta.stats.model)));
      }
      document.body.appendChild(this.statsTable());
      document.body.appendChild(el('footer', {}, 'Keys: ← → step, Home and End go to the ends, ' +
        'PageUp and PageDown by a twentieth; with the map focused, ← → choose a block. ' +
        'Link to a step with #step=N at the end of the address.'));
    }

    // Widths by bytes when every block is at least 4 pixels wide so, else
    // one cell a block.
    chooseWidths() {
      const narrowest = Math.min(...this.views.map((v) => v.narrowestPixels()));
      this.equalWidths = !(narrowest >= 4);
    }

    statsTable() {
      const table = el('table', { class: 'stats' });
      const head = el('tr');
      head.appendChild(el('th', {}, 'metric'));
      for (const r of this.runs) head.appendChild(el('th', {}, r.meta.configuration || r.meta.policy));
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
      let share = (ev.clientX - rect.left) / rect.width;
      if (timeline) {
        const w = HIST.w - HIST.l - HIST.r;
        share = (share * HIST.w - HIST.l) / w;
      }
      return Math.round(share * (this.steps + (timeline ? 1 : 0)) - (timeline ? 0.5 : 0));
    }

    // The step #step=N names: N is decimal digits to the field's end, or
    // the field is ignored (0x10, 1e400, -1, NaN).
    hashStep() {
      const m = /(?:^#|&)step=(\d+)(?:&|$)/.exec(location.hash);
      return m ? Math.min(Number(m[1]), this.steps) : null;
    }

    go(step) {
      if (!this.ready) return;
      step = Math.max(0, Math.min(this.steps, Math.round(step)));
      if (!Number.isFinite(step)) return;
      this.step = step;
      this.redraw();
      this.writeStep();
    }

    writeStep() {
      try {
        history.replaceState(null, '', '#step=' + this.step);
      } catch (e) {
        // Some browsers refuse to touch the address of a page opened from disk.
      }
    }

    // Opens the controls of the page once it is drawn at its first step.
    open() {
      for (const i of this.inputs) i.disabled = false;
      this.ready = true;
      this.showControls();
      this.writeStep();
    }

    redraw() {
      if (this.ready) finish(this.drawing());
    }

    showControls() {
      const step = this.step;
      this.slider.value = String(step);
      this.prev.disabled = !this.ready || step === 0;
      this.next.disabled = !this.ready || step === this.steps;
      this.label.textContent = 'step ' + step + ' of ' + this.steps;
      this.widthRadios.equal.checked = this.equalWidths;
      this.widthRadios.bytes.checked = !this.equalWidths;
    }

    // Draws the page at this.step: a generator that yields after each run's
    // view, the larger part of the work.
    *drawing() {
      const step = this.step;
      this.showControls();
      for (const v of this.views) {
        v.render(step);
        yield 'drawing step ' + step + '…';
      }
      const figures = this.runs.map((r) => (r.holds(step) ? r.figures() : r.figures(step)));
      for (const c of this.charts) c.update(step, figures);
      for (const t of this.timelines) {
        const ctx = t.canvas.getContext('2d');
        ctx.drawImage(t.base, 0, 0);
        const w = HIST.w - HIST.l - HIST.r;
        const x = HIST.l + ((step + 0.5) / (this.steps + 1)) * w;
        ctx.strokeStyle = '#d9480f'; ctx.lineWidth = 2;
        ctx.beginPath(); ctx.moveTo(x, HIST.t); ctx.lineTo(x, HIST.h - HIST.b); ctx.stroke();
      }
      document.documentElement.dataset.step = String(step);
    }
  }

  // The page's tests replay a page's data outside a browser.
  if (TEST) {
    Object.assign(TEST, { Run, readRuns, commandAsWritten, decodeBase64, firstDifference, seriesValue, human });
    return;
  }

  // Reads the runs, builds the page and opens it at the step the address
  // names, else the last one the page holds, in place of the line `progress`.
  function* loading(progress) {
    const parts = Array.from(document.querySelectorAll('script.hf-commands, script.hf-stream, script.hf-run'))
      .map((e) => ({ cls: e.classList[0], run: Number(e.dataset.run), textContent: e.textContent }));
    const runs = yield* readingRuns(parts);
    // The last step's decisions are read with its story.
    if (runs.length > 1) {
      for (const r of runs) {
        r.at(r.last);
        yield 'comparing the runs…';
      }
    }
    const page = new Page(runs);
    yield* page.build();
    const s = page.hashStep();
    const step = s === null ? page.runs[0].last : s;
    // The opening step decides the widths: by bytes if every block is wide enough.
    page.step = step;
    for (const v of page.views) {
      v.story = v.run.holds(step) ? v.run.at(step) : null;
      yield 'drawing step ' + step + '…';
    }
    page.chooseWidths();
    yield* page.drawing();
    progress.remove();
    page.open();
  }

  async function start() {
    const progress = el('p', { id: 'loading', role: 'status' }, 'reading the page…');
    document.body.appendChild(progress);
    try {
      await inSlices(loading(progress), (line) => { progress.textContent = line; });
    } catch (e) {
      progress.remove();
      document.body.appendChild(el('p', { class: 'error' }, 'This page cannot be shown: ' + e.message));
      throw e;
    }
    document.documentElement.dataset.ready = '1';
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
