// Stand-in of the platform's web front end, run by the install's Node: it answers the login page
// (the supervisor's readiness probe) and echoes every other request, so a test sees what reached it.
const http = require("http");

const port = Number(process.env.PORT || 3000);
const host = process.env.HOSTNAME || "127.0.0.1";

http
  .createServer((req, res) => {
    if (req.url === "/login" || req.url.startsWith("/login?")) {
      res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
      res.end("<!doctype html><title>login</title><p>front end stand-in</p>\n");
      return;
    }
    res.writeHead(200, { "Content-Type": "application/json" });
    res.end(JSON.stringify({ front: "stand-in", method: req.method, url: req.url, headers: req.headers }) + "\n");
  })
  .listen(port, host, () => console.log(`front end stand-in on ${host}:${port}`));

for (const sig of ["SIGTERM", "SIGINT"]) process.on(sig, () => process.exit(0));
