// The comments view (注释管理) in the real page: each table's own comment is reviewed like a
// column's, a database comment counts as a reviewed meaning, a saved correction updates the
// coverage at once, and every part of a row fits the panel at 1280 and 700 px wide.
//
// Needs build/qelva (QELVA_BIN) and Chromium (QELVA_CHROMIUM, default /usr/bin/chromium).
// Writes comments-view-<width>.png under output/ for a look by eye.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { column, oneScanSeed, table } from './fixtures.mjs';
import { browserForTests, outputDir, startService } from './service.mjs';
import { openPage } from './nav.mjs';

const browser = browserForTests();

const shop = {
  database: 'shop',
  tables: [
    table('orders', '', 10, [
      column('id', 'bigint', { key: 'PRI' }),
      column('buyer_note', 'text', { nullable: true, comment: '买家留言' }),
      column('total', 'decimal(10,2)'),
      column('shipping_address_line_two', 'varchar(255)', { nullable: true }),
    ], { catalogue_schema: 'shop' }),
    table('users', '用户账户', 5, [
      column('id', 'bigint', { key: 'PRI', comment: '用户编号' }),
      column('email', 'varchar(255)', { nullable: true, key: 'UNI' }),
    ], { catalogue_schema: 'shop' }),
  ],
};

const seed = () => oneScanSeed(shop, [
  [1, 'shop', 'orders', '', '订单表：每笔下单一行', ''],
  [1, 'shop', 'orders', 'id', '订单编号', ''],
  [1, 'shop', 'orders', 'shipping_address_line_two',
    '收货地址第二行，通常写楼号、单元与门牌号，可为空', ''],
  [1, 'shop', 'users', 'email', '登录邮箱', ''],
]);

async function openComments(svc, width = 1280) {
  const { page, errors } = await openPage(browser, svc);
  await page.click('.nav-item[data-view="comments"]');
  await page.waitForSelector('#v-comments.active');
  await page.selectOption('#c_scan', '1');
  await page.waitForSelector('#commentView details[data-table="orders"] summary[data-cov]');
  if (width !== 1280) await page.setViewportSize({ width, height: 900 });
  return { page, errors };
}

const panel = (name) => `#commentView details[data-table="${name}"]`;
const row = (name, col) => `${panel(name)} tr[data-column="${col}"]`;

async function open(page, name) {
  await page.click(`${panel(name)} summary .mono`);
  await page.waitForSelector(`${panel(name)}[open]`);
}

// A state once the page shows it: the row's data-state and the text of its mark.
async function stateOf(page, selector) {
  return [await page.getAttribute(selector, 'data-state'), await page.textContent(selector + ' .review')];
}

