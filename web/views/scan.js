// The 扫描 view: choosing a connection and database, running a scan and its summary; and
// the scan lists the other views choose from.
//
// Exports: loadDbs, doScan, loadScans, scanText, scanOptions, choose, EMPTY_OPTION. EMPTY_OPTION.

import { api, listScans, isErr, errText } from '../api.js';
import { list, html, render, fmtTime } from '../markup.js';
import { state } from '../state.js';
import { $, toast } from '../ui.js';
import { loadComments } from './comments.js';
import { statCard } from './dashboard.js';
import { refreshDiffPanel } from './diff.js';
import { loadSchema } from './docs.js';
import { newJobId, jobProgressView, watchJob, showCancelled } from './jobs.js';

export const EMPTY_OPTION = html`<option value="">请选择…</option>`;

// Fills the database list with the databases of the chosen connection.
export async function loadDbs() {
  const id = $('s_conn').value;
  if (!id) return;
  const r = await api('/databases?conn_id=' + encodeURIComponent(id));
  if (isErr(r)) {
    render($('s_db'), EMPTY_OPTION);
    toast('读取数据库列表失败：' + errText(r), 'bad');
    return;
  }
  render($('s_db'), html`${EMPTY_OPTION}${list(r).map((name) =>
    html`<option value="${name}">${name}</option>`)}`);
}

// Runs one scan at a time and shows its summary.
export async function doScan() {
  if (state.scanning) return;
  const connId = $('s_conn').value;
  const db = $('s_db').value;
  if (!connId || !db) { toast('请选择连接和数据库', 'warn'); return; }
  state.scanning = true;
  const btn = $('scanBtn');
  btn.disabled = true;
  btn.textContent = '扫描中…';
  // The progress box is the scan's one indicator; it stands at "连接数据库" until the
  // service first reports on the job.
  $('scanResult').replaceChildren();
  const jobId = newJobId();
  render($('scanProgress'), jobProgressView({
    id: jobId, phase: 'connecting', tables_read: 0, tables_total: 0, ai_done: 0, ai_total: 0,
    ai_failed: 0, retries: 0, elapsed_ms: 0, estimate_ms: null,
  }));
  const stopWatching = watchJob(jobId, $('scanProgress'));
  let r;
  try {
    r = await api('/scan', {
      method: 'POST',
      headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
      body: 'conn_id=' + connId + '&database=' + encodeURIComponent(db) + '&job_id=' + jobId,
    });
  } finally {
    stopWatching();
    state.scanning = false;
    btn.disabled = false;
    btn.textContent = '开始扫描';
  }
  if (showCancelled(r, $('scanResult'))) return;
  if (isErr(r) || r === null || typeof r !== 'object') {
    render($('scanResult'), html`<div class="alert err">${errText(r, '扫描失败')}</div>`);
    return;
  }
  const aiFailed = renderScanResult(r);
  loadScans();
  if (aiFailed) toast('结构已生成，AI 推断失败', 'warn');
  else toast('扫描完成', 'ok');
}

// The summary of a scan answer: alert, counts of tables, columns and AI meanings, and a
// hint. Returns whether the AI step failed as a whole.
function renderScanResult(r) {
  const tables = list(r.schema && r.schema.tables);
  const columns = tables.reduce((n, t) => n + list(t && t.columns).length, 0);
  const aiFailed = 'ai_error' in r;
  const ai = r.ai && typeof r.ai === 'object' ? r.ai : {};
  const aiCount = aiFailed ? 0 : Object.keys(ai).filter((k) => {
    const v = ai[k];
    return !(v && typeof v === 'object' && '_error' in v);
  }).length;
  render($('scanResult'), html`
    ${aiFailed
      ? html`<div class="alert warn">⚠️ 结构已生成，AI 推断失败：${r.ai_error}</div>`
      : html`<div class="alert ok">✅ 扫描完成</div>`}
    <div class="stat-row">
      ${statCard(tables.length, '表')}${statCard(columns, '字段')}${statCard(aiCount, 'AI 推断', 'ai')}
    </div>
    <div class="hint">${aiFailed ? '可到「注释管理」手动补全注释' : '可到「浏览文档」查看并导出'}</div>`);
  return aiFailed;
}

// The text that names a scan record, as its option shows it.
export function scanText(s) {
  return `${s.id} · ${s.database} · ${s.table_count ?? 0} 表 · ${fmtTime(s.scanned_at)}`;
}

// Options for these scan records, after the empty choice.
export function scanOptions(scans) {
  return html`${EMPTY_OPTION}${scans.map((s) => html`<option value="${s.id}">${scanText(s)}</option>`)}`;
}

// Chooses the option of value `value` in `select` when it has one, else the empty choice.
// Returns whether `value` is chosen.
export function choose(select, value) {
  const found = [...select.options].some((o) => o.value === value);
  select.value = found ? value : '';
  return found;
}

// Reads the scan records (of the connection chosen in the scan view, if any) and fills the
// documentation and comment views' lists. Each view keeps the scan it shows while that scan
// is still listed; a view whose scan is no longer listed closes.
export async function loadScans() {
  const r = await listScans($('s_conn').value);
  if (isErr(r)) { toast('读取扫描记录失败：' + errText(r), 'bad'); return; }
  state.scans = list(r);
  const options = scanOptions(state.scans);
  const doc = $('d_scan').value;
  const comment = $('c_scan').value;
  render($('d_scan'), options);
  render($('c_scan'), options);
  if (!choose($('d_scan'), doc) && doc) loadSchema();
  if (!choose($('c_scan'), comment) && comment) loadComments();
  refreshDiffPanel();
}
