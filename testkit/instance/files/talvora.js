// Stand-in of the Talvora agent daemon (`talvora --profile P daemon start --foreground`): it reads
// the profile's configuration, which lumbrant's before-step wrote, and answers its health port with
// the profile's name and whether it holds a token.
const fs = require("fs");
const http = require("http");
const path = require("path");

const args = process.argv.slice(2);
const at = args.indexOf("--profile");
const profile = at >= 0 ? args[at + 1] : "default";
const config = path.join(process.env.HOME || "/", ".talvora", "profiles", profile, "config.json");

function readConfig() {
  try {
    return JSON.parse(fs.readFileSync(config, "utf8"));
  } catch (e) {
    return {};
  }
}

const port = Number(process.env.TALVORA_DAEMON_HEALTH_PORT || 0);
http
  .createServer((req, res) => {
    const c = readConfig();
    res.writeHead(200, { "Content-Type": "application/json" });
    res.end(
      JSON.stringify({
        status: "ok",
        profile: profile,
        runtime_name: c.runtime_name || "",
        server_url: c.server_url || "",
        has_token: typeof c.token === "string" && c.token !== "",
      }) + "\n",
    );
  })
  .listen(port, "127.0.0.1", () => console.log(`agent daemon stand-in, profile ${profile}, on port ${port}`));

for (const sig of ["SIGTERM", "SIGINT"]) process.on(sig, () => process.exit(0));