describe('comments view', () => {
  let svc;
  before(async () => { svc = await startService(seed()); });
  after(async () => { await svc?.stop(); });

  test('a table comment is proposed, accepted and corrected like a column comment', async () => {
    const { page, errors } = await openComments(svc);
    await open(page, 'orders');
    const own = row('orders', '');
    assert.equal(await page.textContent(own + ' .tbl-comment-label'), '表注释');
    assert.equal(await page.textContent(own + ' .cmt-ai'), '订单表：每笔下单一行');
    assert.deepEqual(await stateOf(page, own), ['proposed', '待审核']);

    const accepted = page.waitForResponse((r) => r.url().endsWith('/api/comments/accept'));
    await page.click(own + ' [data-action="accept"]');
    assert.equal((await accepted).status(), 200);
    await page.waitForSelector(own + '[data-state="accepted"]');
    assert.equal(await page.inputValue(own + ' input'), '订单表：每笔下单一行');
    let stored = await svc.api('/comments?scan_id=1');
    assert.equal(stored['orders.'].review, 'accepted');
    assert.equal(stored['orders.id'].review, undefined, 'only the table comment was accepted');

    // The database's own table comment reads as reviewed; a correction replaces it.
    await open(page, 'users');
    const users = row('users', '');
    assert.equal(await page.textContent(users + ' .cmt-orig'), '用户账户');
    assert.deepEqual(await stateOf(page, users), ['database', '库注释']);
    const saved = page.waitForResponse((r) => r.url().endsWith('/api/comments/save'));
    await page.fill(users + ' input', '注册用户');
    await page.press(users + ' input', 'Tab');
    await saved;
    await page.waitForSelector(users + '[data-state="corrected"]');
    stored = await svc.api('/comments?scan_id=1');
    assert.equal(stored['users.'].user_comment, '注册用户');

    // Clearing the correction gives the database's comment back its state.
    const cleared = page.waitForResponse((r) => r.url().endsWith('/api/comments/save'));
    await page.fill(users + ' input', '');
    await page.press(users + ' input', 'Tab');
    await cleared;
    await page.waitForSelector(users + '[data-state="database"]');

    // The documents show the table's comment as reviewed here.
    const md = await (await fetch(svc.url + '/api/export/markdown/1')).text();
    assert.ok(md.includes('## `orders`\n\n订单表：每笔下单一行\n\n'), md);
    assert.ok(md.includes('## `users`\n\n用户账户\n\n'), md);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('a database comment is a reviewed meaning; a correction updates the coverage at once', async () => {
    const { page, errors } = await openComments(svc);
    await open(page, 'orders');
    assert.deepEqual(await stateOf(page, row('orders', 'buyer_note')), ['database', '库注释']);
    assert.deepEqual(await stateOf(page, row('orders', 'total')), ['none', '无含义']);
    await open(page, 'users');
    assert.deepEqual(await stateOf(page, row('users', 'id')), ['database', '库注释']);

    const summary = `${panel('orders')} > summary`;
    // id proposed, buyer_note from the database, total nothing, the address proposed.
    assert.equal(await page.getAttribute(summary, 'data-cov'), '含义 75% · 审核 25%');
    const total = await page.getAttribute('#commentView .cov-total', 'data-cov');

    const saved = page.waitForResponse((r) => r.url().endsWith('/api/comments/save'));
    await page.fill(row('orders', 'total') + ' input', '订单金额');
    await page.press(row('orders', 'total') + ' input', 'Tab');
    await saved;
    await page.waitForFunction((s) => document.querySelector(s).dataset.cov === '含义 100% · 审核 50%', summary);
    assert.notEqual(await page.getAttribute('#commentView .cov-total', 'data-cov'), total);
    assert.deepEqual(await stateOf(page, row('orders', 'total')), ['corrected', '已修改']);
    assert.deepEqual(errors, []);
    await page.close();
  });

});

// Every row waits for review here: each has its field, its mark and 采纳.
describe('comments view layout', () => {
  let svc;
  before(async () => { svc = await startService(seed()); });
  after(async () => { await svc?.stop(); });

  for (const width of [1280, 700]) {
    test(`every part of a row fits the panel at ${width} px wide`, async () => {
      const { page, errors } = await openComments(svc, width);
      await open(page, 'orders');
      const box = await page.$eval(panel('orders'), (p) => {
        const r = p.getBoundingClientRect();
        return { left: r.left, right: r.right };
      });
      const parts = ['.cmt-input', '.review', '[data-action="accept"]'];
      for (const col of ['', 'id', 'shipping_address_line_two']) {
        for (const part of parts) {
          const el = await page.$(row('orders', col) + ' ' + part);
          assert.ok(el, `${col} ${part}`);
          const r = await el.boundingBox();
          assert.ok(r.x >= box.left && r.x + r.width <= box.right - 8,
            `${width}px: "${col}" ${part} at ${r.x}..${r.x + r.width}, panel ${box.left}..${box.right}`);
          assert.ok(r.width >= (part === '.cmt-input' ? 120 : 10), `${width}px: ${part} is ${r.width} wide`);
        }
      }
      // Nothing hides in a sideways scroll, and 全部采纳 stands clear of the panel's border.
      const wrap = await page.$eval(panel('orders') + ' .tbl-wrap', (w) => [w.scrollWidth, w.clientWidth]);
      assert.ok(wrap[0] <= wrap[1], `${width}px: the rows scroll sideways (${wrap})`);
      const all = await page.$(panel('orders') + ' [data-action="accept-all"]');
      const a = await all.boundingBox();
      assert.ok(a.x + a.width <= box.right - 8, `${width}px: 全部采纳 ends at ${a.x + a.width}, panel at ${box.right}`);
      assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth));

      mkdirSync(outputDir, { recursive: true });
      await page.waitForTimeout(300);
      await page.screenshot({ path: path.join(outputDir, `comments-view-${width}.png`), fullPage: true });
      assert.deepEqual(errors, []);
      await page.close();
    });
  }
});
