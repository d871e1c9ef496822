// Hostile pages in real Chromium against the real service: a page served from another
// loopback port sends JSON with fetch, posts forms, loads an image from a deleting URL and
// changes the settings; a page reached through a rebound host name uses the API as its
// own. None of it changes anything, each request the service sees is refused with 403,
// and the product's own page keeps working.
import assert from 'node:assert/strict';
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { connection } from './fixtures.mjs';
import { databaseServers, launchBrowser, startService } from './service.mjs';

const REFUSED = '{"error":"禁止跨站请求"}\n';
const REBOUND_HOST = 'rebound.qelva.test';

let db;
let svc;
let evil;
let browser;

// Every file the service keeps, by name, with its content: what no attack may change.
function snapshot() {
  const files = {};
  for (const name of readdirSync(svc.dataDir)) files[name] = readFileSync(path.join(svc.dataDir, name), 'utf8');
  const config = path.join(svc.work, 'config.json');
  files['config.json'] = existsSync(config) ? readFileSync(config, 'utf8') : null;
  return files;
}

// A plain page on its own loopback port: the attacker's site.
function startEvilSite() {
  return new Promise((resolve) => {
    const server = http.createServer((req, res) => {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end('<!doctype html><title>evil</title><p>nothing to see</p>');
    });
    server.listen(0, '127.0.0.1', () => {
      resolve({
        url: `http://127.0.0.1:${server.address().port}`,
        stop: () => new Promise((r) => server.close(r)),
      });
    });
  });
}

before(async () => {
  db = databaseServers();
  // A connection that really reaches the MariaDB test server, so a scan or a listing that
  // got through would leave its mark.
  svc = await startService({
    connections: [
      connection(1, 'shop', 'mysql', {
        host: db.mysql.host, port: String(db.mysql.port), user: db.mysql.user, password: db.mysql.password,
      }),
      connection(2, 'analytics', 'postgresql'),
    ],
  });
  evil = await startEvilSite();
  browser = await launchBrowser({ args: [`--host-resolver-rules=MAP ${REBOUND_HOST} 127.0.0.1`] });
});

after(async () => {
  await browser?.close();
  await evil?.stop();
  await svc?.stop();
  db?.stop();
});

// Every request a page sends to the service, as Chromium's network layer sees it: the
// headers it really sent (Origin and Sec-Fetch-Site included) and the status that came
// back, also for preflights and for answers the page is never shown.
async function recordRequests(page) {
  const cdp = await browser.context.newCDPSession(page);
  await cdp.send('Network.enable');
  const byId = new Map();
  const entry = (id) => {
    if (!byId.has(id)) byId.set(id, {});
    return byId.get(id);
  };
  cdp.on('Network.requestWillBeSent', (e) => Object.assign(entry(e.requestId), { method: e.request.method, url: e.request.url }));
  cdp.on('Network.requestWillBeSentExtraInfo', (e) => { entry(e.requestId).headers = e.headers; });
  cdp.on('Network.responseReceivedExtraInfo', (e) => { entry(e.requestId).status = e.statusCode; });
  return {
    // [method, path with query, status, Origin, Sec-Fetch-Site] of each request to `base`
    // that went out on the wire.
    to(base) {
      return [...byId.values()].filter((r) => r.url?.startsWith(base) && r.headers).map((r) => {
        const h = Object.fromEntries(Object.entries(r.headers ?? {}).map(([k, v]) => [k.toLowerCase(), v]));
        return [r.method, r.url.slice(base.length), r.status, h.origin, h['sec-fetch-site']];
      });
    },
    detach: () => cdp.detach(),
  };
}

