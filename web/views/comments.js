// The 注释管理 view: every column's database, AI and user comment, saving corrections,
// accepting proposals, review states, and asking the AI again for failed tables.
//
// Exports: loadComments, saveCommentInput, acceptComments, filterComments, showCommentTable,
// sortComments, reaskFailed.

import { api, postJSON, postForm, isErr, errText } from '../api.js';
import { list, html, render } from '../markup.js';
import { relationIndex, relationsList, relationsText } from '../relations.js';
import { state } from '../state.js';
import { $, toast } from '../ui.js';
import { newJobId, watchJob, showCancelled } from './jobs.js';
import { FIRST_TABLES, PanelList } from './panel_list.js';
import { READING, keyBadge, showCoverage, showTable } from './panels.js';

// The panels of the schema the view shows; null while none is.
let panels = null;
// The scan whose tables the view shows or is reading.
let shownScan = '';
// The view's loads, counted so that an answer for a scan chosen before is dropped.
let loads = 0;

// The comment records of the shown scan by "table.column", as /api/comments answered and
// as this page has saved and accepted since.
let comments = {};

// The comment record of a column of the shown scan; empty when it has none.
function record(table, col) {
  const key = table + '.' + col;
  return Object.hasOwn(comments, key) ? comments[key] || {} : {};
}

// Reads and renders the chosen scan's tables and columns with their comments. Each panel
// carries its table's name and each row its column's name, the empty name for the row of
// the table's own comment; the rows are made when a panel opens. The view's connection and
// database are kept in state.commentScope for as long as these rows are shown.
export async function loadComments() {
  const id = $('c_scan').value;
  const view = $('commentView');
  const drop = () => {
    panels?.close();
    panels = null;
  };
  if (!id) {
    shownScan = '';
    drop();
    $('commentSearch').style.display = 'none';
    $('commentSort').style.display = 'none';
    view.replaceChildren();
    return;
  }
  $('commentSearch').style.display = 'block';
  // Another scan's tables do not stay on screen while this one is read.
  if (id !== shownScan) {
    drop();
    view.replaceChildren();
  }
  shownScan = id;
  const load = ++loads;
  const scanQuery = 'scan_id=' + encodeURIComponent(id);
  // A long schema shows its first tables at once, while the whole of it and the comments
  // are read.
  let first = await api('/schema?' + scanQuery + '&limit=' + FIRST_TABLES);
  if (load !== loads) return;
  if (isErr(first) || !first || typeof first !== 'object') first = null;
  const whole = first !== null && first.table_count <= list(first.tables).length;
  // Only in place of nothing: a list of this scan already shown stays until the new one.
  const partShown = Boolean(first && !whole && !panels);
  if (partShown) renderTables(first);
  const [s, cm] = await Promise.all([
    whole ? first : api('/schema?' + scanQuery),
    api('/comments?' + scanQuery),
  ]);
  if (load !== loads) return;
  if (isErr(s) || s === null || typeof s !== 'object') {
    drop();
    render(view, html`<div class="alert err">无法读取该扫描记录：${errText(s, '应答为空')}</div>`);
    return;
  }
  if (isErr(cm)) {
    drop();
    render(view, html`<div class="alert err">无法读取注释：${errText(cm)}</div>`);
    return;
  }
  const grow = partShown && panels !== null;
  if (!grow) drop();
  comments = cm && typeof cm === 'object' && !Array.isArray(cm) ? cm : {};
  state.commentScope = { connId: s.conn_id ?? 0, database: s.database ?? '' };
  if (grow) panels.grow(panelView(s), list(s.tables).length);
  else renderTables(s);
  $('commentSort').style.display = '';
  showCoverage(view, panels, id);
}

// Shows the list of the schema `s` (its first tables only, while the whole is read).
function renderTables(s) {
  const view = $('commentView');
  const count = s.table_count ?? list(s.tables).length;
  render(view, html`<p class="lead">${s.database ?? ''} · ${count} 张表，直接修改「人工注释」列即可自动保存</p>`);
  panels = new PanelList(view, panelView(s));
  panels.load(list(s.tables).length, $('commentSearch').value);
}

