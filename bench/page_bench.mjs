// The page benchmark: the service's page and its exported HTML page in headless Chromium, on
// stored scans of many tables, measured as a person meets them. Not a test: it asserts
// nothing and prints its figures as one JSON object per scan size.
//
// For each size, `qelva_bench_page seed` writes a fresh data directory through the store;
// the real service is started on it (tests/browser/service.mjs), and then, each on a page of
// its own:
//   浏览文档   from the navigation click (and the choice of the scan) to the first table of
//             the view drawn on screen, and to the whole schema read (a long one shows its
//             first tables before); the elements in the document once the view is still;
//             each keystroke of a table's name typed into the view's search box, from the
//             key event to the frame that shows the search's results; then Markdown 预览,
//             from its button to the first screen of the preview, and to the whole
//             document shown (a long one's start is shown before);
//   注释管理   the same, without the preview;
//   exported   GET /api/export/html/<id> saved to a file and opened from there: from the
//             navigation to the first table of the list on screen, the elements, the search.
// Each measurement gives up after a time-out (QELVA_BENCH_PAGE_TIMEOUT_S, 120 s) and then
// reports "timeout"; the page it ran in is abandoned and the run goes on.
//
// Usage: node bench/page_bench.mjs --seed-bin build/bench/qelva_bench_page
//             [--tables 1000,10000] [--columns 20] [--out DIR]
// The binary under test is QELVA_BIN (default build/qelva), as for the browser tests.
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { parseArgs } from 'node:util';
import { pathToFileURL } from 'node:url';

import { SECRET, launchBrowser, root, startService } from '../tests/browser/service.mjs';

// What a person meets on the pages, as the browser tests find it: these stay while the
// pages are rebuilt inside, so the benchmark keeps measuring the same things.
const UI = {
  dashboardReady: '#dashStats > *',               // the start-up loads have filled the dashboard
  navItem: (view) => `.nav-item[data-view="${view}"]`,
  docs: {
    view: 'docs', scanChoice: '#d_scan', search: '#docSearch',
    // the list once the whole schema is read (it shows the first tables before)
    whole: '#schemaView .panel-list:not([aria-busy])',
    // a table's panel header: its name and comment
    firstContent: '#schemaView details.panel summary',
    found: (name) => `#schemaView details.panel[data-table="${name}"]`,
  },
  comments: {
    view: 'comments', scanChoice: '#c_scan', search: '#commentSearch',
    whole: '#commentView .panel-list:not([aria-busy])',
    firstContent: '#commentView details[data-table] summary',
    found: (name) => `#commentView details[data-table="${name}"]`,
  },
  previewButton: '#btnViewMd',                      // Markdown 预览
  // the whole document shown (a long one's start is shown before)
  previewWhole: '#schemaView .md-view:not([aria-busy]) h2',
  previewContent: '#schemaView .md-view h1, #schemaView .md-view h2, #schemaView .md-view h3, ' +
    '#schemaView .md-view table, #schemaView .md-view p',
  exported: {
    search: '#search',
    firstContent: '.table-item',                   // a table in the list beside the page
    found: (name) => `.table-item[data-t="${name}"]`,
  },
};

const { values: opts } = parseArgs({
  options: {
    'seed-bin': { type: 'string', default: path.join(root, 'build/bench/qelva_bench_page') },
    tables: { type: 'string', default: '1000,10000' },
    columns: { type: 'string', default: '20' },
    out: { type: 'string' },
  },
});
const timeoutMs = 1000 * Number(process.env.QELVA_BENCH_PAGE_TIMEOUT_S || 120);
const quietMs = 300;       // a view is still once nothing changed in it for this long
const settleMs = 1000;     // ... and before counting its elements, for this long

