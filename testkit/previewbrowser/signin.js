// Opens a preview in headless Chromium as a signed-in member would, and reports what the page
// showed as one JSON line on standard output.
//
//   node signin.js <chromium> <host rules> <login cookie> <preview url>
//
// The host rules send every name of the test (the main host and the preview hosts) to the
// service under test. The platform's login cookie is set on the main host first, as after a
// sign-in there; then the browser opens the preview URL and follows the gate's redirects to the
// page. The page is expected to fill #fetch (an answer it fetched) and #ws (what its WebSocket
// said); the report holds the redirects, the final URL, the page's texts and the cookies the
// browser keeps for the preview host.
const puppeteer = require('puppeteer-core');

async function main() {
  const [chromium, rules, loginCookie, url] = process.argv.slice(2);
  const main = new URL(url);
  const browser = await puppeteer.launch({
    executablePath: chromium,
    headless: true,
    args: ['--no-sandbox', '--no-proxy-server', `--host-resolver-rules=${rules}`,
           '--disable-features=HttpsUpgrades,HttpsFirstBalancedModeAutoEnable', '--disable-gpu'],
  });
  try {
    const page = await browser.newPage();
    await browser.setCookie({name: 'talvora_auth', value: loginCookie, domain: 'lab.test', path: '/', httpOnly: true});
    const response = await page.goto(url, {waitUntil: 'load', timeout: 60000});
    await page.waitForFunction(() => {
      const f = document.getElementById('fetch'), w = document.getElementById('ws');
      return f && w && f.textContent !== '…' && w.textContent !== '…';
    }, {timeout: 60000});
    const text = id => page.$eval(id, e => e.textContent);
    const cookies = await browser.cookies();
    process.stdout.write(JSON.stringify({
      redirects: response.request().redirectChain().map(r => r.url()),
      status: response.status(),
      url: page.url(),
      title: await page.title(),
      greeting: await text('#greeting'),
      fetch: await text('#fetch'),
      ws: await text('#ws'),
      previewCookies: cookies.filter(c => c.domain === main.hostname).map(c => c.name),
    }) + '\n');
  } finally {
    await browser.close();
  }
}

main().catch(e => {
  process.stderr.write(String(e && e.stack || e) + '\n');
  process.exit(1);
});
