// The browser application served by the real qelva binary, driven in headless Chromium the
// way a user drives it. Each group starts its own service on a fresh data directory.
//
// Needs build/qelva (QELVA_BIN) and Chromium (QELVA_CHROMIUM, default /usr/bin/chromium).
// Pictures of every view: `make screenshots` (screenshots.mjs).
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
  connection, erpSeed, erpV1, hostile, hostileSeed, largeSchema, rel, scan, shopSeed, shopV1, shopV2,
} from './fixtures.mjs';
import {
  databaseServers, launchBrowser, mariadb, openSecret, startChatServer, startService, writeScanArchive,
} from './service.mjs';
import { exportedText } from './exported.mjs';
import { go, showScan } from './nav.mjs';

let browser;

// The page and the files it loads; every other request of the page goes to the API.
const PAGE_FILES = ['/', '/app.css', '/main.js', '/api.js', '/markup.js', '/relations.js', '/markdown.js',
  '/state.js', '/ui.js', '/diagram.js', ...['shell', 'dashboard', 'connections', 'scan', 'jobs', 'panels', 'panel_list',
    'docs', 'print', 'diff', 'comments', 'settings'].map((v) => `/views/${v}.js`)];

before(async () => {
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
});

// A fresh page on the service, after the start-up loads have filled the dashboard. Collects
// script errors and every request the page makes.
async function openApp(svc, { width = 1280, height = 800 } = {}) {
  const page = await browser.context.newPage();
  await page.setViewportSize({ width, height });
  const errors = [];
  const requests = [];
  page.on('pageerror', (e) => errors.push(e.message));
  page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
  page.on('request', (r) => requests.push(r));
  await page.goto(svc.url + '/');
  await page.waitForFunction(() => document.querySelector('#dashStats').children.length > 0);
  return { page, errors, requests };
}

// Makes each window the page opens count its print() calls in the page's window.printed
// instead of opening the print dialogue.
async function countPrints(page) {
  await page.evaluate(() => {
    const open = window.open;
    window.open = (...args) => {
      const w = open.apply(window, args);
      if (w) w.print = () => { window.printed = (window.printed || 0) + 1; };
      return w;
    };
  });
}

// Asserts that every request went to the page's own files or to the API.
function assertOnlyPageRequests(svc, requests) {
  for (const r of requests) {
    const url = r.url();
    assert.ok(PAGE_FILES.some((f) => url === svc.url + f) || url.startsWith(svc.url + '/api/'),
      `unexpected request ${url}`);
  }
}

// Asserts what the page's mdToHtml makes of each [input, wanted HTML] case.
async function assertMarkdown(page, cases) {
  for (const [input, want] of cases) {
    assert.equal(await page.evaluate(async (m) => (await import('/markdown.js')).mdToHtml(m), input), want,
      `mdToHtml(${JSON.stringify(input)})`);
  }
}

// Waits for a toast of that kind whose whole text is `text`.
async function toastShown(page, kind, text) {
  const loc = page.locator(`#toastContainer .toast.${kind}`).filter({ hasText: text }).last();
  await loc.waitFor();
  assert.equal(await loc.textContent(), text);
  return loc;
}

async function optionTexts(page, selector) {
  return page.$$eval(`${selector} option`, (os) => os.map((o) => o.textContent));
}

// Opens every closed table panel of `container`, as a person clicking each one would: a
// panel's columns and relations are made when it opens.
async function openPanels(page, container) {
  for (const summary of await page.$$(`${container} details.panel:not([open]) > summary`)) await summary.click();
}

async function visiblePanels(page, container) {
  return page.$$eval(`${container} details.panel`, (ps) =>
    ps.filter((p) => p.style.display !== 'none').map((p) => p.querySelector('summary .mono').textContent));
}

