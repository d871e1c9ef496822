// The 浏览文档 view: a scan's tables with their columns, meanings, relations and samples;
// the Markdown preview; the exports and the write-back script.
//
// Exports: loadSchema, setDocView, filterSchema, showSchemaTable, sortSchema, exportDoc,
// downloadWriteback.

import { api, isErr, errText, fetchFile, fetchMarkdown } from '../api.js';
import { relationDiagram, highlight, windowDiagram } from '../diagram.js';
import { renderMarkdown } from '../markdown.js';
import { list, html, render } from '../markup.js';
import { relationIndex, relationsList, relationsText } from '../relations.js';
import { state } from '../state.js';
import { $, toast } from '../ui.js';
import { FIRST_TABLES, PanelList } from './panel_list.js';
import { READING, keyTag, showCoverage, showTable } from './panels.js';

// The loads of the view, counted so that an answer for a scan chosen before is dropped.
let loads = 0;

// Reads the chosen scan's schema and its comments, and renders them. A long schema shows
// its first tables at once, in table mode, while the whole of it and the comments are read.
export async function loadSchema() {
  const load = ++loads;
  const id = $('d_scan').value;
  if (!id) {
    state.schema = null;
    state.docComments = {};
    $('docToolbar').style.display = 'none';
    $('docSearch').style.display = 'none';
    $('diffPanel').style.display = 'none';
    $('diffResult').replaceChildren();
    panels?.close();
    panels = null;
    closePreview();
    $('schemaView').replaceChildren();
    return;
  }
  $('docToolbar').style.display = 'flex';
  $('docSearch').style.display = 'block';
  setDocView(state.docMode);
  const scanQuery = 'scan_id=' + encodeURIComponent(id);
  let first = null;
  if (state.docMode === 'table') {
    first = await api('/schema?' + scanQuery + '&limit=' + FIRST_TABLES);
    if (load !== loads) return;
    if (isErr(first) || !first || typeof first !== 'object') {
      first = null;
    } else if (first.table_count > list(first.tables).length) {
      state.schema = first;
      state.docComments = {};
      renderSchema();
    }
  }
  const whole = first && first.table_count <= list(first.tables).length;
  const [r, cm] = await Promise.all([
    whole ? first : api('/schema?' + scanQuery),
    api('/comments?' + scanQuery),
  ]);
  if (load !== loads) return;
  if (isErr(r) || r === null || typeof r !== 'object') {
    // Nothing stale stays on screen under another scan's name.
    state.schema = null;
    panels?.close();
    panels = null;
    render($('schemaView'), html`<div class="alert err">无法读取该扫描记录：${errText(r, '应答为空')}</div>`);
    return;
  }
  // Without its comments the view still shows the database's own.
  if (isErr(cm)) toast('读取注释失败：' + errText(cm), 'warn');
  const partShown = Boolean(panels && state.schema === first && first !== null && !whole);
  state.docComments = cm && typeof cm === 'object' && !Array.isArray(cm) && !isErr(cm) ? cm : {};
  state.schema = r;
  await showWritebackFor(r.conn_id);
  if (load !== loads) return;
  if (partShown && state.docMode === 'table') growSchema();
  else renderSchema();
}

// Offers the write-back script unless the scan's database is SQLite, which keeps no comments.
async function showWritebackFor(connId) {
  let conn = state.conns.find((c) => String(c.id) === String(connId));
  if (!conn) conn = list(await api('/connections')).find((c) => c && String(c.id) === String(connId));
  const sqlite = Boolean(conn && conn.db_type === 'sqlite');
  $('wbTools').style.display = sqlite ? 'none' : '';
  $('wbNone').style.display = sqlite ? '' : 'none';
}

export function setDocView(mode) {
  state.docMode = mode;
  $('btnViewTable').style.opacity = mode === 'table' ? '1' : '.5';
  $('btnViewMd').style.opacity = mode === 'markdown' ? '1' : '.5';
  if (state.schema) renderSchema();
}

const MEANING_SOURCE = {
  db: { mark: '库', title: '数据库中的注释' },
  ai: { mark: 'AI', title: 'AI 推断，待审核' },
  accepted: { mark: 'AI', title: 'AI 推断，已采纳' },
  user: { mark: '人工', title: '人工注释' },
};