// What the list of panels shows of the schema `s`; of the first tables of a longer schema
// only the names until the whole is read, with its comments and relations.
function panelView(s) {
  const tables = list(s.tables);
  const part = (s.table_count ?? tables.length) > tables.length;
  const rel = part ? null : relationIndex(s);
  return {
    part,
    name: (i) => String(tables[i].name ?? ''),
    summary: (i) => html`<span class="mono">${tables[i].name}</span><span class="muted">(${list(tables[i].columns).length} 字段)</span>`,
    body: (i) => (part ? READING : commentBody(tables[i], rel)),
    text: (i) => (part ? String(tables[i].name ?? '') : commentText(tables[i], rel)),
  };
}

// An open panel's body: "全部采纳", the row of the table's own comment, a row per column,
// and the table's relations.
function commentBody(t, rel) {
  const name = String(t.name ?? '');
  return html`
    <div class="panel-tools"><button class="btn sm ghost" type="button" data-action="accept-all" title="采纳本表（含表注释）所有未审核的 AI 推断">全部采纳</button></div>
    <div class="tbl-wrap"><table class="cmt-table">
      <thead><tr><th>字段</th><th>类型</th><th>原注释</th><th>AI 推断</th><th>人工注释</th><th>审核</th></tr></thead>
      <tbody>
        ${commentRowMarkup('', html`<td class="cmt-name" colspan="2"><span class="tbl-comment-label">表注释</span></td>`,
          t.comment, record(name, ''))}
        ${list(t.columns).map((c) => commentRowMarkup(c.name ?? '',
          html`<td class="cmt-name"><code>${c.name}</code>${keyBadge(c.key)}</td><td class="cmt-type"><code>${c.type}</code></td>`,
          c.comment, record(name, c.name)))}
      </tbody>
    </table></div>
    ${relationsList(rel, name)}`;
}

// The text the search looks in: what the table's panel shows, the user comments (which
// are field values, not text) aside.
function commentText(t, rel) {
  const name = String(t.name ?? '');
  const row = (head, original, rec) => {
    const st = reviewState(rec, original);
    return [head, original ? original : '—', rec.ai_comment ? rec.ai_comment : '—',
      REVIEW_TEXT[st] + (st === 'proposed' ? '采纳' : '')].join('\n');
  };
  const cols = list(t.columns);
  return [name, '(' + cols.length + ' 字段)', '全部采纳', '字段类型原注释AI 推断人工注释审核',
    row('表注释', t.comment, record(name, '')),
    ...cols.map((c) => row((c.name ?? '') + '\n' + (c.type ?? ''), c.comment, record(name, c.name))),
    relationsText(rel, name)].join('\n');
}

// Opens and shows the panel of the table of that name (a relation link).
export function showCommentTable(name) {
  showTable(panels, $('commentSearch'), name);
}

// Puts the worst-covered tables first.
export function sortComments() { panels?.sortByCoverage(); }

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
  const rec = { ...record(table, col), user_comment: comment };
  delete rec.review;
  remember(table, col, rec);
  const row = commentRow(table, col);
  if (row) setRowState(row, reviewState(rec, row.dataset.original));
  if (panels) showCoverage($('commentView'), panels, $('c_scan').value);
}

export function filterComments() { panels?.filter($('commentSearch').value); }

// Keeps a comment record as saved, for the panel when it is made again and for the search.
function remember(table, col, rec) {
  comments[table + '.' + col] = rec;
  if (panels) panels.refreshText(panels.find(table));
}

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

// The comment view's row of that table and column, when its panel is open in the document.
function commentRow(table, col) {
  const panel = panels && panels.panelOf(panels.find(table));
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
    const rec = record(panel.dataset.table, tr.dataset.column);
    remember(panel.dataset.table, tr.dataset.column, { ...rec, user_comment: rec.ai_comment, review: 'accepted' });
    tr.querySelector('.cmt-input').value = tr.querySelector('.cmt-ai').textContent;
    setRowState(tr, 'accepted');
  }
  if (all) toast('已采纳 ' + (r.accepted ?? 0) + ' 条', 'ok');
  if (panels) showCoverage($('commentView'), panels, $('c_scan').value);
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
