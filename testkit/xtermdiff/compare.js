// Compares the holder's screen model with the browser terminal's emulator, case by case. For each
// case, terminal A is fed a program's output, as the browser is (in pieces); then
//  - direct: the model's own cells, cursor, modes and scrollback (the dump written by the test)
//    must equal A's;
//  - snapshot: terminal B, fed only the holder's snapshot of that output, must show A's screen;
//  - history: terminal C, fed the history lines joined by CR LF, must show A's scrollback lines;
//  - after: for cases that give more output, A and B fed it must still show the same.
// The emulator is the one the browser page loads (package.json pins it, with Unicode 11 widths).
//
// Usage: node compare.js <dir>. <dir>/cases.json lists {name, cols, rows, seed, raw, snap, dump,
// hist, histLines, after} with file names relative to <dir> (after is optional). Prints one JSON
// line per case: {"name", "diffs"}, or {"name", "threw"} when the browser's emulator itself failed
// on the output.
'use strict';

const fs = require('fs');
const path = require('path');
const { Terminal } = require('@xterm/headless');
const { Unicode11Addon } = require('@xterm/addon-unicode11');

const MAX_DIFFS = 12;
const SCROLLBACK = 5000;  // the history screen's
const CELL = '\x1e';
const FIELD = '\x1f';

function makeTerminal(cols, rows) {
  const t = new Terminal({ cols, rows, allowProposedApi: true, scrollback: SCROLLBACK, logLevel: 'off' });
  t.loadAddon(new Unicode11Addon());
  t.unicode.activeVersion = '11';
  return t;
}

// Writes the way the page's write does, without waiting on the event loop: the same parser runs
// on the same pieces, and what it throws is thrown here.
function write(t, data) {
  t._core.writeSync(data);
}

// splitmix64 over BigInt, the same stream of numbers for the same seed.
function rng(seed) {
  let s = BigInt.asUintN(64, BigInt(seed) * 0x9E3779B97F4A7C15n + 3n);
  return (n) => {
    s = BigInt.asUintN(64, s + 0x9E3779B97F4A7C15n);
    let z = s;
    z = BigInt.asUintN(64, (z ^ (z >> 30n)) * 0xBF58476D1CE4E5B9n);
    z = BigInt.asUintN(64, (z ^ (z >> 27n)) * 0x94D049BB133111EBn);
    return Number((z ^ (z >> 31n)) % BigInt(n));
  };
}

// Writes the output in pieces, as the browser gets it in messages. Pieces end only before an
// escape or after a control byte: the browser repairs wide characters at the ends of each piece of
// text it prints, so a piece boundary inside text can change its cells where autowrap is off.
function feed(t, bytes, seed) {
  const below = rng(seed);
  let start = 0;
  for (let i = 1; i < bytes.length; i++) {
    if (bytes[i] !== 0x1b && bytes[i - 1] >= 0x20) continue;
    if (i - start < 1 + below(512)) continue;
    write(t, bytes.subarray(start, i));
    start = i;
  }
  write(t, bytes.subarray(start));
}

function colour(mode, value) {
  switch (mode) {
    case 0x1000000: return `p16:${value & 0xff}`;
    case 0x2000000: return `p256:${value & 0xff}`;
    case 0x3000000: return `rgb:${(value >> 16) & 255},${(value >> 8) & 255},${value & 255}`;
    default: return '';
  }
}

function linkOf(t, cell) {
  const id = cell.extended.urlId;
  if (!id) return '';
  const data = t._core._oscLinkService.getLinkData(id);
  // The emulator forgets a link's target once no line of its buffer holds the link's start.
  return data ? `${data.id || ''};${data.uri}` : '?';
}

