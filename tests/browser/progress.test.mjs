// Long scans in the page: the progress bar and its figures while a scan runs, cancelling,
// finding a running scan again after a reload, and re-asking the AI for the tables that
// failed. Real MariaDB and the chat-completion test server, whose answers the test holds
// and releases so that every step is seen without relying on timing.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import {
  databaseServers, launchBrowser, mariadb, startChatServer, startService,
} from './service.mjs';

const DB = 'qelva_progress';
const TABLES = Array.from({ length: 12 }, (_, i) => `t${String(i).padStart(2, '0')}`);

describe('scan progress, cancel, reload and re-ask', () => {
  let browser;
  let dbs;
  let chat;
  let svc;
  let page;
  const errors = [];

  before(async () => {
    dbs = databaseServers();
    mariadb(dbs.mysql, `DROP DATABASE IF EXISTS ${DB}; CREATE DATABASE ${DB}; USE ${DB};
      ${TABLES.map((t) => `CREATE TABLE ${t} (id INT PRIMARY KEY, name VARCHAR(20));`).join('\n')}`);
    chat = await startChatServer();
    // Retries after 20 ms instead of a second. The AI base address is set at start: a new
    // one from the settings would need the access token.
    svc = await startService({ env: { QELVA_AI_BACKOFF_MS: '20', DEEPSEEK_BASE: chat.url } });
    const saved = await svc.api('/settings', {
      method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ ai_key: 'sk-test', ai_base_url: chat.url }),
    });
    assert.equal(saved.error, undefined, JSON.stringify(saved));
    await svc.api('/connections/save', {
      method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ name: 'maria', db_type: 'mysql', host: dbs.mysql.host,
        port: String(dbs.mysql.port), user: dbs.mysql.user, password: dbs.mysql.password }),
    });
    browser = await launchBrowser();
    page = await browser.context.newPage();
    page.on('pageerror', (e) => errors.push(e.message));
    await page.goto(svc.url + '/');
  });

  after(async () => {
    await page?.close();
    await browser?.close();
    await svc?.stop();
    await chat?.stop();
    try { if (dbs) mariadb(dbs.mysql, `DROP DATABASE IF EXISTS ${DB};`); } finally { dbs?.stop(); }
  });

  async function startScan() {
    await page.click('.nav-item[data-view="scan"]');
    await page.waitForFunction(() => document.getElementById('s_conn').options.length > 1);
    await page.selectOption('#s_conn', { index: 1 });
    await page.waitForFunction((db) => [...document.getElementById('s_db').options].some((o) => o.value === db), DB);
    await page.selectOption('#s_db', DB);
    await page.click('#scanBtn');
  }

  const figures = () => page.$$eval('#scanProgress .job-figures span', (ss) => ss.map((s) => s.textContent));
  const barValue = () => page.$eval('#scanProgress progress', (p) => p.value);
  const storedScans = async () => (await svc.api('/scans?light=1')).length;

  test('the bar and its figures move while the AI answers; the estimate is shown', async () => {
    await chat.control('reset', {});
    await chat.control('reply', { table: 't03', kind: 'status', status: 503, text: 'busy' });
    await chat.control('hold', { on: true });
    await startScan();
    await page.waitForSelector('#scanProgress .job-progress[data-phase="asking_ai"]');
    assert.equal(await barValue(), 0);
    // Eight answers: even if t03's three failing attempts take three of them, five tables end.
    await chat.control('release', { count: 8 });
    await page.waitForFunction(() => document.querySelector('#scanProgress progress')?.value >= 5);
    const shown = await figures();
    assert.equal(shown[0], `表 ${TABLES.length} / ${TABLES.length}`);
    assert.match(shown[1], new RegExp(`^AI [5-9] / ${TABLES.length}`));
    assert.match(shown[4], /^预计剩余 \d+ 秒$/);
    await chat.control('hold', { on: false });
    await page.waitForSelector('#scanResult .alert.ok');
    assert.equal(await page.$('#scanProgress .job-progress'), null, 'the progress goes when the scan ends');
    // t03 failed all three attempts: 11 tables have meanings.
    assert.deepEqual(await page.$$eval('#scanResult .stat', (cs) => cs.map((c) => c.innerText.split('\n'))),
      [[String(TABLES.length), '表'], [String(TABLES.length * 2), '字段'], [String(TABLES.length - 1), 'AI 推断']]);
    const t03 = (await chat.control('requests')).filter((r) => r.table === 't03');
    assert.equal(t03.length, 3);
    assert.equal(await storedScans(), 1);
  });

  test('a reload during a scan finds it again, and cancel stores nothing', async () => {
    await chat.control('reset', {});
    await chat.control('hold', { on: true });
    await startScan();
    await page.waitForSelector('#scanProgress .job-progress[data-phase="asking_ai"]');
    await page.reload();
    // Back on the scan view with the running scan's progress.
    await page.waitForSelector('#v-scan.active #scanProgress .job-progress');
    await page.click('#scanProgress button[data-action="cancel-job"]');
    await page.waitForSelector('#scanResult .alert.warn');
    assert.equal(await page.textContent('#scanResult .alert.warn'), '已取消，未保存任何内容');
    assert.equal(await storedScans(), 1, 'the cancelled scan is not stored');
    const jobs = await svc.api('/jobs');
    assert.equal(jobs.find((j) => j.state === 'running'), undefined);
    assert.equal(jobs.filter((j) => j.state === 'cancelled').length, 1);
    await chat.control('hold', { on: false });
  });

  test('re-asking fills the table that failed and only that one', async () => {
    await chat.control('reset', {});
    await page.click('.nav-item[data-view="comments"]');
    await page.waitForFunction(() => document.getElementById('c_scan').options.length === 2);
    await page.selectOption('#c_scan', { index: 1 });
    await page.waitForSelector('#commentView details.panel');
    let comments = await svc.api('/comments?scan_id=1');
    assert.equal(comments['t03.id'], undefined);

    await page.click('#reaskBtn');
    await page.waitForSelector('#reaskProgress .alert');
    assert.equal(await page.textContent('#reaskProgress .alert'), '已重新推断 1 张表');
    assert.deepEqual((await chat.control('requests')).map((r) => r.table), ['t03']);
    comments = await svc.api('/comments?scan_id=1');
    assert.equal(comments['t03.id'].ai_comment, '含义:id');
    assert.deepEqual(errors, []);
  });
});
