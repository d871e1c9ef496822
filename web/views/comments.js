// The 注释管理 view: every column's database, AI and user comment, saving corrections,
// accepting proposals, review states, and asking the AI again for failed tables.
//
// Exports: loadComments, saveCommentInput, acceptComments, filterComments, reaskFailed.

import { api, postJSON, postForm, isErr, errText } from '../api.js';
import { list, html, render } from '../markup.js';
import { relationIndex, relationsList } from '../relations.js';
import { state } from '../state.js';
import { $, toast } from '../ui.js';
import { newJobId, watchJob, showCancelled } from './jobs.js';
import { keyBadge, filterPanels, showCoverage } from './panels.js';

// Reads and renders the chosen scan's tables and columns with their comments. Each panel
// carries its table's name and each row its column's name, the empty name for the row of
// the table's own comment; the view's connection and database are kept in
// state.commentScope for as long as these rows are shown.
export async function loadComments() {
  const id = $('c_scan').value;
  const view = $('commentView');
  if (!id) {
    $('commentSearch').style.display = 'none';
    $('commentSort').style.display = 'none';
    view.replaceChildren();
    return;
  }
  $('commentSearch').style.display = 'block';
  const s = await api('/schema?scan_id=' + encodeURIComponent(id));
  if (isErr(s) || s === null || typeof s !== 'object') {
    render(view, html`<div class="alert err">无法读取该扫描记录：${errText(s, '应答为空')}</div>`);
    return;
  }
  const cm = await api('/comments?scan_id=' + encodeURIComponent(id));
  if (isErr(cm)) {
    render(view, html`<div class="alert err">无法读取注释：${errText(cm)}</div>`);
    return;
  }
  const comments = cm && typeof cm === 'object' && !Array.isArray(cm) ? cm : {};
  const record = (table, col) => {
    const key = table + '.' + col;
    return Object.prototype.hasOwnProperty.call(comments, key) ? comments[key] || {} : {};
  };
  const db = s.database ?? '';
  const tables = list(s.tables);
  const rel = relationIndex(s);
  state.commentScope = { connId: s.conn_id ?? 0, database: db };
  render(view, html`
    <p class="lead">${db} · ${tables.length} 张表，直接修改「人工注释」列即可自动保存</p>
    ${tables.map((t) => {
      const cols = list(t.columns);
      return html`
        <details class="panel" data-table="${t.name ?? ''}">
          <summary><span class="mono">${t.name}</span><span class="muted">(${cols.length} 字段)</span></summary>
          <div class="panel-tools"><button class="btn sm ghost" type="button" data-action="accept-all" title="采纳本表（含表注释）所有未审核的 AI 推断">全部采纳</button></div>
          <div class="tbl-wrap"><table class="cmt-table">
            <thead><tr><th>字段</th><th>类型</th><th>原注释</th><th>AI 推断</th><th>人工注释</th><th>审核</th></tr></thead>
            <tbody>
              ${commentRowMarkup('', html`<td class="cmt-name" colspan="2"><span class="tbl-comment-label">表注释</span></td>`,
                t.comment, record(t.name, ''))}
              ${cols.map((c) => commentRowMarkup(c.name ?? '',
                html`<td class="cmt-name"><code>${c.name}</code>${keyBadge(c.key)}</td><td class="cmt-type"><code>${c.type}</code></td>`,
                c.comment, record(t.name, c.name)))}
            </tbody>
          </table></div>
          ${relationsList(rel, String(t.name ?? ''))}
        </details>`;
    })}`);
  filterComments();
  $('commentSort').style.display = '';
  showCoverage($('commentView'), id);
}

// One row of the comments view: `head` is the markup of its name and type cells,
// `original` the database's own comment, `rec` the comment record (empty when none). The
// row keeps whether the database has a comment in data-original, for its state once the
// correction is cleared.
function commentRowMarkup(col, head, original, rec) {
  const st = reviewState(rec, original);
  return html`
    <tr data-column="${col}" data-state="${st}" data-original="${original ? 'yes' : ''}" class="${col === '' ? 'tbl-comment' : ''}">
      ${head}
      <td class="muted cmt-orig" data-label="原注释">${original ? original : '—'}</td>
      <td class="cmt-ai" data-label="AI 推断">${rec.ai_comment ? rec.ai_comment : '—'}</td>
      <td class="cmt-user" data-label="人工注释"><input type="text" class="cmt-input" data-action="save-comment" value="${rec.user_comment ?? ''}" aria-label="${col === '' ? '表注释' : '人工注释'}"></td>
      <td class="review-cell">${reviewCell(st)}</td>
    </tr>`;
}

