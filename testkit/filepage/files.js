// Opens the file page's raw files in headless Chromium as a signed-in member would, from a page
// served beside /dovrel/ on one origin, and reports what the browser saw as one JSON line.
//
//   node files.js <chromium> <dovreld host:port> <login cookie> <copy folder> <download folder>
//
// A small server stands in for the instance's entry: it serves /page itself and passes /dovrel/
// on to dovreld. The copy folder is demo/code/dev-1 on disk, where the test put its files; this
// script changes one of them between two reads.
'use strict';

const fs = require('fs');
const path = require('path');
const entry = require('./entry');

const [chromium, upstream, loginCookie, copyDir, downloadDir] = process.argv.slice(2);
const raw = '/dovrel/api/fs/raw/demo/code/dev-1/';
const step = (what) => process.stderr.write(what + '\n');

// What the entry passed on of the video's own request (the only one with "?v=1"): the range it
// asked for, the answer's status and range, and the bytes that went through to the browser.
let videoSeen;
const videoPassed = new Promise((resolve) => { videoSeen = resolve; });

// What the entry sees of the video's answer.
function watchVideo(req, answer) {
  if (!req.url.endsWith('?v=1')) return;
  const chunks = [];
  answer.on('data', (c) => chunks.push(c));
  const done = () => videoSeen({asked: req.headers.range || '', status: answer.statusCode,
                                range: answer.headers['content-range'] || '',
                                bytes: Buffer.concat(chunks).toString('hex')});
  answer.on('end', done);
  answer.on('close', done);
}

// What a script of a served document managed to read: it writes its findings into the
// document's data-report attribute.
async function served(page, name) {
  const response = await page.goto('http://lab.test' + raw + name, {waitUntil: 'load'});
  await page.waitForFunction(() => document.documentElement.getAttribute('data-report'), {timeout: 30000});
  const report = JSON.parse(await page.evaluate(() => document.documentElement.getAttribute('data-report')));
  report.csp = response.headers()['content-security-policy'] || '';
  return report;
}

async function main() {
  const {server, browser} = await entry.open(chromium, upstream,
                                             '<!doctype html><title>files</title><body>top</body>',
                                             {answer: watchVideo}, ['--autoplay-policy=no-user-gesture-required']);
  const out = {};
  try {
    // Readable by the page's own scripts, so that a sandbox failing to hide it would show.
    await browser.setCookie({name: 'talvora_auth', value: loginCookie, domain: 'lab.test', path: '/'});
    const page = await browser.newPage();
    await page.goto('http://lab.test/page', {waitUntil: 'load'});
    step('control');
    out.control = await page.evaluate(async () => ({
      cookie: document.cookie.includes('talvora_auth='),
      api: (await fetch('/dovrel/api/fs/list?path=demo')).status,
    }));

    const other = await browser.newPage();
    step('html');
    out.html = await served(other, 'evil.html');
    step('svg');
    out.svg = await served(other, 'evil.svg');

    step('text');
    const text = await other.goto('http://lab.test' + raw + 'note.txt', {waitUntil: 'load'});
    out.text = await other.evaluate(() => ({
      type: document.contentType, bold: document.querySelector('b') !== null, title: document.title,
      shown: document.body.innerText,
    }));
    out.text.status = text.status();

    // A download keeps its name and bytes.
    step('download');
    const cdp = await browser.target().createCDPSession();
    await cdp.send('Browser.setDownloadBehavior', {behavior: 'allow', downloadPath: downloadDir, eventsEnabled: true});
    const done = new Promise((resolve) => cdp.on('Browser.downloadProgress', (e) => {
      if (e.state === 'completed' || e.state === 'canceled') resolve(e.state);
    }));
    await page.evaluate((href) => {
      const a = document.createElement('a');
      a.href = href;
      document.body.appendChild(a);
      a.click();
    }, raw + encodeURIComponent('数据 v1.csv') + '?download=1');
    out.download = {state: await done, files: {}};
    for (const f of fs.readdirSync(downloadDir)) out.download.files[f] = fs.readFileSync(path.join(downloadDir, f)).toString('hex');

    // Ranges: a fetch asks for some bytes; a video (of a sound: an audio file plays in a video
    // element as well, and one is easily made) asks for its own.
    step('range');
    out.range = await page.evaluate(async (url) => {
      const r = await fetch(url, {headers: {Range: 'bytes=2-5'}});
      return {status: r.status, range: r.headers.get('Content-Range'), body: await r.text()};
    }, raw + 'clip.wav');
    step('video');
    const video = new Promise((resolve) => page.on('response', (r) => {
      if (r.url().endsWith('clip.wav?v=1')) resolve(r.status());
    }));
    await page.bringToFront();  // a page in the background defers loading its media
    const loaded = page.evaluate((url) => new Promise((resolve) => {
      const v = document.createElement('video');
      v.preload = 'auto';
      v.addEventListener('loadedmetadata', () => resolve('metadata ' + Math.round(v.duration)));
      v.addEventListener('error', () => resolve('error ' + (v.error && v.error.code)));
      v.src = url;
      document.body.appendChild(v);
    }), raw + 'clip.wav?v=1');
    // A video that never asks reports how its element stands instead of holding the run.
    let timer;
    const state = new Promise((resolve) => { timer = setTimeout(async () => resolve({timeout: true,
      state: await page.evaluate(() => { const v = document.querySelector('video');
        return v.networkState + ' ' + v.readyState; })}), 15000); });
    out.video = await Promise.race([video.then(async (status) => ({browser: status, element: await loaded,
                                                                   ...(await videoPassed)})), state]);
    clearTimeout(timer);

    // A file changed on disk is fetched anew, never taken from a cache.
    step('changing');
    const read = () => page.evaluate(async (url) => (await fetch(url)).text(), raw + 'changing.txt');
    const opened = async () => {
      const r = await other.goto('http://lab.test' + raw + 'changing.txt', {waitUntil: 'load'});
      return {text: await other.evaluate(() => document.body.innerText), cached: r.fromCache()};
    };
    out.changing = {first: await read(), firstOpen: await opened()};
    fs.writeFileSync(path.join(copyDir, 'changing.txt'), 'second');
    out.changing.second = await read();
    out.changing.secondOpen = await opened();
  } finally {
    await browser.close();
    server.close();
  }
  process.stdout.write(JSON.stringify(out) + '\n');
}

main().catch((e) => {
  process.stderr.write(String(e && e.stack || e) + '\n');
  process.exit(1);
});