// Everything about one cell that the researcher sees, in the form the test's dump uses.
function cellKey(t, line, x, blankAsSpace) {
  const c = line.getCell(x);
  let chars = c.getChars();
  if (blankAsSpace && chars === '') chars = ' ';
  // A linked cell is drawn with a dashed underline whatever its own underline: both sides write
  // "link" there. The browser stores the text colour (SGR 59) as 0x3ffffff and then draws the
  // underline white, plainly a bug: both sides treat white underlines as the text colour.
  const link = linkOf(t, c);
  const underline = link ? 'link' : c.isUnderline() ? (c.extended._ext & 0x1c000000) >> 26 : 0;
  const ul = c.extended.underlineColor;
  const ulColour = underline && underline !== 'link' && ul !== 0x3ffffff ? colour(ul & 0x3000000, ul & 0xffffff) : '';
  const flags = (c.isBold() ? 'B' : '') + (c.isDim() ? 'D' : '') + (c.isItalic() ? 'I' : '') +
    (c.isBlink() ? 'K' : '') + (c.isInverse() ? 'V' : '') + (c.isInvisible() ? 'H' : '') +
    (c.isStrikethrough() ? 'S' : '') + (c.isOverline() ? 'O' : '') + (c.isProtected() ? 'P' : '');
  return [chars, c.getWidth(), colour(c.getFgColorMode(), c.getFgColor()),
    colour(c.getBgColorMode(), c.getBgColor()), flags, underline, ulColour, link].join(FIELD);
}

function rowKeys(t, line, cols, blankAsSpace) {
  const keys = [];
  for (let x = 0; x < cols; x++) keys.push(cellKey(t, line, x, blankAsSpace));
  return keys;
}

function modesOf(t) {
  const m = t.modes;
  const b = (v) => (v ? 1 : 0);
  return `ack=${b(m.applicationCursorKeysMode)} kp=${b(m.applicationKeypadMode)} bp=${b(m.bracketedPasteMode)} ` +
    `focus=${b(m.sendFocusMode)} origin=${b(m.originMode)} wrap=${b(m.wraparoundMode)} mouse=${m.mouseTrackingMode}`;
}

function cursorOf(t) {
  const buf = t.buffer.active;
  const core = t._core;
  const dec = core.coreService.decPrivateModes;
  return [Math.min(buf.cursorX, t.cols - 1), buf.cursorY, core.coreService.isCursorHidden ? 1 : 0,
    buf.type === 'alternate' ? 1 : 0, dec.cursorStyle || 'block',
    (dec.cursorBlink === undefined ? true : dec.cursorBlink) ? 1 : 0].join(' ');
}

// Compares two lists of rows of cell keys; fields of a link whose target is forgotten ('?') are
// not compared.
function compareRows(what, ours, theirs, diffs) {
  const n = Math.max(ours.length, theirs.length);
  for (let y = 0; y < n && diffs.length < MAX_DIFFS; y++) {
    const a = ours[y], b = theirs[y];
    if (!a || !b) {
      diffs.push(`${what} row ${y}: ${a ? 'only ours' : 'only the browser\'s'}`);
      continue;
    }
    for (let x = 0; x < Math.max(a.length, b.length) && diffs.length < MAX_DIFFS; x++) {
      let ka = a[x] || '', kb = b[x] || '';
      if (ka.endsWith(`${FIELD}?`) || kb.endsWith(`${FIELD}?`)) {
        ka = ka.slice(0, ka.lastIndexOf(FIELD));
        kb = kb.slice(0, kb.lastIndexOf(FIELD));
      }
      if (ka !== kb) {
        diffs.push(`${what} row ${y} col ${x}: ours ${JSON.stringify(ka.split(FIELD))} ` +
          `browser ${JSON.stringify(kb.split(FIELD))}`);
      }
    }
  }
}

function visibleRows(t, blankAsSpace) {
  const buf = t.buffer.active;
  const rows = [];
  for (let y = 0; y < t.rows; y++) rows.push(rowKeys(t, buf.getLine(buf.viewportY + y), t.cols, blankAsSpace));
  return rows;
}

function scrollbackRows(t, n, blankAsSpace) {
  const buf = t.buffer.normal;
  const rows = [];
  for (let y = 0; y < n; y++) rows.push(rowKeys(t, buf.getLine(y), t.cols, blankAsSpace));
  return rows;
}

// The test's dump: "C <cursor>", "M <modes>", then "R <cells>" per visible row and "S <cells>" per
// scrollback line, oldest first.
function parseDump(text) {
  const d = { cursor: '', modes: '', rows: [], scrollback: [] };
  for (const line of text.split('\n')) {
    const kind = line.slice(0, 1), rest = line.slice(2);
    if (kind === 'C') d.cursor = rest;
    else if (kind === 'M') d.modes = rest;
    else if (kind === 'R') d.rows.push(rest.split(CELL));
    else if (kind === 'S') d.scrollback.push(rest.split(CELL));
  }
  return d;
}

