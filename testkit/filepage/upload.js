// Uploads a file through the file page's resumable uploads in headless Chromium as a signed-in
// member would, from a page served beside /dovrel/ on one origin, cutting the connection in the
// middle of the second chunk; then saves a file with a stale ETag. Reports one JSON line.
//
//   node upload.js <chromium> <dovreld host:port> <login cookie> <file to upload> <target area path>
//                  <area path to save> <its file on disk>
//
// The entry stand-in (entry.js) passes 10 MiB of the second chunk on and then drops both
// connections, as a network that fails would.
'use strict';

const fs = require('fs');
const entry = require('./entry');

const [chromium, upstream, loginCookie, source, target, savePath, saveFile] = process.argv.slice(2);
const step = (what) => process.stderr.write(what + '\n');
const kCutAfter = 10 << 20;

let cut = null;  // what the entry saw of the chunk it cut

// Passes the second chunk's first 10 MiB on, then drops both connections.
function cutSecondChunk(req, up) {
  if (cut || req.method !== 'PUT' || !/\/uploads\/[0-9a-f]{32}\?offset=[1-9]/.test(req.url)) return false;
  cut = {url: req.url, passed: 0};
  req.on('data', (piece) => {
    if (cut.done) return;
    cut.passed += piece.length;
    up.write(piece);
    if (cut.passed >= kCutAfter) {
      cut.done = true;
      up.destroy();
      req.socket.destroy();
    }
  });
  return true;
}

// The page's uploader: create, chunks at the offset the service has, a broken chunk resumed from
// what arrived, finish.
async function upload(page, areaPath) {
  return page.evaluate(async (areaPath) => {
    const file = document.querySelector('input').files[0];
    let r = await fetch('/dovrel/api/fs/uploads', {method: 'POST', headers: {'Content-Type': 'application/json'},
                                                   body: JSON.stringify({path: areaPath, size: file.size})});
    const up = await r.json();
    if (r.status !== 201) return {create: r.status, answer: up};
    const log = [];
    let received = 0;
    while (received < file.size) {
      const end = Math.min(received + up.chunk_size, file.size);
      try {
        r = await fetch(`/dovrel/api/fs/uploads/${up.id}?offset=${received}`,
                        {method: 'PUT', body: file.slice(received, end)});
        const a = await r.json();
        const told = r.status === 200 ? a.received : a.error && a.error.details && a.error.details.received;
        log.push({offset: received, status: r.status, received: told});
        if (typeof told !== 'number') return {log, failed: a};
        received = told;
      } catch (e) {
        const s = await (await fetch(`/dovrel/api/fs/uploads/${up.id}`)).json();
        log.push({offset: received, broken: String(e), resumeFrom: s.received});
        received = s.received;
      }
    }
    r = await fetch(`/dovrel/api/fs/uploads/${up.id}/finish`, {method: 'POST'});
    return {log, finish: r.status, written: await r.json()};
  }, areaPath);
}

async function main() {
  const {server, browser} = await entry.open(chromium, upstream,
                                             '<!doctype html><title>upload</title><body><input type="file"></body>',
                                             {body: cutSecondChunk});
  const out = {};
  try {
    await browser.setCookie({name: 'talvora_auth', value: loginCookie, domain: 'lab.test', path: '/',
                             httpOnly: true});
    const page = await browser.newPage();
    await page.goto('http://lab.test/page', {waitUntil: 'load'});
    step('upload');
    await (await page.$('input')).uploadFile(source);
    out.upload = await upload(page, target);
    out.cut = cut;

    // The editor opened the file; a session changed it before the member saved.
    step('save');
    const raw = '/dovrel/api/fs/raw/' + savePath;
    const etag = await page.evaluate(async (raw) => (await fetch(raw)).headers.get('ETag'), raw);
    fs.writeFileSync(saveFile, 'changed by the session, longer than before');
    out.save = await page.evaluate(async (savePath, etag) => {
      const r = await fetch('/dovrel/api/fs/file?path=' + encodeURIComponent(savePath),
                            {method: 'PUT', headers: {'If-Match': etag}, body: 'from the editor'});
      const a = await r.json();
      return {status: r.status, code: a.error && a.error.code, message: a.error && a.error.message};
    }, savePath, etag);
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
