// Opens a running session's terminal through the local default's front in headless chromium, as a
// newcomer would from the printed address, types a line and waits for the agent stand-in to echo
// it; also opens the terminal with 8 KiB of further cookies, as a browser that carries many. With
// --says, opens the page and waits for the text on its screen instead (a page that can show no
// terminal says why).
//
//   node road.js <page URL with ?session=ID>
//   node road.js --says <text> <page URL>
//
// Exits 0 when both terminals echoed the typed line, or the text showed; otherwise prints what
// failed and exits 1.
'use strict';

const fs = require('fs');
const os = require('os');
const path = require('path');
const puppeteer = require('puppeteer-core');

const args = process.argv.slice(2);
const says = args[0] === '--says' ? args[1] : null;
const url = says === null ? args[0] : args[2];

async function seeText(page, text) {
  await page.goto(url);
  try {
    await page.waitForFunction((t) => window.screenLines && window.screenLines().some((l) => l.includes(t)),
                               { timeout: 15000, polling: 50 }, text);
  } catch (e) {
    const lines = await page.evaluate(() => (window.screenLines ? window.screenLines() : []));
    throw new Error(`"${text}" never showed; screen:\n${lines.join('\n')}`);
  }
}

async function typeAndSee(page, text) {
  await page.goto(url);
  await page.waitForFunction(() => window.termState && (window.termState.ready || window.termState.errors.length),
                             { timeout: 15000, polling: 50 });
  const errors = await page.evaluate(() => window.termState.errors);
  if (errors.length) throw new Error('the terminal answered ' + JSON.stringify(errors));
  await page.click('#term');
  await page.keyboard.type(text);
  try {
    await page.waitForFunction((t) => window.screenLines().some((l) => l.includes(t)), { timeout: 15000, polling: 50 },
                               text);
  } catch (e) {
    const lines = await page.evaluate(() => window.screenLines());
    throw new Error(`"${text}" never came back; screen:\n${lines.join('\n')}`);
  }
}

(async () => {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'road-'));
  const browser = await puppeteer.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    userDataDir: profile,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync'],
  });
  try {
    const page = await browser.newPage();
    if (says !== null) {
      await seeText(page, says);
      console.log('road: the page said ' + says);
      return;
    }
    await typeAndSee(page, 'hello from the road');
    // 8 KiB of cookies on the page's origin go with the WebSocket's upgrade request too.
    const host = new URL(url).hostname;
    const cookies = [];
    for (let i = 0; i < 8; i++) cookies.push({ name: `filler${i}`, value: 'x'.repeat(1000), domain: host, path: '/' });
    await page.setCookie(...cookies);
    await typeAndSee(page, 'hello with many cookies');
    console.log('road: the terminal echoed both lines');
  } catch (e) {
    console.error('FAIL: ' + e.message);
    process.exitCode = 1;
  } finally {
    await browser.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
})();