// Helpers installed in every page before its own scripts run, under one global name. Times
// are the page's performance.now(), whose zero is the start of the navigation; a frame's
// time is taken just after it was painted. Changes of the DOM and key events are recorded
// as they happen, so that a figure does not depend on when the benchmark asks for it.
// `watch`, when given, is a selector timed from the start: the first frame that shows it.
function probe(watch) {
  const afterFrame = (then) => requestAnimationFrame(() => {
    const ch = new MessageChannel();
    ch.port1.onmessage = () => then(performance.now());
    ch.port2.postMessage(0);
  });
  const frame = () => new Promise(afterFrame);
  const shown = (el) => {
    if (!el.checkVisibility() || !el.textContent.trim()) return false;
    const r = el.getBoundingClientRect();
    return r.width > 0 && r.height > 0 && r.bottom > 0 && r.top < innerHeight && r.right > 0 &&
      r.left < innerWidth;
  };
  const firstShown = (selector) => [...document.querySelectorAll(selector)].find(shown);

  let changedAt = 0;           // the last change of the DOM
  let paintedAfterChange = 0;  // the frame that showed it
  let changePending = false;
  let keyAt = 0;               // the last key event
  let paintedAfterKey = 0;     // the frame that followed it
  new MutationObserver(() => {
    changedAt = performance.now();
    if (changePending) return;
    changePending = true;
    requestAnimationFrame(() => {
      changePending = false;
      const ch = new MessageChannel();
      ch.port1.onmessage = () => { paintedAfterChange = performance.now(); };
      ch.port2.postMessage(0);
    });
  }).observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
  addEventListener('keydown', (e) => {
    keyAt = e.timeStamp;
    paintedAfterKey = 0;
    afterFrame((t) => { paintedAfterKey = t; });
  }, true);

  const state = { watched: null };
  if (watch) {
    const look = (t) => {
      if (document.body && firstShown(watch)) state.watched = t;
      else afterFrame(look);
    };
    afterFrame(look);
  }

  // The time of the first frame, from `since`, in which `selector` shows something on screen.
  async function untilShown(selector, since, timeout) {
    for (;;) {
      const painted = await frame();
      if (firstShown(selector)) return painted - since;
      if (painted - since > timeout) return null;
    }
  }

  // Waits until the document has not changed for `quiet` ms; true, or null after the
  // time-out.
  async function untilStill(quiet, timeout) {
    const t0 = performance.now();
    for (;;) {
      const now = await frame();
      if (now - changedAt >= quiet && !changePending) return true;
      if (now - t0 > timeout) return null;
    }
  }

  window.__pageBench = {
    state,
    elements: () => document.getElementsByTagName('*').length,
    shown: (selector) => Boolean(firstShown(selector)),
    untilShown,
    untilStill,
    // Clicks the navigation item and picks the scan once it is offered, as a person does,
    // and times the view until its first table shows.
    async openView(nav, choice, scanId, selector, timeout) {
      const t0 = performance.now();
      window.__pageBench.openedAt = t0;
      document.querySelector(nav).click();
      const select = document.querySelector(choice);
      while (![...select.options].some((o) => o.value === scanId)) {
        if (await frame() - t0 > timeout) return null;
      }
      if (select.value !== scanId) {
        select.value = scanId;
        select.dispatchEvent(new Event('input', { bubbles: true }));
        select.dispatchEvent(new Event('change', { bubbles: true }));
      }
      return untilShown(selector, t0, timeout);
    },
    // The time from `since` (the page's clock) to the first frame in which `selector`
    // matches, shown or not.
    async untilPresent(selector, since, timeout) {
      for (;;) {
        const painted = await frame();
        if (document.querySelector(selector)) return painted - since;
        if (painted - since > timeout) return null;
      }
    },
    async click(selector, shownSelector, timeout) {
      const t0 = performance.now();
      window.__pageBench.clickedAt = t0;
      document.querySelector(selector).click();
      return untilShown(shownSelector, t0, timeout);
    },
    // After a key was typed and the document has been still for `quiet` ms: the time from
    // its key event to the frame that showed the last change it made (or, when it changed
    // nothing, to the frame that followed it).
    async afterKey(quiet, timeout) {
      if (await untilStill(quiet, timeout) === null) return null;
      while (!paintedAfterKey) await frame();
      return Math.max(paintedAfterKey, changedAt > keyAt ? paintedAfterChange : 0) - keyAt;
    },
  };
}