// A column's meaning in the dictionary and where it came from, as the exports have it: the
// person's comment, else the AI's, else the database's own; null when it has none.
function meaningOf(rec, column) {
  if (rec.user_comment) return { text: rec.user_comment, source: rec.review === 'accepted' ? 'accepted' : 'user' };
  if (rec.ai_comment) return { text: rec.ai_comment, source: 'ai' };
  if (column.comment) return { text: column.comment, source: 'db' };
  return null;
}

// The 含义 cell: the meaning, and its source drawn from data-src (app.css), so that the
// row's text, which the search reads, stays the meaning's own.
function meaningCell(m) {
  if (!m) return html`<td class="meaning muted">—</td>`;
  const src = MEANING_SOURCE[m.source];
  return html`<td class="meaning">${m.text}<span class="src-mark src-${m.source}" data-src="${src.mark}" title="${src.title}"></span></td>`;
}

// A table's own meaning beside its row count, marked with its source as columns are.
function tableMeaning(m) {
  if (!m) return '';
  const src = MEANING_SOURCE[m.source];
  return html`<span class="table-comment">${m.text}<span class="src-mark src-${m.source}" data-src="${src.mark}" title="${src.title}"></span></span>`;
}

// The comment record of a column of the documentation view's scan; empty when it has none.
function docComment(table, col) {
  const key = table + '.' + col;
  return Object.hasOwn(state.docComments, key) ? state.docComments[key] || {} : {};
}

// The panels of the schema shown in table mode; null while none is.
let panels = null;

function renderSchema() {
  const s = state.schema;
  panels?.close();
  panels = null;
  closePreview();
  closePreview = () => {};
  if (state.docMode === 'markdown') {
    renderMarkdownPreview();
    return;
  }
  const tables = list(s.tables);
  const count = s.table_count ?? tables.length;
  render($('schemaView'), html`<h3 class="schema-title">${s.database} · ${count} 张表</h3>`);
  panels = new PanelList($('schemaView'), panelView(s));
  panels.load(tables.length);
  if (count === tables.length) showCoverage($('schemaView'), panels, $('d_scan').value);
}

// The first tables shown, the whole schema is here now: the list takes the others in.
function growSchema() {
  const s = state.schema;
  panels.grow(panelView(s), list(s.tables).length);
  showCoverage($('schemaView'), panels, $('d_scan').value);
}

// What the list of panels shows of the schema `s`. Each panel carries its table's name,
// which the relation links look for; its columns, relations and sample rows are made when
// it opens. Of the first tables of a longer schema only the names are shown until the
// whole is read: a table's relations and comments may lie in any part of it.
function panelView(s) {
  const tables = list(s.tables);
  const part = (s.table_count ?? tables.length) > tables.length;
  const rel = part ? null : relationIndex(s);
  return {
    part,
    name: (i) => String(tables[i].name ?? ''),
    summary: (i) => html`<span class="mono">${tables[i].name}</span><span class="muted">(${list(tables[i].columns).length} 字段)</span>`,
    body: (i) => (part ? READING : tableBody(tables[i], rel)),
    text: (i) => (part ? String(tables[i].name ?? '') : tableText(tables[i], rel)),
    opened: (panel, i) => { if (!part) fillSamples(panel, tables[i]); },
  };
}

// An open panel's body: the table's facts, its columns, its relations and the box its
// sample rows go in.
function tableBody(t, rel) {
  const cols = list(t.columns);
  const name = String(t.name ?? '');
  return html`
    <div class="table-facts">
      <span class="row-count">行数估计 ${t.row_count ?? 0}</span>
      ${tableMeaning(meaningOf(docComment(name, ''), t))}
    </div>
    <div class="tbl-wrap"><table>
      <thead><tr><th>字段</th><th>类型</th><th>可空</th><th>键</th><th>原注释</th><th>含义</th></tr></thead>
      <tbody>${cols.map((c) => html`
        <tr>
          <td><code>${c.name}</code></td>
          <td><code>${c.type}</code></td>
          <td>${c.nullable ? '是' : '否'}</td>
          <td>${keyTag(c.key)}</td>
          <td class="muted">${c.comment ? c.comment : '—'}</td>
          ${meaningCell(meaningOf(docComment(name, c.name), c))}
        </tr>`)}
      </tbody>
    </table></div>
    ${relationsList(rel, name)}
    <div class="samples"></div>`;
}

