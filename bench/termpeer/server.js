// The reference terminal server of the terminal benchmark: one pseudo-terminal from node-pty running
// the given program, served over ws at /ws. Output goes to every connected socket as binary
// messages; binary or text messages from a socket are written to the terminal.
//
//   node server.js <program> [args...]
//
// Prints "listening 127.0.0.1:<port>" once it serves.
'use strict';

const http = require('http');
const pty = require('node-pty');
const { WebSocketServer } = require('ws');

const [program, ...args] = process.argv.slice(2);
const term = pty.spawn(program, args, {
  name: 'xterm-256color',
  cols: 80,
  rows: 24,
  cwd: process.cwd(),
  env: { PATH: '/usr/bin:/bin', TERM: 'xterm-256color' },
  encoding: null,
});

const server = http.createServer((req, res) => {
  res.writeHead(404);
  res.end();
});
const wss = new WebSocketServer({ server, path: '/ws', perMessageDeflate: false });
const sockets = new Set();
// Output before the first client is kept for it, as a terminal server replays its recent output.
let early = [];
wss.on('connection', (ws) => {
  sockets.add(ws);
  if (early) {
    for (const buf of early) ws.send(buf, { binary: true });
    early = null;
  }
  ws.on('message', (data) => term.write(data));
  ws.on('close', () => sockets.delete(ws));
});
term.onData((buf) => {
  if (early) early.push(buf);
  for (const ws of sockets) ws.send(buf, { binary: true });
});
term.onExit(() => process.exit(0));
process.on('SIGTERM', () => {
  term.kill();
  process.exit(0);
});
server.listen(0, '127.0.0.1', () => {
  console.log(`listening 127.0.0.1:${server.address().port}`);
});
