// The access token in the page. A service started with QELVA_ACCESS_TOKEN=required stands for
// one shared beyond loopback (the tests listen on loopback only): the page asks for the token
// once, then works; the login address it prints logs in by itself. On loopback nothing is
// asked, until the AI base address is changed.
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { launchBrowser, startService } from './service.mjs';
import { go } from './nav.mjs';

let browser;

before(async () => {
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
});

const CONNECTION = {
  id: 1, name: '共享库', db_type: 'mysql', host: '127.0.0.1', port: '3306', user: 'root',
  password: 'pw', database: '', created_at: '2025-01-01T00:00:00Z',
};

function tokenOf(svc) {
  return readFileSync(path.join(svc.dataDir, 'access_token'), 'utf8').trim();
}

// A fresh page without cookies. Script errors are collected; the browser's own notes on
// the 401 answers the page is built to meet are not errors of the page.
async function openPage(url) {
  await browser.context.clearCookies();
  const page = await browser.context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  page.on('console', (m) => {
    if (m.type() === 'error' && !/status of 401/.test(m.text())) errors.push(m.text());
  });
  await page.goto(url);
  return { page, errors };
}

const dashboardFilled = (page) =>
  page.waitForFunction(() => document.querySelector('#dashStats').children.length > 0);

// Waits until the service holds `base` as the AI base address.
function storedBase(page, base) {
  return page.waitForFunction(async (want) =>
    (await (await fetch('/api/settings')).json()).ai_base_url === want, base, { polling: 100 });
}

