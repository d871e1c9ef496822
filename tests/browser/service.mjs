// Starts the real qelva binary for browser tests: a free loopback port, a temporary working
// directory (config.json lands there) and data directory, optionally seeded with store files.
// Stopped by its own process id. Also opens headless Debian Chromium with a fresh profile,
// reaches the MariaDB and PostgreSQL test servers and runs the chat-completion test server.
//
// QELVA_BIN overrides the binary (default build/qelva), QELVA_CHAT_SERVER the chat-completion
// test server (default build/tests/qelva_chat_server), QELVA_CHROMIUM the browser.
import { execFileSync, spawn } from 'node:child_process';
import { createDecipheriv, createHash } from 'node:crypto';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before } from 'node:test';
import { fileURLToPath } from 'node:url';

import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const root = path.resolve(here, '../..');
export const outputDir = path.join(here, 'output');
const binary = path.resolve(root, process.env.QELVA_BIN || 'build/qelva');
const chatBinary = path.resolve(root, process.env.QELVA_CHAT_SERVER || 'build/tests/qelva_chat_server');
const chromiumPath = process.env.QELVA_CHROMIUM || '/usr/bin/chromium';

export const SECRET = 'browser-test-secret';

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Store files as the service writes them: two-space indented JSON.
function writeStore(dir, name, value) {
  writeFileSync(path.join(dir, name), JSON.stringify(value, null, 2));
}

// Stored scans in the service's own layout: scans/<id>.json holds one record with its schema
// text, scans/index.json every record without it. `records` are scan records whose
// `schemaText` is the schema as JSON text, written into each file as it is given, so a
// large history is written without building one string for the whole of it.
export function writeScanArchive(dataDir, records) {
  const dir = path.join(dataDir, 'scans');
  mkdirSync(dir, { recursive: true });
  for (const { schemaText, ...rec } of records) {
    const head = JSON.stringify(rec);
    writeFileSync(path.join(dir, `${rec.id}.json`),
      `${head.slice(0, -1)},"schema_json":${JSON.stringify(schemaText)}}`);
  }
  const nextId = records.reduce((top, r) => Math.max(top, r.id), 0) + 1;
  writeStore(dir, 'index.json', { next_id: nextId, scans: records.map(({ schemaText, ...rec }) => rec) });
}

// A running service. `seed` may hold `connections` (array, plain passwords allowed),
// `scans` (array; a `schema` object is turned into `schema_json`; written as the single
// scans.json of older data directories, which the service moves over on first use),
// `comments` (object), `writeFiles`, a function given the data directory to write any
// further store files, and `env`, further environment variables of the service.
export async function startService(seed = {}) {
  const work = mkdtempSync(path.join(tmpdir(), 'qelva-web-'));
  const dataDir = path.join(work, 'data');
  mkdirSync(dataDir);
  if (seed.connections) writeStore(dataDir, 'connections.json', seed.connections);
  if (seed.scans) {
    writeStore(dataDir, 'scans.json', seed.scans.map(({ schema, ...rec }) =>
      (schema ? { ...rec, schema_json: JSON.stringify(schema) } : rec)));
  }
  if (seed.comments) writeStore(dataDir, 'comments.json', seed.comments);
  if (seed.writeFiles) seed.writeFiles(dataDir);

  const port = await freePort();
  const child = spawn(binary, [], {
    cwd: work,
    env: {
      PATH: process.env.PATH,
      QELVA_HOST: '127.0.0.1',
      QELVA_PORT: String(port),
      QELVA_DATA_DIR: dataDir,
      QELVA_SECRET: SECRET,
      ...seed.env,
    },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let log = '';
  child.stderr.on('data', (d) => { log += d; });
  const exited = new Promise((resolve) => child.on('exit', resolve));

  const url = `http://127.0.0.1:${port}`;
  const service = {
    url,
    work,
    dataDir,
    pid: child.pid,
    // What the service has written to standard error so far.
    get log() { return log; },
    // The service's answer as JSON, sent like the page sends it (same origin).
    async api(p, opts = {}) {
      const res = await fetch(url + '/api' + p, opts);
      return res.json();
    },
    readStore(name) {
      return JSON.parse(readFileSync(path.join(dataDir, name), 'utf8'));
    },
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        process.kill(child.pid, 'SIGTERM');
        await Promise.race([exited, sleep(3000)]);
        if (child.exitCode === null && child.signalCode === null) process.kill(child.pid, 'SIGKILL');
        await exited;
      }
      rmSync(work, { recursive: true, force: true });
    },
  };

  for (let i = 0; i < 100; i++) {
    if (child.exitCode !== null) throw new Error(`qelva exited at start: ${log}`);
    try {
      const res = await fetch(url + '/api/health');
      if (res.ok) return service;
    } catch { /* not listening yet */ }
    await sleep(50);
  }
  await service.stop();
  throw new Error(`qelva did not answer on ${url}: ${log}`);
}

