// The exported documentation page: a sidebar of the tables with a search box, one table's
// panel at a time, and the relation overview. The generator inlines this module and the
// shared ones it imports into the page's one script, so the page works opened from disk.
//
// The page renders what is seen: the sidebar holds only the entries in and near its view,
// a table's columns, samples and relations are made when it is shown, and the search reads
// an index of names, comments and column names kept in memory, not the document.
//
// Reads two elements the generator packs (gzip, then base64): the index (the tables'
// names, column counts, search texts and own keys, the sidebar's order, where each entry
// lies in the data, the coverage), which the sidebar and the search need and which is
// unpacked first, and the data (every table's entry, one after another), unpacked after
// the first screen is up; an entry is parsed when its table is shown. The page's script
// stands between the two, so it runs before the browser has read the data.
// Exports nothing.

import { esc, html, raw, render, list } from './markup.js';
import { BOX_H, svgEl, boxLabel, tableBox, edgePath, arrowHead, relationDiagram, highlight, windowDiagram } from './diagram.js';

const $ = (id) => document.getElementById(id);

/* ---- the packed data ---- */

let TABLES = [];          // the index's rows, [name, columns, search, keys], in the data's order
let ORDER = [];           // positions in TABLES, in the schema's order
let OFFSETS = [];         // where each entry starts in the unpacked data, in bytes
let COVERAGE = null;      // the whole document's coverage
const POS = new Map();    // a name's position in TABLES
let dataBytes = null;     // the unpacked data, once it is
const entries = new Map();  // the entries parsed so far, by position