describe('a service that wants the token', () => {
  let svc;
  before(async () => {
    svc = await startService({ env: { QELVA_ACCESS_TOKEN: 'required' }, connections: [CONNECTION] });
  });
  after(async () => { await svc?.stop(); });

  test('the prompt, a wrong token refused in it, the right one; then the app works', async () => {
    const { page, errors } = await openPage(svc.url + '/');
    await page.waitForSelector('#loginDialog[open]');
    assert.match(await page.textContent('#loginReason'), /^需要访问令牌/);
    assert.equal(await page.$eval('#dashStats', (el) => el.children.length), 0);

    await page.fill('#loginToken', 'f'.repeat(64));
    await page.click('#loginDialog button:text-is("登录")');
    await page.waitForFunction(() => document.getElementById('loginError').textContent !== '');
    assert.equal(await page.textContent('#loginError'), '访问令牌错误');
    assert.ok(await page.isVisible('#loginDialog'));

    const token = tokenOf(svc);
    await page.fill('#loginToken', ` ${token} `);
    await page.press('#loginToken', 'Enter');
    await dashboardFilled(page);
    assert.ok(!(await page.isVisible('#loginDialog')));
    assert.match(await page.textContent('#dashStats'), /1\s*数据库连接/);

    // The cookie: the token, out of the page's reach, sent to this site only.
    const port = new URL(svc.url).port;
    const cookie = (await browser.context.cookies(svc.url)).find((c) => c.name === `qelva_token_${port}`);
    assert.ok(cookie, 'the login cookie is kept');
    assert.equal(cookie.value, token);
    assert.equal(cookie.httpOnly, true);
    assert.equal(cookie.sameSite, 'Strict');
    assert.equal(cookie.path, '/');
    assert.equal(await page.evaluate(() => document.cookie), '');

    // The views read and write through the API as before.
    await go(page, 'connections');
    await page.waitForSelector('#v-connections .conn-card[data-id="1"]');
    assert.match(await page.textContent('#v-connections .conn-card[data-id="1"]'), /共享库/);
    await go(page, 'settings');
    await page.waitForFunction(() => document.getElementById('set_prompt').value !== '');
    await page.fill('#set_model', 'model-after-login');
    await page.click('#v-settings button:text-is("保存")');
    await page.locator('#toastContainer .toast.ok').filter({ hasText: '已保存' }).waitFor();
    assert.equal((await (await fetch(svc.url + '/api/settings', {
      headers: { Authorization: `Bearer ${token}` },
    })).json()).ai_model, 'model-after-login');

    // Asked once: a reload goes straight to the dashboard.
    await page.reload();
    await dashboardFilled(page);
    assert.ok(!(await page.isVisible('#loginDialog')));
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('the login address printed at start logs in by itself and leaves the address bar', async () => {
    const m = /登录地址: (\S+)/.exec(svc.log);
    assert.ok(m, svc.log);
    assert.equal(m[1], `${svc.url}/#token=${tokenOf(svc)}`);
    const { page, errors } = await openPage(m[1]);
    await dashboardFilled(page);
    assert.ok(!(await page.isVisible('#loginDialog')));
    assert.equal(page.url(), svc.url + '/');
    assert.deepEqual(errors, []);
    // The entry with the token was replaced, not added to: one step back leaves the site.
    await page.goBack();
    assert.equal(page.url(), 'about:blank');
    await page.close();
  });

  test('a cancelled prompt leaves the refusal shown and asks again at the next request', async () => {
    const { page } = await openPage(svc.url + '/');
    await page.waitForSelector('#loginDialog[open]');
    await page.click('#loginDialog button:text-is("取消")');
    await page.waitForSelector('#dashStats .alert.err');
    assert.match(await page.textContent('#dashStats'), /需要访问令牌/);
    assert.ok(!(await page.isVisible('#loginDialog')));
    await go(page, 'settings');
    await page.waitForSelector('#loginDialog[open]');
    await page.fill('#loginToken', tokenOf(svc));
    await page.click('#loginDialog button:text-is("登录")');
    await page.waitForFunction(() => document.getElementById('set_prompt').value !== '');
    await go(page, 'dashboard');
    await page.waitForFunction(() => /数据库连接/.test(document.getElementById('dashStats').textContent));
    await page.close();
  });
});

describe('on loopback', () => {
  let svc;
  before(async () => { svc = await startService(); });
  after(async () => { await svc?.stop(); });

  test('nothing is asked until a new AI base address, which takes the token from its file', async () => {
    const { page, errors } = await openPage(svc.url + '/');
    await dashboardFilled(page);
    assert.ok(!(await page.isVisible('#loginDialog')));
    await go(page, 'settings');
    await page.waitForFunction(() => document.getElementById('set_prompt').value !== '');
    const tokenFile = path.join(svc.dataDir, 'access_token');
    assert.ok(!existsSync(tokenFile));

    // A save that keeps the address asks nothing.
    await page.fill('#set_model', 'kept-base');
    await page.click('#v-settings button:text-is("保存")');
    await page.locator('#toastContainer .toast.ok').filter({ hasText: '已保存' }).waitFor();
    assert.ok(!(await page.isVisible('#loginDialog')));

    // A new address: the prompt names the file, made just now; cancelled, nothing changes.
    await page.fill('#set_base', 'http://127.0.0.1:9/v1');
    await page.click('#v-settings button:text-is("保存")');
    await page.waitForSelector('#loginDialog[open]');
    const reason = await page.textContent('#loginReason');
    assert.ok(reason.startsWith('修改 AI Base URL 需要访问令牌'), reason);
    assert.ok(reason.includes(tokenFile), reason);
    assert.ok(existsSync(tokenFile));
    await page.click('#loginDialog button:text-is("取消")');
    await page.locator('#toastContainer .toast.bad').filter({ hasText: '修改 AI Base URL 需要访问令牌' }).waitFor();
    assert.equal((await svc.api('/settings')).ai_base_url, 'https://api.deepseek.com');

    // Again, with the token from the file: saved after the login.
    await page.click('#v-settings button:text-is("保存")');
    await page.waitForSelector('#loginDialog[open]');
    await page.fill('#loginToken', tokenOf(svc));
    await page.click('#loginDialog button:text-is("登录")');
    await storedBase(page, 'http://127.0.0.1:9/v1');
    assert.ok(!(await page.isVisible('#loginDialog')));

    // Logged in, a further change asks nothing.
    await page.fill('#set_base', 'http://127.0.0.1:10/v1');
    await page.click('#v-settings button:text-is("保存")');
    await storedBase(page, 'http://127.0.0.1:10/v1');
    assert.ok(!(await page.isVisible('#loginDialog')));
    assert.deepEqual(errors, []);
    await page.close();
  });
});