class Timeout extends Error {}

// The promise's value, or a Timeout once `ms` have passed.
function within(promise, ms = timeoutMs + 5000) {
  let timer;
  return Promise.race([promise, new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Timeout()), ms);
  })]).finally(() => clearTimeout(timer));
}

// Runs `step`, recording its figures under `name`; a time-out or failure is recorded in
// their place and marks the page as lost, so the steps after it on that page are skipped.
// `limit` is for steps made of several measurements, each with its own time-out.
async function measure(figures, page, name, step, limit = undefined) {
  if (page.lost) { figures[name] = 'skipped'; return; }
  try {
    figures[name] = await within(step(), limit);
    if (figures[name] === null) throw new Timeout();
  } catch (e) {
    figures[name] = e instanceof Timeout ? 'timeout' : `error: ${e.message.split('\n')[0]}`;
    page.lost = true;
  }
}

// Elements in the document once it has been still for a while.
async function elementsWhenStill(page) {
  if (await page.evaluate(([q, to]) => window.__pageBench.untilStill(q, to), [settleMs, timeoutMs]) === null) {
    return null;
  }
  return page.evaluate(() => window.__pageBench.elements());
}

// Types `name` into the search box one key at a time; each keystroke's time from its key
// event to the frame after the last change it caused. Then whether the table is shown, and
// the box is emptied again.
async function typeSearch(page, ui, name) {
  await page.focus(ui.search);
  const keys = [];
  for (const ch of name) {
    await page.keyboard.type(ch);
    const t = await page.evaluate(([q, to]) => window.__pageBench.afterKey(q, to), [quietMs, timeoutMs]);
    if (t === null) return null;
    keys.push(Math.round(t * 10) / 10);
  }
  const found = await page.evaluate((s) => window.__pageBench.shown(s), ui.found(name));
  // Emptying the box is not measured; a page that stays busy with it is given up, its
  // figures kept.
  try {
    await page.fill(ui.search, '');
    if (await elementsWhenStill(page) === null) page.lost = true;
  } catch {
    page.lost = true;
  }
  return { keys, found };
}

// Every key of the search and the emptying of the box may take a time-out each.
const searchLimit = (name) => (timeoutMs + 5000) * (name.length + 2);

async function newPage(browser, watch = null) {
  const page = await browser.context.newPage();
  // Playwright's own actions (a click, filling a box) wait as long as a measurement may.
  page.setDefaultTimeout(timeoutMs);
  await page.addInitScript(probe, watch);
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(e.message));
  return page;
}

// Abandons a page; one still busy in a long script may not close at once.
async function closePage(page) {
  await within(page.close({ runBeforeUnload: false }), 10000).catch(() => {});
}

const round = (t) => (typeof t === 'number' ? Math.round(t) : t);

async function appView(browser, svc, ui, scanId, target, { preview = false } = {}) {
  const figures = {};
  const page = await newPage(browser);
  try {
    await page.goto(svc.url + '/');
    await page.waitForSelector(UI.dashboardReady, { timeout: timeoutMs });
    await measure(figures, page, 'paint_ms', async () => round(await page.evaluate(
      ([nav, choice, id, sel, to]) => window.__pageBench.openView(nav, choice, id, sel, to),
      [UI.navItem(ui.view), ui.scanChoice, String(scanId), ui.firstContent, timeoutMs])));
    // The whole schema read, from the same click: the search is typed after it.
    await measure(figures, page, 'whole_ms', async () => round(await page.evaluate(
      ([sel, to]) => window.__pageBench.untilPresent(sel, window.__pageBench.openedAt, to),
      [ui.whole, timeoutMs])));
    await measure(figures, page, 'elements', () => elementsWhenStill(page));
    await measure(figures, page, 'search', () => typeSearch(page, ui, target), searchLimit(target));
    if (preview) {
      await measure(figures, page, 'preview_ms', async () => round(await page.evaluate(
        ([b, s, to]) => window.__pageBench.click(b, s, to), [UI.previewButton, UI.previewContent, timeoutMs])));
      await measure(figures, page, 'preview_whole_ms', async () => round(await page.evaluate(
        ([sel, to]) => window.__pageBench.untilPresent(sel, window.__pageBench.clickedAt, to),
        [UI.previewWhole, timeoutMs])));
      await measure(figures, page, 'preview_elements', () => elementsWhenStill(page));
    }
    if (page.errors.length) figures.errors = page.errors;
  } finally {
    await closePage(page);
  }
  return figures;
}

