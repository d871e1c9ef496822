// The documentation view (浏览文档) and the shell around it, driven in headless Chromium
// against the real binary: what the table view and the Markdown preview show of the
// dictionary, the write-back offer per dialect, the one progress indicator of a live scan,
// and the layout on a 700 px window.
//
// Needs build/qelva (QELVA_BIN), the chat-completion test server (QELVA_CHAT_SERVER) and
// Chromium. Pictures at 1280 and 700 px go to tests/browser/output/docs-*.png.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { column, comments, connection, foreignKey, scan, table } from './fixtures.mjs';
import { launchBrowser, outputDir, startChatServer, startService } from './service.mjs';
import { go, openPage, showScan } from './nav.mjs';

const LONG_DB = 'warehouse_inventory_reconciliation_archive_2019_q4_eu_central';
const LONG_CONN = 'production-reporting-replica-frankfurt-availability-zone-b';

const shop = {
  database: 'shop',
  tables: [
    table('orders', '客户订单', 52031, [
      column('id', 'bigint', { key: 'PRI', comment: '主键' }),
      column('user_id', 'bigint', { key: 'MUL' }),
      column('status', 'tinyint'),
      column('total_cents', 'int'),
      column('accepted_at', 'datetime', { nullable: true }),
      column('note', 'text', { nullable: true }),
    ], {
      samples: [
        { id: 10, user_id: 1, status: 2, total_cents: 1999, accepted_at: null, note: 'x'.repeat(80) },
        { id: 11, user_id: 2, status: 1, total_cents: 45000, accepted_at: '2024-03-01 10:00:00', note: { k: [1, 2] } },
      ],
      foreign_keys: [foreignKey('fk_orders_user', ['user_id'], 'users', ['id'])],
    }),
    table('users', '用户账户', 1284, [
      column('id', 'bigint unsigned', { key: 'PRI' }),
      column('email', 'varchar(255)', { key: 'UNI' }),
      column('referrer', 'bigint', { nullable: true, key: 'MUL' }),
    ], { samples: null, foreign_keys: [foreignKey('fk_referrer', ['referrer'], 'users', ['id'])] }),
    table('order_items', '', 120044, [
      column('order_id', 'bigint', { key: 'PRI' }),
      column('sku', 'varchar(32)', { key: 'PRI' }),
    ], { foreign_keys: [foreignKey('fk_items_order', ['order_id'], 'orders', ['id'])] }),
  ],
};

// The meanings of orders: the database's own (id), the AI's waiting for review (user_id),
// corrected by a person (status), the AI's accepted (accepted_at), none (total_cents, note).
const shopComments = comments([
  [1, 'shop', 'orders', 'user_id', '下单用户', ''],
  [1, 'shop', 'orders', 'status', 'AI 猜的状态', '订单状态：1 新建 2 已付'],
  [1, 'shop', 'orders', 'accepted_at', '接单时间', '接单时间'],
  [1, 'shop', 'users', 'email', '登录邮箱', ''],
]);
shopComments['1:shop:orders:accepted_at'].review = 'accepted';

const lite = { database: 'main', tables: [table('notes', '', 2, [column('id', 'INTEGER', { key: 'PRI' })])] };

function seed() {
  return {
    connections: [
      connection(1, 'shop-prod', 'mysql'),
      connection(2, 'notes-file', 'sqlite', { host: '', port: '', user: '', password: '', path: '/tmp/notes.sqlite' }),
      connection(3, LONG_CONN, 'postgresql'),
    ],
    scans: [
      scan(1, 1, shop, '2024-03-05T09:07:12+08:00'),
      scan(2, 2, lite, '2024-03-06T09:07:12+08:00'),
      scan(3, 3, { database: LONG_DB, tables: [] }, '2024-03-07T09:07:12+08:00'),
    ],
    comments: shopComments,
  };
}

let browser;
before(async () => {
  browser = await launchBrowser();
  mkdirSync(outputDir, { recursive: true });
});
after(async () => { await browser?.close(); });

async function openApp(svc, { width = 1280, height = 800 } = {}) {
  return openPage(browser, svc, { width, height, consoleErrors: true });
}

async function openScan(page, id) {
  await showScan(page, 'docs', String(id));
}

const shot = (page, name) => page.screenshot({ path: path.join(outputDir, `docs-${name}.png`), fullPage: false });

