// The first minute on a fresh start: add the built-in demo database, scan it with the test
// model, browse the documentation and its relation diagram, export both documents.
import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { launchBrowser, startChatServer, startService } from './service.mjs';
import { exportedText } from './exported.mjs';
import { go, saveAiKey, scanDemo } from './nav.mjs';

describe('the demo database', () => {
  let browser;
  let svc;
  let chat;
  let page;
  const errors = [];

  before(async () => {
    browser = await launchBrowser();
    chat = await startChatServer();
    // The AI base address is set at start: a new one from the settings would need the
    // access token.
    svc = await startService({ env: { DEEPSEEK_BASE: chat.url } });
    page = await browser.context.newPage();
    page.on('pageerror', (e) => errors.push(e.message));
    await page.goto(svc.url + '/');
    await page.waitForFunction(() => document.querySelector('#dashStats').children.length > 0);
  });

  after(async () => {
    await page?.close();
    await browser?.close();
    await svc?.stop();
    await chat?.stop();
  });

  test('a fresh start has no connection until the demo is asked for; then one, once', async () => {
    assert.deepEqual(await svc.api('/connections'), []);
    await go(page, 'connections');
    await page.waitForSelector('#connList .empty');
    await page.click('#connList button:text-is("添加示例数据库")');
    await page.waitForSelector('.conn-card');
    const conns = await svc.api('/connections');
    assert.equal(conns.length, 1);
    assert.equal(conns[0].db_type, 'sqlite');
    assert.match(conns[0].path, /demo\/shop\.sqlite$/);
    assert.equal(await page.textContent('.conn-card .conn-addr'), conns[0].path);
    assert.equal(await page.textContent('.conn-card .badge'), 'SQLite');

    // The form shows the file and hides the server fields.
    await page.click('.conn-card button:text-is("编辑")');
    assert.equal(await page.inputValue('#f_path'), conns[0].path);
    assert.equal(await page.isVisible('#f_path'), true);
    assert.equal(await page.isVisible('#f_host'), false);
    await page.click('button:text-is("测试连接")');
    await page.locator('#toastContainer .toast.ok').filter({ hasText: '连接成功' }).waitFor();
    await page.selectOption('#f_dbtype', 'mysql');
    assert.equal(await page.isVisible('#f_host'), true);
    assert.equal(await page.isVisible('#f_path'), false);
    await page.click('#connFormCard button:text-is("取消")');
  });

  test('scanned with the test model; documentation, relations and both exports', async () => {
    await saveAiKey(page);
    assert.equal(await page.inputValue('#set_base'), chat.url);

    await scanDemo(page);
    const counts = await page.$$eval('#scanResult .stat', (cs) => cs.map((c) => c.innerText.split('\n')));
    assert.equal(counts[0][1], '表');
    assert.ok(Number(counts[0][0]) >= 15, counts.join(' '));

    await go(page, 'docs');
    await page.waitForFunction(() => document.getElementById('d_scan').options.length === 2);
    await page.selectOption('#d_scan', { index: 1 });
    await page.waitForSelector('#schemaView details.panel');
    const names = await page.$$eval('#schemaView summary .mono', (ss) => ss.map((s) => s.textContent));
    for (const name of ['customers', 'orders', 'order_items', 'order_summary', 'audit_log']) {
      assert.ok(names.includes(name), `${name} in ${names.join(', ')}`);
    }

    // Markdown 预览 draws the relation diagram, not its Mermaid text.
    await page.click('#btnViewMd');
    await page.waitForSelector('#schemaView .md-view .md-diagram svg');
    assert.equal(await page.locator('.md-view pre').count(), 0);
    const lines = await page.$$eval('.md-diagram path.edge', (ps) => ps.map((p) => `${p.dataset.from} → ${p.dataset.to}`));
    assert.ok(lines.includes('order_items → orders'), lines.join('; '));

    for (const [type, file] of [['Markdown', 'data_dictionary.md'], ['HTML', 'data_dictionary.html']]) {
      const download = page.waitForEvent('download');
      await page.click(`button:text-is("导出 ${type}")`);
      const d = await download;
      assert.equal(d.suggestedFilename(), file);
      const exported = exportedText(await d.path());
      assert.ok(exported.includes('order_items') && exported.includes('含义:order_no'), file);
      if (type === 'HTML') {
        // The exported page draws the relations of the chosen table.
        const saved = path.join(tmpdir(), `qelva-demo-${process.pid}.html`);
        await d.saveAs(saved);
        const doc = await browser.context.newPage();
        await doc.goto('file://' + saved);
        await doc.click('.table-item[data-t="order_items"]');
        await doc.waitForSelector('#relDiagram svg');
        const drawn = await doc.textContent('#relDiagram');
        assert.ok(drawn.includes('orders') && drawn.includes('products'), drawn);
        await doc.close();
        rmSync(saved);
      }
    }
    assert.deepEqual(errors, []);
  });
});
