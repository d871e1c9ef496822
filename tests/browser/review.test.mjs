// Review state, coverage and the comment write-back script in the real page: accepting one
// proposal and a whole table's, sorting tables worst-covered first, downloading the script.
//
// Needs build/qelva (QELVA_BIN) and Chromium (QELVA_CHROMIUM, default /usr/bin/chromium).
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';

import { column, oneScanSeed, table } from './fixtures.mjs';
import { browserForTests, startService } from './service.mjs';
import { go, openPage, showScan } from './nav.mjs';

const browser = browserForTests();

// A MySQL scan of this version: the tables carry what restating their columns needs.
const shop = {
  database: 'shop',
  tables: [
    table('orders', '', 10, [
      column('id', 'bigint', { key: 'PRI' }),
      column('total', 'decimal(10,2)'),
      column('note', 'text', { nullable: true }),
    ], { catalogue_schema: 'shop' }),
    table('users', '', 5, [
      column('id', 'bigint', { key: 'PRI', comment: '用户编号' }),
      column('email', 'varchar(255)', { nullable: true }),
      column('name', 'varchar(20)', { nullable: true }),
    ], { catalogue_schema: 'shop' }),
  ],
};

const seed = () => oneScanSeed(shop, [
  [1, 'shop', 'orders', 'id', '订单编号', ''],
  [1, 'shop', 'orders', 'total', "订单金额 'CNY'", ''],
  [1, 'shop', 'orders', 'note', '备注', '买家留言'],
  [1, 'shop', 'users', 'email', '邮箱', ''],
  [1, 'shop', 'users', 'name', '姓名', ''],
]);

const openApp = (svc) => openPage(browser, svc);

const row = (tableName, col) =>
  `#commentView details[data-table="${tableName}"] tr[data-column="${col}"]`;

async function panelOrder(page, container) {
  return page.$$eval(`${container} details.panel`, (ps) => ps.map((p) => p.dataset.table));
}

describe('review and coverage', () => {
  let svc;
  before(async () => { svc = await startService(seed()); });
  after(async () => { await svc?.stop(); });

  test('accept one proposal, then the rest of the table; a correction stays', async () => {
    const { page, errors } = await openApp(svc);
    await go(page, 'comments');
    await page.selectOption('#c_scan', '1');
    await page.waitForSelector('#commentView details[data-table="orders"]');
    await page.click('#commentView details[data-table="orders"] summary .mono');
    assert.equal(await page.getAttribute(row('orders', 'id'), 'data-state'), 'proposed');
    assert.equal(await page.getAttribute(row('orders', 'note'), 'data-state'), 'corrected');
    assert.equal(await page.textContent(row('orders', 'note') + ' .review'), '已修改');

    const accepted = page.waitForResponse((r) => r.url().endsWith('/api/comments/accept'));
    await page.click(row('orders', 'id') + ' [data-action="accept"]');
    await accepted;
    await page.waitForSelector(row('orders', 'id') + '[data-state="accepted"]');
    assert.equal(await page.inputValue(row('orders', 'id') + ' input'), '订单编号');
    assert.equal(await page.$(row('orders', 'id') + ' [data-action="accept"]'), null);

    await page.click('#commentView details[data-table="orders"] [data-action="accept-all"]');
    await page.waitForSelector(row('orders', 'total') + '[data-state="accepted"]');
    assert.equal(await page.inputValue(row('orders', 'total') + ' input'), "订单金额 'CNY'");

    const stored = await svc.api('/comments?scan_id=1');
    assert.equal(stored['orders.id'].review, 'accepted');
    assert.equal(stored['orders.total'].review, 'accepted');
    assert.equal(stored['orders.total'].user_comment, "订单金额 'CNY'");
    assert.equal(stored['orders.note'].user_comment, '买家留言');
    assert.equal(stored['users.email'].review, undefined);

    // Typing a correction marks the row corrected.
    await page.click('#commentView details[data-table="users"] summary .mono');
    const saved = page.waitForResponse((r) => r.url().endsWith('/api/comments/save'));
    await page.fill(row('users', 'email') + ' input', '登录邮箱');
    await page.press(row('users', 'email') + ' input', 'Tab');
    await saved;
    await page.waitForSelector(row('users', 'email') + '[data-state="corrected"]');
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('coverage on the dashboard and the views; sorting puts the worst-covered table first', async () => {
    const { page, errors } = await openApp(svc);
    // orders: every column reviewed; users: name's proposal still waits.
    await page.waitForSelector('#dashScans .scan-meta[data-cov]');
    assert.equal(await page.getAttribute('#dashScans .scan-meta', 'data-cov'), '含义 100% · 审核 83%');

    for (const [view, select, container] of [['docs', '#d_scan', '#schemaView'],
      ['comments', '#c_scan', '#commentView']]) {
      await go(page, view);
      await page.selectOption(select, '1');
      const users = `${container} details[data-table="users"] summary[data-cov]`;
      await page.waitForSelector(users);
      assert.equal(await page.getAttribute(users, 'data-cov'), '含义 100% · 审核 66%');
      assert.equal(await page.getAttribute(`${container} .cov-total`, 'data-cov'),
        '全库覆盖：含义 100% · 审核 83%');
      assert.deepEqual(await panelOrder(page, container), ['orders', 'users']);
      await page.click(`#v-${view} [data-action="sort-coverage"]`);
      assert.deepEqual(await panelOrder(page, container), ['users', 'orders']);
    }
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('the write-back script downloads for the chosen comments', async () => {
    const { page, errors } = await openApp(svc);
    await showScan(page, 'docs', '1');
    const nameStatement = "MODIFY COLUMN `name` varchar(20) NULL COMMENT '姓名';";
    for (const [scope, proposals] of [['reviewed', false], ['all', true]]) {
      await page.selectOption('#wbScope', scope);
      const download = page.waitForEvent('download');
      await page.click('button:text-is("注释回写 SQL")');
      const d = await download;
      assert.equal(d.suggestedFilename(), 'comments_shop_1.sql');
      const text = readFileSync(await d.path(), 'utf8');
      assert.ok(text.includes("MODIFY COLUMN `total` decimal(10,2) NOT NULL COMMENT '订单金额 ''CNY''';"), text);
      assert.ok(text.includes("MODIFY COLUMN `email` varchar(255) NULL COMMENT '登录邮箱';"), text);
      assert.equal(text.includes(nameStatement), proposals, text);
      assert.ok(text.includes("ALTER TABLE `shop`.`orders` MODIFY COLUMN `id` bigint NOT NULL COMMENT '订单编号';"), text);
    }
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('the masking setting is saved and read back', async () => {
    const { page, errors } = await openApp(svc);
    await go(page, 'settings');
    await page.waitForFunction(() => document.querySelector('#set_masking').value === 'off');
    assert.equal(await page.locator('#v-settings .hint-list li').count(), 3);
    await page.selectOption('#set_masking', 'mask');
    const saved = page.waitForResponse((r) => r.url().endsWith('/api/settings') && r.request().method() === 'POST');
    await page.click('#v-settings [data-action="save-settings"]');
    await saved;
    assert.equal((await svc.api('/settings')).sample_masking, 'mask');
    assert.deepEqual(errors, []);
    await page.close();
  });
});