async function exportedPage(browser, svc, scanId, target, work) {
  const figures = {};
  const res = await fetch(`${svc.url}/api/export/html/${scanId}`);
  if (!res.ok) return { error: `export answered ${res.status}` };
  const file = path.join(work, `export-${scanId}.html`);
  writeFileSync(file, Buffer.from(await res.arrayBuffer()));
  const ui = UI.exported;
  const page = await newPage(browser, ui.firstContent);
  try {
    // From the start of the navigation, where the page's own clock starts.
    await measure(figures, page, 'paint_ms', async () => {
      await page.goto(pathToFileURL(file).href, { waitUntil: 'commit', timeout: timeoutMs });
      await page.waitForFunction(() => window.__pageBench.state.watched !== null, null,
        { timeout: timeoutMs, polling: 100 });
      return round(await page.evaluate(() => window.__pageBench.state.watched));
    });
    await measure(figures, page, 'load_ms', async () => {
      await page.waitForLoadState('load', { timeout: timeoutMs });
      return round(await page.evaluate(() => performance.getEntriesByType('navigation')[0].loadEventEnd));
    });
    // The browser's own first contentful paint, beside the probe's figure: any text at all.
    figures.fcp_ms = round(await page.evaluate(() =>
      performance.getEntriesByName('first-contentful-paint')[0]?.startTime ?? null).catch(() => null));
    await measure(figures, page, 'elements', () => elementsWhenStill(page));
    await measure(figures, page, 'search', () => typeSearch(page, ui, target), searchLimit(target));
    if (page.errors.length) figures.errors = page.errors;
  } finally {
    await closePage(page);
  }
  figures.bytes = statSync(file).size;
  return figures;
}

async function runSize(browser, tables, columns, work) {
  let seeded;
  const svc = await startService({
    writeFiles: (dataDir) => {
      seeded = JSON.parse(execFileSync(opts['seed-bin'], ['seed', '--data-dir', dataDir,
        '--tables', String(tables), '--columns', String(columns), '--secret', SECRET], { encoding: 'utf8' }));
    },
  });
  try {
    // The last table's name, typed into the search boxes: it lies beyond any first screen.
    const target = seeded.last_table;
    const result = { tables, columns, timeout_s: timeoutMs / 1000, seeded, target };
    process.stderr.write(`page: ${tables} tables: 浏览文档\n`);
    result.docs = await appView(browser, svc, UI.docs, seeded.scan_id, target, { preview: true });
    process.stderr.write(`page: ${tables} tables: 注释管理\n`);
    result.comments = await appView(browser, svc, UI.comments, seeded.scan_id, target);
    process.stderr.write(`page: ${tables} tables: exported page\n`);
    result.exported = await exportedPage(browser, svc, seeded.scan_id, target, work);
    return result;
  } finally {
    await svc.stop();
  }
}

async function main() {
  const sizes = opts.tables.split(',').map(Number);
  const columns = Number(opts.columns);
  const work = mkdtempSync(path.join(tmpdir(), 'qelva-page-bench-'));
  const browser = await launchBrowser();
  try {
    for (const tables of sizes) {
      const result = await runSize(browser, tables, columns, work);
      const line = JSON.stringify(result);
      console.log(line);
      if (opts.out) {
        mkdirSync(opts.out, { recursive: true });
        writeFileSync(path.join(opts.out, `page_${tables}.json`), line + '\n');
      }
    }
  } finally {
    await browser.close();
    rmSync(work, { recursive: true, force: true });
  }
}

await main();
