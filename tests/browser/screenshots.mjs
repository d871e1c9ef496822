// Pictures of every view of the page and of the exported document, for a look by eye:
// `make screenshots` (not a test; it checks nothing). Writes PNG files into the folder
// given as its argument (default output/ beside this file).
//
// Needs the qelva binary (QELVA_BIN), the qelva_docgen test tool (QELVA_DOCGEN), the chat
// test server (QELVA_CHAT_SERVER) and Chromium (QELVA_CHROMIUM, default /usr/bin/chromium). The page talks to a real service
// seeded with stored scans; the two answers that need a database server and the AI service
// (the database list and the scan) are answered by the browser itself.
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

import { comments, erpSeed, rel, shopSeed, shopV1 } from './fixtures.mjs';
import { launchBrowser, outputDir, root, startChatServer, startService } from './service.mjs';
import { go, openPage, saveAiKey, scanDemo, showScan } from './nav.mjs';

const out = path.resolve(process.argv[2] || outputDir);
const docgen = path.resolve(root, process.env.QELVA_DOCGEN || 'build/tests/qelva_docgen');

async function shot(page, name, fullPage = false) {
  await page.waitForTimeout(300); // let the view's fade-in finish
  const file = path.join(out, name + '.png');
  await page.screenshot({ path: file, fullPage });
  console.log(file);
}

const json = (body, status = 200) => ({ status, contentType: 'application/json', body: JSON.stringify(body) });

// Every view of the application at one window size.
async function appViews(browser, svc, width, height) {
  const { page } = await openPage(browser, svc, { width, height });
  const full = width < 768;
  const name = (v) => `${v}-${width}`;

  await shot(page, name('dashboard'), full);
  // The question before a scan is deleted, answered "取消".
  await page.click('#dashScans .scan-row button:text-is("删除")');
  await page.waitForSelector('.toast-confirm');
  await shot(page, name('dashboard-delete'));
  await page.click('.toast-confirm button:text-is("取消")');
  await go(page, 'connections');
  await page.click('.conn-card button:text-is("编辑")');
  await shot(page, name('connections'), full);

  // A scan in progress, then its summary with one table the AI step failed on.
  await page.route('**/api/databases?*', (route) => route.fulfill(json(['shop', 'crm'])));
  let answerScan;
  const scanAnswered = new Promise((resolve) => { answerScan = resolve; });
  await page.route('**/api/scan', async (route) => {
    await scanAnswered;
    await route.fulfill(json({
      ai: { Orders: { id: '订单编号' }, users: { email: '邮箱' }, order_items: { _error: 'timeout' } },
      schema: shopV1,
    }));
  });
  await go(page, 'scan');
  await page.selectOption('#s_conn', '1');
  await page.waitForSelector('#s_db option[value="shop"]', { state: 'attached' });
  await page.selectOption('#s_db', 'shop');
  await page.click('#scanBtn');
  await page.waitForSelector('#scanResult .progress');
  await shot(page, name('scan'), full);
  answerScan();
  await page.waitForSelector('#scanResult .stat-row');
  await shot(page, name('scan-result'), full);

  await showScan(page, 'docs', '1');
  await page.click('#schemaView summary >> nth=0');
  await shot(page, name('docs-table'), full);
  await page.click('button:text-is("版本对比")');
  await shot(page, name('docs-diff'), full);
  await page.click('button:text-is("版本对比")');
  await page.click('#btnViewMd');
  await shot(page, name('docs-markdown'), full);

  await showScan(page, 'comments', '1');
  await page.click('#commentView summary >> nth=1');
  await shot(page, name('comments'), full);

  // Settings with a toast of each kind: a save that works, then one the service refuses.
  await go(page, 'settings');
  await page.waitForFunction(() => document.querySelector('#set_prompt').value !== '');
  await page.click('#v-settings button:text-is("保存")');
  await page.route('**/api/settings', (route) => (route.request().method() === 'POST'
    ? route.fulfill(json({ error: '写入配置失败：磁盘已满' }, 500)) : route.continue()));
  await page.click('#v-settings button:text-is("保存")');
  await page.waitForSelector('#toastContainer .toast.bad');
  await shot(page, name('settings'), full);
  if (full) {
    await page.click('.menu-toggle');
    await shot(page, name('sidebar-open'));
  }
  await page.close();
}

