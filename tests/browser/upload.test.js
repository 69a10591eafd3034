// The page in a real browser against a real server: pick files, tick or
// untick the box, drop files, read the results, cancel and retry, use the
// library panel on a phone, and lose the connection.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const acorn = require('acorn');
const { epub, coverPng, startServer, launchBrowser, phone } = require('./support');

const webDir = path.resolve(__dirname, '..', '..', 'web');

let server, browser, page, uploadDir;
// Script errors of every page, checked before the server is taken away.
const scriptErrors = [];

function watch(p) {
  p.on('pageerror', (e) => scriptErrors.push(String(e)));
  p.on('console', (m) => { if (m.type() === 'error') scriptErrors.push(m.text()); });
  return p;
}

before(async () => {
  server = await startServer();
  uploadDir = server.uploadDir;
  browser = await launchBrowser();
  page = watch(await browser.newPage({ viewport: { width: 480, height: 800 } }));
  await page.goto(server.url);
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.cleanUp();
});

function files() {
  // The books, without the server's lock.
  return fs.readdirSync(uploadDir).filter((n) => n !== '.dropquay-lock').sort();
}

// Waits until the upload of `name` is finished and returns its lines.
async function result(p, name) {
  const item = p.locator('#upload-result .upload-item.done').filter({
    has: p.locator('.upload-name', { hasText: new RegExp(`^${name.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`) }),
  }).last();
  await item.waitFor({ timeout: 20000 });
  return item.locator('.upload-line').allTextContents();
}

const saved = (name) => new RegExp(`^Saved ${name.replace(/[.()]/g, '\\$&')} \\((under )?\\d+(\\.\\d+)? s\\)$`);
const convertedTo = (name) => new RegExp(`^Converted to ${name.replace(/[.()]/g, '\\$&')} \\((under )?\\d+(\\.\\d+)? s\\)$`);

test('the scripts are ES5, for the e-reader\'s older browser', () => {
  const scripts = fs.readdirSync(webDir).filter((f) => f.endsWith('.js'));
  assert.ok(scripts.includes('upload.js'));
  for (const f of scripts) {
    assert.doesNotThrow(() => acorn.parse(fs.readFileSync(path.join(webDir, f), 'utf8'), { ecmaVersion: 5 }), f);
  }
});

