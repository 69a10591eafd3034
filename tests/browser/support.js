// What the browser test and the screenshot script share: small books made on
// the spot, a server on a free port with a scratch upload folder, and the
// headless browser.
'use strict';

const { spawn, execSync } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const http = require('node:http');
const zlib = require('node:zlib');
const { chromium } = require('playwright-core');

const root = path.resolve(__dirname, '..', '..');
const bin = process.env.DROPQUAY_BIN || path.join(root, 'build', 'dropquay');

function crc32(buf) {
  let c = ~0;
  for (let i = 0; i < buf.length; i++) {
    c ^= buf[i];
    for (let k = 0; k < 8; k++) c = (c >>> 1) ^ (0xedb88320 & -(c & 1));
  }
  return ~c >>> 0;
}

// A little-endian record of `size` bytes: [offset, width, value] fields.
function record(size, fields) {
  const b = Buffer.alloc(size);
  for (const [at, width, v] of fields) {
    if (width === 2) b.writeUInt16LE(v, at); else b.writeUInt32LE(v, at);
  }
  return b;
}

// A zip archive of stored entries: enough for a small EPUB.
function zip(entries) {
  const locals = [];
  const centrals = [];
  let offset = 0;
  for (const [name, text] of entries) {
    const nameBuf = Buffer.from(name);
    const data = Buffer.from(text);
    const crc = crc32(data);
    const n = data.length;
    const local = record(30, [[0, 4, 0x04034b50], [4, 2, 20], [14, 4, crc], [18, 4, n], [22, 4, n],
      [26, 2, nameBuf.length]]);
    const central = record(46, [[0, 4, 0x02014b50], [4, 2, 20], [6, 2, 20], [16, 4, crc], [20, 4, n], [24, 4, n],
      [28, 2, nameBuf.length], [42, 4, offset]]);
    locals.push(local, nameBuf, data);
    centrals.push(central, nameBuf);
    offset += local.length + nameBuf.length + n;
  }
  const cd = Buffer.concat(centrals);
  const end = record(22, [[0, 4, 0x06054b50], [8, 2, entries.length], [10, 2, entries.length], [12, 4, cd.length],
    [16, 4, offset]]);
  return Buffer.concat([...locals, cd, end]);
}

function xmlText(s) {
  return s.replace(/&/g, '&amp;').replace(/</g, '&lt;');
}

function pngChunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([len, body, crc]);
}

// A grey PNG cover of w x h pixels: a frame and a band, so that a
// thumbnail is seen to be one.
function coverPng(w = 60, h = 90) {
  const rows = [];
  for (let y = 0; y < h; y++) {
    const row = Buffer.alloc(w + 1);
    for (let x = 0; x < w; x++) {
      const frame = x < 3 || y < 3 || x >= w - 3 || y >= h - 3;
      const band = y > h * 0.3 && y < h * 0.45;
      row[x + 1] = frame || band ? 0x20 : 0xd0;
    }
    rows.push(row);
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr[8] = 8;  // bit depth; colour type 0 (grey)
  return Buffer.concat([Buffer.from('89504e470d0a1a0a', 'hex'), pngChunk('IHDR', ihdr),
    pngChunk('IDAT', zlib.deflateSync(Buffer.concat(rows))), pngChunk('IEND', Buffer.alloc(0))]);
}

// A small EPUB; `opts.title`, `opts.authors` and `opts.cover` (PNG bytes) go
// into its package document.
function epub(opts = {}) {
  const title = opts.title || 'Browser Book';
  const creators = (opts.authors || []).map((a) => `<dc:creator>${xmlText(a)}</dc:creator>`).join('');
  const coverItem = opts.cover
    ? '<item id="cover" href="cover.png" media-type="image/png" properties="cover-image"/>' : '';
  const entries = [
    ['mimetype', 'application/epub+zip'],
    ['META-INF/container.xml',
      '<?xml version="1.0"?>\n<container version="1.0" xmlns="urn:oasis:names:tc:opendocument:xmlns:container">' +
      '<rootfiles><rootfile full-path="content.opf" media-type="application/oebps-package+xml"/></rootfiles>' +
      '</container>\n'],
    ['content.opf',
      '<?xml version="1.0" encoding="UTF-8"?>\n<package xmlns="http://www.idpf.org/2007/opf" version="3.0" ' +
      'unique-identifier="id"><metadata xmlns:dc="http://purl.org/dc/elements/1.1/">' +
      `<dc:identifier id="id">browser-test-book</dc:identifier><dc:title>${xmlText(title)}</dc:title>` +
      `${creators}<dc:language>en</dc:language></metadata><manifest>` +
      `<item id="c1" href="c1.xhtml" media-type="application/xhtml+xml"/>${coverItem}</manifest>` +
      '<spine><itemref idref="c1"/></spine></package>\n'],
    ['c1.xhtml',
      '<?xml version="1.0" encoding="UTF-8"?>\n<html xmlns="http://www.w3.org/1999/xhtml"><head>' +
      '<title>One</title></head><body><h1>One</h1><p>A sentence. Another one.</p></body></html>\n'],
  ];
  if (opts.cover) entries.push(['cover.png', opts.cover]);
  return zip(entries);
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

function reachable(port) {
  return new Promise((resolve) => {
    const req = http.get({ host: '127.0.0.1', port, path: '/' }, (res) => {
      res.resume();
      resolve(res.statusCode === 200);
    });
    req.on('error', () => resolve(false));
  });
}

// The built server on a free port with a fresh upload folder. `console`
// gathers what it prints.
async function startServer() {
  if (!fs.existsSync(bin)) throw new Error(`the server program is not built: ${bin}`);
  const s = { uploadDir: fs.mkdtempSync(path.join(os.tmpdir(), 'dropquay-browser-')), console: '' };
  s.port = await freePort();
  s.url = `http://127.0.0.1:${s.port}/`;
  s.process = spawn(bin, ['--port', String(s.port), '--upload-dir', s.uploadDir],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  s.process.stdout.on('data', (d) => { s.console += d; });
  for (let i = 0; i < 100 && !(await reachable(s.port)); i++) await new Promise((r) => setTimeout(r, 50));
  s.stop = async () => {
    if (s.process.exitCode === null && s.process.signalCode === null) {
      s.process.kill('SIGKILL');
      await new Promise((r) => s.process.once('exit', r));
    }
  };
  s.cleanUp = async () => {
    await s.stop();
    fs.rmSync(s.uploadDir, { recursive: true, force: true });
  };
  return s;
}

function launchBrowser() {
  const executablePath = execSync('command -v chromium', { encoding: 'utf8' }).trim();
  return chromium.launch({
    executablePath,
    headless: true,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
}

// A phone held upright: 390 x 844 CSS pixels, touch, mobile layout rules.
const phone = { viewport: { width: 390, height: 844 }, deviceScaleFactor: 3, isMobile: true, hasTouch: true };

module.exports = { zip, epub, coverPng, startServer, launchBrowser, phone };
