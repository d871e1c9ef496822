// A schema far longer than a screen in the documentation and comment views, driven in
// headless Chromium against the real binary: only the panels near what is on screen are in
// the document, a panel's columns are made when it opens, and the search, the relation
// links and the comment fields still reach every table.
//
// Needs build/qelva (QELVA_BIN) and Chromium.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { column, comments, connection, foreignKey, table } from './fixtures.mjs';
import { launchBrowser, startService, writeScanArchive } from './service.mjs';

const TABLES = 3000;
const name = (i) => `table_${String(i).padStart(4, '0')}`;

// 3,000 tables of 10 columns; the last references the first, and one column far down has
// a meaning from the AI that no panel shows until it is opened.
function longSchema() {
  return {
    database: 'long',
    tables: Array.from({ length: TABLES }, (_, i) => table(name(i), `业务表 ${i}`, i,
      Array.from({ length: 10 }, (_, c) => column(c === 0 ? 'id' : `column_${c}`, 'int', { key: c === 0 ? 'PRI' : '' })),
      i === TABLES - 1 ? { foreign_keys: [foreignKey('fk_last_first', ['column_1'], name(0), ['id'])] } : {})),
  };
}

let browser;
let svc;
before(async () => {
  browser = await launchBrowser();
  const schemaText = JSON.stringify(longSchema());
  svc = await startService({
    connections: [connection(1, 'long', 'mysql')],
    comments: comments([[1, 'long', name(2500), 'column_3', '远处才有的含义', '']]),
    writeFiles: (dataDir) => writeScanArchive(dataDir, [{
      id: 1, conn_id: 1, database: 'long', scanned_at: '2024-01-01T00:00:00+00:00', table_count: TABLES,
      ai_model: '', schemaText,
    }]),
  });
});
after(async () => {
  await browser?.close();
  await svc?.stop();
});

async function openView(view, select, container) {
  const page = await browser.context.newPage();
  await page.setViewportSize({ width: 1280, height: 800 });
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(svc.url + '/');
  await page.click(`.nav-item[data-view="${view}"]`);
  await page.waitForFunction((s) => document.querySelector(s).options.length === 2, select);
  await page.selectOption(select, '1');
  await page.waitForSelector(`${container} details.panel`);
  await wholeSchema(page, container);
  return { page, errors };
}

// The view shows the first tables of a long schema at once; this waits for the whole.
const wholeSchema = (page, container) => page.waitForSelector(`${container} .panel-list:not([aria-busy])`);

const panelNames = (page, container) => page.$$eval(`${container} details.panel`, (ps) => ps.map((p) => p.dataset.table));
const elements = (page) => page.evaluate(() => document.getElementsByTagName('*').length);