// The text the search looks in: what the table's panel shows, sample rows aside.
function tableText(t, rel) {
  const name = String(t.name ?? '');
  const cols = list(t.columns);
  const own = meaningOf(docComment(name, ''), t);
  const parts = [name, '(' + cols.length + ' 字段)', '行数估计 ' + (t.row_count ?? 0), own ? own.text : '',
    '字段类型可空键原注释含义'];
  for (const c of cols) {
    const m = meaningOf(docComment(name, c.name), c);
    parts.push(c.name ?? '', c.type ?? '', c.nullable ? '是' : '否', c.key ?? '', c.comment ? c.comment : '—',
      m ? m.text : '—');
  }
  parts.push(relationsText(rel, name));
  return parts.join('\n');
}

// Opens and shows the panel of the table of that name (a relation link, a diagram box).
export function showSchemaTable(name) {
  showTable(panels, $('docSearch'), name);
}

// Puts the worst-covered tables first.
export function sortSchema() { panels?.sortByCoverage(); }

// A sample value as the table shows it: JSON for objects, cut after SAMPLE_CHARS characters.
const SAMPLE_CHARS = 60;

function sampleText(v) {
  const s = typeof v === 'object' ? JSON.stringify(v) : String(v);
  const chars = Array.from(s);
  return chars.length > SAMPLE_CHARS ? chars.slice(0, SAMPLE_CHARS - 1).join('') + '…' : s;
}

// Fills the sample rows of table `t` into its opened panel, once: the columns in the table's order, NULL
// marked as such, the whole value in the cell's title where it is cut.
function fillSamples(panel, t) {
  const box = panel.querySelector('.samples');
  if (!box || box.dataset.filled) return;
  box.dataset.filled = '1';
  const rows = Array.isArray(t.samples) ? t.samples.filter((r) => r !== null && typeof r === 'object') : null;
  if (!rows || !rows.length) {
    render(box, html`<div class="samples-title">采样数据</div><div class="muted">${rows ? '无数据' : '未能读取'}</div>`);
    return;
  }
  const names = list(t.columns).map((c) => String(c.name ?? '')).filter((n) => rows.some((r) => Object.hasOwn(r, n)));
  const keys = names.length ? names : Object.keys(rows[0]);
  const cell = (row, k) => {
    if (!Object.hasOwn(row, k)) return html`<td></td>`;
    const v = row[k];
    if (v === null) return html`<td class="null">NULL</td>`;
    const text = sampleText(v);
    const full = typeof v === 'object' ? JSON.stringify(v) : String(v);
    return html`<td title="${text === full ? '' : full}">${text}</td>`;
  };
  render(box, html`
    <div class="samples-title">采样数据（${rows.length} 行）</div>
    <div class="tbl-wrap"><table class="sample-rows">
      <thead><tr>${keys.map((k) => html`<th>${k}</th>`)}</tr></thead>
      <tbody>${rows.map((row) => html`<tr>${keys.map((k) => cell(row, k))}</tr>`)}</tbody>
    </table></div>`);
}

// Stops the preview shown last from following the page's scrolling.
let closePreview = () => {};

// Shows the exported Markdown as a document, its relation diagram drawn in place of the
// Mermaid text; a long document shows the part on screen first (renderMarkdown).
async function renderMarkdownPreview() {
  const id = $('d_scan').value;
  const schema = state.schema;
  // The view may have moved on while a document was made.
  const movedOn = () => state.docMode !== 'markdown' || $('d_scan').value !== id || state.schema !== schema;
  // A long schema's preview shows the start of the document at once, while the whole is made.
  if ((schema.table_count ?? list(schema.tables).length) > FIRST_TABLES) {
    const start = await fetchMarkdown(id, FIRST_TABLES);
    if (movedOn()) return;
    if (!isErr(start)) showMarkdown(start, schema, true);
  }
  const md = await fetchMarkdown(id);
  if (movedOn()) return;
  if (isErr(md)) {
    closePreview();
    render($('schemaView'), html`<div class="alert err">无法生成 Markdown 预览：${errText(md)}</div>`);
    return;
  }
  showMarkdown(md, schema, false);
}

// Shows the Markdown text `md` in place of what the view shows; `part` when it is the start
// of the document, which the whole replaces (the view says it is busy until then).
function showMarkdown(md, schema, part) {
  closePreview();
  render($('schemaView'), html`<div class="card md-view"></div>`);
  const view = $('schemaView').firstChild;
  if (part) view.setAttribute('aria-busy', 'true');
  // renderMarkdown makes markup with mdToHtml, which escapes every piece of its input.
  closePreview = renderMarkdown(view, md, (slot) => drawDiagram(slot, schema));
}

