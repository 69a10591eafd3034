// The upload page in a real browser against a real server: pick files, tick
// or untick the box, drop files, and lose the connection.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn, execSync } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const http = require('node:http');
const { chromium } = require('playwright-core');

const root = path.resolve(__dirname, '..', '..');
const bin = process.env.DROPQUAY_BIN || path.join(root, 'build', 'dropquay');

// A zip archive of stored entries: enough for a small EPUB.
function crc32(buf) {
  let c = ~0;
  for (let i = 0; i < buf.length; i++) {
    c ^= buf[i];
    for (let k = 0; k < 8; k++) c = (c >>> 1) ^ (0xedb88320 & -(c & 1));
  }
  return ~c >>> 0;
}

function zip(entries) {
  const locals = [];
  const centrals = [];
  let offset = 0;
  for (const [name, text] of entries) {
    const nameBuf = Buffer.from(name);
    const data = Buffer.from(text);
    const crc = crc32(data);
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0);
    local.writeUInt16LE(20, 4);
    local.writeUInt32LE(crc, 14);
    local.writeUInt32LE(data.length, 18);
    local.writeUInt32LE(data.length, 22);
    local.writeUInt16LE(nameBuf.length, 26);
    const central = Buffer.alloc(46);
    central.writeUInt32LE(0x02014b50, 0);
    central.writeUInt16LE(20, 4);
    central.writeUInt16LE(20, 6);
    central.writeUInt32LE(crc, 16);
    central.writeUInt32LE(data.length, 20);
    central.writeUInt32LE(data.length, 24);
    central.writeUInt16LE(nameBuf.length, 28);
    central.writeUInt32LE(offset, 42);
    locals.push(local, nameBuf, data);
    centrals.push(central, nameBuf);
    offset += local.length + nameBuf.length + data.length;
  }
  const cd = Buffer.concat(centrals);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(entries.length, 8);
  end.writeUInt16LE(entries.length, 10);
  end.writeUInt32LE(cd.length, 12);
  end.writeUInt32LE(offset, 16);
  return Buffer.concat([...locals, cd, end]);
}