describe('a schema of 3,000 tables', () => {
  test('documentation view: a window of panels, columns made on opening, search and links reach any table', async () => {
    const { page, errors } = await openView('docs', '#d_scan', '#schemaView');
    assert.equal(await page.textContent('#schemaView h3'), `long · ${TABLES} 张表`);
    const first = await panelNames(page, '#schemaView');
    assert.equal(first[0], name(0));
    assert.ok(first.length < 200, `${first.length} panels in the document`);
    assert.equal(await page.locator('#schemaView details.panel tbody tr').count(), 0, 'closed panels hold no rows');
    assert.ok(await elements(page) < 5000);

    // The search looks in what the panels would show, opened or not.
    await page.fill('#docSearch', '远处才有的含义');
    assert.deepEqual(await panelNames(page, '#schemaView'), [name(2500)]);
    await page.fill('#docSearch', '');

    // Scrolling to the end brings the last tables in and lets the first ones go.
    await page.evaluate(() => { document.querySelector('.main').scrollTop = 1e9; });
    await page.waitForSelector(`#schemaView details.panel[data-table="${name(TABLES - 1)}"]`);
    assert.ok(!(await panelNames(page, '#schemaView')).includes(name(0)));
    assert.ok(await elements(page) < 5000);

    // Opening the last table makes its rows; its link shows the first table, far above.
    const last = page.locator(`#schemaView details.panel[data-table="${name(TABLES - 1)}"]`);
    await last.locator('summary').click();
    assert.equal(await last.locator('tbody tr').count(), 10);
    await last.locator('a.rel-table').click();
    const shown = await page.$$eval('#schemaView details.panel.selected', (ps) => ps.map((p) => {
      const r = p.getBoundingClientRect();
      return [p.dataset.table, p.open, p.querySelectorAll('tbody tr').length,
        document.activeElement === p.querySelector('summary'), r.top >= 0 && r.top < window.innerHeight];
    }));
    assert.deepEqual(shown, [[name(0), true, 10, true, true]]);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('comment view: a comment typed far down is kept when its panel leaves the document and comes back', async () => {
    const { page, errors } = await openView('comments', '#c_scan', '#commentView');
    assert.ok((await panelNames(page, '#commentView')).length < 200);
    await page.fill('#commentSearch', name(2500));
    assert.deepEqual(await panelNames(page, '#commentView'), [name(2500)]);
    const panel = page.locator(`#commentView details.panel[data-table="${name(2500)}"]`);
    await panel.locator('summary').click();
    const row = panel.locator('tr[data-column="column_3"]');
    assert.equal(await row.locator('.cmt-ai').textContent(), '远处才有的含义');
    const saved = page.waitForResponse((r) => r.url().endsWith('/api/comments/save'));
    await row.locator('input.cmt-input').fill('人工写的含义');
    await row.locator('input.cmt-input').press('Tab');
    await saved;
    assert.equal(await row.getAttribute('data-state'), 'corrected');

    // The panel goes with another search and comes back as saved, still open.
    await page.fill('#commentSearch', name(1));
    assert.equal(await panel.count(), 0);
    await page.fill('#commentSearch', name(2500));
    assert.equal(await row.locator('input.cmt-input').inputValue(), '人工写的含义');
    assert.equal(await row.getAttribute('data-state'), 'corrected');
    assert.equal((await svc.api('/comments?scan_id=1'))[`${name(2500)}.column_3`].user_comment, '人工写的含义');
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('the first tables show while the whole schema is read; a panel opened meanwhile fills when it is here', async () => {
    for (const [view, select, container, search] of [
      ['docs', '#d_scan', '#schemaView', '#docSearch'],
      ['comments', '#c_scan', '#commentView', '#commentSearch'],
    ]) {
      const page = await browser.context.newPage();
      const errors = [];
      page.on('pageerror', (e) => errors.push(e.message));
      // The whole schema is held back until the test lets it through.
      let release;
      const held = new Promise((resolve) => { release = resolve; });
      await page.route((url) => url.pathname === '/api/schema' && !url.searchParams.has('limit'), async (route) => {
        await held;
        await route.continue();
      });
      await page.goto(svc.url + '/');
      await page.click(`.nav-item[data-view="${view}"]`);
      await page.waitForFunction((s) => document.querySelector(s).options.length === 2, select);
      await page.selectOption(select, '1');
      const firstPanel = page.locator(`${container} details.panel[data-table="${name(0)}"]`);
      await firstPanel.waitFor();
      assert.equal(await page.getAttribute(`${container} .panel-list`, 'aria-busy'), 'true', view);
      assert.ok((await page.textContent(container)).includes(`${TABLES} 张表`), view);
      await firstPanel.locator('summary').click();
      assert.equal((await firstPanel.textContent()).includes('正在读取全部表…'), true, view);
      await page.fill(search, name(2500));
      assert.equal(await page.locator(`${container} details.panel`).count(), 0, view);

      release();
      await wholeSchema(page, container);
      // The search typed meanwhile now finds the far table; the opened panel has its rows.
      assert.deepEqual(await panelNames(page, container), [name(2500)], view);
      await page.fill(search, '');
      await page.waitForSelector(`${container} details.panel[data-table="${name(0)}"][open] tbody tr`);
      assert.equal(await firstPanel.locator('tbody tr').count(), view === 'docs' ? 10 : 11, view);
      assert.ok(!(await firstPanel.textContent()).includes('正在读取全部表…'), view);
      assert.deepEqual(errors, [], view);
      await page.close();
    }
  });

  test('the Markdown preview shows the start of the document while the whole is made', async () => {
    const { page, errors } = await openView('docs', '#d_scan', '#schemaView');
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    const asked = [];
    await page.route((url) => url.pathname === '/api/export/markdown/1', async (route) => {
      const url = new URL(route.request().url());
      asked.push(url.search);
      if (!url.searchParams.has('tables')) await held;
      await route.continue();
    });
    await page.click('#btnViewMd');
    await page.waitForSelector('#schemaView .md-view[aria-busy="true"] h2');
    assert.equal(await page.textContent('#schemaView .md-view h2'), name(0));

    release();
    await page.waitForSelector('#schemaView .md-view:not([aria-busy]) h2');
    assert.equal(await page.textContent('#schemaView .md-view h2'), name(0));
    assert.deepEqual(asked, ['?tables=100', '']);
    assert.deepEqual(errors, []);
    await page.close();
  });
});
