// The table panels the documentation and comment views share: key markers, jumping to a
// table, the search, and coverage.
//
// Exports: keyTag, keyBadge, showTable, filterPanels, setCoverage, showCoverage,
// sortByCoverage.

import { api, isErr } from '../api.js';
import { html } from '../markup.js';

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

// Opens the panel of the table named `name` among the panels of `container`, shows it even
// when the search hid it (the search is cleared then), scrolls to it and marks it selected.
export function showTable(container, search, name) {
  const panels = [...container.querySelectorAll('details.panel')];
  const panel = panels.find((p) => p.dataset.table === name);
  if (!panel) return;
  if (panel.style.display === 'none') {
    search.value = '';
    filterPanels(container, '');
  }
  for (const p of panels) p.classList.toggle('selected', p === panel);
  panel.open = true;
  panel.scrollIntoView({ block: 'start' });
  panel.querySelector('summary').focus({ preventScroll: true });
}

// Hides the table panels whose text does not contain the search text.
export function filterPanels(container, text) {
  const q = text.toLowerCase();
  container.querySelectorAll('details.panel').forEach((p) => {
    p.style.display = !q || p.textContent.toLowerCase().includes(q) ? '' : 'none';
  });
}

// Shows a coverage object on `el` as "含义 80% · 审核 60%" after its text (data-cov, drawn
// by the style sheet, so the element's own text stays as it was).
export function setCoverage(el, c, prefix) {
  el.dataset.cov = (prefix || '') + '含义 ' + c.described_pct + '% · 审核 ' + c.reviewed_pct + '%';
  el.dataset.covLevel = c.described_pct < 50 ? 'bad' : c.described_pct < 100 ? 'warn' : 'ok';
  el.title = '有含义的字段 ' + c.described + '/' + c.columns + '，已审核 ' + c.reviewed + '/' + c.columns;
}

// Reads the scan's coverage and shows it on each table panel of `container`, which carry
// the shares for sorting in data-described and data-reviewed, and the whole scan's above.
export async function showCoverage(container, scanId) {
  if (!scanId) return;
  const r = await api('/coverage?scan_id=' + encodeURIComponent(scanId));
  if (isErr(r) || !r || !Array.isArray(r.tables)) return;
  const byName = new Map(r.tables.map((t) => [t.table, t.coverage]));
  for (const p of container.querySelectorAll('details.panel')) {
    const c = byName.get(p.dataset.table);
    if (!c) continue;
    p.dataset.described = c.columns ? c.described / c.columns : 1;
    p.dataset.reviewed = c.columns ? c.reviewed / c.columns : 1;
    setCoverage(p.querySelector('summary'), c);
  }
  let total = container.querySelector('.cov-total');
  if (!total) {
    total = document.createElement('div');
    total.className = 'cov-total';
    container.prepend(total);
  }
  setCoverage(total, r.total, '全库覆盖：');
}

// Puts the table panels of `container` worst-covered first (lowest share with a meaning,
// then lowest share reviewed, then by name).
export function sortByCoverage(container) {
  const panels = [...container.querySelectorAll('details.panel')];
  const num = (p, k) => (p.dataset[k] === undefined ? 1 : Number(p.dataset[k]));
  panels.sort((a, b) => num(a, 'described') - num(b, 'described') ||
    num(a, 'reviewed') - num(b, 'reviewed') ||
    (a.dataset.table < b.dataset.table ? -1 : a.dataset.table > b.dataset.table ? 1 : 0));
  const anchor = document.createComment('');
  panels[0]?.before(anchor);
  anchor.after(...panels);
  anchor.remove();
}
