// The instance's entry as the file page's browser tests meet it, and Chromium pointed at it: one
// origin (http://lab.test) that serves /page itself and passes everything else on to dovreld.
'use strict';

const http = require('http');
const path = require('path');
const puppeteer = require(path.join(__dirname, '..', 'previewbrowser', 'node_modules', 'puppeteer-core'));

// Starts the entry in front of upstream (dovreld's host:port), with html as /page, and a headless
// Chromium that reaches lab.test there. Hooks, both optional: answer(req, answer) sees each
// answer before it is passed on; body(req, up) may take over passing a request's body to up
// (returning true). Returns {server, browser}; close both when done.
async function open(chromium, upstream, html, hooks = {}, args = []) {
  const [upHost, upPort] = upstream.split(':');
  const server = http.createServer((req, res) => {
    if (req.url === '/page') {
      res.writeHead(200, {'Content-Type': 'text/html; charset=utf-8'});
      res.end(html);
      return;
    }
    const up = http.request({host: upHost, port: Number(upPort), method: req.method, path: req.url,
                             headers: req.headers}, (answer) => {
      res.writeHead(answer.statusCode, answer.headers);
      if (hooks.answer) hooks.answer(req, answer);
      answer.pipe(res);
    });
    up.on('error', () => { if (!res.destroyed && !res.headersSent) { res.writeHead(502); res.end(); } });
    if (!(hooks.body && hooks.body(req, up))) req.pipe(up);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const port = server.address().port;
  const browser = await puppeteer.launch({
    executablePath: chromium,
    headless: true,
    args: ['--no-sandbox', '--no-proxy-server', `--host-resolver-rules=MAP lab.test 127.0.0.1:${port}`,
           '--disable-features=HttpsUpgrades,HttpsFirstBalancedModeAutoEnable', '--disable-gpu', ...args],
  });
  return {server, browser};
}

module.exports = {open};