// Headless Chromium with a fresh profile; pages run in a fixed time zone. `args` adds
// command-line switches (a host resolver rule, for example).
export async function launchBrowser({ args = [] } = {}) {
  const profile = mkdtempSync(path.join(tmpdir(), 'qelva-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    timezoneId: 'Asia/Shanghai',
    viewport: { width: 1280, height: 800 },
    acceptDownloads: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync', ...args],
  });
  return {
    context,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// One browser for the tests of a file: launched before them and closed after them. Its
// `context` is there while they run.
export function browserForTests() {
  let launched;
  before(async () => { launched = await launchBrowser(); });
  after(async () => { await launched?.close(); });
  return { get context() { return launched.context; } };
}

// The plain secret inside a stored "enc:" text, under the test service's secret.
export function openSecret(text) {
  if (!text.startsWith('enc:')) return text;
  const raw = Buffer.from(text.slice(4), 'hex');
  const key = createHash('sha256').update(SECRET).digest();
  const decipher = createDecipheriv('aes-256-gcm', key, raw.subarray(0, 12));
  decipher.setAuthTag(raw.subarray(raw.length - 16));
  return Buffer.concat([decipher.update(raw.subarray(12, raw.length - 16)), decipher.final()])
    .toString('utf8');
}

// The MariaDB and PostgreSQL test servers: the ones named by the QELVA_TEST_* environment
// (tests/run.sh starts them), or a pair started here and stopped by stop().
export function databaseServers() {
  const fromEnv = (env) => ({
    mysql: { host: env.QELVA_TEST_MYSQL_HOST, port: env.QELVA_TEST_MYSQL_PORT,
      user: env.QELVA_TEST_MYSQL_USER, password: env.QELVA_TEST_MYSQL_PASSWORD },
    pg: { host: env.QELVA_TEST_PG_HOST, port: env.QELVA_TEST_PG_PORT,
      user: env.QELVA_TEST_PG_USER, password: env.QELVA_TEST_PG_PASSWORD },
  });
  if (process.env.QELVA_TEST_MYSQL_PORT && process.env.QELVA_TEST_PG_PORT) {
    return { ...fromEnv(process.env), stop() {} };
  }
  const dir = mkdtempSync(path.join(tmpdir(), 'qelva-web-db-'));
  const scripts = path.join(root, 'tests/servers');
  try {
    execFileSync('bash', [path.join(scripts, 'start.sh'), dir], { stdio: ['ignore', 'ignore', 'inherit'] });
  } catch (e) {
    rmSync(dir, { recursive: true, force: true });
    throw e;
  }
  const env = Object.fromEntries(readFileSync(path.join(dir, 'env'), 'utf8').trim().split('\n')
    .map((line) => [line.slice(0, line.indexOf('=')), line.slice(line.indexOf('=') + 1)]));
  return {
    ...fromEnv(env),
    stop() {
      execFileSync('bash', [path.join(scripts, 'stop.sh'), dir], { stdio: 'ignore' });
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// Runs SQL statements on the MariaDB test server as its administrator.
export function mariadb(server, sql) {
  execFileSync('mariadb', ['--no-defaults', '--protocol=TCP', '-h', server.host, '-P', String(server.port),
    '-u', server.user, '--default-character-set=utf8mb4'], {
    input: sql, env: { ...process.env, MYSQL_PWD: server.password }, stdio: ['pipe', 'ignore', 'pipe'],
  });
}

// The chat-completion test server on a free loopback port; `control` drives its "/_test/"
// endpoints (reply, hold, release, reset, requests, stats).
export async function startChatServer() {
  const child = spawn(chatBinary, ['--port', '0'], { stdio: ['ignore', 'pipe', 'inherit'] });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  const port = await new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const m = /port (\d+)/.exec(out);
      if (m) resolve(Number(m[1]));
    });
    child.on('exit', (code) => reject(new Error(`chat server exited with ${code}`)));
  });
  const url = `http://127.0.0.1:${port}`;
  return {
    url,
    async control(what, body) {
      const res = await fetch(`${url}/_test/${what}`, body === undefined ? {} : {
        method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
      });
      return res.json();
    },
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        process.kill(child.pid, 'SIGTERM');
        await exited;
      }
    },
  };
}
