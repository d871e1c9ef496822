// The 总览 view: counts, the list of stored scans and their coverage.
//
// Exports: loadDashStats, toggleDashAll, deleteScan, statCard.

import { api, postForm, listScans, isErr, errText } from '../api.js';
import { list, html, render, fmtTime } from '../markup.js';
import { state } from '../state.js';
import { $, toast, toastConfirm } from '../ui.js';
import { setCoverage } from './panels.js';
import { scanText, loadScans } from './scan.js';

export function statCard(value, label, numClass) {
  return html`
    <div class="card stat">
      <div class="stat-num${numClass ? ' ' + numClass : ''}">${value}</div>
      <div class="stat-label">${label}</div>
    </div>`;
}

// Scans the dashboard lists before "查看全部".
const DASH_SCAN_ROWS = 8;

// Counts of connections and scan records, and the list of stored scans.
export async function loadDashStats() {
  const [conns, scans] = await Promise.all([api('/connections'), listScans()]);
  const failed = [conns, scans].find(isErr);
  if (failed) {
    render($('dashStats'), html`<div class="alert err">统计读取失败：${errText(failed)}</div>`);
    $('dashScans').replaceChildren();
    return;
  }
  state.dash = { conns: list(conns), scans: list(scans) };
  render($('dashStats'), html`${statCard(state.dash.conns.length, '数据库连接')}${statCard(state.dash.scans.length, '扫描记录')}`);
  renderDashScans();
}

// The dashboard's list of stored scans, newest first: the latest DASH_SCAN_ROWS, or every
// one after "查看全部". Each row carries its scan's id in data-id.
function renderDashScans() {
  const { conns, scans } = state.dash;
  const box = $('dashScans');
  if (!scans.length) {
    render(box, html`<h3>扫描记录</h3><div class="muted">暂无扫描记录，可在「扫描」中生成</div>`);
    return;
  }
  const names = new Map(conns.map((c) => [String(c.id), c.name]));
  // A scan outlives its connection: then the connection's id stands for its name.
  const connName = (s) => {
    if (names.has(String(s.conn_id))) return html`<span class="scan-conn">${names.get(String(s.conn_id))}</span>`;
    if (!s.conn_id) return html`<span class="scan-conn muted">—</span>`;
    return html`<span class="scan-conn muted" title="连接已删除">连接 ${s.conn_id}</span>`;
  };
  const newest = scans.slice().reverse();
  const shown = state.dashAll ? newest : newest.slice(0, DASH_SCAN_ROWS);
  const more = newest.length > DASH_SCAN_ROWS
    ? html`<button class="btn sm ghost" type="button" data-action="dash-all">${state.dashAll ? '收起' : `查看全部（${newest.length}）`}</button>`
    : '';
  render(box, html`
    <div class="card-head"><h3>扫描记录</h3>${more}</div>
    <ul class="scan-list">${shown.map((s) => html`
      <li class="scan-row" data-id="${s.id}">
        <span class="scan-id muted">#${s.id}</span>
        ${connName(s)}
        <span class="scan-db mono">${s.database}</span>
        <span class="scan-meta muted">${s.table_count ?? 0} 表 · ${fmtTime(s.scanned_at)}</span>
        <button class="btn sm ghost danger" type="button" data-action="delete-scan" title="删除此扫描记录">删除</button>
      </li>`)}
    </ul>`);
  fillDashCoverage();
}

// Fills each listed scan's coverage in after the list is shown.
async function fillDashCoverage() {
  for (const row of $('dashScans').querySelectorAll('.scan-row')) {
    const r = await api('/coverage?scan_id=' + encodeURIComponent(row.dataset.id));
    if (!isErr(r) && r && r.total) setCoverage(row.querySelector('.scan-meta'), r.total);
  }
}

// Shows every stored scan on the dashboard, or again only the latest.
export function toggleDashAll() {
  state.dashAll = !state.dashAll;
  renderDashScans();
}

// Deletes the scan of that id after confirmation, then refreshes the dashboard and the
// scan lists; a view showing that scan closes. Its comments stay (they belong to the database).
export async function deleteScan(id) {
  const key = String(id ?? '');
  if (!key) return;
  const s = state.dash.scans.concat(state.scans).find((x) => String(x.id) === key);
  const name = s ? scanText(s) : key;
  if (!(await toastConfirm('确定删除扫描记录「' + name + '」？'))) return;
  const r = await postForm('/scans/delete', { id: key });
  if (isErr(r)) toast('删除失败：' + errText(r), 'bad');
  else toast('已删除', 'ok');
  // Also after a failure: the scan may have been deleted elsewhere.
  await Promise.all([loadDashStats(), loadScans()]);
}
