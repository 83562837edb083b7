// Drives the terminal page in headless chromium: types a line, sees the agent's answer, resizes,
// reloads and checks that the opening snapshot brings the same screen back, then checks a
// screenshot of the terminal against the expected text drawn by the same page.
//
//   node browser.js <page URL> <output folder>
//
// Exits 0 when every check passed; otherwise prints what failed and exits 1.
'use strict';

const fs = require('fs');
const os = require('os');
const path = require('path');
const puppeteer = require('puppeteer-core');

const [url, outDir] = process.argv.slice(2);

function fail(msg) {
  console.error('FAIL: ' + msg);
  process.exitCode = 1;
  throw new Error(msg);
}

async function waitScreen(page, what, pred, timeoutMs = 15000) {
  try {
    await page.waitForFunction(pred, { timeout: timeoutMs, polling: 20 });
  } catch (e) {
    const lines = await page.evaluate(() => window.screenLines ? window.screenLines() : []);
    fail(`${what}; screen:\n${lines.join('\n')}`);
  }
}

(async () => {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'termweb-'));
  const browser = await puppeteer.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    userDataDir: profile,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync', '--font-render-hinting=none'],
  });
  try {
    const page = await browser.newPage();
    page.on('pageerror', (e) => console.error('page error: ' + e.message));
    await page.setViewport({ width: 1000, height: 1200 });
    await page.goto(url);
    await waitScreen(page, 'the terminal never became ready', () => window.termState && window.termState.ready);

    // Type a line; the agent answers it.
    await page.click('#term');
    await page.keyboard.type('say hello from the browser');
    await page.keyboard.press('Enter');
    await waitScreen(page, 'no answer to the typed line',
                     () => window.screenLines().includes('hello from the browser'));

    // Resize: the agent sees the new size of its terminal.
    await page.evaluate(() => window.term.resize(100, 30));
    await waitScreen(page, 'the agent did not see the new size', () => window.screenLines().includes('size 100x30'));
    const before = await page.evaluate(() => window.screenLines());

    // Reload: a fresh page at the same size gets the same screen from the snapshot.
    await page.reload();
    await waitScreen(page, 'the reloaded terminal never became ready', () => window.termState && window.termState.ready);
    const after = await page.evaluate(() => ({ lines: window.screenLines(), cols: window.term.cols,
                                                snapshots: window.termState.snapshots }));
    if (after.cols !== 100) fail(`reloaded at ${after.cols} columns`);
    if (after.snapshots < 1) fail('the reload got no snapshot');
    if (JSON.stringify(after.lines) !== JSON.stringify(before)) {
      fail(`screen after reload differs:\nbefore:\n${before.join('\n')}\nafter:\n${after.lines.join('\n')}`);
    }

    // The pixels: the terminal must look exactly like the expected text drawn by the same page.
    const expected = ['terminal banner', 'size 80x24', 'hello from the browser', 'size 100x30'];
    const got = after.lines.filter((l) => l !== '');
    if (JSON.stringify(got) !== JSON.stringify(expected)) fail(`screen text: ${JSON.stringify(got)}`);
    const rows = expected.concat(Array(30 - expected.length).fill(''));
    await page.evaluate(() => document.activeElement && document.activeElement.blur());
    await page.evaluate((r) => window.drawReference(r), rows);
    const shot = await (await page.$('#term .xterm-screen')).screenshot();
    const ref = await (await page.$('#ref .xterm-screen')).screenshot();
    if (outDir) {
      fs.writeFileSync(path.join(outDir, 'terminal.png'), shot);
      fs.writeFileSync(path.join(outDir, 'expected.png'), ref);
    }
    if (Buffer.compare(shot, ref) !== 0) fail('the screenshot differs from the expected text (see terminal.png, expected.png)');
    console.log('browser terminal: all checks passed');
  } finally {
    await browser.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
})().catch((e) => {
  if (!process.exitCode) console.error(e);
  process.exitCode = 1;
});
