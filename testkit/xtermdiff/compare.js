// Compares two terminals per case: one fed a program's output, one fed the holder's snapshot of
// that output. Both are the emulator browser terminals use, with Unicode 11 widths.
//
// Usage: node compare.js <dir>. <dir>/cases.json lists {name, cols, rows, raw, snap} with file
// names relative to <dir>. Prints one JSON line per case: {"name":..., "diffs":[...]}; an empty
// list means the two terminals show the same cells, attributes, cursor and modes.
'use strict';

const fs = require('fs');
const path = require('path');
const { Terminal } = require('@xterm/headless');
const { Unicode11Addon } = require('@xterm/addon-unicode11');

const MAX_DIFFS = 20;

function makeTerminal(cols, rows) {
  const t = new Terminal({ cols, rows, allowProposedApi: true, scrollback: 1000 });
  t.loadAddon(new Unicode11Addon());
  t.unicode.activeVersion = '11';
  return t;
}

function write(t, bytes) {
  return new Promise((resolve) => t.write(bytes, resolve));
}

// Everything about one cell that a repaint must reproduce.
function cellState(t, line, x) {
  const c = line.getCell(x);
  const ext = c.extended;
  let url = '';
  if (ext.urlId) {
    const data = t._core._oscLinkService.getLinkData(ext.urlId);
    url = data ? `${data.id || ''};${data.uri}` : '?';
  }
  const chars = c.getChars() === '' ? ' ' : c.getChars();
  return {
    chars,
    width: c.getWidth(),
    fg: `${c.getFgColorMode()}/${c.getFgColor()}`,
    bg: `${c.getBgColorMode()}/${c.getBgColor()}`,
    bold: c.isBold(),
    dim: c.isDim(),
    italic: c.isItalic(),
    underline: c.isUnderline() ? ext.underlineStyle : 0,
    underlineColor: c.isUnderline() ? ext.underlineColor : 0,
    blink: c.isBlink(),
    inverse: c.isInverse(),
    invisible: c.isInvisible(),
    strike: c.isStrikethrough(),
    url,
  };
}

function terminalState(t) {
  const core = t._core;
  const buf = t.buffer.active;
  const dec = core.coreService.decPrivateModes;
  // A repaint is applied at once, so it does not restore synchronized output.
  const modes = { ...t.modes, synchronizedOutputMode: undefined };
  return {
    buffer: buf.type,
    cursorX: Math.min(buf.cursorX, t.cols - 1),
    cursorY: buf.cursorY,
    cursorHidden: core.coreService.isCursorHidden,
    // A repaint always sets the cursor's shape; one the program never set is a blinking block.
    cursorStyle: dec.cursorStyle || 'block',
    cursorBlink: dec.cursorBlink === undefined ? true : dec.cursorBlink,
    modes: JSON.stringify(modes),
    mouseEncoding: core.coreMouseService.activeEncoding,
  };
}

function compare(a, b, rows, cols) {
  const diffs = [];
  const sa = terminalState(a), sb = terminalState(b);
  for (const k of Object.keys(sa)) {
    if (sa[k] !== sb[k]) diffs.push(`${k}: output ${sa[k]} snapshot ${sb[k]}`);
  }
  const ba = a.buffer.active, bb = b.buffer.active;
  for (let y = 0; y < rows && diffs.length < MAX_DIFFS; y++) {
    const la = ba.getLine(ba.viewportY + y), lb = bb.getLine(bb.viewportY + y);
    for (let x = 0; x < cols && diffs.length < MAX_DIFFS; x++) {
      const ca = cellState(a, la, x), cb = cellState(b, lb, x);
      for (const k of Object.keys(ca)) {
        // The emulator forgets a link's target once the line that opened it has left its buffer,
        // while later cells still carry the link; the repaint cannot be compared there.
        if (k === 'url' && ca[k] === '?') continue;
        if (ca[k] !== cb[k]) {
          diffs.push(`row ${y} col ${x} ${k}: output ${JSON.stringify(ca[k])} snapshot ${JSON.stringify(cb[k])}`);
        }
      }
    }
  }
  return diffs;
}

async function main() {
  const dir = process.argv[2];
  const cases = JSON.parse(fs.readFileSync(path.join(dir, 'cases.json'), 'utf8'));
  for (const c of cases) {
    const a = makeTerminal(c.cols, c.rows), b = makeTerminal(c.cols, c.rows);
    await write(a, fs.readFileSync(path.join(dir, c.raw)));
    await write(b, fs.readFileSync(path.join(dir, c.snap)));
    process.stdout.write(JSON.stringify({ name: c.name, diffs: compare(a, b, c.rows, c.cols) }) + '\n');
    a.dispose();
    b.dispose();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