describe('a page on another loopback port', () => {
  test('sends JSON, forms and an image request; every one is refused and nothing changes', async () => {
    const before = snapshot();
    const page = await browser.context.newPage();
    const seen = await recordRequests(page);
    await page.goto(evil.url + '/');

    // JSON with fetch: the browser asks first (preflight), is refused and never sends it.
    const cors = await page.evaluate(async (api) => {
      try {
        const r = await fetch(api + '/api/connections/save', {
          method: 'POST', headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify({ name: 'evil', host: '10.0.0.66', password: 'x' }),
        });
        return `status ${r.status}`;
      } catch (e) {
        return e.name;
      }
    }, svc.url);
    assert.equal(cors, 'TypeError');

    // The same JSON as a "simple" request that the browser sends without asking; the page
    // gets an opaque answer (no status, no body).
    for (const [p, body] of [
      ['/api/connections/save', { name: 'evil', host: '10.0.0.66', password: 'x' }],
      ['/api/settings', { ai_key: 'sk-evil-0000000000', ai_base_url: 'http://10.0.0.66' }],
    ]) {
      const type = await page.evaluate(async ([url, text]) => {
        const r = await fetch(url, { method: 'POST', mode: 'no-cors', headers: { 'Content-Type': 'text/plain' }, body: text });
        return r.type;
      }, [svc.url + p, JSON.stringify(body)]);
      assert.equal(type, 'opaque', p);
    }

    // A form posted to the scan, and a text form shaped as JSON posted to the connections:
    // the page navigates to the refusal and shows it.
    const forms = [
      ['/api/scan', 'application/x-www-form-urlencoded', [['conn_id', '1'], ['database', 'qelva_shop']]],
      ['/api/connections/save', 'text/plain', [['{"name":"evil","host":"10.0.0.66","x":"', '"}']]],
    ];
    for (const [p, enctype, fields] of forms) {
      await page.goto(evil.url + '/');
      await Promise.all([
        page.waitForURL(svc.url + p),
        page.evaluate(([action, type, entries]) => {
          const form = document.createElement('form');
          form.method = 'POST';
          form.action = action;
          form.enctype = type;
          for (const [name, value] of entries) {
            const input = document.createElement('input');
            input.type = 'hidden';
            input.name = name;
            input.value = value;
            form.append(input);
          }
          document.body.append(form);
          form.submit();
        }, [svc.url + p, enctype, fields]),
      ]);
      assert.equal(await page.textContent('body'), REFUSED, p);
    }

    // An image whose address would delete a connection: it fails to load.
    await page.goto(evil.url + '/');
    const loaded = await page.evaluate((src) => new Promise((resolve) => {
      const el = document.createElement('img');
      el.onload = () => resolve('loaded');
      el.onerror = () => resolve('error');
      el.src = src;
      document.body.append(el);
    }), svc.url + '/api/connections/delete?id=1');
    assert.equal(loaded, 'error');

    // What reached the service, and what it answered: the attacker's origin (or, for the
    // image, only the site) and a refusal every time.
    const same = 'same-site';
    assert.deepEqual(seen.to(svc.url).filter(([, p]) => p.startsWith('/api/')), [
      ['OPTIONS', '/api/connections/save', 403, evil.url, same],
      ['POST', '/api/connections/save', 403, evil.url, same],
      ['POST', '/api/settings', 403, evil.url, same],
      ['POST', '/api/scan', 403, evil.url, same],
      ['POST', '/api/connections/save', 403, evil.url, same],
      ['GET', '/api/connections/delete?id=1', 403, undefined, same],
    ]);
    await seen.detach();
    await page.close();
    assert.deepEqual(snapshot(), before);
  });
});

describe('a page reached through a rebound host name', () => {
  test('gets the page but every API request is refused, readable to the page itself', async () => {
    const before = snapshot();
    const page = await browser.context.newPage();
    const origin = `http://${REBOUND_HOST}:${new URL(svc.url).port}`;
    // The page at "/" is served to anyone; its own start-up requests are refused.
    const [res] = await Promise.all([
      page.waitForResponse((r) => r.url() === origin + '/api/connections'),
      page.goto(origin + '/'),
    ]);
    assert.equal(res.status(), 403);
    assert.equal(await res.text(), REFUSED);

    // Same-origin to the browser, so the page reads the refusals in full.
    const answers = await page.evaluate(async () => {
      const out = [];
      const send = async (p, opts) => {
        const r = await fetch(p, opts);
        out.push([p, r.status, await r.text()]);
      };
      await send('/api/connections');
      await send('/api/connections/delete?id=1');
      await send('/api/connections/save', {
        method: 'POST', headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ name: 'evil', host: '10.0.0.66' }),
      });
      await send('/api/settings', {
        method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{"ai_key":"sk-evil-0000000000"}',
      });
      const form = new URLSearchParams({ conn_id: '1', database: 'qelva_shop' });
      await send('/api/scan', { method: 'POST', body: form });
      return out;
    });
    for (const [p, status, body] of answers) {
      assert.equal(status, 403, p);
      assert.equal(body, REFUSED, p);
    }
    await page.close();
    assert.deepEqual(snapshot(), before);
  });
});

describe("the product's own page", () => {
  test('still works after the attacks: the dashboard counts what is stored', async () => {
    const page = await browser.context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    await page.goto(svc.url + '/');
    await page.waitForFunction(() => document.querySelector('#dashStats').children.length > 0);
    assert.deepEqual(await page.$$eval('#dashStats .stat', (cs) => cs.map((c) => c.innerText.split('\n'))),
      [['2', '数据库连接'], ['0', '扫描记录']]);
    // It still reads and writes: the connection list, and a settings change.
    const listed = await page.evaluate(async () => (await fetch('/api/connections')).json());
    assert.deepEqual(listed.map((c) => c.name), ['shop', 'analytics']);
    const changed = await page.evaluate(async () => (await fetch('/api/settings', {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{"ai_model":"model-own"}',
    })).json());
    assert.equal(changed.ai_model, 'model-own');
    assert.deepEqual(errors, []);
    await page.close();
  });
});
