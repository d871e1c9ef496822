// What the table panels of the documentation and comment views share: key markers,
// jumping to a table, and coverage. The panels themselves are a PanelList (panel_list.js).
//
// Exports: keyTag, keyBadge, showTable, setCoverage, showCoverage, READING.

import { api, isErr } from '../api.js';
import { html } from '../markup.js';

// The body of a panel opened while its view has the first tables of the schema only.
export const READING = html`<p class="muted reading">正在读取全部表…</p>`;

const KEY_TITLE = { PRI: '主键', UNI: '唯一键', MUL: '非唯一索引' };

// Whether `key` is one of the markers of KEY_TITLE.
function knownKey(key) { return typeof key === 'string' && Object.hasOwn(KEY_TITLE, key); }

// A column's key marker as text in a tag; a marker we know gets its own colour and title.
export function keyTag(key) {
  if (!key) return '';
  if (!knownKey(key)) return html`<span class="key-tag">${key}</span>`;
  return html`<span class="key-tag key-${key.toLowerCase()}" title="${KEY_TITLE[key]}">${key}</span>`;
}

// A column's key marker drawn beside its name from the data-key attribute (app.css), so
// that the row's text, which the search reads, stays the column's own.
export function keyBadge(key) {
  if (!key) return '';
  const kind = knownKey(key) ? ' key-' + key.toLowerCase() : '';
  const title = knownKey(key) ? KEY_TITLE[key] : key;
  return html`<span class="key-tag key-badge${kind}" data-key="${key}" title="${title}"></span>`;
}

// Opens the panel of the table named `name` in the view's list of panels, shows it even
// when the search hid it (the search box `search` is cleared then), scrolls to it, marks
// it selected and focuses its summary.
export function showTable(panels, search, name) {
  const i = panels ? panels.find(name) : -1;
  if (i < 0) return;
  const panel = panels.reveal(i, () => { search.value = ''; });
  panel.querySelector('summary').focus({ preventScroll: true });
}

// Shows a coverage object on `el` as "含义 80% · 审核 60%" after its text (data-cov, drawn
// by the style sheet, so the element's own text stays as it was).
export function setCoverage(el, c, prefix) {
  el.dataset.cov = (prefix || '') + '含义 ' + c.described_pct + '% · 审核 ' + c.reviewed_pct + '%';
  el.dataset.covLevel = c.described_pct < 50 ? 'bad' : c.described_pct < 100 ? 'warn' : 'ok';
  el.title = '有含义的字段 ' + c.described + '/' + c.columns + '，已审核 ' + c.reviewed + '/' + c.columns;
}

// Reads the scan's coverage and shows it on each table panel of `panels` and the whole
// scan's at the top of `container`.
export async function showCoverage(container, panels, scanId) {
  if (!scanId) return;
  const r = await api('/coverage?scan_id=' + encodeURIComponent(scanId));
  if (isErr(r) || !r || !Array.isArray(r.tables)) return;
  panels.setCoverage(new Map(r.tables.map((t) => [t.table, t.coverage])));
  let total = container.querySelector('.cov-total');
  if (!total) {
    total = document.createElement('div');
    total.className = 'cov-total';
    container.prepend(total);
  }
  setCoverage(total, r.total, '全库覆盖：');
}