describe('documentation view', () => {
  let svc;
  before(async () => { svc = await startService(seed()); });
  after(async () => { await svc?.stop(); });

  test('the table view shows each column\'s meaning and its source, the row count and the sample rows', async () => {
    const { page, errors } = await openApp(svc);
    await openScan(page, 1);
    const orders = page.locator('#schemaView details.panel[data-table="orders"]');
    await orders.locator('summary').click();
    const columns = orders.locator('.tbl-wrap').first();
    assert.deepEqual(await columns.locator('thead th').allTextContents(), ['字段', '类型', '可空', '键', '原注释', '含义']);
    // Each meaning with its mark (drawn from data-src, so the cell's text is the meaning's).
    const meanings = await columns.locator('tbody td.meaning').evaluateAll((tds) => tds.map((td) => {
      const mark = td.querySelector('.src-mark');
      return [td.textContent, mark && getComputedStyle(mark, '::after').content];
    }));
    assert.deepEqual(meanings, [
      ['主键', '"库"'], ['下单用户', '"AI"'], ['订单状态：1 新建 2 已付', '"人工"'], ['—', null],
      ['接单时间', '"AI"'], ['—', null],
    ]);
    assert.deepEqual(await columns.locator('tbody td:nth-child(5)').allTextContents(), ['主键', '—', '—', '—', '—', '—']);
    assert.equal(await orders.locator('.row-count').textContent(), '行数估计 52031');
    assert.equal(await orders.locator('.table-comment').textContent(), '客户订单');

    // Sample rows in the table's column order: NULL marked, long values cut with the whole
    // value as the cell's title, objects as JSON.
    await orders.locator('.samples-title').waitFor();
    assert.equal(await orders.locator('.samples-title').textContent(), '采样数据（2 行）');
    assert.deepEqual(await orders.locator('.sample-rows th').allTextContents(), shop.tables[0].columns.map((c) => c.name));
    const cells = await orders.locator('.sample-rows tbody tr').evaluateAll((trs) => trs.map((tr) =>
      [...tr.cells].map((td) => [td.textContent, td.className, td.title])));
    assert.deepEqual(cells[0].slice(4), [['NULL', 'null', ''], ['x'.repeat(59) + '…', '', 'x'.repeat(80)]]);
    assert.deepEqual(cells[1].slice(3), [['45000', '', ''], ['2024-03-01 10:00:00', '', ''], ['{"k":[1,2]}', '', '']]);
    // A table whose sample rows could not be read says so.
    const users = page.locator('#schemaView details.panel[data-table="users"]');
    await users.locator('summary').click();
    await users.locator('.samples-title').waitFor();
    assert.equal(await users.locator('.samples').textContent(), '采样数据未能读取');
    assert.deepEqual(await users.locator('tbody td.meaning').allTextContents(), ['—', '登录邮箱', '—']);
    await page.evaluate(() => window.scrollTo(0, 0));
    await shot(page, 'table-1280');
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('Markdown 预览 is the exported Markdown, its relation diagram drawn as SVG', async () => {
    for (const width of [1280, 700]) {
      const { page, errors } = await openApp(svc, { width, height: 900 });
      await openScan(page, 1);
      await page.click('#btnViewMd');
      await page.waitForSelector('#schemaView .md-view .md-diagram svg');
      const exported = await (await fetch(svc.url + '/api/export/markdown/1')).text();
      // The same headings and the same table rows as the downloaded document.
      const headings = exported.split('\n').filter((l) => /^#{1,3} /.test(l)).map((l) => l.replace(/^#+ /, '').replace(/`/g, ''));
      assert.deepEqual(await page.$$eval('.md-view h1, .md-view h2, .md-view h3', (hs) => hs.map((h) => h.textContent)), headings);
      const rows = exported.split('\n').filter((l) => /^\| /.test(l) && !/^\|---/.test(l)).length;
      assert.equal(await page.locator('.md-view tr').count(), rows);
      // Meanings from the AI and from people, as the export writes them.
      const text = await page.textContent('.md-view');
      for (const want of ['下单用户', '订单状态：1 新建 2 已付', '登录邮箱', '文档覆盖率']) assert.ok(text.includes(want), want);
      // No Mermaid source as text: a box per related table, none overlapping, within the view.
      assert.equal(await page.locator('.md-view pre').count(), 0);
      assert.ok(!text.includes('erDiagram'));
      const diagram = await page.$eval('.md-diagram', (wrap) => {
        const svg = wrap.querySelector('svg');
        const boxes = [...svg.querySelectorAll('g.tbox')].map((g) => {
          const r = g.querySelector('rect').getBoundingClientRect();
          return { name: g.dataset.table, l: r.left, r: r.right, t: r.top, b: r.bottom };
        });
        const overlaps = boxes.filter((a, i) => boxes.some((b, j) => j > i &&
          a.l < b.r && b.l < a.r && a.t < b.b && b.t < a.b)).length;
        const w = wrap.getBoundingClientRect();
        return {
          names: boxes.map((b) => b.name).sort(), overlaps,
          inside: boxes.every((b) => b.l >= w.left && b.r <= w.right),
          lines: svg.querySelectorAll('path.edge').length,
        };
      });
      assert.deepEqual(diagram, { names: ['order_items', 'orders', 'users'], overlaps: 0, inside: true, lines: 2 });
      await page.locator('.md-diagram').scrollIntoViewIfNeeded();
      await shot(page, `markdown-${width}`);
      // A box leads to its table in the table view.
      await page.click('.md-diagram g.tbox[data-table="users"]');
      await page.waitForSelector('#schemaView details.panel.selected[data-table="users"][open]');
      assert.deepEqual(errors, []);
      await page.close();
    }
  });

  test('a SQLite scan offers no write-back script and says why', async () => {
    const { page, errors } = await openApp(svc);
    const shown = () => page.evaluate(() => [document.getElementById('wbTools'), document.getElementById('wbNone')].map((el) => el.checkVisibility()));
    await openScan(page, 2);
    assert.deepEqual(await shown(), [false, true]);
    assert.equal(await page.textContent('#wbNone'), 'SQLite 不保存注释，无需回写');
    assert.equal(await page.isVisible('#docToolbar button[data-action="writeback"]'), false);
    await page.selectOption('#d_scan', '1');
    await page.waitForFunction(() => document.getElementById('wbTools').checkVisibility());
    assert.deepEqual(await shown(), [true, false]);
    assert.deepEqual(errors, []);
    await page.close();
  });
});

describe('a 700 px window', () => {
  let svc;
  before(async () => { svc = await startService(seed()); });
  after(async () => { await svc?.stop(); });

  test('the menu button stands in its own bar: scrolled content never shows beside or under it', async () => {
    const { page, errors } = await openApp(svc, { width: 700, height: 600 });
    await openScan(page, 1);
    for (const p of await page.locator('#schemaView summary').all()) await p.click();
    await page.evaluate(() => window.scrollTo(0, 400));
    // Across the top strip the button stands in, nothing of the main area is what shows.
    const hits = await page.evaluate(() => {
      const b = document.querySelector('.menu-toggle').getBoundingClientRect();
      const out = [];
      for (let x = 2; x < window.innerWidth; x += 20) {
        for (const y of [b.top + 1, b.top + b.height / 2, b.bottom - 1]) {
          const el = document.elementFromPoint(x, y);
          if (el && el.closest('.main')) out.push([x, y, el.tagName]);
        }
      }
      return out;
    });
    assert.deepEqual(hits, []);
    await shot(page, 'scrolled-700');
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('a dashboard row with long names keeps 删除 on its first line, at its right', async () => {
    for (const width of [1280, 700]) {
      const { page, errors } = await openApp(svc, { width, height: 800 });
      await page.waitForSelector('#dashScans .scan-row[data-id="3"]');
      const place = await page.$eval('#dashScans .scan-row[data-id="3"]', (row) => {
        const r = row.getBoundingClientRect();
        const b = row.querySelector('button').getBoundingClientRect();
        const db = row.querySelector('.scan-db').getBoundingClientRect();
        return { top: Math.round(b.top - r.top), right: Math.round(r.right - b.right), beside: b.left >= db.right };
      });
      assert.ok(place.top <= 8 && place.right <= 8 && place.beside, `${width}: ${JSON.stringify(place)}`);
      // Nothing wider than the window.
      assert.equal(await page.evaluate(() => document.documentElement.scrollWidth), width);
      await shot(page, `dashboard-${width}`);
      assert.deepEqual(errors, []);
      await page.close();
    }
  });
});

describe('a live scan', () => {
  let svc;
  let chat;
  before(async () => {
    chat = await startChatServer();
    // The AI base address is set at start: a new one from the settings would need the
    // access token.
    svc = await startService({ env: { DEEPSEEK_BASE: chat.url } });
    const saved = await svc.api('/settings', {
      method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ ai_key: 'sk-test', ai_base_url: chat.url }),
    });
    assert.equal(saved.error, undefined, JSON.stringify(saved));
  });
  after(async () => {
    await svc?.stop();
    await chat?.stop();
  });

  test('shows one indicator, its progress box, and no second spinner line', async () => {
    const { page, errors } = await openApp(svc);
    await go(page, 'connections');
    await page.click('button[data-action="add-demo"]');
    await page.waitForSelector('.conn-card');
    await chat.control('hold', { on: true });
    await go(page, 'scan');
    await page.waitForFunction(() => document.getElementById('s_conn').options.length > 1);
    await page.selectOption('#s_conn', { index: 1 });
    await page.waitForFunction(() => [...document.getElementById('s_db').options].some((o) => o.value === 'main'));
    await page.selectOption('#s_db', 'main');
    await page.click('#scanBtn');
    // From the click on, while the AI is held: the progress box alone.
    const indicators = () => page.evaluate(() => ({
      spinners: [...document.querySelectorAll('#v-scan .spinner')].filter((s) => s.checkVisibility()).length,
      boxes: document.querySelectorAll('#scanProgress .job-progress').length,
      result: document.getElementById('scanResult').textContent,
    }));
    assert.deepEqual(await indicators(), { spinners: 1, boxes: 1, result: '' });
    await page.waitForSelector('#scanProgress .job-progress[data-phase="asking_ai"]');
    assert.deepEqual(await indicators(), { spinners: 1, boxes: 1, result: '' });
    await shot(page, 'scanning-1280');
    await chat.control('hold', { on: false });
    await chat.control('release', { count: 100 });
    await page.waitForSelector('#scanResult .alert', { timeout: 60000 });
    assert.deepEqual((await indicators()).spinners, 0);
    assert.deepEqual(errors, []);
    await page.close();
  });
});
