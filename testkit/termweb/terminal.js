// A small browser terminal page: one terminal attached over a WebSocket with acknowledgements
// (version 2).
// The window size is kept in sessionStorage, so a reload attaches at the same size and gets the
// same screen back from the opening snapshot.
'use strict';

const options = {
  scrollback: 5000,
  allowProposedApi: true,
  fontFamily: 'monospace',
  fontSize: 14,
  cursorBlink: false,
  cursorInactiveStyle: 'none',
};

function newTerminal(el, cols, rows) {
  const t = new Terminal({ ...options, cols, rows });
  t.loadAddon(new Unicode11Addon.Unicode11Addon());
  t.unicode.activeVersion = '11';
  t.open(el);
  return t;
}

const saved = JSON.parse(sessionStorage.getItem('size') || 'null') || { cols: 80, rows: 24 };
const term = newTerminal(document.getElementById('term'), saved.cols, saved.rows);
const state = { ready: false, exit: null, snapshots: 0, hello: null, errors: [] };
window.term = term;
window.termState = state;

let received = 0; // terminal bytes processed, counted on from each snapshot's "sent"
// "?session=<id>" attaches to that session of dovreld (through the local default's front, which
// brings the login cookie); without it, to the test harness's own /ws.
const session = new URLSearchParams(location.search).get('session');
const wsPath = session ? `/dovrel/api/sessions/${encodeURIComponent(session)}/ws` : '/ws';
const ws = new WebSocket(`ws://${location.host}${wsPath}?v=2&cols=${term.cols}&rows=${term.rows}`);
ws.binaryType = 'arraybuffer';
const ack = () => ws.send(JSON.stringify({ type: 'ack', bytes: received }));

// A page that cannot show a terminal says why and what to do, rather than staying black.
const say = (lines) => term.write('\x1b[0m' + lines.join('\r\n') + '\r\n');
let opened = false; // a message has come: a terminal is attached
async function whyNoTerminal() {
  if (!session) {
    say(['这个页面显示一个会话的终端：在地址后面加上 ?session=<会话 id>。',
         'make run 打印的那几行会建一个会话，并打印它的终端地址。']);
    return;
  }
  let why = '连不上这个会话的终端。';
  try {
    const r = await fetch(`/dovrel/api/sessions/${encodeURIComponent(session)}`);
    const body = await r.json();
    if (!r.ok) {
      why = (body.error && body.error.message) || `协作服务回答 ${r.status}。`;
    } else if (!body.live) {
      why = '这个会话已经结束。';
    }
  } catch (e) {
    why = '协作服务没有回答：make run 还在运行吗？';
  }
  say([why, '新开一个会话：make run 打印的 sessions 那一行（POST /dovrel/api/sessions），再打开它打印的地址。']);
}
ws.onclose = () => {
  if (!opened) whyNoTerminal();
};

ws.onmessage = (ev) => {
  opened = true;
  if (typeof ev.data !== 'string') {
    const bytes = new Uint8Array(ev.data);
    term.write(bytes, () => {
      received += bytes.length;
      ack();
    });
    return;
  }
  const m = JSON.parse(ev.data);
  switch (m.type) {
    case 'hello':
      state.hello = m;
      break;
    case 'snapshot':
      if (m.reset) term.reset();
      term.write(m.data, () => {
        received = m.sent || 0;
        state.snapshots++;
      });
      break;
    case 'ready':
      term.write('', () => { state.ready = true; });
      break;
    case 'exit':
      state.exit = m;
      say(['', `[会话已结束${m.reason ? '：' + m.reason : ''}]`]);
      break;
    case 'error':
      state.errors.push(m);
      break;
  }
};

term.onData((d) => ws.send(new TextEncoder().encode(d)));
term.onResize(({ cols, rows }) => {
  sessionStorage.setItem('size', JSON.stringify({ cols, rows }));
  ws.send(JSON.stringify({ type: 'resize', cols, rows }));
});

// The visible screen as text, one string per row, trailing blanks cut.
window.screenLines = (t = term) => {
  const b = t.buffer.active;
  const lines = [];
  for (let y = 0; y < t.rows; y++) lines.push(b.getLine(b.viewportY + y).translateToString(true));
  return lines;
};

// Draws lines in a second terminal of the same size, to compare the two screens' pixels.
window.drawReference = (lines) => new Promise((resolve) => {
  const ref = newTerminal(document.getElementById('ref'), term.cols, term.rows);
  ref.write(lines.join('\r\n') + '\x1b[?25l', () => requestAnimationFrame(() => requestAnimationFrame(resolve)));
});