// The relation diagram of a schema answer: every foreign key between its tables, laid out as
// the exported page lays out its overview, at its natural size (the style sheet lets it
// shrink to the view's width); pointing at a table lights up its relations.
function schemaDiagram(s) {
  const names = list(s.tables).map((t) => String((t && t.name) ?? ''));
  const keys = new Map();
  for (const { table, key } of relationIndex(s).edges) {
    if (!keys.has(table)) keys.set(table, []);
    keys.get(table).push({ name: key.name, table: key.refTable });
  }
  const svg = relationDiagram(names, (name) => keys.get(name) || []);
  // A table's box shows the table, as the relation links do.
  for (const g of svg.querySelectorAll('g[data-goto]')) {
    g.dataset.action = 'show-table';
    g.dataset.target = g.getAttribute('data-goto');
  }
  svg.setAttribute('width', svg.dataset.width);
  svg.setAttribute('height', svg.dataset.height);
  svg.addEventListener('pointerover', (e) => {
    const g = e.target.closest('.tbox');
    highlight(svg, g ? g.getAttribute('data-table') : null);
  });
  svg.addEventListener('pointerleave', () => highlight(svg, null));
  return svg;
}

// Above this many tables the diagram keeps in the document only the boxes and lines that
// cross what is on screen of it, and brings the others in as it is scrolled.
const DIAGRAM_ALL = 300;

// Draws the diagram of schema `s` into `slot`, a large one windowed (DIAGRAM_ALL) to the
// part of it on screen.
function drawDiagram(slot, s) {
  const svg = schemaDiagram(s);
  slot.appendChild(svg);
  if (list(s.tables).length <= DIAGRAM_ALL) return;
  const show = windowDiagram(svg);
  const [vx, vy] = svg.getAttribute('viewBox').split(' ').map(Number);
  const update = () => {
    const box = svg.getBoundingClientRect();
    if (!box.width) return;
    const scale = box.width / Number(svg.dataset.width);
    const view = slot.getBoundingClientRect();
    show({
      x0: (Math.max(view.left, 0) - box.left) / scale + vx,
      x1: (Math.min(view.right, window.innerWidth) - box.left) / scale + vx,
      y0: (Math.max(view.top, 0) - box.top) / scale + vy,
      y1: (Math.min(view.bottom, window.innerHeight) - box.top) / scale + vy,
    });
  };
  let frame = 0;
  const onScroll = () => {
    if (!slot.isConnected) {
      document.removeEventListener('scroll', onScroll, true);
      return;
    }
    if (!frame) frame = requestAnimationFrame(() => { frame = 0; update(); });
  };
  document.addEventListener('scroll', onScroll, true);
  update();
}

export function filterSchema() { panels?.filter($('docSearch').value); }

// Downloads the service's HTML or Markdown document of the chosen scan.
export async function exportDoc(type) {
  const id = $('d_scan').value;
  if (!id) return;
  const res = await fetchFile('/export/' + type + '/' + encodeURIComponent(id));
  if (isErr(res)) {
    toast('导出失败：无法连接 Qelva 服务', 'bad');
    return;
  }
  if (!res.ok) { toast('导出失败：' + '未找到记录', 'bad'); return; }
  const blob = await res.blob();
  const url = URL.createObjectURL(blob);
  const a = document.createElement('a');
  a.href = url;
  a.download = 'data_dictionary.' + (type === 'html' ? 'html' : 'md');
  document.body.appendChild(a);
  a.click();
  a.remove();
  URL.revokeObjectURL(url);
}

// Downloads the chosen scan's comment write-back script.
export async function downloadWriteback() {
  const id = $('d_scan').value;
  if (!id) return;
  const res = await fetchFile('/export/writeback/' + encodeURIComponent(id) + '?scope=' + $('wbScope').value);
  if (isErr(res)) {
    toast('导出失败：无法连接 Qelva 服务', 'bad');
    return;
  }
  if (!res.ok) {
    let msg = '未找到记录';
    try { msg = (await res.json()).error || msg; } catch (e) { /* not JSON */ }
    toast('导出失败：' + msg, 'bad');
    return;
  }
  const name = /filename="([^"]+)"/.exec(res.headers.get('Content-Disposition') || '');
  const url = URL.createObjectURL(await res.blob());
  const a = document.createElement('a');
  a.href = url;
  a.download = name ? name[1] : 'comments_' + id + '.sql';
  document.body.appendChild(a);
  a.click();
  a.remove();
  URL.revokeObjectURL(url);
}