// Saves the user comment of the row that holds `input`, as typed; the empty text clears it.
export function saveCommentInput(input) {
  const scope = state.commentScope;
  const panel = input.closest('[data-table]');
  const row = input.closest('[data-column]');
  if (!scope || !panel || !row) return;
  saveCommentField(scope.connId, scope.database, panel.dataset.table, row.dataset.column, input.value);
}

// Saves one user comment as typed; the empty text clears it.
async function saveCommentField(connId, db, table, col, comment) {
  const r = await postJSON('/comments/save', {
    conn_id: connId, database: db, table: table, column: col, comment: comment,
  });
  if (isErr(r)) { toast(errText(r), 'bad'); return; }
  const row = commentRow(table, col);
  if (row) {
    const ai = row.querySelector('.cmt-ai').textContent;
    setRowState(row, reviewState({ user_comment: comment, ai_comment: ai !== '—' ? ai : '' },
      row.dataset.original));
  }
  showCoverage($('commentView'), $('c_scan').value);
}

export function filterComments() { filterPanels($('commentView'), $('commentSearch').value); }

const REVIEW_TEXT = {
  none: '无含义', proposed: '待审核', accepted: '已采纳', corrected: '已修改', database: '库注释',
};

// A comment record's review state: what the person did with the AI's proposal. Without
// one, the database's own comment (`original`) is the meaning, and a person wrote it, so
// it counts as reviewed, as coverage counts it.
function reviewState(rec, original) {
  if (rec.user_comment) return rec.review === 'accepted' ? 'accepted' : 'corrected';
  if (rec.ai_comment) return 'proposed';
  return original ? 'database' : 'none';
}

// The review cell: the state, and "采纳" while the proposal waits for review.
function reviewCell(st) {
  return html`<span class="review ${st}">${REVIEW_TEXT[st]}</span>${st === 'proposed'
    ? html`<button class="btn sm ghost" type="button" data-action="accept">采纳</button>` : ''}`;
}

function setRowState(row, st) {
  row.dataset.state = st;
  render(row.querySelector('.review-cell'), reviewCell(st));
}

// The comment view's row of that table and column.
function commentRow(table, col) {
  const panel = [...$('commentView').querySelectorAll('details.panel')].find((p) => p.dataset.table === table);
  return panel && [...panel.querySelectorAll('tr[data-column]')].find((r) => r.dataset.column === col);
}

// Accepts one row's proposal, or (all) every waiting proposal of the row's table.
export async function acceptComments(el, all) {
  const scope = state.commentScope;
  const panel = el.closest('[data-table]');
  if (!scope || !panel) return;
  const row = el.closest('[data-column]');
  const body = { conn_id: scope.connId, database: scope.database, table: panel.dataset.table };
  if (!all) body.column = row ? row.dataset.column : '';
  const r = await postJSON(all ? '/comments/accept_all' : '/comments/accept', body);
  if (isErr(r)) { toast('采纳失败：' + errText(r), 'bad'); return; }
  const rows = all ? panel.querySelectorAll('tr[data-state="proposed"]') : [row];
  for (const tr of rows) {
    tr.querySelector('.cmt-input').value = tr.querySelector('.cmt-ai').textContent;
    setRowState(tr, 'accepted');
  }
  if (all) toast('已采纳 ' + (r.accepted ?? 0) + ' 条', 'ok');
  showCoverage($('commentView'), $('c_scan').value);
}

// Asks the AI again for the chosen scan's tables that lack AI comments, then shows them.
export async function reaskFailed() {
  const scanId = $('c_scan').value;
  if (!scanId) { toast('请先选择扫描记录', 'warn'); return; }
  if (state.reasking) return;
  state.reasking = true;
  const btn = $('reaskBtn');
  btn.disabled = true;
  const box = $('reaskProgress');
  const jobId = newJobId();
  const stopWatching = watchJob(jobId, box);
  let r;
  try {
    r = await postForm('/scans/reask', { scan_id: scanId, job_id: jobId });
  } finally {
    stopWatching();
    state.reasking = false;
    btn.disabled = false;
  }
  if (showCancelled(r, box)) return;
  if (isErr(r)) {
    render(box, html`<div class="alert err">${errText(r, '重新推断失败')}</div>`);
    return;
  }
  showReaskResult(r, box);
  if ($('c_scan').value === scanId) loadComments();
}

// The summary of a re-ask answer: how many tables were asked and how many still failed.
function showReaskResult(r, box) {
  if ('ai_error' in r) {
    render(box, html`<div class="alert warn">AI 推断失败：${r.ai_error}</div>`);
    return;
  }
  const ai = r.ai && typeof r.ai === 'object' ? r.ai : {};
  const failed = Object.values(ai).filter((v) => v && typeof v === 'object' && '_error' in v).length;
  render(box, html`<div class="alert ${failed ? 'warn' : 'ok'}">已重新推断 ${r.asked} 张表${failed ? `，仍有 ${failed} 张失败` : ''}</div>`);
}