function smallEpub() {
  return zip([
    ['mimetype', 'application/epub+zip'],
    ['META-INF/container.xml',
      '<?xml version="1.0"?>\n<container version="1.0" xmlns="urn:oasis:names:tc:opendocument:xmlns:container">' +
      '<rootfiles><rootfile full-path="content.opf" media-type="application/oebps-package+xml"/></rootfiles>' +
      '</container>\n'],
    ['content.opf',
      '<?xml version="1.0" encoding="UTF-8"?>\n<package xmlns="http://www.idpf.org/2007/opf" version="2.0" ' +
      'unique-identifier="id"><metadata xmlns:dc="http://purl.org/dc/elements/1.1/">' +
      '<dc:identifier id="id">browser-test-book</dc:identifier><dc:title>Browser Book</dc:title>' +
      '<dc:language>en</dc:language></metadata><manifest>' +
      '<item id="c1" href="c1.xhtml" media-type="application/xhtml+xml"/></manifest>' +
      '<spine><itemref idref="c1"/></spine></package>\n'],
    ['c1.xhtml',
      '<?xml version="1.0" encoding="UTF-8"?>\n<html xmlns="http://www.w3.org/1999/xhtml"><head>' +
      '<title>One</title></head><body><h1>One</h1><p>A sentence. Another one.</p></body></html>\n'],
  ]);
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

let server, browser, page, port, uploadDir, console;
const successLine = /^Uploading \((.*)\) is successful, saveFile\((\S+)\), convertFile\((\S+)\)$/;

before(async () => {
  assert.ok(fs.existsSync(bin), `the server program is built: ${bin}`);
  uploadDir = fs.mkdtempSync(path.join(os.tmpdir(), 'dropquay-browser-'));
  port = await freePort();
  console = '';
  server = spawn(bin, ['--port', String(port), '--upload-dir', uploadDir], { stdio: ['ignore', 'pipe', 'inherit'] });
  server.stdout.on('data', (d) => { console += d; });
  for (let i = 0; i < 100 && !(await reachable(port)); i++) await new Promise((r) => setTimeout(r, 50));
  const executablePath = execSync('command -v chromium', { encoding: 'utf8' }).trim();
  browser = await chromium.launch({
    executablePath,
    headless: true,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  page = await browser.newPage({ viewport: { width: 480, height: 800 } });
  await page.goto(`http://127.0.0.1:${port}/`);
});

after(async () => {
  if (browser) await browser.close();
  if (server && server.exitCode === null) server.kill('SIGKILL');
  if (uploadDir) fs.rmSync(uploadDir, { recursive: true, force: true });
});

function files() {
  return fs.readdirSync(uploadDir).sort();
}

// Waits until `n` result entries are finished and returns their lines.
async function resultLines(n) {
  await page.waitForFunction((k) => document.querySelectorAll('#upload-result .upload-item.done').length >= k, n,
    { timeout: 20000 });
  return page.$$eval('#upload-result .upload-item.done .upload-line', (els) => els.map((e) => e.textContent));
}

test('the page loads with its style and script', async () => {
  assert.equal(await page.title(), 'Kobo WiFi Transfer');
  assert.equal(await page.getAttribute('#upload-file', 'multiple'), 'multiple');
  assert.ok(await page.isChecked('#upload-converted'));
  const background = await page.$eval('#upload-btn', (e) => getComputedStyle(e).backgroundColor);
  assert.equal(background, 'rgb(0, 0, 0)');
  if (process.env.DQ_SCREENSHOT) await page.screenshot({ path: process.env.DQ_SCREENSHOT, fullPage: true });
});

test('no style rule needs a browser to know both forms of a pseudo-element', async () => {
  // One unknown selector drops its whole rule, and older browsers know only
  // the prefixed forms.
  const mixed = await page.evaluate(() => [...document.styleSheets]
    .flatMap((s) => [...s.cssRules])
    .map((r) => r.selectorText || '')
    .filter((t) => {
      const parts = t.split(',');
      return parts.some((p) => /::-webkit-/.test(p)) && parts.some((p) => /::(?!-webkit-)/.test(p));
    }));
  assert.deepEqual(mixed, []);
});

test('tapping the label ticks and unticks the box', async () => {
  await page.click('.converted-level');
  assert.equal(await page.isChecked('#upload-converted'), false);
  await page.click('.converted-level');
  assert.ok(await page.isChecked('#upload-converted'));
});

test('an EPUB sent with the box ticked is converted', async () => {
  const book = smallEpub();
  await page.setInputFiles('#upload-file', { name: 'book.epub', mimeType: 'application/epub+zip', buffer: book });
  await page.click('#upload-btn');
  const [line] = await resultLines(1);
  const m = successLine.exec(line);
  assert.ok(m, line);
  assert.equal(m[1], path.join(uploadDir, 'book.kepub.epub'));
  assert.deepEqual(files(), ['book.kepub.epub']);
  const out = fs.readFileSync(path.join(uploadDir, 'book.kepub.epub'));
  assert.equal(out.subarray(30, 38).toString(), 'mimetype');
  assert.match(console, /uploadFile \(book\.epub\) \(1\) \n/);
});

test('without the box the file is stored as sent, several files one after another', async () => {
  await page.uncheck('#upload-converted');
  const book = smallEpub();
  await page.setInputFiles('#upload-file', [
    { name: 'plain.epub', mimeType: 'application/epub+zip', buffer: book },
    { name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from('some notes') },
  ]);
  await page.click('#upload-btn');
  const lines = await resultLines(3);
  const m1 = successLine.exec(lines[1]);
  const m2 = successLine.exec(lines[2]);
  assert.ok(m1 && m2, lines.join('\n'));
  assert.equal(m1[1], path.join(uploadDir, 'plain.epub'));
  assert.equal(m2[1], path.join(uploadDir, 'notes.txt'));
  assert.deepEqual(files(), ['book.kepub.epub', 'notes.txt', 'plain.epub']);
  assert.ok(fs.readFileSync(path.join(uploadDir, 'plain.epub')).equals(book));
  assert.match(console, /uploadFile \(plain\.epub\) \(\) \n/);
});

test('a file dropped on the page is uploaded', async () => {
  const dt = await page.evaluateHandle(() => {
    const d = new DataTransfer();
    d.items.add(new File(['dropped bytes'], 'dropped.txt', { type: 'text/plain' }));
    return d;
  });
  await page.dispatchEvent('body', 'dragenter', { dataTransfer: dt });
  await page.dispatchEvent('body', 'drop', { dataTransfer: dt });
  const lines = await resultLines(4);
  assert.equal(successLine.exec(lines[3])[1], path.join(uploadDir, 'dropped.txt'));
  assert.equal(fs.readFileSync(path.join(uploadDir, 'dropped.txt'), 'utf8'), 'dropped bytes');
});

test('a failure answer is shown as it came', async () => {
  await page.check('#upload-converted');
  await page.setInputFiles('#upload-file', { name: 'fake.epub', mimeType: 'application/epub+zip',
    buffer: Buffer.from('not a zip') });
  await page.click('#upload-btn');
  const lines = await resultLines(5);
  assert.equal(lines[4], 'Error: (zip: not a valid zip file)');
  if (process.env.DQ_SCREENSHOT) {
    await page.screenshot({ path: process.env.DQ_SCREENSHOT.replace(/\.png$/, '-results.png'), fullPage: true });
  }
  assert.equal(await page.$$eval('#upload-result .upload-item.failed', (e) => e.length), 1);
});

test('an unreachable device is said so', async () => {
  server.kill('SIGKILL');
  await new Promise((r) => server.once('exit', r));
  await page.setInputFiles('#upload-file', { name: 'late.txt', mimeType: 'text/plain', buffer: Buffer.from('x') });
  await page.click('#upload-btn');
  const lines = await resultLines(6);
  assert.match(lines[5], /could not be reached/);
});