test('the page loads with its style and script', async () => {
  assert.equal(await page.title(), 'Kobo WiFi Transfer');
  assert.equal(await page.getAttribute('#upload-file', 'multiple'), 'multiple');
  assert.ok(await page.isChecked('#upload-converted'));
  const background = await page.$eval('#upload-btn', (e) => getComputedStyle(e).backgroundColor);
  assert.equal(background, 'rgb(0, 0, 0)');
  assert.equal(await page.getAttribute('html', 'lang'), 'en');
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

test('an EPUB sent with the box ticked is converted, and said so in words', async () => {
  await page.setInputFiles('#upload-file', { name: 'book.epub', mimeType: 'application/epub+zip', buffer: epub() });
  await page.click('#upload-btn');
  const lines = await result(page, 'book.epub');
  assert.equal(lines.length, 2, lines.join('\n'));
  assert.match(lines[0], saved('book.epub'));
  assert.match(lines[1], convertedTo('book.kepub.epub'));
  assert.deepEqual(files(), ['book.kepub.epub']);
  const out = fs.readFileSync(path.join(uploadDir, 'book.kepub.epub'));
  assert.equal(out.subarray(30, 38).toString(), 'mimetype');
  assert.match(server.console, /uploadFile \(book\.epub\) \(1\) \n/);
  await page.waitForFunction(() => /Saved book\.epub/.test(document.getElementById('announce').textContent));
});

test('without the box the file is stored as sent, several files one after another', async () => {
  await page.uncheck('#upload-converted');
  const book = epub();
  await page.setInputFiles('#upload-file', [
    { name: 'plain.epub', mimeType: 'application/epub+zip', buffer: book },
    { name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from('some notes') },
  ]);
  await page.click('#upload-btn');
  assert.match((await result(page, 'plain.epub'))[0], saved('plain.epub'));
  assert.match((await result(page, 'notes.txt'))[0], saved('notes.txt'));
  assert.deepEqual(files(), ['book.kepub.epub', 'notes.txt', 'plain.epub']);
  assert.ok(fs.readFileSync(path.join(uploadDir, 'plain.epub')).equals(book));
  assert.match(server.console, /uploadFile \(plain\.epub\) \(\) \n/);
});

test('a file dropped on the page is uploaded', async () => {
  const dt = await page.evaluateHandle(() => {
    const d = new DataTransfer();
    d.items.add(new File(['dropped bytes'], 'dropped.txt', { type: 'text/plain' }));
    return d;
  });
  await page.dispatchEvent('body', 'dragenter', { dataTransfer: dt });
  await page.dispatchEvent('body', 'drop', { dataTransfer: dt });
  assert.match((await result(page, 'dropped.txt'))[0], saved('dropped.txt'));
  assert.equal(fs.readFileSync(path.join(uploadDir, 'dropped.txt'), 'utf8'), 'dropped bytes');
});

test('a failure is said in plain words, with the answer a click away', async () => {
  await page.check('#upload-converted');
  await page.setInputFiles('#upload-file', { name: 'fake.epub', mimeType: 'application/epub+zip',
    buffer: Buffer.from('not a zip') });
  await page.click('#upload-btn');
  assert.deepEqual(await result(page, 'fake.epub'), ['Saved fake.epub, but could not convert it.', 'It is not a valid EPUB: it is not a zip archive.']);
  const item = page.locator('#upload-result .upload-item.failed');
  assert.equal(await item.count(), 1);
  const detail = item.locator('.detail');
  assert.equal(await detail.isVisible(), false);
  await item.getByRole('button', { name: 'Show details' }).click();
  assert.equal(await detail.isVisible(), true);
  assert.equal(await detail.textContent(), 'Error: (zip: not a valid zip file)');
  assert.ok(files().includes('fake.epub'));
});

test('names are shown as text, never run as markup', async () => {
  const name = '<img src=x onerror=window.pwned=1>&amp;.txt';
  // Stored as the device's storage can hold it; either shown as text.
  const stored = '_img src=x onerror=window.pwned=1_&amp;.txt';
  await page.setInputFiles('#upload-file', { name, mimeType: 'text/plain', buffer: Buffer.from('x') });
  await page.click('#upload-btn');
  assert.match((await result(page, name))[0], saved(stored));
  await page.waitForFunction((n) => [...document.querySelectorAll('#library .book-title')]
    .some((e) => e.textContent === n), stored);
  assert.equal(await page.evaluate(() => window.pwned), undefined);
  assert.equal(await page.locator('#upload-result img, #library .book-text img').count(), 0);
});

// ---- on a phone -------------------------------------------------------------

async function phonePage() {
  const context = await browser.newContext(phone);
  const p = watch(await context.newPage());
  await p.goto(server.url);
  await p.waitForSelector('#library .library-space:not(:empty)');
  return p;
}

test('on a phone the page is laid out at its width, in one column, large enough to read and to touch', async () => {
  const p = await phonePage();
  try {
    const layout = await p.evaluate(() => ({
      width: window.innerWidth,
      scroll: document.documentElement.scrollWidth,
      viewport: document.querySelector('meta[name=viewport]').getAttribute('content'),
    }));
    assert.deepEqual(layout, { width: 390, scroll: 390, viewport: 'width=device-width, initial-scale=1' });
    // Every element that holds text directly, at 16 px or more as seen.
    const small = await p.evaluate(() => [...document.querySelectorAll('body *')]
      .filter((e) => e.offsetParent !== null && [...e.childNodes].some((n) => n.nodeType === 3 && n.data.trim()))
      .filter((e) => parseFloat(getComputedStyle(e).fontSize) < 16)
      .map((e) => e.className || e.tagName));
    assert.deepEqual(small, []);
    // Every control, at 44 px or more each way; the box counts with its label.
    const tiny = await p.evaluate(() => [...document.querySelectorAll('button, a, input, [role=button], label[for=upload-converted]')]
      .filter((e) => e.offsetParent !== null && e.type !== 'checkbox')
      .map((e) => [e.textContent || e.value || e.id, e.getBoundingClientRect()])
      .filter(([, r]) => r.width < 44 || r.height < 44)
      .map(([t, r]) => `${t}: ${Math.round(r.width)}x${Math.round(r.height)}`));
    assert.deepEqual(tiny, []);
    const [send, lib] = await p.$$eval('.send-panel, #library', (els) => els.map((e) => e.getBoundingClientRect())
      .map((r) => ({ left: r.left, top: r.top, bottom: r.bottom })));
    assert.equal(send.left, lib.left);
    assert.ok(lib.top >= send.bottom, 'the library comes below the form');
    // Turned sideways it still fits.
    await p.setViewportSize({ width: 844, height: 390 });
    assert.equal(await p.evaluate(() => document.documentElement.scrollWidth), 844);
  } finally {
    await p.context().close();
  }
});

test('on a phone: upload a book, find it in the library after a reload, delete it', async () => {
  const p = await phonePage();
  try {
    await p.setInputFiles('#upload-file', { name: 'Moby Dick.epub', mimeType: 'application/epub+zip',
      buffer: epub({ title: 'Moby Dick', authors: ['Herman Melville'], cover: coverPng() }) });
    await p.tap('#upload-btn');
    assert.match((await result(p, 'Moby Dick.epub'))[1], convertedTo('Moby Dick.kepub.epub'));
    await p.reload();
    const book = p.locator('#library .book').filter({ hasText: 'Moby Dick.kepub.epub' });
    await book.waitFor();
    assert.equal(await book.locator('.book-title').textContent(), 'Moby Dick');
    assert.equal(await book.locator('.book-authors').textContent(), 'Herman Melville');
    assert.match(await book.locator('.book-meta').textContent(), /^KEPUB · \d+(\.\d)? KB · \d+ \w{3} \d{4}$/);
    // Newest first, with its cover.
    assert.equal(await p.locator('#library .book').first().locator('.book-file').textContent(), 'Moby Dick.kepub.epub');
    await p.waitForFunction(() => {
      const img = document.querySelector('#library .book img.book-cover');
      return img && img.complete && img.naturalWidth === 60;
    });
    const href = await book.getByRole('link', { name: 'Download Moby Dick' }).getAttribute('href');
    const download = await p.evaluate(async (h) => (await fetch(h)).headers.get('content-disposition'), href);
    assert.equal(download, 'attachment; filename="Moby Dick.kepub.epub"; filename*=UTF-8\'\'Moby%20Dick.kepub.epub');

    await book.getByRole('button', { name: 'Delete Moby Dick' }).tap();
    // Nothing goes before it is confirmed; "Keep it" has the focus.
    assert.ok(files().includes('Moby Dick.kepub.epub'));
    assert.equal(await p.evaluate(() => document.activeElement.textContent), 'Keep it');
    await book.getByRole('button', { name: 'Yes, delete' }).tap();
    await book.waitFor({ state: 'detached' });
    assert.ok(!files().includes('Moby Dick.kepub.epub'));
    await p.waitForFunction(() => /Deleted Moby Dick\.kepub\.epub/.test(document.getElementById('announce').textContent));
  } finally {
    await p.context().close();
  }
});

test('on a phone: convert an EPUB from the library', async () => {
  fs.writeFileSync(path.join(uploadDir, 'Later.epub'), epub({ title: 'Later' }));
  const p = await phonePage();
  try {
    const book = p.locator('#library .book').filter({ hasText: 'Later.epub' });
    await book.getByRole('button', { name: 'Convert to KEPUB: Later' }).tap();
    await p.locator('#library .book-file', { hasText: 'Later.kepub.epub' }).waitFor();
    assert.match(await p.locator('#library .library-message').textContent(), convertedTo('Later.kepub.epub'));
    assert.ok(files().includes('Later.kepub.epub'));
    assert.ok(!files().includes('Later.epub'));
    // A KEPUB offers no conversion.
    const converted = p.locator('#library .book').filter({ hasText: 'Later.kepub.epub' });
    assert.equal(await converted.getByRole('button', { name: /Convert/ }).count(), 0);
  } finally {
    await p.context().close();
  }
});

test('an upload can be cancelled while it is sent, and tried again', async () => {
  const p = await phonePage();
  try {
    const cdp = await p.context().newCDPSession(p);
    await cdp.send('Network.emulateNetworkConditions',
      { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: 256 * 1024 });
    const big = Buffer.alloc(8 << 20, 'x');
    await p.setInputFiles('#upload-file', { name: 'slow.txt', mimeType: 'text/plain', buffer: big });
    await p.tap('#upload-btn');
    await p.waitForFunction(() => /Sending… [1-9]/.test(document.querySelector('.upload-item .upload-line').textContent));
    await p.getByRole('button', { name: 'Cancel slow.txt' }).tap();
    assert.deepEqual(await result(p, 'slow.txt'), ['Cancelled. Nothing was saved.']);
    // The server drops its temporary file once the client is gone.
    for (let i = 0; i < 100 && files().some((f) => f.startsWith('.')); i++) await new Promise((ok) => setTimeout(ok, 50));
    assert.ok(!files().some((f) => f === 'slow.txt' || f.startsWith('.')), files().join(', '));

    await cdp.send('Network.emulateNetworkConditions',
      { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: -1 });
    await p.getByRole('button', { name: 'Try again: slow.txt' }).tap();
    await p.waitForFunction(() => document.querySelector('.upload-item.ok'));
    assert.equal(fs.statSync(path.join(uploadDir, 'slow.txt')).size, big.length);
  } finally {
    await p.context().close();
  }
});

test('a file larger than the free space is refused before it is sent', async () => {
  const context = await browser.newContext(phone);
  const p = watch(await context.newPage());
  try {
    await p.route('**/api/books?*', (route) => route.fulfill({ contentType: 'application/json',
      body: JSON.stringify({ books: [], free: 1000, total: 5000 }) }));
    let sent = 0;
    p.on('request', (req) => { if (new URL(req.url()).pathname === '/upload') sent++; });
    await p.goto(server.url);
    await p.locator('.library-space', { hasText: '1 KB free of 5 KB' }).waitFor();
    await p.setInputFiles('#upload-file', { name: 'huge.txt', mimeType: 'text/plain', buffer: Buffer.alloc(4000) });
    await p.tap('#upload-btn');
    assert.deepEqual(await result(p, 'huge.txt'), ['Not sent: huge.txt needs 4 KB, and the e-reader has 1 KB free.']);
    assert.equal(sent, 0);
    assert.ok(!files().includes('huge.txt'));
  } finally {
    await context.close();
  }
});

test('the drop zone and the buttons work from the keyboard, with focus in sight', async () => {
  const context = await browser.newContext({ viewport: { width: 1024, height: 768 } });
  const p = watch(await context.newPage());
  try {
    await p.goto(server.url);
    await p.focus('#drop-zone');
    assert.equal(await p.$eval('#drop-zone', (e) => getComputedStyle(e).outlineStyle), 'solid');
    // Enter and Space on the zone open the file chooser, as a click on the
    // file input does. (The chooser itself is left out: Playwright misses
    // some that a key opens.)
    await p.$eval('#upload-file', (e) => {
      window.opened = 0;
      e.addEventListener('click', () => { window.opened++; });
    });
    await p.keyboard.press('Enter');
    await p.keyboard.press(' ');
    assert.equal(await p.evaluate(() => window.opened), 2);
    await p.setInputFiles('#upload-file', { name: 'keyed.txt', mimeType: 'text/plain', buffer: Buffer.from('k') });
    await p.focus('#upload-btn');
    await p.keyboard.press('Enter');
    assert.match((await result(p, 'keyed.txt'))[0], saved('keyed.txt'));
  } finally {
    await context.close();
  }
});

test('no script errors on any page so far', () => {
  assert.deepEqual(scriptErrors, []);
});

test('an unreachable device is said so', async () => {
  await server.stop();
  await page.setInputFiles('#upload-file', { name: 'late.txt', mimeType: 'text/plain', buffer: Buffer.from('x') });
  await page.click('#upload-btn');
  assert.deepEqual(await result(page, 'late.txt'), ['Could not send late.txt.',
    'The e-reader could not be reached. Check that it is on and on the same network, then try again.']);
});
