// A phone's listening stream, for the audio tests: connects to /audiows, names a card,
// collects binary frames and prints one JSON line of what arrived.
//   node audio_listen.mjs <url> <card key> <frames> [ms limit]
import WebSocket from 'ws';

const [url, key, want, limit] = process.argv.slice(2);
const frames = Number(want);
const out = { text: [], sizes: [], pings: 0, closed: false, error: null, first_ms: null, pcm: '' };
let opened = 0;
const chunks = [];
const ws = new WebSocket(url, { perMessageDeflate: false });
let finished = false;
const finish = () => {
  if (finished) return;
  finished = true;
  out.pcm = Buffer.concat(chunks).toString('base64');
  // A pipe is written asynchronously: leave only once it took everything.
  process.stdout.write(JSON.stringify(out) + '\n', () => process.exit(0));
};
setTimeout(() => { ws.terminate(); finish(); }, Number(limit || 10000));
ws.on('open', () => { opened = Date.now(); ws.send(JSON.stringify({ key })); });
ws.on('ping', () => { out.pings += 1; });
ws.on('message', (data, binary) => {
  if (!binary) { out.text.push(data.toString()); return; }
  if (out.first_ms === null) out.first_ms = Date.now() - opened;
  out.sizes.push(data.length);
  chunks.push(Buffer.from(data));
  if (out.sizes.length >= frames) { ws.close(); finish(); }
});
ws.on('close', () => { out.closed = true; if (out.text.some((t) => t.includes('error'))) finish(); });
ws.on('error', (e) => { out.error = String(e.message || e); finish(); });