function compareCase(dir, c) {
  const raw = fs.readFileSync(path.join(dir, c.raw));
  const made = [];
  const fresh = () => {
    const t = makeTerminal(c.cols, c.rows);
    made.push(t);
    return t;
  };
  try {
    const a = fresh();
    try {
      feed(a, raw, c.seed);
    } catch (e) {
      // Only the output can make the browser's emulator throw: then there is nothing to compare.
      return { name: c.name, threw: String(e && e.message ? e.message : e) };
    }
    const diffs = [];

    // Direct: the model against the browser.
    const dump = parseDump(fs.readFileSync(path.join(dir, c.dump), 'utf8'));
    if (dump.cursor !== cursorOf(a)) diffs.push(`direct cursor: ours ${dump.cursor} browser ${cursorOf(a)}`);
    if (dump.modes !== modesOf(a)) diffs.push(`direct modes: ours ${dump.modes} browser ${modesOf(a)}`);
    compareRows('direct', dump.rows, visibleRows(a, false), diffs);
    const kept = a.buffer.normal.baseY;
    if (dump.scrollback.length !== kept) {
      diffs.push(`direct scrollback: ours ${dump.scrollback.length} lines, browser ${kept}`);
    }
    compareRows('direct scrollback', dump.scrollback, scrollbackRows(a, kept, false), diffs);

    // Snapshot: a fresh terminal fed the repaint shows the same screen.
    const b = fresh();
    write(b, fs.readFileSync(path.join(dir, c.snap)));
    if (cursorOf(b) !== cursorOf(a)) diffs.push(`snapshot cursor: ours ${cursorOf(b)} browser ${cursorOf(a)}`);
    // A repaint is applied at once, so it does not restore synchronized output.
    const modes = (t) => JSON.stringify({ ...t.modes, synchronizedOutputMode: undefined }) +
      t._core.coreMouseService.activeEncoding;
    if (modes(b) !== modes(a)) diffs.push(`snapshot modes: ours ${modes(b)} browser ${modes(a)}`);
    compareRows('snapshot', visibleRows(b, true), visibleRows(a, true), diffs);

    // History: the lines written one below the other show the browser's scrollback.
    const h = fresh();
    const lines = c.histLines;
    if (lines !== dump.scrollback.length) diffs.push(`history: ${lines} lines for ${dump.scrollback.length}`);
    write(h, fs.readFileSync(path.join(dir, c.hist)));
    compareRows('history', scrollbackRowsOf(h, lines), scrollbackRows(a, Math.min(lines, kept), true), diffs);

    // After the snapshot: the same output goes on the same way in both (cases that give some).
    if (c.after) {
      const after = fs.readFileSync(path.join(dir, c.after));
      write(a, after);
      write(b, after);
      if (cursorOf(b) !== cursorOf(a)) diffs.push(`after snapshot cursor: ours ${cursorOf(b)} browser ${cursorOf(a)}`);
      compareRows('after snapshot', visibleRows(b, true), visibleRows(a, true), diffs);
    }
    return { name: c.name, diffs };
  } catch (e) {
    // The repaint or the history made it throw: that is ours to fix.
    return { name: c.name, diffs: [`threw on our text: ${e && e.stack ? e.stack : e}`] };
  } finally {
    for (const t of made) t.dispose();
  }
}

// The first n lines of a terminal's buffer, scrolled off or not.
function scrollbackRowsOf(t, n) {
  const buf = t.buffer.normal;
  const rows = [];
  for (let y = 0; y < n; y++) rows.push(rowKeys(t, buf.getLine(y), t.cols, true));
  return rows;
}

function main() {
  const dir = process.argv[2];
  const cases = JSON.parse(fs.readFileSync(path.join(dir, 'cases.json'), 'utf8'));
  for (const c of cases) process.stdout.write(JSON.stringify(compareCase(dir, c)) + '\n');
}

main();