// Key markers, relations and the foreign keys of a comparison, on the tables with odd names.
async function relationViews(browser, svc, width, height) {
  const { page } = await openPage(browser, svc, { width, height });
  const full = width < 768;
  const name = (v) => `${v}-${width}`;

  await showScan(page, 'docs', '1');
  await page.click('#schemaView summary >> nth=4');
  await shot(page, name('docs-relations'), full);
  // Follows the link to the composite key's table.
  await page.locator('#schemaView details[open] a.rel-table').getByText(rel.lines, { exact: true }).first().click();
  await shot(page, name('docs-relation-link'));
  await page.click('button:text-is("版本对比")');
  await page.selectOption('#diffB', '2');
  await page.click('#diffPanel button:text-is("对比")');
  await page.waitForSelector('#diffResult details');
  for (const summary of await page.$$('#diffResult details summary')) await summary.click();
  await page.evaluate(() => document.querySelector('#diffPanel').scrollIntoView());
  await shot(page, name('docs-diff-keys'));
  await page.click('button:text-is("版本对比")');
  await page.click('#btnViewMd');
  await page.evaluate(() => document.querySelector('.md-view pre').scrollIntoView({ block: 'center' }));
  await shot(page, name('docs-markdown-diagram'));

  await showScan(page, 'comments', '1');
  await page.click('#commentView summary >> nth=3');
  await shot(page, name('comments-relations'), full);
  await page.close();
}

// The exported document of the seeded shop scan, opened from disk.
async function exportViews(browser, work) {
  const schema = {
    ...shopV1,
    tables: shopV1.tables.map((t) => (t.name === 'Orders' ? {
      ...t,
      samples: [
        { id: 10, user_id: 1, status: 2, note: null },
        { id: 11, user_id: 2, status: 1, note: '这是一段很长的备注文字，用来看采样单元格超过三十个字符时的截断效果' },
      ],
    } : t)),
  };
  const notes = comments([
    [7, 'shop', 'Orders', 'status', '订单状态：1 待支付 2 已支付', ''],
    [7, 'shop', 'Orders', 'note', 'AI 备注', '用户填写的备注'],
    [7, 'shop', 'users', 'email', '登录邮箱', ''],
  ]);
  const generate = (name, doc) => {
    const dir = path.join(work, name);
    mkdirSync(dir, { recursive: true });
    writeFileSync(path.join(dir, 'schema.json'), JSON.stringify(doc));
    writeFileSync(path.join(dir, 'comments.json'), JSON.stringify(notes));
    execFileSync(docgen, ['html', path.join(dir, 'schema.json'), path.join(dir, 'comments.json'), '7',
      path.join(dir, 'export')]);
    return pathToFileURL(path.join(dir, 'export', 'index.html')).href;
  };

  const page = await browser.context.newPage();
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.goto(generate('shop', schema));
  await page.click('.table-item[data-t="Orders"]');
  await page.hover('.table-item[data-t="users"]');
  await shot(page, 'export-orders');
  await page.fill('#search', 'zzz');
  await shot(page, 'export-no-match');
  await page.goto(generate('empty', { database: 'void', tables: [] }));
  await shot(page, 'export-empty');
  await page.close();
}

// The README's first minute on a fresh service: the demo database added, scanned with the
// test model, and its documentation view.
async function firstMinute(browser) {
  const chat = await startChatServer();
  const svc = await startService({ env: { DEEPSEEK_BASE: chat.url } });
  try {
    const page = await browser.context.newPage();
    await page.setViewportSize({ width: 1280, height: 1000 });
    await page.goto(svc.url + '/');
    await saveAiKey(page);
    await go(page, 'connections');
    await page.click('button[data-action="add-demo"]');
    await scanDemo(page);
    await go(page, 'docs');
    await page.waitForFunction(() => document.getElementById('d_scan').options.length === 2);
    await page.selectOption('#d_scan', { index: 1 });
    await page.waitForSelector('#schemaView details.panel');
    const orders = page.locator('#schemaView details.panel[data-table="orders"]');
    await orders.locator('summary').click();
    await page.evaluate(() => window.scrollTo(0, 0));
    await page.waitForFunction(() => !document.querySelector('#toastContainer .toast'), null, { timeout: 15000 });
    await shot(page, 'first-minute');
    await page.close();
  } finally {
    await svc.stop();
    await chat.stop();
  }
}

mkdirSync(out, { recursive: true });
const work = mkdtempSync(path.join(tmpdir(), 'qelva-screenshots-'));
const browser = await launchBrowser();
let svc;
let erp;
try {
  svc = await startService(shopSeed());
  erp = await startService(erpSeed());
  for (const [width, height] of [[1280, 860], [700, 900]]) {
    await appViews(browser, svc, width, height);
    await relationViews(browser, erp, width, height);
  }
  await exportViews(browser, work);
  await firstMinute(browser);
} finally {
  await erp?.stop();
  await svc?.stop();
  await browser.close();
  rmSync(work, { recursive: true, force: true });
}