describe('fresh start', () => {
  let svc;
  before(async () => { svc = await startService(); });
  after(async () => { await svc?.stop(); });

  test('dashboard shows 0 connections and 0 scans; the page fetches nothing but the API', async () => {
    const { page, errors, requests } = await openApp(svc);
    assert.equal(await page.title(), 'Qelva');
    assert.deepEqual(await page.$$eval('#dashStats .stat', (cs) => cs.map((c) => c.innerText.split('\n'))),
      [['0', '数据库连接'], ['0', '扫描记录']]);
    assert.deepEqual(await page.$$eval('.nav-item', (ns) => ns.map((n) => [n.dataset.view, n.textContent])), [
      ['dashboard', '📊 总览'], ['connections', '🔌 连接配置'], ['scan', '🔍 扫描'],
      ['docs', '📖 浏览文档'], ['comments', '✎ 注释管理'], ['settings', '⚙️ 设置'],
    ]);
    assert.equal(await page.textContent('#sideVersion'), 'Qelva v1.0');
    await go(page, 'connections');
    assert.equal((await page.innerText('#connList')).trim(), '🔌\n暂无连接，点击上方按钮新建\n添加示例数据库');
    for (const sel of ['#s_conn', '#d_scan', '#c_scan']) assert.deepEqual(await optionTexts(page, sel), ['请选择…']);
    assertOnlyPageRequests(svc, requests);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('navigation switches views; dashboard buttons only switch; a reload returns to the dashboard', async () => {
    const { page } = await openApp(svc);
    const cases = [
      ['🔌 新建连接', 'connections'], ['🔍 开始扫描', 'scan'], ['📖 浏览文档', 'docs'], ['⚙️ AI 设置', 'settings'],
    ];
    for (const [label, view] of cases) {
      await go(page, 'dashboard');
      await page.click(`#v-dashboard button:text-is("${label}")`);
      await page.waitForSelector(`#v-${view}.active`);
      assert.equal(await page.$$eval('.view.active', (vs) => vs.length), 1);
      assert.equal(await page.getAttribute('.nav-item.active', 'data-view'), view);
    }
    assert.equal(await page.isVisible('#connFormCard'), false, '"新建连接" does not open the form');
    await page.reload();
    await page.waitForSelector('#v-dashboard.active');
    assert.equal(await page.getAttribute('.nav-item.active', 'data-view'), 'dashboard');
    await page.close();
  });

  test('shared helpers: fmtTime, esc, toasts and confirmation toasts', async () => {
    const { page } = await openApp(svc);
    const times = [
      ['', '—'], [null, '—'], [undefined, '—'], ['not a time', 'not a time'],
      ['2024-03-05T01:07:59.123456789Z', '2024-03-05 09:07'],
      ['2024-03-05T09:07:12.5+08:00', '2024-03-05 09:07'],
      ['2024-12-31T23:59:59-05:00', '2025-01-01 12:59'],
    ];
    for (const [input, want] of times) {
      assert.equal(await page.evaluate(async (s) => (await import('/markup.js')).fmtTime(s), input), want, `fmtTime(${input})`);
    }
    assert.equal(await page.evaluate(async () => (await import('/markup.js')).esc('a&<b>"\'')), 'a&amp;&lt;b&gt;&quot;\'');
    assert.equal(await page.evaluate(async () => {
      const { esc } = await import('/markup.js');
      return esc(null) + esc(undefined) + esc(0);
    }), '0');

    await page.evaluate(async () => (await import('/ui.js')).toast('<b>标记</b> & 文本', 'bad'));
    const t = await toastShown(page, 'bad', '<b>标记</b> & 文本');
    assert.equal(await t.evaluate((el) => el.children.length), 0, 'message is text, not markup');
    await page.waitForTimeout(2000);
    assert.equal(await t.count(), 1, 'still shown before 2.5 s');
    await t.waitFor({ state: 'detached', timeout: 3000 });

    // Two open questions: answering one leaves the other.
    await page.evaluate(async () => {
      const { toastConfirm } = await import('/ui.js');
      window.answers = [];
      toastConfirm('问题一').then((v) => answers.push(['一', v]));
      toastConfirm('问题<二>').then((v) => answers.push(['二', v]));
    });
    const confirms = page.locator('.toast-confirm');
    assert.equal(await confirms.count(), 2);
    assert.equal(await confirms.nth(1).locator('.msg').textContent(), '问题<二>');
    await confirms.nth(1).locator('button:text-is("取消")').click();
    await page.waitForTimeout(3000); // no timer removes a question
    assert.equal(await confirms.count(), 1);
    await confirms.first().locator('button:text-is("确认")').click();
    assert.deepEqual(await page.evaluate(() => answers), [['二', false], ['一', true]]);
    assert.equal(await confirms.count(), 0);
    await page.close();
  });
});

describe('connections', () => {
  let svc;
  before(async () => { svc = await startService(); });
  after(async () => { await svc?.stop(); });

  test('the port follows the type only while it holds a default port', async () => {
    const { page } = await openApp(svc);
    await go(page, 'connections');
    await page.click('button:text-is("+ 新建连接")');
    assert.equal(await page.textContent('#connFormTitle'), '新建连接');
    assert.deepEqual(await page.evaluate(() => ['f_conn_id', 'f_name', 'f_dbtype', 'f_host', 'f_port', 'f_user', 'f_pass']
      .map((id) => document.getElementById(id).value)), ['', '', 'mysql', '127.0.0.1', '3306', '', '']);
    assert.equal(await page.getAttribute('#f_pass', 'placeholder'), '');
    // [port typed before, type chosen, port after]
    const cases = [
      ['3306', 'postgresql', '5432'], ['5432', 'sqlserver', '1433'], ['1433', 'mysql', '3306'],
      ['3306', 'sqlserver', '1433'], ['3307', 'postgresql', '3307'], ['', 'mysql', ''],
      ['5432 ', 'mysql', '5432 '],
    ];
    for (const [before, type, want] of cases) {
      await page.fill('#f_port', before);
      await page.selectOption('#f_dbtype', type);
      assert.equal(await page.inputValue('#f_port'), want, `${JSON.stringify(before)} → ${type}`);
    }
    await page.click('#connFormCard button:text-is("取消")');
    assert.equal(await page.isVisible('#connFormCard'), false);
    await page.close();
  });

  test('create, edit keeping the password, delete after confirmation', async () => {
    const { page, errors } = await openApp(svc);
    await go(page, 'connections');
    await page.click('button:text-is("+ 新建连接")');
    await page.fill('#f_name', '生产库 <main>');
    await page.selectOption('#f_dbtype', 'postgresql');
    await page.fill('#f_host', 'db.local');
    await page.fill('#f_user', 'app');
    await page.fill('#f_pass', 's3cret');
    const saved = page.waitForRequest((r) => r.url().endsWith('/api/connections/save'));
    await page.click('#connFormCard button:text-is("保存")');
    const body = (await saved).postData();
    assert.equal(body, JSON.stringify({
      id: 0, name: '生产库 <main>', db_type: 'postgresql', host: 'db.local', port: '5432', user: 'app', password: 's3cret',
    }));
    await page.waitForSelector('.conn-card');
    assert.equal(await page.isVisible('#connFormCard'), false);
    assert.equal(await page.textContent('.conn-card .conn-name'), '生产库 <main>PostgreSQL');
    assert.equal(await page.textContent('.conn-card .conn-addr'), 'db.local:5432 · app');
    assert.equal(await page.$eval('.conn-card .badge', (b) => b.getAttribute('style')),
      'color:#4f9dff;background:#4f9dff22');
    assert.deepEqual(await optionTexts(page, '#s_conn'), ['请选择…', '生产库 <main>']);
    const [stored] = svc.readStore('connections.json');
    assert.match(stored.password, /^enc:/);
    assert.equal(openSecret(stored.password), 's3cret');

    // Edit: the form shows the record, an empty password keeps the stored one.
    await page.click('.conn-card button:text-is("编辑")');
    assert.equal(await page.textContent('#connFormTitle'), '编辑连接');
    assert.deepEqual(await page.evaluate(() => ['f_conn_id', 'f_name', 'f_dbtype', 'f_host', 'f_port', 'f_user', 'f_pass']
      .map((id) => document.getElementById(id).value)), [String(stored.id), '生产库 <main>', 'postgresql', 'db.local', '5432', 'app', '']);
    assert.equal(await page.getAttribute('#f_pass', 'placeholder'), '留空则不修改');
    await page.fill('#f_name', 'prod');
    await page.click('#connFormCard button:text-is("保存")');
    await page.waitForFunction(() => document.querySelector('.conn-card .conn-name')?.textContent.startsWith('prod'));
    const [edited] = svc.readStore('connections.json');
    assert.equal(edited.id, stored.id);
    assert.equal(edited.name, 'prod');
    assert.equal(openSecret(edited.password), 's3cret', 'password kept');
    const listed = await svc.api('/connections');
    assert.deepEqual(listed.map((c) => [c.id, c.name, c.db_type, c.password]), [[stored.id, 'prod', 'postgresql', '']]);

    // A new password replaces it; clicking the card's text opens the form too.
    await page.click('.conn-card .conn-info');
    await page.fill('#f_pass', 'n3w');
    await page.click('#connFormCard button:text-is("保存")');
    await page.waitForSelector('#connFormCard', { state: 'hidden' });
    assert.equal(openSecret(svc.readStore('connections.json')[0].password), 'n3w');

    // Delete: "取消" keeps it, "确认" removes it.
    await page.click('.conn-card button:text-is("删除")');
    await toastShown(page, 'warn', '确认删除此连接？确认取消');
    await page.click('.toast-confirm button:text-is("取消")');
    assert.equal((await svc.api('/connections')).length, 1);
    await page.click('.conn-card button:text-is("删除")');
    const deleted = page.waitForRequest((r) => r.url().includes('/api/connections/delete'));
    await page.click('.toast-confirm button:text-is("确认")');
    assert.equal(new URL((await deleted).url()).search, `?id=${stored.id}`);
    await page.waitForSelector('#connList .empty');
    assert.deepEqual(await svc.api('/connections'), []);
    assert.deepEqual(await optionTexts(page, '#s_conn'), ['请选择…']);
    assert.deepEqual(errors, []);
    await page.close();
  });
});

describe('connections the store cannot keep', () => {
  let svc;
  before(async () => {
    svc = await startService();
    // A directory where the connections file belongs: every save fails in the store.
    mkdirSync(path.join(svc.dataDir, 'connections.json'));
  });
  after(async () => { await svc?.stop(); });

  test('a refused save shows the service\'s message and keeps the form with its values', async () => {
    const { page } = await openApp(svc);
    await go(page, 'connections');
    await page.click('button:text-is("+ 新建连接")');
    await page.fill('#f_name', 'kept');
    const answered = page.waitForResponse((r) => r.url().endsWith('/api/connections/save'));
    await page.click('#connFormCard button:text-is("保存")');
    const { error } = await (await answered).json();
    assert.ok(error, 'the store reports an error');
    await toastShown(page, 'bad', error);
    assert.equal(await page.isVisible('#connFormCard'), true);
    assert.equal(await page.inputValue('#f_name'), 'kept');
    await page.close();
  });
});

describe('settings', () => {
  let svc;
  before(async () => { svc = await startService(); });
  after(async () => { await svc?.stop(); });

  test('key placeholder, trimmed key, masked answers, empty fields keep stored values', async () => {
    const { page, errors } = await openApp(svc);
    await go(page, 'settings');
    await page.waitForFunction(() => document.getElementById('set_prompt').value !== '');
    assert.equal(await page.getAttribute('#set_key', 'placeholder'), '请输入 API Key');
    assert.equal(await page.inputValue('#set_base'), 'https://api.deepseek.com');
    assert.equal(await page.inputValue('#set_model'), 'deepseek-chat');
    assert.match(await page.inputValue('#set_prompt'), /^你是一名资深数据库架构师/);
    assert.deepEqual(await page.$$eval('#v-settings label', (ls) => ls.map((l) => l.textContent)),
      ['AI API Key', 'API Base URL', '模型', '系统提示词', '采样数据脱敏']);

    // A key typed with blanks is stored without them; the page never shows it.
    await page.fill('#set_key', '  sk-abcdef123456  ');
    const post = page.waitForRequest((r) => r.url().endsWith('/api/settings') && r.method() === 'POST');
    await page.click('#v-settings button:text-is("保存")');
    assert.deepEqual(JSON.parse((await post).postData()), {
      ai_base_url: 'https://api.deepseek.com', ai_model: 'deepseek-chat',
      system_prompt: await page.inputValue('#set_prompt'), ai_key: 'sk-abcdef123456',
    });
    await toastShown(page, 'ok', '已保存');
    await page.waitForFunction(() => document.getElementById('set_key').placeholder === '已配置（留空则不修改）');
    assert.equal(await page.inputValue('#set_key'), '');
    assert.equal((await svc.api('/settings')).ai_key, 'sk-a...3456');
    const config = JSON.parse(readFileSync(path.join(svc.work, 'config.json'), 'utf8'));
    assert.equal(openSecret(config.ai_key), 'sk-abcdef123456');
    assert.ok(!(await page.content()).includes('sk-abcdef123456'));

    // Blanks only: no key is sent. A cleared model comes back as the stored one.
    await page.fill('#set_key', '   ');
    await page.fill('#set_model', '');
    await page.fill('#set_prompt', '只输出 JSON "quoted" <tag>');
    const post2 = page.waitForRequest((r) => r.url().endsWith('/api/settings') && r.method() === 'POST');
    await page.click('#v-settings button:text-is("保存")');
    const sent = JSON.parse((await post2).postData());
    assert.equal('ai_key' in sent, false);
    assert.equal(sent.ai_model, '');
    await page.waitForFunction(() => document.getElementById('set_model').value === 'deepseek-chat');
    assert.equal(await page.inputValue('#set_prompt'), '只输出 JSON "quoted" <tag>');
    assert.equal((await svc.api('/settings')).ai_key, 'sk-a...3456');

    // Changed elsewhere: entering the view again shows the stored values.
    await fetch(svc.url + '/api/settings', { method: 'POST', body: JSON.stringify({ ai_model: 'other-model' }) });
    await go(page, 'dashboard');
    await go(page, 'settings');
    await page.waitForFunction(() => document.getElementById('set_model').value === 'other-model');
    assert.deepEqual(errors, []);
    await page.close();
  });
});

describe('documentation view', () => {
  let svc;
  before(async () => { svc = await startService(shopSeed()); });
  after(async () => { await svc?.stop(); });

  test('table mode lists every table and column; the empty choice hides the toolbar', async () => {
    const { page, errors } = await openApp(svc);
    await go(page, 'docs');
    assert.deepEqual(await optionTexts(page, '#d_scan'), [
      '请选择…', '1 · shop · 3 表 · 2024-03-05 09:07', '2 · shop · 3 表 · 2024-03-06 10:20',
      '3 · shop · 3 表 · 2024-03-07 11:30', '4 · crm · 0 表 · 2024-03-08 08:00',
    ]);
    assert.equal(await page.isVisible('#docToolbar'), false);
    assert.equal(await page.isVisible('#docSearch'), false);
    await page.selectOption('#d_scan', '1');
    await page.waitForSelector('#schemaView details.panel');
    assert.equal(await page.isVisible('#docToolbar'), true);
    assert.equal(await page.getAttribute('#docSearch', 'placeholder'), '搜索表名 / 字段…');
    assert.equal(await page.textContent('#schemaView h3'), 'shop · 3 张表');
    assert.deepEqual(await page.$$eval('#schemaView summary', (ss) => ss.map((s) => s.textContent)),
      ['Orders(4 字段)', 'users(3 字段)', 'order_items(3 字段)']);
    assert.equal(await page.$$eval('#schemaView details[open]', (d) => d.length), 0);
    await page.click('#schemaView details:first-of-type > summary');
    const rows = await page.$$eval('#schemaView details:first-of-type tr',
      (trs) => trs.map((tr) => [...tr.children].map((c) => c.textContent)));
    // 含义: the database's comment, else the person's (status); the source is a mark
    // without text of its own.
    assert.deepEqual(rows, [
      ['字段', '类型', '可空', '键', '原注释', '含义'],
      ['id', 'bigint', '否', 'PRI', '主键', '主键'],
      ['user_id', 'bigint', '否', 'MUL', '下单用户', '下单用户'],
      ['status', 'tinyint', '否', '', shopV1.tables[0].columns[2].comment, '状态码 1=新建'],
      ['note', 'text', '是', '', '—', '—'],
    ]);
    await page.selectOption('#d_scan', '4');
    await page.waitForFunction(() => document.getElementById('schemaView').textContent === 'crm · 0 张表');
    await page.selectOption('#d_scan', '');
    assert.equal(await page.isVisible('#docToolbar'), false);
    assert.equal(await page.isVisible('#docSearch'), false);
    assert.equal(await page.innerHTML('#schemaView'), '');
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('search matches any letter case in names and cells; Markdown mode ignores it', async () => {
    const { page } = await openApp(svc);
    await showScan(page, 'docs', '1');
    const cases = [
      ['orders', ['Orders']], ['SKU', ['order_items']], ['主键', ['Orders', 'users']], ['varchar', ['users', 'order_items']],
      ['原注释', ['Orders', 'users', 'order_items']], ['nothing-like-this', []], ['', ['Orders', 'users', 'order_items']],
    ];
    for (const [q, want] of cases) {
      await page.fill('#docSearch', q);
      assert.deepEqual(await visiblePanels(page, '#schemaView'), want, `search ${JSON.stringify(q)}`);
    }
    await page.fill('#docSearch', 'orders');
    await page.click('#btnViewMd');
    await page.waitForSelector('#schemaView .md-view');
    await page.fill('#docSearch', 'users');
    assert.match(await page.textContent('#schemaView'), /order_items/);
    await page.close();
  });

  test('Markdown preview renders the service\'s dictionary; the mode survives a change of scan', async () => {
    const { page, errors } = await openApp(svc);
    await showScan(page, 'docs', '1');
    await page.click('#btnViewMd');
    await page.waitForSelector('#schemaView .md-view');
    const opacity = () => page.evaluate(() => [document.getElementById('btnViewTable').style.opacity, document.getElementById('btnViewMd').style.opacity]);
    assert.deepEqual(await opacity(), ['0.5', '1']);
    assert.equal(await page.textContent('.md-view h1'), 'shop 数据字典');
    assert.match(await page.textContent('.md-view blockquote'), /^由 Qelva 自动生成 · \d{4}-\d\d-\d\d \d\d:\d\d$/);
    assert.deepEqual(await page.$$eval('.md-view h2', (hs) => hs.map((h) => h.innerHTML)),
      ['<code>Orders</code>', '<code>users</code>', '<code>order_items</code>', '文档覆盖率']);
    assert.deepEqual((await page.$$eval('.md-view p', (ps) => ps.map((p) => p.textContent))).slice(0, 3),
      ['客户订单', '行数估计：52031 ｜ 字段数：4', '文档覆盖：有含义 75%（3/4） ｜ 已审核 75%（3/4）']);
    // The meanings are the effective ones: the person's correction of status, the AI's email.
    const meaning = (t, r) => page.locator('.md-view table').nth(t).locator('tbody tr').nth(r).locator('td').nth(4);
    assert.equal(await meaning(0, 2).textContent(), '状态码 1=新建');
    assert.equal(await meaning(1, 1).textContent(), '用户邮箱地址');
    // The database's status comment: bold, a link to https, and a file: link left as text.
    const status = page.locator('#schemaView');
    await page.evaluate(async () => {
      const [{ render, raw }, { mdToHtml }, { state }] =
        await Promise.all([import('/markup.js'), import('/markdown.js'), import('/state.js')]);
      render(document.getElementById('schemaView'), raw(mdToHtml('| a |\n|---|\n| ' + state.schema.tables[0].columns[2].comment + ' |')));
    });
    assert.equal(await status.locator('td strong').textContent(), '重要');
    assert.deepEqual(await status.locator('td a').evaluateAll((as) => as.map((a) => [a.textContent, a.href, a.target])),
      [['手册', 'https://example.com/m', '_blank']]);
    assert.match(await status.locator('td').textContent(), /\[本地\]\(file:\/\/\/etc\/passwd\)$/);

    await page.selectOption('#d_scan', '2');
    await page.waitForFunction(() => document.getElementById('schemaView').textContent.includes('phone'));
    assert.equal(await page.$$eval('#schemaView details', (d) => d.length), 0);
    assert.deepEqual(await opacity(), ['0.5', '1']);
    await page.click('#btnViewTable');
    await page.waitForSelector('#schemaView details.panel');
    assert.deepEqual(await opacity(), ['1', '0.5']);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('mdToHtml', async () => {
    const { page } = await openApp(svc);
    const cases = [
      ['# A', '<h1>A</h1>'], ['## `t`', '<h2><code>t</code></h2>'], ['### x', '<h3>x</h3>'],
      ['> q', '<blockquote>q</blockquote>'], ['  # not a heading', '<p>  # not a heading</p>'],
      ['\n   \n', ''], ['||', '<p>||</p>'],
      ['| a | b |\n|---|---|\n| 1 | 2 | 3 |\n| 4 |',
        '<table><thead><tr><th>a</th><th>b</th></tr></thead><tbody><tr><td>1</td><td>2</td><td>3</td></tr>' +
        '<tr><td>4</td></tr></tbody></table>'],
      ['  |x|  \nafter', '<table><thead><tr><th>x</th></tr></thead><tbody></tbody></table><p>after</p>'],
      ['**b** and `c`', '<p><strong>b</strong> and <code>c</code></p>'],
      ['[a](https://x.y/z) [h](http://h)', '<p><a href="https://x.y/z" target="_blank" rel="noopener noreferrer">a</a> ' +
        '<a href="http://h" target="_blank" rel="noopener noreferrer">h</a></p>'],
      ['[a](javascript:alert(1))', '<p>[a](javascript:alert(1))</p>'],
      ['[a](ftp://x)', '<p>[a](ftp://x)</p>'],
      ['[q](https://x/"onmouseover="alert(1))', '<p><a href="https://x/&quot;onmouseover=&quot;alert(1" target="_blank" ' +
        'rel="noopener noreferrer">q</a>)</p>'],
      ['<img src=x onerror=alert(1)> & "', '<p>&lt;img src=x onerror=alert(1)&gt; &amp; &quot;</p>'],
      // Escaped "|" stays in its cell; "<br>" breaks the line inside the cell only.
      ['| a |\n|---|\n| x \\| y<br>**z** |', '<table><thead><tr><th>a</th></tr></thead><tbody>' +
        '<tr><td>x | y<br><strong>z</strong></td></tr></tbody></table>'],
      // Code spans of longer fences hold backticks; one blank at each end is dropped; no bold inside.
      ['``a`b`` `` `x` `` **`**`**', '<p><code>a`b</code> <code>`x`</code> **<code>**</code>**</p>'],
    ];
    await assertMarkdown(page, cases);
    await page.close();
  });

  test('"导出 PDF" opens a print page titled after the database and opens the print dialogue', async () => {
    const { page } = await openApp(svc);
    await showScan(page, 'docs', '1');
    await countPrints(page);
    const popupShown = page.waitForEvent('popup');
    await page.click('button:text-is("导出 PDF")');
    const popup = await popupShown;
    await popup.waitForLoadState();
    assert.equal(await popup.title(), 'shop 数据字典');
    assert.equal(await popup.textContent('h1'), 'shop 数据字典');
    assert.deepEqual(await popup.$$eval('h2', (hs) => hs.map((h) => h.textContent)),
      ['Orders (4 字段)', 'users (3 字段)', 'order_items (3 字段)']);
    assert.deepEqual(await popup.$$eval('table:first-of-type tr:first-child th', (ths) => ths.map((t) => t.textContent)),
      ['字段', '类型', '可空', '键', '注释']);
    await page.waitForFunction(() => window.printed === 1);
    await popup.close();
    await page.close();
  });

  test('version comparison panel: candidates, warnings and the rebuilt version B', async () => {
    const { page } = await openApp(svc);
    await go(page, 'docs');
    await page.evaluate(async () => (await import('/views/diff.js')).toggleDiffPanel());
    await toastShown(page, 'warn', '请先选择扫描记录');

    await page.selectOption('#d_scan', '4');
    await page.click('button:text-is("版本对比")');
    await toastShown(page, 'warn', '该数据库只有 1 条扫描记录，需至少 2 条才能对比');
    assert.equal(await page.isVisible('#diffPanel'), false);

    // Scan 3 is the same database through another connection: no candidate.
    await page.selectOption('#d_scan', '1');
    await page.click('button:text-is("版本对比")');
    await page.waitForSelector('#diffPanel', { state: 'visible' });
    assert.deepEqual(await optionTexts(page, '#diffA'),
      ['请选择…', '1 · shop · 3 表 · 2024-03-05 09:07', '2 · shop · 3 表 · 2024-03-06 10:20']);
    assert.equal(await page.inputValue('#diffA'), '1');
    assert.deepEqual(await optionTexts(page, '#diffB'), ['请选择…', '2 · shop · 3 表 · 2024-03-06 10:20']);
    assert.equal(await page.inputValue('#diffB'), '');
    await page.click('#diffPanel button:text-is("对比")');
    await toastShown(page, 'warn', '请选择两个版本');

    await page.selectOption('#diffA', '2');
    assert.deepEqual(await optionTexts(page, '#diffB'), ['请选择…', '1 · shop · 3 表 · 2024-03-05 09:07']);
    await page.selectOption('#diffB', '1');
    await page.selectOption('#diffA', '');
    assert.equal(await page.inputValue('#diffB'), '', 'B is reset when A changes');
    await page.click('#diffPanel button:text-is("对比")');
    await toastShown(page, 'warn', '请选择两个版本');
    await page.evaluate(() => { document.getElementById('diffA').value = '1'; document.getElementById('diffB').innerHTML = '<option value="1">1</option>'; });
    await page.click('#diffPanel button:text-is("对比")');
    await toastShown(page, 'warn', '请选择不同的版本');

    await page.click('button:text-is("版本对比")');
    assert.equal(await page.isVisible('#diffPanel'), false);
    await page.close();
  });

  test('a scan that disappeared shows a clear message in the content area', async () => {
    const { page } = await openApp(svc);
    await go(page, 'docs');
    await page.evaluate(() => { document.getElementById('d_scan').insertAdjacentHTML('beforeend', '<option value="77">77</option>'); });
    await page.selectOption('#d_scan', '77');
    await page.waitForSelector('#schemaView .alert.err');
    assert.equal(await page.textContent('#schemaView'), '无法读取该扫描记录：未找到');
    await page.selectOption('#d_scan', '1');
    await page.waitForSelector('#schemaView details.panel');
    await page.close();
  });
});

// The shop seed, seven later scans of the same database through the same connection, so the
// dashboard has more scans than it lists at first, and a scan whose connection was deleted.
function historySeed() {
  const seed = shopSeed();
  for (let id = 5; id <= 11; id++) {
    seed.scans.push(scan(id, 1, shopV2, `2024-03-${String(id + 4).padStart(2, '0')}T08:00:00+08:00`));
  }
  seed.scans.push(scan(12, 3, { database: 'crm', tables: [] }, '2024-03-16T08:00:00+08:00'));
  return seed;
}

// The scan listings the page asked for, as URLs.
function scanListings(requests) {
  return requests.map((r) => new URL(r.url())).filter((u) => u.pathname === '/api/scans');
}

async function dashCounts(page) {
  return page.$$eval('#dashStats .stat', (cs) => cs.map((c) => c.innerText.split('\n')));
}

// The dashboard's scan rows: each row's data-id and the text of each of its parts.
async function dashRows(page) {
  return page.$$eval('#dashScans .scan-row', (rs) =>
    rs.map((r) => [r.dataset.id, ...[...r.children].map((c) => c.textContent)]));
}

describe('stored scans: the dashboard list, the light listing and deletion', () => {
  let svc;
  before(async () => { svc = await startService(historySeed()); });
  after(async () => { await svc?.stop(); });

  test('the dashboard lists the latest scans newest first; the page reads schemas only of opened scans', async () => {
    const { page, errors, requests } = await openApp(svc);
    await page.waitForSelector('#dashScans .scan-row');
    assert.deepEqual(await dashCounts(page), [['2', '数据库连接'], ['12', '扫描记录']]);
    const latest = await dashRows(page);
    assert.deepEqual(latest.map((r) => r[0]), ['12', '11', '10', '9', '8', '7', '6', '5']);
    assert.deepEqual(latest[0], ['12', '#12', '连接 3', 'crm', '0 表 · 2024-03-16 08:00', '删除']);
    assert.deepEqual(latest[1], ['11', '#11', 'shop-prod', 'shop', '3 表 · 2024-03-15 08:00', '删除']);
    await page.click('#dashScans button:text-is("查看全部（12）")');
    const all = await dashRows(page);
    assert.deepEqual(all.map((r) => r[0]), ['12', '11', '10', '9', '8', '7', '6', '5', '4', '3', '2', '1']);
    assert.deepEqual(all[8], ['4', '#4', 'shop-prod', 'crm', '0 表 · 2024-03-08 08:00', '删除']);
    assert.deepEqual(all[9], ['3', '#3', 'analytics', 'shop', '3 表 · 2024-03-07 11:30', '删除']);
    await page.click('#dashScans button:text-is("收起")');
    assert.equal((await dashRows(page)).length, 8);

    // Every view that lists scans, and a schema opened in the documentation view, the
    // comparison and the comment view.
    await showScan(page, 'docs', '2');
    await page.click('button:text-is("版本对比")');
    assert.equal((await optionTexts(page, '#diffA')).length, 1 + 9);
    await showScan(page, 'comments', '5');
    await go(page, 'dashboard');
    await page.waitForSelector('#dashScans .scan-row');

    const listings = scanListings(requests);
    assert.ok(listings.length >= 3, `listings: ${listings.map((u) => u.search)}`);
    for (const u of listings) assert.equal(u.searchParams.get('light'), '1', `full listing asked for: ${u.href}`);
    const schemas = requests.map((r) => new URL(r.url())).filter((u) => u.pathname === '/api/schema')
      .map((u) => u.searchParams.get('scan_id'));
    assert.deepEqual([...new Set(schemas)].sort(), ['2', '5']);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('delete after confirmation: gone from the list, the counts and every drop-down; its view closes; comments stay', async () => {
    const { page, errors, requests } = await openApp(svc);
    // Scan 1 open in the comment view, scan 2 in the documentation view with the comparison
    // between 2 and 1.
    await showScan(page, 'comments', '1');
    await showScan(page, 'docs', '2');
    await page.click('button:text-is("版本对比")');
    await page.selectOption('#diffB', '1');
    await page.click('#diffPanel button:text-is("对比")');
    await page.waitForSelector('#diffResult h4');

    // "取消" changes nothing.
    await go(page, 'dashboard');
    await page.click('#dashScans button:text-is("查看全部（12）")');
    const before = await dashRows(page);
    await page.click('#dashScans .scan-row[data-id="1"] button:text-is("删除")');
    await toastShown(page, 'warn', '确定删除扫描记录「1 · shop · 3 表 · 2024-03-05 09:07」？确认取消');
    await page.click('.toast-confirm button:text-is("取消")');
    assert.equal(await page.locator('.toast-confirm').count(), 0);
    assert.deepEqual(await dashRows(page), before);
    assert.deepEqual(await dashCounts(page), [['2', '数据库连接'], ['12', '扫描记录']]);
    assert.equal((await svc.api('/scans?light=1')).length, 12);
    assert.equal(requests.filter((r) => r.url().endsWith('/api/scans/delete')).length, 0);

    // "确认" deletes it.
    await page.click('#dashScans .scan-row[data-id="1"] button:text-is("删除")');
    const deleted = page.waitForRequest((r) => r.url().endsWith('/api/scans/delete'));
    await page.click('.toast-confirm button:text-is("确认")');
    const request = await deleted;
    assert.equal(request.method(), 'POST');
    assert.equal(request.postData(), 'id=1');
    assert.equal(await request.headerValue('content-type'), 'application/x-www-form-urlencoded');
    await toastShown(page, 'ok', '已删除');
    await page.waitForFunction(() => !document.querySelector('#dashScans .scan-row[data-id="1"]'));
    assert.deepEqual(await dashRows(page), before.filter((r) => r[0] !== '1'));
    assert.deepEqual(await dashCounts(page), [['2', '数据库连接'], ['11', '扫描记录']]);
    const gone = '1 · shop · 3 表 · 2024-03-05 09:07';
    for (const sel of ['#d_scan', '#c_scan', '#diffA', '#diffB']) {
      assert.ok(!(await optionTexts(page, sel)).includes(gone), `${sel} still offers scan 1`);
    }
    assert.equal((await optionTexts(page, '#d_scan')).length, 1 + 11);
    // The comment view showed it and is closed; the documentation view keeps scan 2, and
    // the comparison drops the result that involved scan 1.
    assert.equal(await page.inputValue('#c_scan'), '');
    assert.equal(await page.innerHTML('#commentView'), '');
    assert.equal(await page.inputValue('#d_scan'), '2');
    assert.equal(await page.inputValue('#diffA'), '2');
    assert.equal(await page.inputValue('#diffB'), '');
    assert.equal(await page.innerHTML('#diffResult'), '');
    const schema = await fetch(svc.url + '/api/schema?scan_id=1');
    assert.equal(schema.status, 404);

    // Its comments belong to the database: a later scan of it still shows them.
    await showScan(page, 'comments', '2');
    await openPanels(page, '#commentView');
    assert.equal(await page.$eval('#commentView tr[data-column="email"] .cmt-ai', (td) => td.textContent), '用户邮箱地址');
    assert.equal(await page.$eval('#commentView tr[data-column="status"] .cmt-input', (i) => i.value), '状态码 1=新建');

    // The documentation view deletes the scan it shows and closes.
    await go(page, 'docs');
    await page.click('#docToolbar button:text-is("删除")');
    await toastShown(page, 'warn', '确定删除扫描记录「2 · shop · 3 表 · 2024-03-06 10:20」？确认取消');
    await page.click('.toast-confirm button:text-is("确认")');
    await toastShown(page, 'ok', '已删除');
    await page.waitForFunction(() => document.getElementById('d_scan').value === '' && document.getElementById('schemaView').innerHTML === '');
    assert.equal(await page.isVisible('#docToolbar'), false);
    assert.equal(await page.isVisible('#diffPanel'), false);
    assert.equal((await optionTexts(page, '#d_scan')).length, 1 + 10);
    // The comment view showed scan 2 too.
    assert.equal(await page.inputValue('#c_scan'), '');
    await go(page, 'dashboard');
    await page.waitForFunction(() => document.getElementById('dashStats').querySelector('.stat:nth-child(2) .stat-num')?.textContent === '10');
    assert.deepEqual(await dashCounts(page), [['2', '数据库连接'], ['10', '扫描记录']]);
    assert.deepEqual((await svc.api('/scans?light=1')).map((s) => s.id), [3, 4, 5, 6, 7, 8, 9, 10, 11, 12]);
    for (const u of scanListings(requests)) assert.equal(u.searchParams.get('light'), '1', u.href);
    // The 404 is the schema asked for by the test itself, not by the page.
    assert.deepEqual(errors, []);
    await page.close();
  });
});

// 200 stored scans of a schema of 1,000 tables of 20 columns (0.7 GB of scan files),
// written in the service's own layout.
describe('a long scan history', () => {
  const count = 200;
  let svc;
  before(async () => {
    const schemaText = JSON.stringify(largeSchema('warehouse', 1000, 20));
    svc = await startService({
      connections: [connection(1, 'warehouse-prod', 'mysql')],
      writeFiles: (dataDir) => writeScanArchive(dataDir, Array.from({ length: count }, (_, i) => ({
        id: i + 1, conn_id: 1, database: 'warehouse',
        scanned_at: new Date(Date.UTC(2024, 0, 1) + i * 86400000).toISOString().slice(0, 19) + '+00:00',
        table_count: 1000, ai_model: '', schemaText,
      }))),
    });
  });
  after(async () => { await svc?.stop(); });

  test('the dashboard is ready quickly: counts and the list of the latest scans', async () => {
    const page = await browser.context.newPage();
    // The moment, after the start of the navigation, at which the counts and the scan list
    // are both on the page.
    await page.addInitScript(() => {
      new MutationObserver((_, observer) => {
        if (document.querySelector('#dashStats .stat') && document.querySelector('#dashScans .scan-row')) {
          window.dashboardReadyAt = performance.now();
          observer.disconnect();
        }
      }).observe(document, { childList: true, subtree: true });
    });
    const started = Date.now();
    await page.goto(svc.url + '/');
    await page.waitForFunction(() => window.dashboardReadyAt !== undefined);
    const wall = Date.now() - started;
    const readyAt = await page.evaluate(() => window.dashboardReadyAt);
    console.log(`dashboard with ${count} stored scans of 1,000 tables: ready ${readyAt.toFixed(0)} ms ` +
      `after the start of navigation (${wall} ms seen by the test)`);
    assert.deepEqual(await dashCounts(page), [['1', '数据库连接'], [String(count), '扫描记录']]);
    assert.equal((await dashRows(page))[0][0], String(count));
    await page.waitForFunction((n) => document.getElementById('d_scan').options.length === n + 1, count);
    // A sanity bound only: speed is measured by the benchmarks, not asserted here.
    assert.ok(readyAt < 5000, `dashboard ready after ${readyAt} ms`);

    // The one scan opened is read whole, from its own file.
    await go(page, 'docs');
    const opening = Date.now();
    await page.selectOption('#d_scan', String(count));
    await page.waitForSelector('#schemaView details.panel');
    console.log(`one schema of 1,000 tables opened in the documentation view in ${Date.now() - opening} ms`);
    assert.equal(await page.textContent('#schemaView h3'), 'warehouse · 1000 张表');
    // Only the panels near the screen are in the document; the search reaches the others.
    const inDocument = await page.$$eval('#schemaView details.panel', (ps) => ps.map((p) => p.dataset.table));
    assert.equal(inDocument[0], 'table_0000');
    assert.ok(inDocument.length < 200, `${inDocument.length} panels in the document`);
    // The first tables are shown while the whole schema is read.
    await page.waitForSelector('#schemaView .panel-list:not([aria-busy])');
    await page.fill('#docSearch', 'table_0999');
    assert.deepEqual(await visiblePanels(page, '#schemaView'), ['table_0999']);
    await page.close();
  });
});

describe('comment view', () => {
  let svc;
  before(async () => { svc = await startService(shopSeed()); });
  after(async () => { await svc?.stop(); });

  async function openComments(page, scanId) {
    await page.selectOption('#c_scan', scanId);
    await page.waitForFunction((id) => document.getElementById('commentView').querySelector('details.panel') &&
      document.getElementById('c_scan').value === id, scanId);
  }

  // The user-comment input of one column; its table's panel is opened as a user would.
  async function input(page, tableName, colName) {
    const panel = page.locator('#commentView details.panel')
      .filter({ has: page.locator(`summary .mono:text-is(${JSON.stringify(tableName)})`) });
    if (!(await panel.evaluate((d) => d.open))) await panel.locator('summary').click();
    return panel.locator('tr').filter({ has: page.locator(`td:first-child code:text-is(${JSON.stringify(colName)})`) })
      .locator('input.cmt-input');
  }

  async function commit(page, loc, text) {
    loc = await loc;
    const saved = page.waitForResponse((r) => r.url().endsWith('/api/comments/save'));
    await loc.fill(text);
    await loc.press('Tab');
    return saved;
  }

  test('columns with database, AI and user comments; saved comments survive a rebuild', async () => {
    const { page, errors } = await openApp(svc);
    await go(page, 'comments');
    assert.equal(await page.isVisible('#commentSearch'), false);
    await openComments(page, '1');
    assert.equal(await page.textContent('#commentView .lead'), 'shop · 3 张表，直接修改「人工注释」列即可自动保存');
    await openPanels(page, '#commentView');
    const rows = await page.$$eval('#commentView details:nth-of-type(2) tr', (trs) => trs.map((tr) =>
      [...tr.children].map((c) => c.querySelector('input') ? `[${c.querySelector('input').value}]` : c.textContent)));
    assert.deepEqual(rows, [
      ['字段', '类型', '原注释', 'AI 推断', '人工注释', '审核'],
      ['表注释', '用户账户', '—', '[]', '库注释'],
      ['id', 'bigint unsigned', '主键', '—', '[]', '库注释'],
      ['email', 'varchar(255)', '—', '用户邮箱地址', '[]', '待审核采纳'],
      ["it's \"q\"", 'varchar(8)', '—', '—', '[]', '无含义'],
    ]);
    assert.equal((await (await input(page, 'Orders', 'status')).inputValue()), '状态码 1=新建');

    // Quotes, "<" and "&" go to the service as typed and come back intact.
    const tricky = '他说"好" <b>粗</b> & \'单\' &amp;';
    const res = await commit(page, input(page, 'users', 'email'), tricky);
    assert.deepEqual(JSON.parse(res.request().postData()),
      { conn_id: 1, database: 'shop', table: 'users', column: 'email', comment: tricky });
    assert.deepEqual(await res.json(), { ok: 'saved' });
    // A column name with an apostrophe and a double quote is saved under exactly that name.
    await commit(page, input(page, 'users', "it's \"q\""), '引号列');
    const stored = await svc.api('/comments?scan_id=1');
    assert.equal(stored['users.email'].user_comment, tricky);
    assert.equal(stored['users.email'].ai_comment, '用户邮箱地址');
    assert.equal(stored[`users.it's "q"`].user_comment, '引号列');

    await go(page, 'dashboard');
    await go(page, 'comments');
    await page.waitForFunction(() => document.getElementById('commentView').querySelector('details.panel'));
    assert.equal((await (await input(page, 'users', 'email')).inputValue()), tricky);
    assert.equal((await (await input(page, 'users', "it's \"q\"")).inputValue()), '引号列');

    // Emptying clears the user comment and keeps the AI comment.
    await commit(page, input(page, 'Orders', 'status'), '');
    const after = await svc.api('/comments?scan_id=1');
    assert.equal(after['Orders.status'].user_comment, '');
    assert.equal(after['Orders.status'].ai_comment, '订单状态');
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('comments belong to the connection and database, not to one scan', async () => {
    const { page } = await openApp(svc);
    await go(page, 'comments');
    await openComments(page, '1');
    await commit(page, input(page, 'order_items', 'qty'), '购买数量');
    await openComments(page, '2');
    assert.equal((await (await input(page, 'order_items', 'qty')).inputValue()), '购买数量');
    assert.equal((await (await input(page, 'users', 'phone')).inputValue()), '');
    // Scan 3: the same database name through another connection.
    await openComments(page, '3');
    assert.equal((await (await input(page, 'order_items', 'qty')).inputValue()), '');
    await openPanels(page, '#commentView');
    assert.equal(await page.$eval('#commentView details:nth-of-type(2) tr[data-column="email"] .cmt-ai', (td) => td.textContent),
      '另一个连接的注释');
    await page.close();
  });

  test('search finds names and AI comments but not user comments; the empty choice clears the view', async () => {
    const { page } = await openApp(svc);
    await go(page, 'comments');
    await openComments(page, '1');
    await commit(page, input(page, 'order_items', 'sku'), '只在人工注释里出现的词');
    await page.fill('#commentSearch', '邮箱');
    assert.deepEqual(await visiblePanels(page, '#commentView'), ['users']);
    await page.fill('#commentSearch', '只在人工注释');
    assert.deepEqual(await visiblePanels(page, '#commentView'), []);
    await page.fill('#commentSearch', 'ORDER');
    assert.deepEqual(await visiblePanels(page, '#commentView'), ['Orders', 'order_items']);
    await page.fill('#commentSearch', '');
    assert.deepEqual(await visiblePanels(page, '#commentView'), ['Orders', 'users', 'order_items']);
    await page.selectOption('#c_scan', '');
    await page.waitForFunction(() => document.getElementById('commentView').innerHTML === '');
    assert.equal(await page.isVisible('#commentSearch'), false);
    await page.close();
  });
});

// The relations of the tables of erpSeed (fixtures.mjs), as each table's "关联" entries:
// [direction, constraint, this table's columns, other table, the other table's columns,
// whether the other table is a link]. Its own keys by constraint name, then the keys
// pointing at it in table order; a self-reference once, as its own.
const erpRelations = [
  [rel.users, [
    ['引用', 'fk_referrer', 'referrer', rel.users, 'id', true],
    ['被引用', 'fk_orders_buyer', 'id', rel.orders, 'buyer', true],
  ]],
  [rel.orders, [
    ['引用', 'fk_orders_buyer', 'buyer', rel.users, 'id', true],
    ['被引用', 'fk_lines_order', 'order id', rel.lines, 'order id', true],
    ['被引用', 'fk_copy', 'order id', rel.lookalike, 'id', true],
  ]],
  [rel.dotted, [
    ['引用', 'fk_ab_archive', 'x"y', rel.gone, 'id', false],
    ['被引用', rel.shipAb, 'k:1', rel.ship, 'ab key', true],
  ]],
  [rel.lines, [
    ['引用', 'fk_lines_order', 'order id', rel.orders, 'order id', true],
    ['被引用', 'fk_ship_line', 'order id, line no', rel.ship, 'order id, line no', true],
  ]],
  [rel.ship, [
    ['引用', rel.shipAb, 'ab key', rel.dotted, 'k:1', true],
    ['引用', 'fk_ship_line', 'order id, line no', rel.lines, 'order id, line no', true],
  ]],
  [rel.lookalike, [['引用', 'fk_copy', 'id', rel.orders, 'order id', true]]],
];

// [table whose panel holds the link, the linked table]; every odd name as a target, and
// the two tables whose names differ only in quoting each reached from the other.
const erpLinks = [
  [rel.users, rel.orders], [rel.lookalike, rel.orders], [rel.orders, rel.lookalike],
  [rel.ship, rel.dotted], [rel.ship, rel.lines], [rel.lines, rel.ship], [rel.dotted, rel.ship],
  [rel.users, rel.users],
];

// The panel of the table named `name` in a view, found by its shown name.
function panelOf(page, container, name) {
  return page.locator(`${container} details.panel`)
    .filter({ has: page.locator(`summary .mono:text-is(${JSON.stringify(name)})`) });
}

async function relationsShown(panel) {
  return panel.locator('.rel').evaluateAll((ls) => ls.map((l) => {
    const codes = (sel) => [...l.querySelectorAll(sel + ' code')].map((c) => c.textContent).join(', ');
    const other = l.querySelector('.rel-table');
    return [l.querySelector('.rel-dir').textContent, l.querySelector('.rel-key').textContent, codes('.rel-cols'),
      other.textContent, codes('.rel-other-cols'), other.tagName === 'A'];
  }));
}

// Checks the "关联" entries of each table of `expected` ([name, entries]); with anyOrder,
// the entries in any order.
async function checkRelations(page, container, expected, { anyOrder = false } = {}) {
  const order = (entries) => (anyOrder ? [...entries].sort((a, b) => (String(a) < String(b) ? -1 : 1)) : entries);
  for (const [name, want] of expected) {
    const panel = panelOf(page, container, name);
    assert.equal(await panel.count(), 1, name);
    if (!(await panel.evaluate((d) => d.open))) await panel.locator('summary').click();
    assert.equal(await panel.locator('.rel-title').textContent(), '关联');
    assert.deepEqual(order(await relationsShown(panel)), order(want), `关联 of ${name}`);
  }
}

// Follows each link of `links` and checks that it opened, selected, focused and scrolled
// to the panel of exactly the linked table.
async function checkLinks(page, container, links) {
  for (const [from, to] of links) {
    const source = panelOf(page, container, from);
    if (!(await source.evaluate((d) => d.open))) await source.locator('summary').click();
    await source.locator('a.rel-table').getByText(to, { exact: true }).first().click();
    const shown = await page.$$eval(`${container} details.panel.selected`, (ps) => ps.map((p) => {
      const r = p.getBoundingClientRect();
      return [p.dataset.table, p.open, document.activeElement === p.querySelector('summary'),
        r.top >= 0 && r.top < window.innerHeight];
    }));
    assert.deepEqual(shown, [[to, true, true, true]], `${from} → ${to}`);
  }
  assert.equal(new URL(page.url()).hash, '', 'the links do not change the address');
}

// Tables with foreign keys and names holding dots, quotes, colons, blanks, "]" and Chinese
// (fixtures.mjs: erpSeed); the names are compared whole wherever a link looks for its table.
describe('keys and relations', () => {
  let svc;
  before(async () => { svc = await startService(erpSeed()); });
  after(async () => { await svc?.stop(); });

  test('documentation view: key markers, 关联 entries and links to the right table', async () => {
    const { page, errors } = await openApp(svc);
    await showScan(page, 'docs', '1');
    await openPanels(page, '#schemaView');
    const keys = await panelOf(page, '#schemaView', rel.users).locator('tbody td:nth-child(4)')
      .evaluateAll((tds) => tds.map((td) => [...td.children].map((t) => [t.textContent, t.className, t.title])));
    assert.deepEqual(keys, [
      [['PRI', 'key-tag key-pri', '主键']], [['UNI', 'key-tag key-uni', '唯一键']], [['MUL', 'key-tag key-mul', '非唯一索引']],
    ]);
    assert.deepEqual(await page.$$eval('#schemaView summary', (ss) => ss.map((s) => s.textContent)),
      erpV1.tables.map((t) => `${t.name}(${t.columns.length} 字段)`));
    await checkRelations(page, '#schemaView', erpRelations);
    await checkLinks(page, '#schemaView', erpLinks);

    // A link to a table the search hides clears the search and shows the table.
    await page.fill('#docSearch', 'referrer');
    assert.deepEqual(await visiblePanels(page, '#schemaView'), [rel.users]);
    await panelOf(page, '#schemaView', rel.users).locator('a.rel-table').getByText(rel.orders, { exact: true }).click();
    assert.equal(await page.inputValue('#docSearch'), '');
    assert.deepEqual(await visiblePanels(page, '#schemaView'), erpV1.tables.map((t) => t.name));
    assert.equal(await page.getAttribute('#schemaView details.panel.selected', 'data-table'), rel.orders);

    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.equal(await page.$$eval('main img', (els) => els.length), 0);
    assert.deepEqual(errors, []);
    await page.close();

    // On a narrow window the page scrolls instead of the main area; the links still reach
    // their tables.
    const narrow = await openApp(svc, { width: 700, height: 700 });
    await showScan(narrow.page, 'docs', '1');
    await checkLinks(narrow.page, '#schemaView', erpLinks);
    assert.deepEqual(narrow.errors, []);
    await narrow.page.close();
  });

  test('comment view: key markers beside the names, 关联 entries and links; comments of odd names', async () => {
    const { page, errors } = await openApp(svc);
    await showScan(page, 'comments', '1');
    // The marker is drawn from data-key, so the name cell's text (which the search reads)
    // stays the column's name.
    await openPanels(page, '#commentView');
    const names = await panelOf(page, '#commentView', rel.lines).locator('tbody tr:not(.tbl-comment) td:first-child')
      .evaluateAll((tds) => tds.map((td) => {
        const badge = td.querySelector('.key-tag');
        return [td.textContent, badge && badge.dataset.key, badge && getComputedStyle(badge, '::after').content];
      }));
    assert.deepEqual(names, [['order id', 'PRI', '"PRI"'], ['line no', 'PRI', '"PRI"'], ['名称]', null, null]]);
    await page.fill('#commentSearch', 'PRI');
    assert.deepEqual(await visiblePanels(page, '#commentView'), []);
    await page.fill('#commentSearch', '');
    await checkRelations(page, '#commentView', erpRelations);
    await checkLinks(page, '#commentView', erpLinks);

    // The AI comment stored under the qualified, bracketed name is found, and a user comment
    // is saved under exactly that name.
    const row = panelOf(page, '#commentView', rel.lines).locator('tr[data-column="名称]"]');
    assert.equal(await row.locator('.cmt-ai').textContent(), '商品名称');
    const saved = page.waitForResponse((r) => r.url().endsWith('/api/comments/save'));
    await row.locator('input').fill('商品名');
    await row.locator('input').press('Tab');
    assert.deepEqual(JSON.parse((await saved).request().postData()),
      { conn_id: 1, database: 'erp', table: rel.lines, column: '名称]', comment: '商品名' });
    assert.equal((await svc.api('/comments?scan_id=1'))[`${rel.lines}.名称]`].user_comment, '商品名');
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('comparison panel: foreign keys added and removed beside the added columns', async () => {
    const { page, errors } = await openApp(svc);
    await go(page, 'docs');
    await page.selectOption('#d_scan', '1');
    await page.click('button:text-is("版本对比")');
    await page.selectOption('#diffB', '2');
    await page.click('#diffPanel button:text-is("对比")');
    await page.waitForSelector('#diffResult h4');
    assert.deepEqual(await page.$$eval('#diffResult h4', (hs) => hs.map((h) => h.textContent)), ['修改表（3）']);
    const tables = await page.$$eval('#diffResult details', (ds) => ds.map((d) => [
      d.querySelector('summary').textContent,
      [...d.querySelectorAll('p')].map((p) => p.textContent),
      [...d.querySelectorAll('p code')].map((c) => c.title),
    ]));
    // A key pointed elsewhere under the same name is removed in its old form and added in
    // its new one; the table it belongs to changed only through its keys.
    const sorted = (xs) => [...xs].sort((a, b) => (a[0] < b[0] ? -1 : 1));
    assert.deepEqual(sorted(tables), sorted([
      [rel.lines, ['新增外键：fk_lines_order', '删除外键：fk_lines_order'],
        [`(order id) → ${rel.lookalike} (id)`, `(order id) → ${rel.orders} (order id)`]],
      [rel.ship, ['新增外键：fk_ship_ab2', `删除外键：${rel.shipAb}`],
        [`(ab key) → ${rel.dotted} (k:1)`, `(ab key) → ${rel.dotted} (k:1)`]],
      [rel.orders, ['新增字段：paid'], ['']],
    ]));

    // The other way round the same keys swap sides.
    await page.selectOption('#diffA', '2');
    await page.selectOption('#diffB', '1');
    await page.click('#diffPanel button:text-is("对比")');
    await page.waitForFunction(() => document.getElementById('diffResult').textContent.includes('删除字段'));
    const lines = await page.$$eval('#diffResult details p', (ps) => ps.map((p) => p.textContent));
    for (const want of ['新增外键：fk_lines_order', '删除外键：fk_lines_order', '新增外键：' + rel.shipAb,
      '删除外键：fk_ship_ab2', '删除字段：paid']) {
      assert.ok(lines.includes(want), `${want} in ${JSON.stringify(lines)}`);
    }
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.equal(await page.$$eval('main img', (els) => els.length), 0);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('mdToHtml shows fences as text, a Mermaid block as a diagram slot when asked', async () => {
    const { page } = await openApp(svc);
    assert.equal(await page.evaluate(async () => (await import('/markdown.js')).mdToHtml('a\n```mermaid\nerDiagram\n```\nb', true)),
      '<p>a</p><div class="md-diagram"></div><p>b</p>');
    const cases = [
      ['```mermaid\nerDiagram\n    "a<b>" }o--|| "c&d" : "| x |"\n```\nafter',
        '<pre class="md-code"><code>erDiagram\n    &quot;a&lt;b&gt;&quot; }o--|| &quot;c&amp;d&quot; : &quot;| x |&quot;</code></pre>' +
        '<p>after</p>'],
      ['| a |\n|---|\n```\n# not a heading\n**x**', '<table><thead><tr><th>a</th></tr></thead><tbody></tbody></table>' +
        '<pre class="md-code"><code># not a heading\n**x**</code></pre>'],
      ['```\n\n```', '<pre class="md-code"><code></code></pre>'],
    ];
    await assertMarkdown(page, cases);
    await page.close();
  });

  test('"导出 PDF" lists each table\'s relations, and in Markdown mode the diagram as text', async () => {
    const { page } = await openApp(svc);
    await showScan(page, 'docs', '1');
    await countPrints(page);
    const printPage = async () => {
      const popupShown = page.waitForEvent('popup');
      await page.click('button:text-is("导出 PDF")');
      const popup = await popupShown;
      await popup.waitForLoadState();
      return popup;
    };
    const popup = await printPage();
    // Each table's heading, then the lines of the list after its column table.
    const listed = await popup.$$eval('h2', (hs) => hs.map((h) => {
      const list = h.nextElementSibling.nextElementSibling;
      return [h.firstChild.textContent.trim(),
        list && list.tagName === 'P' ? [...list.nextElementSibling.children].map((li) => li.textContent) : []];
    }));
    assert.deepEqual(listed, erpRelations.map(([name, rs]) => [name, rs.map(([dir, key, cols, other, otherCols]) =>
      `${dir} ${key} (${cols}) ${dir === '引用' ? '→' : '←'} ${other} (${otherCols})`)]));
    assert.equal(await popup.$$eval('img', (els) => els.length), 0);
    await popup.close();

    await page.click('#btnViewMd');
    await page.waitForSelector('#schemaView .md-view');
    const mdPopup = await printPage();
    assert.match(await mdPopup.textContent('pre'), /^erDiagram\n {4}"用户" \}o--\|\| "用户" : "fk_referrer"\n/);
    assert.equal(await mdPopup.$$eval('img', (els) => els.length), 0);
    await mdPopup.close();
    await page.close();
  });

  test('Markdown preview shows the relations as the exported Markdown has them, and draws the diagram', async () => {
    const { page, errors } = await openApp(svc);
    await showScan(page, 'docs', '1');
    await page.click('#btnViewMd');
    await page.waitForSelector('#schemaView .md-view .md-diagram svg');
    // A box per table of the scan, a line per related pair within it; no Mermaid text.
    assert.equal(await page.locator('.md-view pre').count(), 0);
    assert.deepEqual(await page.$$eval('.md-diagram g.tbox', (gs) => gs.map((g) => g.dataset.table).sort()),
      erpV1.tables.map((t) => t.name).sort());
    assert.equal(await page.locator('.md-diagram path.edge').count(), 5);
    assert.equal(await page.textContent('.md-view h2:last-of-type'), '关系图');
    // The relations table of sales.orders, read from the preview.
    const ordersRelations = await page.$$eval('.md-view table', (ts) => ts
      .filter((t) => t.querySelector('th').textContent === '方向')
      .map((t) => [...t.querySelectorAll('tbody tr')].map((tr) => [...tr.children].map((c) => c.textContent))))
      .then((ts) => ts[1]);
    assert.deepEqual(ordersRelations, [
      ['引用', 'fk_orders_buyer', 'buyer', rel.users, 'id'],
      ['被引用', 'fk_lines_order', 'order id', rel.lines, 'order id'],
      ['被引用', 'fk_copy', 'order id', rel.lookalike, 'id'],
    ]);

    // The preview is the service's exported Markdown: every relation line of it is shown.
    const exported = await (await fetch(svc.url + '/api/export/markdown/1')).text();
    const relationLines = exported.split('\n').filter((l) => /^\| (引用|被引用) \|/.test(l)).length;
    assert.ok(relationLines > 10);
    assert.equal(await page.$$eval('.md-view tbody tr', (trs) => trs.filter((tr) => /^(引用|被引用)$/.test(tr.cells[0].textContent)).length),
      relationLines);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.equal(await page.$$eval('main img', (els) => els.length), 0);
    assert.deepEqual(errors, []);
    await page.close();
  });
});

// The same names and keys created in a PostgreSQL database and read by the scanner: the
// names it gives tables are the names the links look for.
describe('keys and relations of a scanned PostgreSQL database', () => {
  const db = 'qelva_web_relations';
  let dbs;
  let svc;

  // Runs SQL on the PostgreSQL test server, statement by statement.
  function psql(database, sql) {
    execFileSync('psql', ['-X', '-q', '-v', 'ON_ERROR_STOP=1', '-h', dbs.pg.host, '-p', String(dbs.pg.port),
      '-U', dbs.pg.user, '-d', database], {
      input: sql, env: { ...process.env, PGPASSWORD: dbs.pg.password }, stdio: ['pipe', 'ignore', 'pipe'],
    });
  }

  before(async () => {
    dbs = databaseServers();
    psql('postgres', `DROP DATABASE IF EXISTS ${db} WITH (FORCE);\nCREATE DATABASE ${db};`);
    psql(db, `
      CREATE SCHEMA sales;
      CREATE SCHEMA "x.y";
      CREATE TABLE "用户" (id bigint PRIMARY KEY, "邮箱" varchar(64) UNIQUE, referrer bigint,
        CONSTRAINT fk_referrer FOREIGN KEY (referrer) REFERENCES "用户" (id));
      CREATE INDEX ON "用户" (referrer);
      CREATE TABLE sales.orders ("order id" bigint PRIMARY KEY, buyer bigint NOT NULL,
        CONSTRAINT fk_orders_buyer FOREIGN KEY (buyer) REFERENCES "用户" (id));
      CREATE TABLE "a.b" ("k:1" int PRIMARY KEY, "x""y" int);
      CREATE TABLE "x.y"."line]items" ("order id" bigint, "line no" int, "名称]" text,
        PRIMARY KEY ("order id", "line no"),
        CONSTRAINT fk_lines_order FOREIGN KEY ("order id") REFERENCES sales.orders ("order id"));
      CREATE TABLE "it's: 发货 ""单""" ("order id" bigint NOT NULL, "line no" int NOT NULL, "ab key" int,
        CONSTRAINT fk_ship_line FOREIGN KEY ("order id", "line no") REFERENCES "x.y"."line]items" ("order id", "line no"),
        CONSTRAINT "${rel.shipAb.replace(/"/g, '""')}" FOREIGN KEY ("ab key") REFERENCES "a.b" ("k:1"));
      CREATE TABLE "sales.orders" (id bigint PRIMARY KEY,
        CONSTRAINT fk_copy FOREIGN KEY (id) REFERENCES sales.orders ("order id"));`);
    svc = await startService({ connections: [connection(1, 'pg', 'postgresql', {
      host: dbs.pg.host, port: String(dbs.pg.port), user: dbs.pg.user, password: dbs.pg.password,
    })] });
  });

  after(async () => {
    await svc?.stop();
    try { if (dbs) psql('postgres', `DROP DATABASE IF EXISTS ${db} WITH (FORCE);`); } finally { dbs?.stop(); }
  });

  test('scanned through the page: markers from the catalogue, 关联 entries and links by the scanner\'s names', async () => {
    const { page, errors } = await openApp(svc);
    await go(page, 'scan');
    await page.selectOption('#s_conn', '1');
    await page.waitForSelector(`#s_db option[value="${db}"]`, { state: 'attached' });
    await page.selectOption('#s_db', db);
    await page.click('#scanBtn');
    await page.waitForSelector('#scanResult .alert');
    await page.waitForFunction(() => document.getElementById('d_scan').options.length === 2);

    await showScan(page, 'docs', '1');
    assert.deepEqual((await page.$$eval('#schemaView details.panel', (ps) => ps.map((p) => p.dataset.table))).sort(),
      erpV1.tables.map((t) => t.name).sort());
    await openPanels(page, '#schemaView');
    const keys = await panelOf(page, '#schemaView', rel.users).locator('tbody tr')
      .evaluateAll((trs) => trs.map((tr) => [tr.cells[0].textContent, tr.cells[3].textContent]));
    assert.deepEqual(keys, [['id', 'PRI'], ['邮箱', 'UNI'], ['referrer', 'MUL']]);
    // As in the stored fixture, less the key to a table the database cannot hold; the keys
    // pointing at a table follow the scanner's table order.
    const expected = erpRelations.map(([name, entries]) => [name, entries.filter((e) => e[1] !== 'fk_ab_archive')]);
    await checkRelations(page, '#schemaView', expected, { anyOrder: true });
    await checkLinks(page, '#schemaView', erpLinks);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.deepEqual(errors, []);
    await page.close();
  });
});

describe('scan view', () => {
  let svc;
  before(async () => { svc = await startService(shopSeed()); });
  after(async () => { await svc?.stop(); });

  test('asks for both choices before scanning; a failed database listing says so', async () => {
    const { page, requests } = await openApp(svc);
    await go(page, 'scan');
    assert.deepEqual(await optionTexts(page, '#s_conn'), ['请选择…', 'shop-prod', 'analytics']);
    await page.click('#scanBtn');
    await toastShown(page, 'warn', '请选择连接和数据库');
    await page.selectOption('#s_conn', '1');
    const t = page.locator('#toastContainer .toast.bad').filter({ hasText: '读取数据库列表失败：' });
    await t.waitFor();
    assert.deepEqual(await optionTexts(page, '#s_db'), ['请选择…']);
    await page.click('#scanBtn');
    await toastShown(page, 'warn', '请选择连接和数据库');
    assert.equal(requests.filter((r) => r.url().endsWith('/api/scan')).length, 0);
    assert.equal(await page.textContent('#scanBtn'), '开始扫描');
    await page.close();
  });
});

describe('service gone', () => {
  test('a request without an answer gives a clear message and leaves the page usable', async () => {
    const svc = await startService(shopSeed());
    const { page, errors } = await openApp(svc);
    await svc.stop();
    await go(page, 'dashboard');
    await page.waitForSelector('#dashStats .alert.err');
    assert.equal(await page.textContent('#dashStats'), '统计读取失败：无法连接 Qelva 服务，请确认服务仍在运行后重试');
    await go(page, 'settings');
    await toastShown(page, 'bad', '读取设置失败：无法连接 Qelva 服务，请确认服务仍在运行后重试');
    await go(page, 'connections');
    assert.equal(await page.isVisible('#v-connections'), true);
    assert.deepEqual(errors.filter((e) => !/Failed to load resource|ERR_CONNECTION_REFUSED/.test(e)), []);
    await page.close();
  });
});

describe('narrow screen (700 px)', () => {
  let svc;
  before(async () => { svc = await startService(shopSeed()); });
  after(async () => { await svc?.stop(); });

  const sidebarRight = (page) => page.evaluate(() => document.querySelector('.sidebar').getBoundingClientRect().right);
  const settled = (page, open) => page.waitForFunction((o) => {
    const r = document.querySelector('.sidebar').getBoundingClientRect();
    return o ? r.left === 0 : r.right <= 0;
  }, open);

  test('"☰" opens the sidebar over a dimmed page; choosing a view or the overlay closes it', async () => {
    const { page } = await openApp(svc, { width: 700, height: 900 });
    assert.equal(await page.isVisible('.menu-toggle'), true);
    assert.ok((await sidebarRight(page)) <= 0, 'sidebar off screen');
    assert.equal(await page.isVisible('#sidebarOverlay'), false);

    await page.click('.menu-toggle');
    await settled(page, true);
    assert.equal(await page.isVisible('#sidebarOverlay'), true);
    assert.equal(await page.evaluate(() => document.querySelector('.sidebar').getBoundingClientRect().width), 260);
    await page.click('.nav-item[data-view="docs"]');
    await settled(page, false);
    assert.equal(await page.isVisible('#v-docs'), true);
    assert.equal(await page.isVisible('#sidebarOverlay'), false);

    await page.click('.menu-toggle');
    await settled(page, true);
    await page.mouse.click(650, 450); // the overlay, right of the sidebar
    await settled(page, false);
    assert.equal(await page.isVisible('#sidebarOverlay'), false);

    await page.click('.menu-toggle');
    await settled(page, true);
    await page.click('.nav-item[data-view="dashboard"]');
    await settled(page, false);
    await page.click('#v-dashboard button:text-is("🔍 开始扫描")');
    await page.waitForSelector('#v-scan.active');
    assert.ok((await sidebarRight(page)) <= 0, 'a dashboard button leaves the sidebar closed');
    assert.equal(await page.evaluate(() => document.querySelector('.sidebar').classList.contains('open')), false);
    await page.close();
  });

  test('the page scrolls instead of the main area; tables scroll sideways; toasts span the width', async () => {
    const { page } = await openApp(svc, { width: 700, height: 600 });
    await showScan(page, 'docs', '1');
    await page.click('#schemaView summary >> nth=0');
    const styles = await page.evaluate(() => {
      const main = getComputedStyle(document.querySelector('.main'));
      const box = getComputedStyle(document.querySelector('#schemaView .tbl-wrap'));
      const cell = getComputedStyle(document.querySelector('#schemaView td'));
      return { body: getComputedStyle(document.body).overflowY, mainTop: main.paddingTop, mainSide: main.paddingLeft,
        tableOverflow: box.overflowX, wrap: cell.whiteSpace };
    });
    assert.deepEqual(styles, { body: 'auto', mainTop: '56px', mainSide: '16px', tableOverflow: 'auto', wrap: 'nowrap' });
    // A table wider than the window scrolls inside its box; the page itself does not.
    await page.evaluate(() => { document.querySelector('#schemaView td:last-child').textContent = '很长的注释'.repeat(40); });
    assert.ok(await page.$eval('#schemaView .tbl-wrap', (b) => b.scrollWidth > b.clientWidth));
    assert.equal(await page.evaluate(() => document.documentElement.scrollWidth), 700);
    await page.evaluate(async () => (await import('/ui.js')).toast('窄屏提示'));
    await page.waitForTimeout(400); // past the slide-in
    const box = await page.locator('.toast').boundingBox();
    assert.equal(Math.round(box.x), 12);
    assert.equal(Math.round(box.width), 700 - 24);
    await page.close();
  });
});

describe('hostile names and comments', () => {
  let svc;
  before(async () => { svc = await startService(hostileSeed()); });
  after(async () => { await svc?.stop(); });

  test('are shown as text in every view and run no script', async () => {
    const { page, errors, requests } = await openApp(svc);
    await go(page, 'connections');
    await page.waitForSelector('.conn-card');
    assert.equal(await page.textContent('.conn-name'), hostile.conn + hostile.type);
    assert.equal(await page.textContent('.conn-addr'), '<h1>host</h1>:1 · <u>');
    assert.deepEqual(await page.$eval('.conn-card .badge', (b) => [b.className, b.hasAttribute('style')]),
      ['badge other muted', false]);
    await page.click('.conn-card button:text-is("编辑")');
    assert.equal(await page.inputValue('#f_name'), hostile.conn);
    assert.deepEqual(await optionTexts(page, '#s_conn'), ['请选择…', hostile.conn]);

    await go(page, 'docs');
    assert.equal((await optionTexts(page, '#d_scan'))[1], `1 · ${hostile.db} · 1 表 · 2024-03-05 09:07`);
    await page.selectOption('#d_scan', '1');
    await page.waitForSelector('#schemaView details.panel');
    await page.click('#schemaView summary');
    assert.equal(await page.textContent('#schemaView h3'), `${hostile.db} · 1 张表`);
    assert.deepEqual(await page.$$eval('#schemaView tbody td', (tds) => tds.map((td) => td.textContent)),
      [hostile.column, '<i>int</i>', '否', '<u>PRI</u>', hostile.comment, hostile.user]);
    await page.click('button:text-is("版本对比")');
    assert.equal((await optionTexts(page, '#diffB'))[1], `2 · ${hostile.db} · 1 表 · 2024-03-06 09:07`);
    await page.click('#btnViewMd');
    await page.waitForSelector('.md-view');
    assert.equal(await page.textContent('.md-view h1'), `${hostile.db} 数据字典`);
    assert.equal(await page.$$eval('.md-view a', (as) => as.length), 0, 'javascript: targets stay text');

    await showScan(page, 'comments', '1');
    await page.click('#commentView summary');
    // The first row is the table's own comment; the column's comes after it.
    const col = '#commentView tr[data-column]:not(.tbl-comment)';
    assert.equal(await page.textContent('#commentView .tbl-comment .cmt-orig'), hostile.comment);
    assert.equal(await page.textContent(col + ' .cmt-ai'), hostile.ai);
    assert.equal(await page.inputValue(col + ' .cmt-input'), hostile.user);
    const saved = page.waitForResponse((r) => r.url().endsWith('/api/comments/save'));
    await page.fill(col + ' .cmt-input', hostile.user + '!');
    await page.press(col + ' .cmt-input', 'Enter');
    assert.deepEqual(JSON.parse((await saved).request().postData()), {
      conn_id: 1, database: hostile.db, table: hostile.table, column: hostile.column, comment: hostile.user + '!',
    });
    const stored = await svc.api('/comments?scan_id=1');
    assert.equal(stored[`${hostile.table}.${hostile.column}`].user_comment, hostile.user + '!');

    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.equal(await page.$$eval('main img, main script, main b, main u, main i', (els) => els.length), 0);
    assertOnlyPageRequests(svc, requests);
    assert.deepEqual(errors, []);
    await page.close();
  });
});

// The whole road against real servers: MariaDB and PostgreSQL test servers and the
// chat-completion test server. One page walks through the steps in order.
describe('scan, comments, exports and comparison with real servers', () => {
  const db = 'qelva web&x=1 <i>';
  let dbs;
  let chat;
  let svc;
  let page;
  let requests;
  let errors;

  before(async () => {
    dbs = databaseServers();
    mariadb(dbs.mysql, `DROP DATABASE IF EXISTS \`${db}\`;
      CREATE DATABASE \`${db}\` CHARACTER SET utf8mb4;
      USE \`${db}\`;
      CREATE TABLE orders (
        id INT PRIMARY KEY COMMENT '订单号',
        status TINYINT NOT NULL COMMENT '状态',
        note VARCHAR(20) NULL
      ) COMMENT '订单';
      CREATE TABLE old_log (id INT);
      INSERT INTO orders VALUES (1, 2, '<b>x</b>'), (2, 1, NULL);`);
    chat = await startChatServer();
    // The AI base address comes from the start: a new one typed in the page takes the access
    // token (access.test.mjs), and the page below types the same one.
    svc = await startService({ env: { DEEPSEEK_BASE: chat.url } });
    ({ page, errors, requests } = await openApp(svc));
  });

  after(async () => {
    await page?.close();
    await svc?.stop();
    await chat?.stop();
    try { if (dbs) mariadb(dbs.mysql, `DROP DATABASE IF EXISTS \`${db}\`;`); } finally { dbs?.stop(); }
  });

  function fillConn(c) {
    return page.evaluate((v) => {
      for (const [id, value] of Object.entries(v)) document.getElementById(id).value = value;
    }, c);
  }

  const resultCounts = () => page.$$eval('#scanResult .stat', (cs) => cs.map((c) => c.innerText.split('\n')));
  const scanRequests = () => requests.filter((r) => r.url().endsWith('/api/scan'));

  test('create, test and edit a MariaDB connection; the test carries the chosen type', async () => {
    await go(page, 'connections');
    await page.click('button:text-is("+ 新建连接")');
    await fillConn({ f_name: 'maria', f_host: dbs.mysql.host, f_port: String(dbs.mysql.port),
      f_user: dbs.mysql.user, f_pass: 'wrong-password' });
    await page.click('button:text-is("测试连接")');
    const refused = page.locator('#toastContainer .toast.bad').last();
    await refused.waitFor();
    assert.match(await refused.textContent(), /Access denied/);

    await page.fill('#f_pass', dbs.mysql.password);
    const tested = page.waitForRequest((r) => r.url().endsWith('/api/connections/test'));
    await page.click('button:text-is("测试连接")');
    assert.deepEqual(JSON.parse((await tested).postData()), {
      id: 0, db_type: 'mysql', host: dbs.mysql.host, port: String(dbs.mysql.port), user: dbs.mysql.user,
      password: dbs.mysql.password,
    });
    await toastShown(page, 'ok', '连接成功');
    const saved = page.waitForResponse((r) => r.url().endsWith('/api/connections/save'));
    await page.click('#connFormCard button:text-is("保存")');
    await saved;
    await page.waitForSelector('#connFormCard', { state: 'hidden' });
    await page.waitForSelector('.conn-card');

    // Editing: an empty password field tests with the stored password.
    await page.click('.conn-card button:text-is("编辑")');
    await page.waitForSelector('#connFormCard', { state: 'visible' });
    assert.equal(await page.textContent('#connFormTitle'), '编辑连接');
    await page.click('button:text-is("测试连接")');
    await toastShown(page, 'ok', '连接成功');
    // The PostgreSQL test server has the same password: with the type switched, the test
    // reaches PostgreSQL only because the request names that type.
    await page.selectOption('#f_dbtype', 'postgresql');
    await fillConn({ f_port: String(dbs.pg.port), f_user: dbs.pg.user });
    const pgTested = page.waitForResponse((r) => r.url().endsWith('/api/connections/test'));
    await page.click('button:text-is("测试连接")');
    const answer = await pgTested;
    assert.equal(JSON.parse(answer.request().postData()).db_type, 'postgresql');
    assert.deepEqual(await answer.json(), { ok: '连接成功' });
    await toastShown(page, 'ok', '连接成功');
    await page.click('#connFormCard button:text-is("取消")');
    assert.equal((await svc.api('/connections'))[0].db_type, 'mysql');
  });

  test('scan without an AI key: warning, counts, hint and refreshed lists', async () => {
    await go(page, 'scan');
    await page.selectOption('#s_conn', { label: 'maria' });
    await page.waitForFunction((name) => [...document.getElementById('s_db').options].some((o) => o.value === name), db);
    const names = await optionTexts(page, '#s_db');
    assert.equal(names[0], '请选择…');
    assert.ok(names.includes(db) && names.includes('qelva_shop'), names.join(', '));
    await page.selectOption('#s_db', db);
    const sent = page.waitForRequest((r) => r.url().endsWith('/api/scan'));
    await page.click('#scanBtn');
    const req = await sent;
    // The page also names the scan's job, so that it can show the scan's progress.
    assert.match(req.postData(),
      new RegExp('^conn_id=1&database=' + encodeURIComponent(db).replace(/[.*+?^${}()|[\]\\]/g, '\\$&') + '&job_id=p[0-9a-f]{16}$'));
    assert.equal(req.headers()['content-type'], 'application/x-www-form-urlencoded');
    await page.waitForSelector('#scanResult .alert.warn');
    assert.equal(await page.textContent('#scanResult .alert'), '⚠️ 结构已生成，AI 推断失败：未配置 AI API Key');
    assert.deepEqual(await resultCounts(), [['2', '表'], ['4', '字段'], ['0', 'AI 推断']]);
    assert.equal(await page.textContent('#scanResult .hint'), '可到「注释管理」手动补全注释');
    await toastShown(page, 'warn', '结构已生成，AI 推断失败');
    await page.waitForFunction(() => document.getElementById('d_scan').options.length === 2);
    assert.match((await optionTexts(page, '#d_scan'))[1], new RegExp(`^1 · ${db.replace(/[&<>]/g, '.')} · 2 表 · \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d$`));
    assert.equal(await page.inputValue('#d_scan'), '');
  });

  test('with a key set in settings the scan asks the AI; one scan at a time', async () => {
    await go(page, 'settings');
    await page.waitForFunction(() => document.getElementById('set_model').value !== '');
    await page.fill('#set_key', 'sk-test-0123456789');
    await page.fill('#set_base', chat.url);
    await page.click('#v-settings button:text-is("保存")');
    await toastShown(page, 'ok', '已保存');

    await chat.control('reply', { table: 'old_log', kind: 'status', status: 500, text: 'overloaded' });
    await chat.control('hold', { on: true });
    await go(page, 'scan');
    await page.waitForFunction((name) => document.getElementById('s_db').value === name, db);
    await page.click('#scanBtn');
    await page.click('#scanBtn', { force: true });
    await page.evaluate(async () => (await import('/views/scan.js')).doScan());
    assert.equal(await page.textContent('#scanBtn'), '扫描中…');
    assert.equal(await page.isDisabled('#scanBtn'), true);
    // The progress box is the one indicator while the scan runs.
    assert.equal(await page.textContent('#scanResult'), '');
    assert.equal(await page.locator('#scanProgress .job-progress').count(), 1);
    await chat.control('hold', { on: false });
    await chat.control('release', { count: 10 });
    await page.waitForSelector('#scanResult .alert.ok');
    assert.equal(await page.textContent('#scanResult .alert'), '✅ 扫描完成');
    assert.deepEqual(await resultCounts(), [['2', '表'], ['4', '字段'], ['1', 'AI 推断']], 'old_log failed');
    assert.equal(await page.textContent('#scanResult .hint'), '可到「浏览文档」查看并导出');
    await toastShown(page, 'ok', '扫描完成');
    assert.equal(await page.textContent('#scanBtn'), '开始扫描');
    assert.equal(scanRequests().length, 2, 'one request for the first scan, one for this');
  });

  test('AI meanings are corrected in the comment view and reach both exports', async () => {
    await page.waitForFunction(() => document.getElementById('c_scan').options.length === 3);
    await showScan(page, 'comments', '2');
    assert.deepEqual(await page.$$eval('#commentView summary', (ss) => ss.map((s) => s.textContent)),
      ['old_log(1 字段)', 'orders(3 字段)']);
    await page.click('#commentView summary >> nth=1');
    const rows = await page.$$eval('#commentView details:nth-of-type(2) tbody tr:not(.tbl-comment)',
      (trs) => trs.map((tr) => [...tr.children].slice(0, 4).map((c) => c.textContent)));
    assert.deepEqual(rows, [
      ['id', 'int(11)', '订单号', '含义:id'], ['status', 'tinyint(4)', '状态', '含义:status'], ['note', 'varchar(20)', '—', '含义:note'],
    ]);
    const saved = page.waitForResponse((r) => r.url().endsWith('/api/comments/save'));
    await page.fill('#commentView details:nth-of-type(2) tbody tr[data-column="status"] input', '订单状态（人工）');
    await page.press('#commentView details:nth-of-type(2) tbody tr[data-column="status"] input', 'Tab');
    await saved;

    await showScan(page, 'docs', '2');
    for (const [type, file] of [['Markdown', 'data_dictionary.md'], ['HTML', 'data_dictionary.html']]) {
      const download = page.waitForEvent('download');
      await page.click(`button:text-is("导出 ${type}")`);
      const d = await download;
      assert.equal(d.suggestedFilename(), file);
      const text = exportedText(await d.path());
      assert.ok(text.includes('订单状态（人工）'), `${file} carries the corrected comment`);
      assert.ok(text.includes('含义:note'), `${file} carries the AI meaning`);
    }

    // The scan has gone from the store since the list was loaded (a scan exists while the
    // scans' index names it): the export fails.
    const scansFile = path.join(svc.dataDir, 'scans', 'index.json');
    const kept = readFileSync(scansFile, 'utf8');
    writeFileSync(scansFile, JSON.stringify({ ...JSON.parse(kept), scans: [] }));
    let downloaded = false;
    page.once('download', () => { downloaded = true; });
    await page.click('button:text-is("导出 HTML")');
    await toastShown(page, 'bad', '导出失败：未找到记录');
    writeFileSync(scansFile, kept);
    assert.equal(downloaded, false);
  });

  test('a changed database compared with its earlier scan; an unchanged one shows no difference', async () => {
    mariadb(dbs.mysql, `USE \`${db}\`;
      ALTER TABLE orders ADD COLUMN paid_at DATETIME NULL, MODIFY status TINYINT NULL COMMENT '状态';
      DROP TABLE old_log;
      CREATE TABLE refunds (id INT PRIMARY KEY);`);
    await go(page, 'scan');
    await page.click('#scanBtn');
    await toastShown(page, 'ok', '扫描完成');
    await page.waitForFunction(() => document.getElementById('d_scan').options.length === 4);

    await showScan(page, 'docs', '3');
    await page.click('button:text-is("版本对比")');
    assert.equal(await page.inputValue('#diffA'), '3');
    await page.selectOption('#diffA', '1');
    await page.selectOption('#diffB', '3');
    const asked = page.waitForRequest((r) => r.url().includes('/api/diff'));
    await page.click('#diffPanel button:text-is("对比")');
    assert.equal(new URL((await asked).url()).search, '?scan_a=1&scan_b=3');
    await page.waitForSelector('#diffResult h4');
    assert.match(await page.textContent('#diffResult .muted'),
      new RegExp(`^${db.replace(/[&<>]/g, '.')} \\(\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d\\) → ${db.replace(/[&<>]/g, '.')} \\(`));
    assert.deepEqual(await page.$$eval('#diffResult h4', (hs) => hs.map((h) => h.textContent)),
      ['新增表（1）', '删除表（1）', '修改表（1）']);
    assert.deepEqual(await page.$$eval('#diffResult .chip', (cs) => cs.map((c) => c.textContent)), ['refunds', 'old_log']);
    await page.click('#diffResult details summary');
    assert.equal(await page.textContent('#diffResult details summary'), 'orders');
    assert.deepEqual(await page.$$eval('#diffResult details p', (ps) => ps.map((p) => p.textContent)), ['新增字段：paid_at']);
    assert.deepEqual(await page.$$eval('#diffResult details tr', (trs) => trs.map((tr) => [...tr.children].map((c) => c.textContent))),
      [['字段', '属性', '旧值', '新值'], ['status', 'nullable', 'NO', 'YES']]);

    await page.selectOption('#diffA', '1');
    await page.selectOption('#diffB', '2');
    await page.click('#diffPanel button:text-is("对比")');
    await page.waitForFunction(() => document.getElementById('diffResult').textContent.includes('✅'));
    assert.equal(await page.textContent('#diffResult .alert.ok'), '✅ 两个版本完全一致，无差异');
    // The refused login test (400) and the failed export (404) are the only failed loads.
    assert.deepEqual(errors.filter((e) => !/^Failed to load resource: .* (400|404) /.test(e)), []);
  });

  test('every scan listing the page asked for on the way was the light one', () => {
    const listings = scanListings(requests);
    assert.ok(listings.some((u) => u.searchParams.get('conn_id') === '1'), 'a listing of the chosen connection');
    for (const u of listings) assert.equal(u.searchParams.get('light'), '1', `full listing asked for: ${u.href}`);
  });
});