// The bytes of a base64 text.
function fromBase64(text) {
  if (typeof Uint8Array.fromBase64 === 'function') return Uint8Array.fromBase64(text.trim());
  const bin = atob(text.trim());
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

// The bytes of a packed element's text, unpacked.
async function unpack(id) {
  const stream = new Blob([fromBase64($(id).textContent)]).stream()
    .pipeThrough(new DecompressionStream('gzip'));
  return new Uint8Array(await new Response(stream).arrayBuffer());
}

function hasTable(name) { return POS.has(name); }
function nameAt(position) { return TABLES[position][0]; }

// The entry of the table of that name, or null while the data is not unpacked yet.
function entryOf(name) {
  if (!dataBytes) return null;
  const p = POS.get(name);
  if (!entries.has(p)) {
    entries.set(p, JSON.parse(new TextDecoder().decode(dataBytes.subarray(OFFSETS[p], OFFSETS[p + 1]))));
  }
  return entries.get(p);
}

// The page in place of its tables, when its data cannot be read.
function fail(message) {
  render($('main'), html`<div class="empty empty-box">⚠️ ${message}</div>`);
  const note = $('noMatch');
  note.textContent = '无法读取本页的数据';
  note.hidden = false;
}

/* ---- markup of a table ---- */

// A name as markup that may break only between its words: after "_", ".", "-", ":", "/"
// and blanks, and before a capital that follows a small letter, never inside a word.
function nameHtml(s) {
  return raw(esc(s).replace(/([_.\-:\/])/g, '$1<wbr>').replace(/([a-z])(?=[A-Z])/g, '$1<wbr>'));
}

// The small label after a key column's name.
function keyBadge(k) {
  if (k === 'PRI') return html`<span class="col-key pri">PK</span>`;
  if (k === 'MUL') return html`<span class="col-key mul">IDX</span>`;
  if (k === 'UNI') return html`<span class="col-key uni">UNI</span>`;
  return '';
}

// "有含义 80% · 已审核 60%" of a coverage object.
function coverageText(c) {
  const pct = (n) => (c.columns > 0 ? Math.floor((n * 100) / c.columns) : 100) + '%';
  return '有含义 ' + pct(c.described) + ' · 已审核 ' + pct(c.reviewed);
}

// A sample value as shown: null for null, else its text cut to 30 UTF-16 code units ("" for
// a key the row lacks).
function sampleText(row, key) {
  if (row === null || typeof row !== 'object') return '';
  if (!Object.prototype.hasOwnProperty.call(row, key)) return '';
  const v = row[key];
  if (v === null) return null;
  const s = typeof v === 'object' ? JSON.stringify(v) : String(v);
  return s.length > 30 ? s.slice(0, 30) + '…' : s;
}

// The first five sample rows, six keys of the first row.
function samplesHtml(rows) {
  if (!Array.isArray(rows) || rows.length === 0) return '';
  const first = rows[0];
  const keys = first !== null && typeof first === 'object' ? Object.keys(first).slice(0, 6) : [];
  const cell = (row, k) => {
    const s = sampleText(row, k);
    if (s === null) return html`<td><div class="cell null">null</div></td>`;
    const full = row[k];
    const title = typeof full === 'object' ? JSON.stringify(full) : String(full);
    return s ? html`<td><div class="cell" title="${title}">${s}</div></td>` : html`<td><div class="cell"></div></td>`;
  };
  return html`
    <h3>采样数据（前 ${rows.length} 行）</h3>
    <div class="table-wrap scroll"><table class="samples">
      <thead><tr>${keys.map((k) => html`<th><div class="cell" title="${k}">${k}</div></th>`)}</tr></thead>
      <tbody>${rows.slice(0, 5).map((row) => html`<tr>${keys.map((k) => cell(row, k))}</tr>`)}</tbody>
    </table></div>`;
}

// The column table; an AI proposal nobody reviewed is marked.
function columnsHtml(t) {
  const review = t.review && typeof t.review === 'object' ? t.review : {};
  const cols = list(t.columns);
  const row = (c) => html`
    <tr>
      <td><code>${nameHtml(c.name)}</code>${keyBadge(c.key)}</td>
      <td><code>${c.type}</code></td>
      <td>${c.nullable ? html`<span class="nullable yes">是</span>` : html`<span class="nullable no">否</span>`}</td>
      <td>${c.key ? html`<code>${c.key}</code>` : ''}</td>
      <td class="comment"><div class="cmt">${c.effective_comment || c.comment || '—'}${
        review[c.name] === 'proposed' ? html`<span class="unreviewed" title="AI 提议，尚未审核">待审核</span>` : ''}</div></td>
    </tr>`;
  return html`
    <h3>字段结构</h3>
    <div class="table-wrap scroll"><table class="cols">
      <thead><tr><th>字段名</th><th>类型</th><th>可空</th><th>键</th><th>推断注释</th></tr></thead>
      <tbody>${cols.length ? cols.map(row) : html`<tr><td class="none" colspan="5">（无字段）</td></tr>`}</tbody>
    </table></div>`;
}

// The relations list of a table: direction, constraint, columns, the other table (a link
// when the page has it) and its columns; then the place of its neighbour diagram.
function relationsHtml(t) {
  const rels = list(t.relations);
  if (rels.length === 0) return '';
  const cols = (names) => list(names).map((c, i) => html`${i ? ', ' : ''}<code>${nameHtml(c)}</code>`);
  const other = (name) => (hasTable(name)
    ? html`<a href="#" class="tlink" data-goto="${name}"><code>${nameHtml(name)}</code></a>`
    : html`<code class="ext" title="不在本库">${nameHtml(name)}</code>`);
  return html`
    <h3>关联</h3>
    <div class="table-wrap scroll"><table class="rels">
      <thead><tr><th>方向</th><th>约束</th><th>字段</th><th>关联表</th><th>关联字段</th></tr></thead>
      <tbody>${rels.map((r) => html`
        <tr>
          <td><span class="dir">${r.kind === 'out' ? '引用' : '被引用'}</span></td>
          <td><code>${nameHtml(r.name)}</code></td>
          <td>${cols(r.columns)}</td>
          <td>${other(r.table)}</td>
          <td>${cols(r.table_columns)}</td>
        </tr>`)}
      </tbody>
    </table></div>
    <h3>关系图</h3>
    <div class="diagram-tools">本表与直接关联的表；箭头指向被引用的表，点击表跳转。</div>
    <div class="diagram" id="relDiagram"></div>`;
}

/* ---- neighbour diagram ---- */

const MIN_SCALE = 0.75;  // the smallest a neighbour diagram is drawn, as a share of its size
// The SVG of one table and its direct neighbours, in three layers from left to right: the
// tables it references, the table, the tables that reference it (a table related both ways
// stands with those it references). One line per neighbour, naming its keys. Where the
// three layers would have to shrink below MIN_SCALE to fit `room` pixels, they stand from top
// to bottom instead.
function neighbourDiagram(name, room) {
  const rels = list(entryOf(name).relations);
  const left = new Map(), right = new Map();
  const selfKeys = [];
  for (const r of rels) {
    if (r.table === name) { selfKeys.push(r.name); continue; }
    const side = r.kind === 'out' ? left : right;
    if (!side.has(r.table)) side.set(r.table, []);
    side.get(r.table).push(r.name);
  }
  for (const t of left.keys()) {
    if (right.has(t)) { left.get(t).push(...right.get(t)); right.delete(t); }
  }
  const GAP_X = 90, GAP_Y = 12, PAD = 16;
  const column = (names) => names.map((n) => ({ name: n, label: boxLabel(n).text, w: boxLabel(n).width }));
  const cols = [column([...left.keys()]), column([name]), column([...right.keys()])];
  const heights = cols.map((c) => c.length * BOX_H + Math.max(0, c.length - 1) * GAP_Y);
  const height = Math.max(...heights) + 2 * PAD + (selfKeys.length ? 30 : 0);
  const top = PAD + (selfKeys.length ? 30 : 0);
  const inner = height - top - PAD;
  // Short columns are centred on each other; beside a long one the table stays at the top,
  // where the reader finds it.
  const tall = Math.max(...cols.map((c) => c.length)) > 12;
  let x = PAD;
  cols.forEach((c, i) => {
    const w = c.reduce((m, n) => Math.max(m, n.w), 0);
    let y = tall ? top : top + (inner - heights[i]) / 2;
    for (const n of c) {  // aligned towards the table in the middle
      n.x = i === 0 ? x + w - n.w : i === 1 ? x + (w - n.w) / 2 : x;
      n.y = y;
      y += BOX_H + GAP_Y;
    }
    x += w + (w > 0 ? GAP_X : 0);
  });
  const width = x - GAP_X + PAD;
  // A little too wide, it shrinks to fit (the style sheet); much too wide, it would be unreadable.
  if (room > 0 && width * MIN_SCALE > room) return stackedNeighbours(name, cols, left, right, selfKeys);
  const svg = svgEl('svg', { class: 'neighbours', width, height, viewBox: '0 0 ' + width + ' ' + height });
  const focus = cols[1][0];
  const cy = (n) => n.y + BOX_H / 2;
  for (const n of cols[0]) {  // the table references n: arrow at n's right side
    const keys = left.get(n.name);
    svg.appendChild(edgePath([{ x: focus.x, y: cy(focus) }, { x: n.x + n.w, y: cy(n) }],
      name + ' → ' + n.name + '：' + keys.join(', ')));
    svg.appendChild(arrowHead(n.x + n.w, cy(n), -1, 0));
  }
  for (const n of cols[2]) {  // n references the table: arrow at the table's right side
    const keys = right.get(n.name);
    svg.appendChild(edgePath([{ x: n.x, y: cy(n) }, { x: focus.x + focus.w, y: cy(focus) }],
      n.name + ' → ' + name + '：' + keys.join(', ')));
    svg.appendChild(arrowHead(focus.x + focus.w, cy(focus), -1, 0));
  }
  if (selfKeys.length) {  // a loop over the box's top
    const x1 = focus.x + focus.w * 0.65, x2 = focus.x + focus.w * 0.85, y0 = focus.y;
    const loop = edgePath([{ x: x1, y: y0 }], name + ' → ' + name + '：' + selfKeys.join(', '));
    loop.setAttribute('d', 'M' + x1 + ',' + y0 + ' C' + x1 + ',' + (y0 - 34) + ' ' + x2 + ',' + (y0 - 34) + ' ' + x2 + ',' + y0);
    svg.appendChild(loop);
    svg.appendChild(arrowHead(x2, y0, 0, 1));
  }
  for (const c of cols) for (const n of c) svg.appendChild(tableBox(n, n === focus ? 'focus' : '', hasTable(n.name)));
  return svg;
}

// neighbourDiagram's layers from top to bottom, for a narrow page: the tables the table
// references, the table, the tables that reference it, each box on a line of its own and
// centred, lines from box to box with the arrow at the referenced one.
function stackedNeighbours(name, cols, left, right, selfKeys) {
  const GAP_Y = 10, LAYER_GAP = 44, PAD = 16, LOOP = selfKeys.length ? 30 : 0;
  const inner = Math.max(...cols.flat().map((n) => n.w)) + (LOOP ? 40 : 0);
  const width = inner + 2 * PAD;
  let y = PAD;
  cols.forEach((c) => {
    for (const n of c) {
      n.x = PAD + (inner - n.w) / 2;
      n.y = y;
      y += BOX_H + GAP_Y;
    }
    if (c.length) y += LAYER_GAP - GAP_Y;
  });
  const height = y - LAYER_GAP + PAD;
  const svg = svgEl('svg', { class: 'neighbours stacked', width, height, viewBox: '0 0 ' + width + ' ' + height });
  const focus = cols[1][0];
  const cx = (n) => n.x + n.w / 2;
  for (const n of cols[0]) {  // the table references n, above it: arrow at n's bottom
    svg.appendChild(edgePath([{ x: cx(focus), y: focus.y }, { x: cx(n), y: n.y + BOX_H }],
      name + ' → ' + n.name + '：' + left.get(n.name).join(', ')));
    svg.appendChild(arrowHead(cx(n), n.y + BOX_H, 0, -1));
  }
  for (const n of cols[2]) {  // n, below, references the table: arrow at the table's bottom
    svg.appendChild(edgePath([{ x: cx(n), y: n.y }, { x: cx(focus), y: focus.y + BOX_H }],
      n.name + ' → ' + name + '：' + right.get(n.name).join(', ')));
    svg.appendChild(arrowHead(cx(focus), focus.y + BOX_H, 0, -1));
  }
  if (selfKeys.length) {  // a loop out of the box's right side and back into it
    const x0 = focus.x + focus.w, y1 = focus.y + BOX_H * 0.3, y2 = focus.y + BOX_H * 0.7;
    const loop = edgePath([{ x: x0, y: y1 }], name + ' → ' + name + '：' + selfKeys.join(', '));
    loop.setAttribute('d', 'M' + x0 + ',' + y1 + ' C' + (x0 + 30) + ',' + y1 + ' ' + (x0 + 30) + ',' + y2 + ' ' + x0 + ',' + y2);
    svg.appendChild(loop);
    svg.appendChild(arrowHead(x0, y2, -1, 0));
  }
  for (const c of cols) for (const n of c) svg.appendChild(tableBox(n, n === focus ? 'focus' : '', hasTable(n.name)));
  return svg;
}

/* ---- the sidebar: a window over the filtered list ---- */

const ITEM_H = 35;      // a sidebar entry's height in pixels (the style sheet fixes it)
const OVERSCAN = 12;    // entries made above and below the view, so a scroll finds them ready
let shown = [];          // the positions in ORDER the search lets through
let current = null;     // the table in the main panel

// Makes the entries in and near the list's view; the rest of the list is empty space of
// the right height, so the scroll bar tells the list's length.
function renderList() {
  const box = $('tableList'), rows = $('tableRows');
  rows.style.height = shown.length * ITEM_H + 'px';
  const from = Math.max(0, Math.floor(box.scrollTop / ITEM_H) - OVERSCAN);
  const to = Math.min(shown.length, Math.ceil((box.scrollTop + box.clientHeight) / ITEM_H) + OVERSCAN);
  const focused = document.activeElement && rows.contains(document.activeElement)
    ? document.activeElement.dataset.t : null;
  const items = [];
  for (let i = from; i < to; i++) {
    const row = TABLES[ORDER[shown[i]]];
    const name = row[0];
    items.push(html`
      <div class="table-item${name === current ? ' active' : ''}" tabindex="0" data-action="show" data-t="${name}"
        title="${name}" style="top:${i * ITEM_H}px"><span class="tname">${name}</span><span class="tcount">${row[1]} 字段</span></div>`);
  }
  render(rows, html`${items}`);
  if (focused !== null) {
    const again = [...rows.children].find((el) => el.dataset.t === focused);
    if (again) again.focus({ preventScroll: true });
  }
}

let listFrame = 0;
// Scrolling makes the newly seen entries once per frame.
function scheduleList() {
  if (!listFrame) listFrame = requestAnimationFrame(() => { listFrame = 0; renderList(); });
}

// Brings the first entry of `name` into the list's view, if the search lets it through.
function revealInList(name) {
  const at = shown.findIndex((i) => nameAt(ORDER[i]) === name);
  if (at < 0) return;
  const box = $('tableList');
  const top = at * ITEM_H;
  if (top < box.scrollTop) box.scrollTop = top;
  else if (top + ITEM_H > box.scrollTop + box.clientHeight) box.scrollTop = top + ITEM_H - box.clientHeight;
}

/* ---- search ---- */

let searchIndex = null;  // per ORDER position: name, comment and column names, lower case
let lastQuery = '';

// The text the search looks in, one per ORDER position; made on the first search.
function indexOfTables() {
  if (!searchIndex) {
    searchIndex = ORDER.map((p) => (TABLES[p][0] + ' ' + TABLES[p][2]).toLowerCase());
  }
  return searchIndex;
}

// Filters the sidebar by the search text; the shown table stays. It reads the index, never
// the document, and a longer text searches only what the shorter one found, so a keystroke
// costs a few milliseconds even on ten thousand tables and typing never waits.
function doSearch() {
  const q = $('search').value.trim().toLowerCase();
  if (q === '') {
    shown = ORDER.map((_, i) => i);
  } else {
    const index = indexOfTables();
    const from = lastQuery !== '' && q.includes(lastQuery) ? shown : ORDER.map((_, i) => i);
    shown = from.filter((i) => index[i].includes(q));
  }
  lastQuery = q;
  const note = $('noMatch');
  if (note.textContent === '没有匹配的表') note.hidden = shown.length > 0 || q === '';
  $('tableList').scrollTop = 0;
  renderList();
}

/* ---- the main panel ---- */

let wanted = null;  // the table to show once the data is unpacked
// Shows one table in the main panel and marks its sidebar entry; before the data is
// unpacked, once it is.
function renderTable(name) {
  if (!hasTable(name)) return;
  const t = entryOf(name);
  if (!t) {
    wanted = name;
    return;
  }
  wanted = null;
  current = name;
  const main = $('main');
  render(main, html`
    <div class="table-head"><h2>${nameHtml(t.name)}</h2>
      <div class="tcomment">${t.effective_comment || t.comment || '（无表注释）'}</div>
      ${t.badges ? html`<div class="badges">${raw(t.badges)}</div>` : ''}
    </div>
    <div class="stats">${raw(t.stats)}</div>
    ${t.coverage ? html`<div class="coverage-line">文档覆盖：${coverageText(t.coverage)}</div>` : ''}
    ${columnsHtml(t)}
    ${relationsHtml(t)}
    ${samplesHtml(t.samples)}`);
  const diagram = $('relDiagram');
  if (diagram) diagram.appendChild(neighbourDiagram(name, diagram.clientWidth));
  $('overviewBtn').classList.remove('active');
  renderList();
  main.scrollTop = 0;
}

let overviewSvg = null;
let overviewWindow = null;  // shows the part of the overview in its view
// The overview of every table's own keys, built once, on first view; of a large schema only
// the part in view stays in the document (windowDiagram).
function buildOverview() {
  const svg = relationDiagram(TABLES.map((row) => row[0]),
    (name) => TABLES[POS.get(name)][3].map(([key, table]) => ({ name: key, table })));
  overviewWindow = windowDiagram(svg);
  return svg;
}

// Zoom with the wheel or the buttons, pan by dragging; a drag is not a click. Every change
// of the view is passed to onView, in the drawing's units.
function enableZoom(wrap, svg, onView) {
  const full = { w: Number(svg.dataset.width), h: Number(svg.dataset.height) };
  let vb = null;
  const apply = () => {
    svg.setAttribute('viewBox', vb.x + ' ' + vb.y + ' ' + vb.w + ' ' + vb.h);
    onView({ x0: vb.x, y0: vb.y, x1: vb.x + vb.w, y1: vb.y + vb.h });
  };
  const fit = () => {
    const r = wrap.getBoundingClientRect();
    const scale = Math.max(full.w / r.width, full.h / r.height, 1);  // never larger than life
    vb = { w: r.width * scale, h: r.height * scale };
    vb.x = -40 + (full.w - vb.w) / 2;
    vb.y = -40 + (full.h - vb.h) / 2;
    apply();
  };
  const zoom = (factor, cx, cy) => {
    const r = wrap.getBoundingClientRect();
    const px = vb.x + (cx - r.left) / r.width * vb.w, py = vb.y + (cy - r.top) / r.height * vb.h;
    const w = Math.min(Math.max(vb.w * factor, 80), Math.max(full.w, full.h) * 4);
    const f = w / vb.w;
    vb = { x: px - (px - vb.x) * f, y: py - (py - vb.y) * f, w: vb.w * f, h: vb.h * f };
    apply();
  };
  svg.setAttribute('width', '100%');
  svg.setAttribute('height', '100%');
  fit();
  wrap.addEventListener('wheel', (e) => {
    e.preventDefault();
    zoom(Math.exp(e.deltaY * 0.0015), e.clientX, e.clientY);
  }, { passive: false });
  let drag = null;
  wrap.addEventListener('pointerdown', (e) => {
    if (e.button !== 0) return;
    drag = { x: e.clientX, y: e.clientY, vb: { ...vb }, moved: false };
  });
  wrap.addEventListener('pointermove', (e) => {
    if (!drag) return;
    const dx = e.clientX - drag.x, dy = e.clientY - drag.y;
    if (!drag.moved && Math.abs(dx) + Math.abs(dy) < 5) return;
    if (!drag.moved) { drag.moved = true; wrap.classList.add('dragging'); wrap.setPointerCapture(e.pointerId); }
    const r = wrap.getBoundingClientRect();
    vb.x = drag.vb.x - dx * vb.w / r.width;
    vb.y = drag.vb.y - dy * vb.h / r.height;
    apply();
  });
  const end = () => {
    if (drag && drag.moved) wrap.dataset.draggedAt = String(Date.now());
    drag = null;
    wrap.classList.remove('dragging');
  };
  wrap.addEventListener('pointerup', end);
  wrap.addEventListener('pointercancel', end);
  return {
    fit,
    zoomIn: () => { const r = wrap.getBoundingClientRect(); zoom(1 / 1.4, r.left + r.width / 2, r.top + r.height / 2); },
    zoomOut: () => { const r = wrap.getBoundingClientRect(); zoom(1.4, r.left + r.width / 2, r.top + r.height / 2); },
    // Centres a box at a readable size.
    show: (g) => {
      const b = g.querySelector('rect');
      const r = wrap.getBoundingClientRect();
      const w = Math.min(full.w, r.width * 1.2);
      const h = w * r.height / r.width;
      vb = { x: Number(b.getAttribute('x')) + Number(b.getAttribute('width')) / 2 - w / 2,
        y: Number(b.getAttribute('y')) + BOX_H / 2 - h / 2, w, h };
      apply();
    },
  };
}

let overviewView = null;  // the zoom of the overview on screen
let foundBox = null;      // the box the overview's locate box found (a windowed one may be out of the document)
// Shows the overview diagram in the main panel.
function renderOverview() {
  const main = $('main');
  render(main, html`
    <div class="table-head"><h2>关系总览</h2><div class="tcomment">${TABLES.length} 张表。滚轮缩放，拖动平移，点击表跳转；指向一张表时只亮出它的关联。</div></div>
    <div class="diagram-tools"><button type="button" data-zoom="in">放大</button><button type="button" data-zoom="out">缩小</button><button type="button" data-zoom="fit">全图</button>
      <span>定位：</span><input type="text" id="overviewFind" list="overviewNames" placeholder="表名" autocomplete="off" spellcheck="false"><datalist id="overviewNames"></datalist></div>
    <div class="diagram overview" id="overview"></div>`);
  if (!overviewSvg) overviewSvg = buildOverview();
  const wrap = $('overview');
  highlight(overviewSvg, null);
  foundBox?.classList.remove('found');
  // The view is set before the drawing joins the document, so a large one never enters it whole.
  overviewView = enableZoom(wrap, overviewSvg, overviewWindow);
  wrap.appendChild(overviewSvg);
  wrap.addEventListener('pointerover', (e) => {
    const g = e.target.closest('.tbox');
    highlight(overviewSvg, g ? g.getAttribute('data-table') : null);
  });
  wrap.addEventListener('pointerleave', () => highlight(overviewSvg, null));
  current = null;
  renderList();
  $('overviewBtn').classList.add('active');
  main.scrollTop = 0;
}

// The names the overview's locate box offers as the reader types: those that begin with
// the text, then those that hold it, at most 50, so a large schema needs no list of every
// table in the document.
function offerOverviewNames(text) {
  const q = text.toLowerCase();
  const names = TABLES.map((row) => row[0]);
  const starts = [], holds = [];
  if (q) {
    for (const n of names) {
      const l = n.toLowerCase();
      if (l.startsWith(q)) starts.push(n);
      else if (l.includes(q)) holds.push(n);
      if (starts.length >= 50) break;
    }
  }
  render($('overviewNames'), html`${starts.concat(holds).slice(0, 50).map((n) => html`<option value="${n}">`)}`);
}

// Moves to a table: shows it and brings its sidebar entry into view.
function goTo(name) {
  if (!hasTable(name)) return;
  renderTable(name);
  revealInList(name);
  renderList();
}

// For each `type` event inside `root`, runs actions[name](el, event), where el is the
// nearest element inside root with data-action="name"; the page has no inline handlers.
function delegate(root, type, actions) {
  root.addEventListener(type, (event) => {
    const el = event.target instanceof Element ? event.target.closest('[data-action]') : null;
    if (!el || !root.contains(el)) return;
    const name = el.dataset.action;
    if (Object.prototype.hasOwnProperty.call(actions, name)) actions[name](el, event);
  });
}

/* ---- start ---- */

// The whole document's coverage, under the title.
function showCoverageTotal() {
  $('coverageTotal').textContent = '文档覆盖：' + coverageText(COVERAGE);
}

function bindEvents() {
  const sidebar = document.querySelector('.sidebar');
  delegate(sidebar, 'input', { search: doSearch });
  delegate(sidebar, 'click', { show: (el) => renderTable(el.dataset.t), overview: renderOverview });
  delegate(sidebar, 'keydown', {
    show: (el, e) => {
      if (e.key !== 'Enter' && e.key !== ' ') return;
      e.preventDefault();
      renderTable(el.dataset.t);
    },
  });
  $('tableList').addEventListener('scroll', scheduleList, { passive: true });

  const main = $('main');
  main.addEventListener('click', (e) => {
    const zoom = e.target.closest('[data-zoom]');
    if (zoom && overviewView) {
      ({ in: overviewView.zoomIn, out: overviewView.zoomOut, fit: overviewView.fit })[zoom.dataset.zoom]();
      return;
    }
    const wrap = $('overview');
    // The click that ends a drag of the overview is not a click on a table.
    if (wrap && Date.now() - Number(wrap.dataset.draggedAt || 0) < 400) return;
    const link = e.target.closest('[data-goto]');
    if (!link) return;
    e.preventDefault();
    goTo(link.getAttribute('data-goto'));
  });
  main.addEventListener('keydown', (e) => {
    const box = e.key === 'Enter' ? e.target.closest('g[data-goto]') : null;
    if (!box) return;
    e.preventDefault();
    goTo(box.getAttribute('data-goto'));
  });
  main.addEventListener('input', (e) => {
    if (e.target.id !== 'overviewFind' || !overviewSvg) return;
    offerOverviewNames(e.target.value);
    foundBox?.classList.remove('found');
    foundBox = overviewSvg._boxes.get(e.target.value) || null;
    if (foundBox) { foundBox.classList.add('found'); overviewView.show(foundBox); }
  });

  document.addEventListener('keydown', (e) => {
    const search = $('search');
    if (e.key === '/' && document.activeElement !== search) {
      e.preventDefault();
      search.focus();
    } else if (e.key === 'Escape' && document.activeElement === search) {
      search.value = '';
      doSearch();
    }
  });
}

// The table shown on opening: the first by the order of a script object's keys, which the
// page has always followed: whole numbers first in numeric order, then the rest as the data
// has them.
function firstTable() {
  let first = null;
  for (const [name] of TABLES) {
    if (/^(0|[1-9]\d{0,9})$/.test(name) && Number(name) < 4294967295 &&
        (first === null || Number(name) < Number(first))) first = name;
  }
  return first ?? nameAt(0);
}

// Resolves once the page has loaded: the data stands after the script, and unpacking it
// then never holds up the page's first answers (the list, the search).
function pageLoaded() {
  if (document.readyState === 'complete') return Promise.resolve();
  return new Promise((resolve) => addEventListener('load', () => setTimeout(resolve), { once: true }));
}

async function start() {
  if (typeof DecompressionStream !== 'function') {
    fail('此浏览器无法解压本页的数据（需要 DecompressionStream：Chrome 80、Firefox 113、Safari 16.4 及以上）。请换用较新的浏览器打开。');
    return;
  }
  try {
    const index = JSON.parse(new TextDecoder().decode(await unpack('index')));
    ({ tables: TABLES, order: ORDER, offsets: OFFSETS, coverage: COVERAGE } = index);
  } catch (e) {
    fail('本页的数据已损坏，无法读取（' + e.message + '）');
    return;
  }
  TABLES.forEach((row, p) => POS.set(row[0], p));
  shown = ORDER.map((_, i) => i);
  showCoverageTotal();
  bindEvents();
  if (ORDER.length === 0) {
    const note = $('noMatch');
    note.textContent = '暂无数据表';
    note.hidden = false;
  }
  renderList();
  if (TABLES.length === 0) return;
  wanted = firstTable();
  // The search index is made once the first screen is up, so the first keystroke finds it ready.
  (window.requestIdleCallback || setTimeout)(() => indexOfTables());
  try {
    await pageLoaded();
    dataBytes = await unpack('data');
  } catch (e) {
    fail('本页的数据已损坏，无法读取（' + e.message + '）');
    return;
  }
  if (wanted !== null) renderTable(wanted);
}

start();
