// 版本对比 in the documentation view: two scans of one database side by side.
//
// Exports: toggleDiffPanel, refreshDiffB, refreshDiffPanel, loadDiff.

import { api, isErr, errText } from '../api.js';
import { list, html, render, fmtTime } from '../markup.js';
import { foreignKeyList } from '../relations.js';
import { state } from '../state.js';
import { $, toast } from '../ui.js';
import { scanOptions, choose } from './scan.js';

// Scans of the current scan's connection and database, the current one included.
function diffScanList() {
  const cur = $('d_scan').value;
  if (!cur) return null;
  const scan = state.scans.find((s) => String(s.id) === cur);
  if (!scan) return null;
  const connOf = (s) => s.conn_id ?? 0;
  return state.scans.filter((s) => s.database === scan.database && connOf(s) === connOf(scan));
}

function diffOptions(scans, excludeId) {
  const ex = excludeId === undefined || excludeId === null ? '' : String(excludeId);
  return scanOptions(scans.filter((s) => ex === '' || String(s.id) !== ex));
}

export function toggleDiffPanel() {
  const panel = $('diffPanel');
  if (panel.style.display === 'block') { panel.style.display = 'none'; return; }
  const cands = diffScanList();
  if (!cands) { toast('请先选择扫描记录', 'warn'); return; }
  if (cands.length < 2) { toast('该数据库只有 1 条扫描记录，需至少 2 条才能对比', 'warn'); return; }
  render($('diffA'), diffOptions(cands, ''));
  $('diffA').value = $('d_scan').value;
  refreshDiffB();
  panel.style.display = 'block';
}

export function refreshDiffB() {
  const cands = diffScanList();
  if (!cands) return;
  render($('diffB'), diffOptions(cands, $('diffA').value));
}

// Rebuilds an open comparison panel from the current scan lists, keeping the chosen versions
// that are still listed; the panel closes when fewer than two versions are left.
export function refreshDiffPanel() {
  const panel = $('diffPanel');
  if (panel.style.display !== 'block') return;
  const cands = diffScanList();
  if (!cands || cands.length < 2) {
    panel.style.display = 'none';
    $('diffResult').replaceChildren();
    return;
  }
  const a = $('diffA').value;
  const b = $('diffB').value;
  render($('diffA'), diffOptions(cands, ''));
  const keptA = choose($('diffA'), a);
  refreshDiffB();
  const keptB = choose($('diffB'), b);
  if (!keptA || !keptB) $('diffResult').replaceChildren();
}

export async function loadDiff() {
  const a = $('diffA').value;
  const b = $('diffB').value;
  if (!a || !b) { toast('请选择两个版本', 'warn'); return; }
  if (a === b) { toast('请选择不同的版本', 'warn'); return; }
  const r = await api('/diff?scan_a=' + encodeURIComponent(a) + '&scan_b=' + encodeURIComponent(b));
  if (isErr(r) || r === null || typeof r !== 'object') { toast(errText(r, '对比失败'), 'bad'); return; }
  render($('diffResult'), diffMarkup(r));
}

// The markup of a comparison answer: the two versions, then added, removed and changed tables.
function diffMarkup(r) {
  const added = list(r.added_tables);
  const removed = list(r.removed_tables);
  const modified = list(r.modified_tables);
  const names = (ns) => ns.map((n) => html`<code>${n}</code>`);
  const val = (v) => (v === null || v === undefined || v === '' ? '—' : v);
  // Foreign keys by name; the columns and the table they reference in the title.
  const keyNames = (ks) => ks.map((k) => html`
    <code title="(${k.columns.join(', ')}) → ${k.refTable} (${k.refColumns.join(', ')})">${k.name}</code>`);
  const changedTable = (m) => {
    const ac = list(m.added_columns);
    const rc = list(m.removed_columns);
    const mc = list(m.modified_columns);
    const ak = foreignKeyList(m.added_foreign_keys);
    const rk = foreignKeyList(m.removed_foreign_keys);
    return html`
      <details class="diff-table"><summary>${m.table}</summary><div class="diff-body">
        ${ac.length ? html`<p><span class="tone-ok">新增字段：</span>${names(ac)}</p>` : ''}
        ${rc.length ? html`<p><span class="tone-bad">删除字段：</span>${names(rc)}</p>` : ''}
        ${ak.length ? html`<p><span class="tone-ok">新增外键：</span>${keyNames(ak)}</p>` : ''}
        ${rk.length ? html`<p><span class="tone-bad">删除外键：</span>${keyNames(rk)}</p>` : ''}
        ${mc.length ? html`
          <div class="tbl-wrap"><table>
            <thead><tr><th>字段</th><th>属性</th><th>旧值</th><th>新值</th></tr></thead>
            <tbody>${mc.map((c) => html`
              <tr>
                <td><code>${c.column}</code></td>
                <td>${c.field}</td>
                <td class="muted">${val(c.old)}</td>
                <td class="tone-accent">${val(c.new)}</td>
              </tr>`)}
            </tbody>
          </table></div>` : ''}
      </div></details>`;
  };
  const same = !added.length && !removed.length && !modified.length;
  return html`
    <div class="muted">${r.database_a} (${fmtTime(r.scan_a_at)}) → ${r.database_b} (${fmtTime(r.scan_b_at)})</div>
    ${same ? html`<div class="alert ok">✅ 两个版本完全一致，无差异</div>` : ''}
    ${added.length ? html`
      <h4 class="tone-ok">新增表（${added.length}）</h4>
      ${added.map((n) => html`<code class="chip add">${n}</code>`)}` : ''}
    ${removed.length ? html`
      <h4 class="tone-bad">删除表（${removed.length}）</h4>
      ${removed.map((n) => html`<code class="chip del">${n}</code>`)}` : ''}
    ${modified.length ? html`
      <h4 class="tone-warn">修改表（${modified.length}）</h4>
      ${modified.map(changedTable)}` : ''}`;
}
