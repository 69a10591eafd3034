// Pictures of the page for a person to look at: on a phone, on a laptop and
// in the grey of an e-ink screen, with a few books on the device and the
// results of an upload that worked and one that did not.
//   node screenshots.js OUTPUT-FOLDER
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { epub, coverPng, startServer, launchBrowser, phone } = require('./support');

// What an e-ink screen does to the page: grey only, sixteen levels, less
// contrast than a lit screen.
const einkStyle = 'html { filter: grayscale(1) contrast(0.85) brightness(0.97); }';

async function main() {
  const out = process.argv[2];
  if (!out) throw new Error('usage: node screenshots.js OUTPUT-FOLDER');
  fs.mkdirSync(out, { recursive: true });
  const server = await startServer();
  const browser = await launchBrowser();
  try {
    const books = [
      ['moby-dick.kepub.epub', { title: 'Moby Dick; or, The Whale', authors: ['Herman Melville'], cover: coverPng() }],
      ['Pride and Prejudice.epub', { title: 'Pride and Prejudice', authors: ['Jane Austen'] }],
      ['notes.txt', null],
    ];
    let t = Date.now() / 1000 - 86400 * 3;
    for (const [name, opts] of books) {
      const p = path.join(server.uploadDir, name);
      fs.writeFileSync(p, opts ? epub(opts) : 'some notes');
      fs.utimesSync(p, t, t);
      t += 86400;
    }
    const shots = [
      ['phone', phone, ''],
      ['laptop', { viewport: { width: 1280, height: 800 } }, ''],
      ['eink', { viewport: { width: 758, height: 1024 } }, einkStyle],
    ];
    for (const [name, options, style] of shots) {
      const context = await browser.newContext(options);
      const page = await context.newPage();
      await page.goto(server.url);
      await page.waitForSelector('#library .book');
      await page.setInputFiles('#upload-file', [
        { name: 'The Time Machine.epub', mimeType: 'application/epub+zip',
          buffer: epub({ title: 'The Time Machine', authors: ['H. G. Wells'], cover: coverPng() }) },
        { name: 'broken.epub', mimeType: 'application/epub+zip', buffer: Buffer.from('not a book') },
      ]);
      await page.click('#upload-btn');
      await page.waitForFunction(() => document.querySelectorAll('.upload-item.done').length === 2);
      await page.waitForFunction(() => document.querySelectorAll('#library .book').length === 5);
      if (style) await page.addStyleTag({ content: style });
      await page.screenshot({ path: path.join(out, `${name}.png`), fullPage: true });
      await context.close();
      // The next picture starts from the same books.
      for (const f of ['The Time Machine.kepub.epub', 'broken.epub']) fs.rmSync(path.join(server.uploadDir, f), { force: true });
    }
  } finally {
    await browser.close();
    await server.cleanUp();
  }
}

main().catch((e) => {
  process.stderr.write(`${e.stack || e}\n`);
  process.exit(1);
});
