// Qelva: the browser application. Plain script, no build step; index.html loads it at the end
// of its body, so every element it names already exists. Sections, in order: api (the service's
// JSON API), relations (the foreign keys between a schema's tables), markup (the one template
// for markup from data, text formats), state, views (what each view shows), events (one
// delegated listener per view root, and start-up).
'use strict';

/* =====================================================================
 * api — the service's JSON API
 * ===================================================================== */

const API = '/api';

// The answer body as JSON, whatever the status. A request that gets no answer, or an
// answer that is not JSON, comes back as an error object so callers need one check.
// A 401 asks for the access token (see login below) and, once logged in, sends the
// request again.
async function api(path, opts) {
  if (path !== '/login') await addressLogin;
  let res;
  try {
    res = await fetch(API + path, opts);
  } catch (e) {
    return { error: '无法连接 Qelva 服务，请确认服务仍在运行后重试' };
  }
  let text = '';
  try { text = await res.text(); } catch (e) { /* an answer cut short reads as empty */ }
  let answer;
  try {
    answer = JSON.parse(text);
  } catch (e) {
    return { error: '服务应答无法识别（HTTP ' + res.status + '）' };
  }
  if (res.status === 401 && path !== '/login' && await askToken(errText(answer))) return api(path, opts);
  return answer;
}

// POST with a JSON body.
function postJSON(path, body) {
  return api(path, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  });
}

// POST with a form body (application/x-www-form-urlencoded) of these fields.
function postForm(path, fields) {
  return api(path, {
    method: 'POST',
    headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
    body: new URLSearchParams(fields).toString(),
  });
}

// The scan records without their schema texts, in stored order; of one connection when
// `connId` is given. The schema of a scan is read only when the scan is opened.
function listScans(connId) {
  return api('/scans?light=1' + (connId ? '&conn_id=' + encodeURIComponent(connId) : ''));
}

// An error answer: an object with an "error" member.
function isErr(r) {
  return r !== null && typeof r === 'object' && !Array.isArray(r) && 'error' in r;
}

// The message of an error answer, never empty.
function errText(r, fallback) {
  const m = r && r.error;
  return m === undefined || m === null || m === '' ? fallback || '请求失败' : String(m);
}

// A list from an answer; null, missing or anything else counts as empty.
function list(v) { return Array.isArray(v) ? v : []; }

/* ---- login: the access token ----
 * A service shared beyond this machine answers 401 until the page shows its access token,
 * and on this machine a new AI base address does. The token is asked for once, sent to
 * /api/login and kept by the browser in a cookie the page cannot read; the requests that
 * met the 401 wait for the prompt and are sent again after the login. */

let loginAsked = null; // the open prompt: a promise of whether the user logged in
let loginDone = null; // and its resolve function

// Shows the prompt with the service's reason, once for every request waiting on it.
function askToken(reason) {
  if (!loginAsked) {
    loginAsked = new Promise((resolve) => { loginDone = resolve; });
    $('loginReason').textContent = reason;
    $('loginError').textContent = '';
    $('loginToken').value = '';
    $('loginDialog').showModal();
    $('loginToken').focus();
  }
  return loginAsked;
}

// Closes the prompt and answers the requests waiting on it.
function endLogin(loggedIn) {
  const done = loginDone;
  loginAsked = null;
  loginDone = null;
  if ($('loginDialog').open) $('loginDialog').close();
  if (done) done(loggedIn);
}

async function submitLogin() {
  const token = $('loginToken').value.trim();
  if (!token) {
    $('loginError').textContent = '请输入访问令牌';
    return;
  }
  const r = await postJSON('/login', { token });
  if (isErr(r)) {
    $('loginError').textContent = errText(r);
    $('loginToken').select();
    return;
  }
  endLogin(true);
}

// The login address the service prints (".../#token=...") logs in before the first request;
// the token leaves the address bar and the history entry at once.
async function loginFromAddress() {
  const m = /^#token=([A-Za-z0-9_-]+)$/.exec(location.hash);
  if (!m) return;
  history.replaceState(null, '', location.pathname + location.search);
  const r = await postJSON('/login', { token: m[1] });
  if (isErr(r)) toast(errText(r), 'bad');
}

const addressLogin = loginFromAddress();

bindView($('loginDialog'), {
  submit: {
    login: (el, event) => {
      event.preventDefault();
      submitLogin();
    },
  },
  click: { 'login-cancel': () => endLogin(false) },
});
// Escape cancels like the button does.
$('loginDialog').addEventListener('cancel', (event) => {
  event.preventDefault();
  endLogin(false);
});

/* =====================================================================
 * relations — the foreign keys between the tables of a schema answer
 *
 * A table's "foreign_keys" (absent: none) name the referenced table as the answer names
 * tables ("name", qualified where the table lies outside the home schema), so a target is
 * found by comparing names whole, never by taking a name apart.
 * ===================================================================== */

// Text order by Unicode code point, as the service sorts names (byte order of UTF-8).
function compareText(a, b) {
  const x = String(a ?? '');
  const y = String(b ?? '');
  let i = 0;
  let j = 0;
  while (i < x.length && j < y.length) {
    const cx = x.codePointAt(i);
    const cy = y.codePointAt(j);
    if (cx !== cy) return cx < cy ? -1 : 1;
    i += cx > 0xffff ? 2 : 1;
    j += cy > 0xffff ? 2 : 1;
  }
  return (x.length - i > 0 ? 1 : 0) - (y.length - j > 0 ? 1 : 0);
}

// Foreign keys of an answer (a list of {name, columns, ref_table, ref_columns}) by
// constraint name, stable for equal names; missing fields read as empty.
function foreignKeyList(v) {
  return list(v)
    .filter((k) => k !== null && typeof k === 'object')
    .map((k) => ({
      name: String(k.name ?? ''),
      columns: list(k.columns).map(String),
      refTable: String(k.ref_table ?? ''),
      refColumns: list(k.ref_columns).map(String),
    }))
    .sort((a, b) => compareText(a.name, b.name));
}

// The relations of a schema's tables. of(name) lists a table's relations as seen from it:
// first its own keys ("引用"), then the keys of other tables that point at it ("被引用"), in
// the schema's table order, each table's by constraint name. A key of a table to itself is
// listed once, as its own. Each relation is { outgoing, key, other, columns, otherColumns },
// `columns` being this table's. edges lists every key as { table, key }, tables in schema
// order. has(name) tells whether the schema holds a table of that name.
function relationIndex(s) {
  const tables = list(s && s.tables).filter((t) => t !== null && typeof t === 'object');
  const names = new Set(tables.map((t) => String(t.name ?? '')));
  const own = new Map();
  const incoming = new Map();
  const edges = [];
  for (const t of tables) {
    const name = String(t.name ?? '');
    const keys = foreignKeyList(t.foreign_keys);
    if (!own.has(name)) own.set(name, keys);
    for (const key of keys) {
      edges.push({ table: name, key });
      if (key.refTable === name) continue;
      if (!incoming.has(key.refTable)) incoming.set(key.refTable, []);
      incoming.get(key.refTable).push({ table: name, key });
    }
  }
  return {
    edges,
    has: (name) => names.has(name),
    of(name) {
      const out = (own.get(name) || []).map((key) => ({
        outgoing: true, key, other: key.refTable, columns: key.columns, otherColumns: key.refColumns,
      }));
      const ins = (incoming.get(name) || []).map(({ table, key }) => ({
        outgoing: false, key, other: table, columns: key.refColumns, otherColumns: key.columns,
      }));
      return out.concat(ins);
    },
  };
}

/* =====================================================================
 * markup — the one way markup is made from data, and text formats
 *
 * Markup from data is written as html`...`: every interpolated value is escaped unless it
 * is itself markup (the result of html`...` or raw(...)), arrays are joined, null and
 * undefined are empty; a line break in the template and the indentation after it are
 * dropped. render() puts only such markup into the page, so a template that forgets
 * escaping cannot be written by accident. Single values go in as textContent.
 * ===================================================================== */

// Markup that is safe to insert as it is. Made only by html`...` and raw().
class SafeHtml {
  constructor(text) { this.text = text; }
  toString() { return this.text; }
}

// Text made safe for markup, as element text or double-quoted attribute value.
function esc(s) {
  if (s === null || s === undefined) return '';
  return String(s)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;');
}

// One interpolated value as markup: markup as it is, arrays item by item, anything else
// escaped (also "'", so a single-quoted attribute is safe too).
function markupOf(v) {
  if (v instanceof SafeHtml) return v.text;
  if (Array.isArray(v)) return v.map(markupOf).join('');
  return esc(v).replace(/'/g, '&#39;');
}

// The literal parts of each template, with line breaks and the indentation after them
// removed, so a template laid out over several lines adds no text between elements.
const templateParts = new WeakMap();

// The tagged template for markup from data.
function html(strings, ...values) {
  let parts = templateParts.get(strings);
  if (!parts) {
    parts = strings.map((s) => s.replace(/\n\s*/g, ''));
    templateParts.set(strings, parts);
  }
  let out = parts[0];
  for (let i = 0; i < values.length; i++) out += markupOf(values[i]) + parts[i + 1];
  return new SafeHtml(out);
}

// Marks text that is already safe markup (it was escaped where it was made).
function raw(text) { return new SafeHtml(String(text)); }

// Replaces the content of `el` with markup made by html`...` or raw().
function render(el, markup) {
  if (!(markup instanceof SafeHtml)) throw new TypeError('render() takes html`...` markup');
  el.innerHTML = markup.text;
}

// "YYYY-MM-DD HH:MM" in local time; "—" for nothing; unreadable text as it came.
function fmtTime(s) {
  if (s === null || s === undefined || s === '') return '—';
  const d = new Date(s);
  if (isNaN(d.getTime())) return String(s);
  const p = (n) => String(n).padStart(2, '0');
  return String(d.getFullYear()).padStart(4, '0') + '-' + p(d.getMonth() + 1) + '-' + p(d.getDate()) +
    ' ' + p(d.getHours()) + ':' + p(d.getMinutes());
}

// Inline Markdown as markup text: code spans (of any fence length, one blank dropped at
// each end as Markdown does), and in the text between them bold and links to http(s)
// addresses only; every piece escaped first.
function mdInline(text) {
  const s = String(text);
  let out = '';
  let at = 0;
  for (const m of s.matchAll(/(?<!`)(`+)(?!`)([\s\S]*?[^`])\1(?!`)/g)) {
    out += mdPlain(s.slice(at, m.index));
    let body = m[2];
    if (body.length >= 2 && body.startsWith(' ') && body.endsWith(' ') && body.trim() !== '') body = body.slice(1, -1);
    out += '<code>' + esc(body) + '</code>';
    at = m.index + m[0].length;
  }
  return out + mdPlain(s.slice(at));
}

function mdPlain(text) {
  return esc(text)
    .replace(/\*\*([^*]+)\*\*/g, '<strong>$1</strong>')
    .replace(/\[([^\]]+)\]\(([^)]+)\)/g, (whole, label, target) =>
      /^https?:\/\//.test(target)
        ? '<a href="' + target + '" target="_blank" rel="noopener noreferrer">' + label + '</a>'
        : whole);
}

// Markup text of the small Markdown subset the service's dictionary is written in; every
// piece of the input passes through mdInline, which escapes it, or, inside a fenced block
// ("```" lines), through esc as preformatted text. With `diagramSlot`, a "```mermaid" block
// becomes an empty <div class="md-diagram"> for the caller to draw the diagram in.
function mdToHtml(md, diagramSlot = false) {
  const out = [];
  let rows = [];
  let fence = null; // the lines of an open fenced block
  let slot = false; // whether the open block is a diagram drawn in its place
  const closeFence = () => {
    if (fence === null) return;
    out.push(slot ? '<div class="md-diagram"></div>' : '<pre class="md-code"><code>' + esc(fence.join('\n')) + '</code></pre>');
    fence = null;
  };
  const closeTable = () => {
    if (!rows.length) return;
    // A cell's "<br>" is its line break; each line is inline Markdown of its own.
    const cell = (tag, c) => '<' + tag + '>' + c.split('<br>').map(mdInline).join('<br>') + '</' + tag + '>';
    let table = '<table><thead><tr>' + rows[0].map((c) => cell('th', c)).join('') + '</tr></thead><tbody>';
    for (const r of rows.slice(2)) table += '<tr>' + r.map((c) => cell('td', c)).join('') + '</tr>';
    out.push(table + '</tbody></table>');
    rows = [];
  };
  for (const line of String(md).split('\n')) {
    const t = line.trim();
    if (fence !== null) {
      if (line.startsWith('```')) closeFence();
      else fence.push(line);
      continue;
    }
    if (line.startsWith('```')) {
      closeTable();
      fence = [];
      slot = diagramSlot && line.trim() === '```mermaid';
      continue;
    }
    if (t.length >= 3 && t.startsWith('|') && t.endsWith('|')) {
      // Cells end at every "|" that is not escaped as "\|".
      rows.push(t.slice(1, -1).split(/(?<!\\)\|/).map((c) => c.trim().replace(/\\\|/g, '|')));
      continue;
    }
    closeTable();
    if (line.startsWith('### ')) out.push('<h3>' + mdInline(line.slice(4)) + '</h3>');
    else if (line.startsWith('## ')) out.push('<h2>' + mdInline(line.slice(3)) + '</h2>');
    else if (line.startsWith('# ')) out.push('<h1>' + mdInline(line.slice(2)) + '</h1>');
    else if (line.startsWith('> ')) out.push('<blockquote>' + mdInline(line.slice(2)) + '</blockquote>');
    else if (t === '') continue;
    else out.push('<p>' + mdInline(line) + '</p>');
  }
  closeTable();
  closeFence();
  return out.join('');
}

/* =====================================================================
 * state
 * ===================================================================== */

const state = {
  conns: [],           // connection records of the last connections answer
  scans: [],           // scan records of the last scans answer, for the drop-downs
  dash: { conns: [], scans: [] },  // what the dashboard last showed: every connection and scan
  dashAll: false,      // whether the dashboard lists every scan, not only the latest
  schema: null,        // schema last loaded in the documentation view
  docComments: {},     // its comment records by "table.column", as /api/comments answers
  docMode: 'table',    // "table" or "markdown"
  scanning: false,     // true while a scan request is under way
  reasking: false,     // true while a re-ask request is under way
  commentScope: null,  // { connId, database } of the columns shown in the comment view
};

const DB_DEFAULT_PORT = { mysql: '3306', postgresql: '5432', sqlserver: '1433' };

const DB_BADGE = {
  mysql: { label: 'MySQL', color: '#3ecf8e' },
  postgresql: { label: 'PostgreSQL', color: '#4f9dff' },
  sqlserver: { label: 'SQL Server', color: '#f2545b' },
  sqlite: { label: 'SQLite', color: '#b58cff' },
};

const EMPTY_OPTION = html`<option value="">请选择…</option>`;

/* =====================================================================
 * views
 * ===================================================================== */

/* ---- shell ---- */

// The element with that id.
function $(id) { return document.getElementById(id); }

function sidebar() { return document.querySelector('.sidebar'); }

// Opens or closes the sidebar overlay on narrow screens.
function toggleSidebar() {
  const open = sidebar().classList.toggle('open');
  $('sidebarOverlay').style.display = open ? 'block' : 'none';
}

// Shows `view`, marks `el` active and runs the view's entry load.
function nav(el, view) {
  document.querySelectorAll('.nav-item').forEach((n) => n.classList.remove('active'));
  el.classList.add('active');
  document.querySelectorAll('.view').forEach((v) => v.classList.remove('active'));
  const target = $('v-' + view);
  if (target) target.classList.add('active');
  if (window.innerWidth <= 768 && sidebar().classList.contains('open')) toggleSidebar();
  document.querySelector('.main').scrollTop = 0;
  window.scrollTo(0, 0);
  if (view === 'dashboard') loadDashStats();
  else if (view === 'comments') loadComments();
  else if (view === 'settings') loadSettings();
}

// nav() by view name.
function navTo(view) {
  const el = document.querySelector('.nav-item[data-view="' + CSS.escape(view) + '"]');
  if (el) nav(el, view);
}

/* ---- toasts ---- */

// A passing notification; type "ok" (default), "warn" or "bad".
function toast(msg, type) {
  const el = document.createElement('div');
  el.className = 'toast ' + (type || 'ok');
  el.textContent = msg;
  $('toastContainer').appendChild(el);
  setTimeout(() => {
    el.classList.add('fade');
    setTimeout(() => el.remove(), 250);
  }, 2500);
}

// A question that stays until answered; resolves true for "确认", false for "取消".
function toastConfirm(msg) {
  return new Promise((resolve) => {
    const el = document.createElement('div');
    el.className = 'toast warn toast-confirm';
    render(el, html`
      <span class="msg">${msg}</span>
      <span class="actions">
        <button type="button" class="yes" data-action="yes">确认</button>
        <button type="button" class="no" data-action="no">取消</button>
      </span>`);
    const answer = (yes) => { el.remove(); resolve(yes); };
    delegate(el, 'click', { yes: () => answer(true), no: () => answer(false) });
    $('toastContainer').appendChild(el);
  });
}

/* ---- dashboard ---- */

function statCard(value, label, numClass) {
  return html`
    <div class="card stat">
      <div class="stat-num${numClass ? ' ' + numClass : ''}">${value}</div>
      <div class="stat-label">${label}</div>
    </div>`;
}

// Scans the dashboard lists before "查看全部".
const DASH_SCAN_ROWS = 8;

// Counts of connections and scan records, and the list of stored scans.
async function loadDashStats() {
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
function toggleDashAll() {
  state.dashAll = !state.dashAll;
  renderDashScans();
}

// Deletes the scan of that id after confirmation, then refreshes the dashboard and the
// scan lists; a view showing that scan closes. Its comments stay (they belong to the database).
async function deleteScan(id) {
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

/* ---- connections ---- */

function badge(type) {
  const b = DB_BADGE[type];
  if (!b) return html`<span class="badge other muted">${type}</span>`;
  return html`<span class="badge" style="color:${b.color};background:${b.color}22">${b.label}</span>`;
}

// Reads the connections, renders the cards and fills the scan view's connection list.
async function loadConns() {
  const r = await api('/connections');
  if (isErr(r)) {
    render($('connList'), html`<div class="alert err">读取连接失败：${errText(r)}</div>`);
    return;
  }
  state.conns = list(r);
  const box = $('connList');
  if (!state.conns.length) {
    render(box, html`
      <div class="empty">
        <div class="icon">🔌</div>
        <div>暂无连接，点击上方按钮新建</div>
        <button class="btn sm" type="button" data-action="add-demo">添加示例数据库</button>
      </div>`);
  } else {
    // Each card carries its record's id; the actions read it from there.
    render(box, html`${state.conns.map((c) => html`
      <div class="card conn-card" data-id="${c.id}">
        <div class="conn-info" data-action="edit-conn">
          <div class="conn-name">${c.name}${badge(c.db_type)}</div>
          <div class="conn-addr">${c.db_type === 'sqlite' ? c.path : `${c.host}:${c.port} · ${c.user}`}</div>
        </div>
        <div class="conn-actions">
          <button class="btn sm" type="button" data-action="edit-conn">编辑</button>
          <button class="btn sm ghost" type="button" data-action="delete-conn">删除</button>
        </div>
      </div>`)}`);
  }
  render($('s_conn'), html`${EMPTY_OPTION}${state.conns.map((c) =>
    html`<option value="${c.id}">${c.name}</option>`)}`);
}

function showFormCard(title) {
  $('connFormTitle').textContent = title;
  const card = $('connFormCard');
  card.style.display = 'block';
  card.scrollIntoView({ block: 'nearest' });
}

// Opens the form for a new connection.
function showConnForm() {
  $('f_conn_id').value = '';
  $('f_name').value = '';
  $('f_dbtype').value = 'mysql';
  $('f_host').value = '127.0.0.1';
  $('f_port').value = '3306';
  $('f_user').value = '';
  $('f_pass').value = '';
  $('f_pass').placeholder = '';
  $('f_path').value = '';
  showFileFields();
  showFormCard('新建连接');
}

// A SQLite connection shows the file path in place of host, port, user and password.
function showFileFields() {
  $('connFormCard').classList.toggle('file-conn', $('f_dbtype').value === 'sqlite');
}

// Adds the connection to the built-in demo database.
async function addDemo() {
  const r = await postJSON('/connections/demo', {});
  if (isErr(r)) { toast(errText(r), 'bad'); return; }
  toast('已添加示例数据库', 'ok');
  loadConns();
}

function hideConnForm() { $('connFormCard').style.display = 'none'; }

// The port follows the type only while it holds one of the default ports.
function onDbTypeChange() {
  showFileFields();
  const port = $('f_port');
  if (Object.values(DB_DEFAULT_PORT).includes(port.value)) {
    port.value = DB_DEFAULT_PORT[$('f_dbtype').value] || port.value;
  }
}

// Opens the form on a stored connection; an empty password keeps the stored one.
function pickConn(id) {
  const c = state.conns.find((x) => String(x.id) === String(id));
  if (!c) return;
  $('f_conn_id').value = c.id;
  $('f_name').value = c.name || '';
  $('f_dbtype').value = c.db_type || 'mysql';
  $('f_host').value = c.host || '';
  $('f_port').value = c.port || '';
  $('f_user').value = c.user || '';
  $('f_pass').value = '';
  $('f_pass').placeholder = '留空则不修改';
  $('f_path').value = c.path || '';
  showFileFields();
  showFormCard('编辑连接');
}

function formConnId() {
  const n = Number($('f_conn_id').value.trim());
  return Number.isInteger(n) ? n : 0;
}

// The connection as the form holds it; a SQLite connection names its file, the others
// their server.
function connFormBody() {
  const body = {
    id: formConnId(),
    db_type: $('f_dbtype').value,
    host: $('f_host').value,
    port: $('f_port').value,
    user: $('f_user').value,
    password: $('f_pass').value,
  };
  if (body.db_type === 'sqlite') body.path = $('f_path').value;
  return body;
}

async function saveConn() {
  const { id, ...rest } = connFormBody();
  const r = await postJSON('/connections/save', { id, name: $('f_name').value, ...rest });
  if (isErr(r)) { toast(errText(r), 'bad'); return; }
  hideConnForm();
  loadConns();
}

async function testConn() {
  const r = await postJSON('/connections/test', connFormBody());
  if (r && r.ok) toast(String(r.ok), 'ok');
  else toast(errText(r, '连接失败'), 'bad');
}

async function deleteConn(id) {
  if (!(await toastConfirm('确认删除此连接？'))) return;
  const r = await api('/connections/delete?id=' + encodeURIComponent(id));
  if (isErr(r)) { toast(errText(r), 'bad'); return; }
  loadConns();
}

/* ---- scan ---- */

// Fills the database list with the databases of the chosen connection.
async function loadDbs() {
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
async function doScan() {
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
function scanText(s) {
  return `${s.id} · ${s.database} · ${s.table_count ?? 0} 表 · ${fmtTime(s.scanned_at)}`;
}

// Options for these scan records, after the empty choice.
function scanOptions(scans) {
  return html`${EMPTY_OPTION}${scans.map((s) => html`<option value="${s.id}">${scanText(s)}</option>`)}`;
}

// Chooses the option of value `value` in `select` when it has one, else the empty choice.
// Returns whether `value` is chosen.
function choose(select, value) {
  const found = [...select.options].some((o) => o.value === value);
  select.value = found ? value : '';
  return found;
}

// Reads the scan records (of the connection chosen in the scan view, if any) and fills the
// documentation and comment views' lists. Each view keeps the scan it shows while that scan
// is still listed; a view whose scan is no longer listed closes.
async function loadScans() {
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

/* ---- keys and relations (documentation and comment views) ---- */

const KEY_TITLE = { PRI: '主键', UNI: '唯一键', MUL: '非唯一索引' };

// Whether `key` is one of the markers of KEY_TITLE.
function knownKey(key) { return typeof key === 'string' && Object.hasOwn(KEY_TITLE, key); }

// A column's key marker as text in a tag; a marker we know gets its own colour and title.
function keyTag(key) {
  if (!key) return '';
  if (!knownKey(key)) return html`<span class="key-tag">${key}</span>`;
  return html`<span class="key-tag key-${key.toLowerCase()}" title="${KEY_TITLE[key]}">${key}</span>`;
}

// A column's key marker drawn beside its name from the data-key attribute (app.css), so
// that the row's text, which the search reads, stays the column's own.
function keyBadge(key) {
  if (!key) return '';
  const kind = knownKey(key) ? ' key-' + key.toLowerCase() : '';
  const title = knownKey(key) ? KEY_TITLE[key] : key;
  return html`<span class="key-tag key-badge${kind}" data-key="${key}" title="${title}"></span>`;
}

// Column names as code, joined by ", ".
function columnList(names) { return names.map((c, i) => html`${i ? ', ' : ''}<code>${c}</code>`); }

// A table's "关联" list: one entry per relation of `rel` (see relationIndex), naming the
// other table as a link that shows it (data-action "show-table", the name in data-target),
// or as text when the schema has no table of that name.
function relationsList(rel, name) {
  const relations = rel.of(name);
  if (!relations.length) return '';
  const table = (n) => (rel.has(n)
    ? html`<a href="#" class="rel-table" data-action="show-table" data-target="${n}">${n}</a>`
    : html`<span class="rel-table missing" title="不在本次扫描的表中">${n}</span>`);
  return html`
    <div class="relations">
      <div class="rel-title">关联</div>
      <ul>${relations.map((r) => html`
        <li class="rel ${r.outgoing ? 'out' : 'in'}">
          <span class="rel-dir">${r.outgoing ? '引用' : '被引用'}</span>
          <code class="rel-key">${r.key.name}</code>
          <span class="rel-cols">(${columnList(r.columns)})</span>
          <span class="rel-arrow">${r.outgoing ? '→' : '←'}</span>
          ${table(r.other)}
          <span class="rel-other-cols">(${columnList(r.otherColumns)})</span>
        </li>`)}
      </ul>
    </div>`;
}

// Opens the panel of the table named `name` among the panels of `container`, shows it even
// when the search hid it (the search is cleared then), scrolls to it and marks it selected.
function showTable(container, search, name) {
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

/* ---- documentation ---- */

// Reads the chosen scan's schema and its comments, and renders them.
async function loadSchema() {
  const id = $('d_scan').value;
  if (!id) {
    state.schema = null;
    state.docComments = {};
    $('docToolbar').style.display = 'none';
    $('docSearch').style.display = 'none';
    $('diffPanel').style.display = 'none';
    $('diffResult').replaceChildren();
    $('schemaView').replaceChildren();
    return;
  }
  $('docToolbar').style.display = 'flex';
  $('docSearch').style.display = 'block';
  setDocView(state.docMode);
  const [r, cm] = await Promise.all([
    api('/schema?scan_id=' + encodeURIComponent(id)),
    api('/comments?scan_id=' + encodeURIComponent(id)),
  ]);
  if (isErr(r) || r === null || typeof r !== 'object') {
    // Nothing stale stays on screen under another scan's name.
    state.schema = null;
    render($('schemaView'), html`<div class="alert err">无法读取该扫描记录：${errText(r, '应答为空')}</div>`);
    return;
  }
  // Without its comments the view still shows the database's own.
  if (isErr(cm)) toast('读取注释失败：' + errText(cm), 'warn');
  state.docComments = cm && typeof cm === 'object' && !Array.isArray(cm) && !isErr(cm) ? cm : {};
  state.schema = r;
  await showWritebackFor(r.conn_id);
  renderSchema();
}

// Offers the write-back script unless the scan's database is SQLite, which keeps no comments.
async function showWritebackFor(connId) {
  let conn = state.conns.find((c) => String(c.id) === String(connId));
  if (!conn) conn = list(await api('/connections')).find((c) => c && String(c.id) === String(connId));
  const sqlite = Boolean(conn && conn.db_type === 'sqlite');
  $('wbTools').style.display = sqlite ? 'none' : '';
  $('wbNone').style.display = sqlite ? '' : 'none';
}

function setDocView(mode) {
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

function renderSchema() {
  const s = state.schema;
  if (state.docMode === 'markdown') {
    renderMarkdownPreview();
    return;
  }
  const tables = list(s.tables);
  const rel = relationIndex(s);
  // Each panel carries its table's name, which the relation links look for; its sample
  // rows are made when it opens.
  render($('schemaView'), html`
    <h3 class="schema-title">${s.database} · ${tables.length} 张表</h3>
    ${tables.map((t) => {
      const cols = list(t.columns);
      const name = String(t.name ?? '');
      return html`
        <details class="panel" data-table="${name}">
          <summary><span class="mono">${t.name}</span><span class="muted">(${cols.length} 字段)</span></summary>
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
          <div class="samples"></div>
        </details>`;
    })}`);
  showCoverage($('schemaView'), $('d_scan').value);
}

// A sample value as the table shows it: JSON for objects, cut after SAMPLE_CHARS characters.
const SAMPLE_CHARS = 60;
function sampleText(v) {
  const s = typeof v === 'object' ? JSON.stringify(v) : String(v);
  const chars = Array.from(s);
  return chars.length > SAMPLE_CHARS ? chars.slice(0, SAMPLE_CHARS - 1).join('') + '…' : s;
}

// Fills an opened table panel's sample rows, once: the columns in the table's order, NULL
// marked as such, the whole value in the cell's title where it is cut.
function fillSamples(panel) {
  const box = panel.querySelector('.samples');
  if (!box || box.dataset.filled || !state.schema) return;
  const t = list(state.schema.tables).find((x) => x && String(x.name ?? '') === panel.dataset.table);
  if (!t) return;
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

// The service's Markdown dictionary of the chosen scan, the very text "导出 Markdown"
// downloads; an error object when it cannot be had.
async function fetchMarkdown(id) {
  try {
    const res = await fetch(API + '/export/markdown/' + encodeURIComponent(id));
    if (!res.ok) return { error: res.status === 404 ? '未找到记录' : 'HTTP ' + res.status };
    return await res.text();
  } catch (e) {
    return { error: '无法连接 Qelva 服务' };
  }
}

// Shows the exported Markdown as a document, its relation diagram drawn in place of the
// Mermaid text.
async function renderMarkdownPreview() {
  const id = $('d_scan').value;
  const schema = state.schema;
  const md = await fetchMarkdown(id);
  // The view may have moved on while the document was made.
  if (state.docMode !== 'markdown' || $('d_scan').value !== id || state.schema !== schema) return;
  if (isErr(md)) {
    render($('schemaView'), html`<div class="alert err">无法生成 Markdown 预览：${errText(md)}</div>`);
    return;
  }
  // mdToHtml escapes every piece of its input.
  render($('schemaView'), html`<div class="card md-view">${raw(mdToHtml(md, true))}</div>`);
  const slot = $('schemaView').querySelector('.md-diagram');
  if (slot) slot.appendChild(schemaDiagram(schema));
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

// Hides the table panels whose text does not contain the search text.
function filterPanels(container, text) {
  const q = text.toLowerCase();
  container.querySelectorAll('details.panel').forEach((p) => {
    p.style.display = !q || p.textContent.toLowerCase().includes(q) ? '' : 'none';
  });
}

function filterSchema() { filterPanels($('schemaView'), $('docSearch').value); }

// Downloads the service's HTML or Markdown document of the chosen scan.
async function exportDoc(type) {
  const id = $('d_scan').value;
  if (!id) return;
  let res;
  try {
    res = await fetch(API + '/export/' + type + '/' + encodeURIComponent(id));
  } catch (e) {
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

// The table-mode body of the print page; the print page has no style sheet of ours.
function printTables(s) {
  const cell = 'border:1px solid #ddd;padding:4px 8px;text-align:left';
  const rel = relationIndex(s);
  // A table's relations as a list of text lines, as the documentation view lists them.
  const relations = (name) => {
    const rs = rel.of(name);
    if (!rs.length) return '';
    return html`
      <p style="margin:0 0 4px;font-weight:600">关联</p>
      <ul style="margin:0 0 16px;padding-left:18px;font-size:12px">${rs.map((r) => html`
        <li>${r.outgoing ? '引用' : '被引用'} <code>${r.key.name}</code> (${columnList(r.columns)})
          ${r.outgoing ? ' → ' : ' ← '}<code>${r.other}</code> (${columnList(r.otherColumns)})</li>`)}
      </ul>`;
  };
  return html`
    <h1>${s.database} 数据字典</h1>
    ${list(s.tables).map((t) => {
      const cols = list(t.columns);
      return html`
        <h2 style="font-family:monospace">${t.name} <span style="font-weight:normal;color:#888">(${cols.length} 字段)</span></h2>
        <table style="width:100%;border-collapse:collapse">
          <thead><tr style="background:#f0f0f0">
            ${['字段', '类型', '可空', '键', '注释'].map((h) => html`<th style="${cell}">${h}</th>`)}
          </tr></thead>
          <tbody>${cols.map((c) => html`
            <tr>
              <td style="${cell}"><code>${c.name}</code></td>
              <td style="${cell}"><code>${c.type}</code></td>
              <td style="${cell}">${c.nullable ? '是' : '否'}</td>
              <td style="${cell}">${c.key}</td>
              <td style="${cell}">${c.comment ? c.comment : '—'}</td>
            </tr>`)}
          </tbody>
        </table>
        ${relations(String(t.name ?? ''))}`;
    })}`;
}

// The print page's own style; it does not load the application's style sheet.
const PRINT_STYLE = '@page{margin:15mm}' +
  'body{font-family:-apple-system,sans-serif;color:#222;line-height:1.5}' +
  'code{background:#f4f4f4;font-size:13px;padding:1px 4px;border-radius:3px}' +
  'table{font-size:12px;border-collapse:collapse;width:100%;margin-bottom:16px}' +
  'th,td{border:1px solid #ddd;padding:4px 8px;text-align:left}' +
  'h1{font-size:22px}h2{font-size:16px;border-bottom:2px solid #eee;padding-bottom:4px}' +
  'blockquote{margin:8px 0;padding-left:10px;border-left:3px solid #ccc;color:#666}' +
  'pre{background:#f4f4f4;padding:8px 10px;border-radius:3px;white-space:pre-wrap}pre code{padding:0}';

// Opens a print-ready page of the chosen scan and its print dialogue.
async function exportPDF() {
  const id = $('d_scan').value;
  if (!id) return;
  let s = state.schema;
  if (!s) {
    s = await api('/schema?scan_id=' + encodeURIComponent(id));
    if (isErr(s) || s === null || typeof s !== 'object') {
      toast('导出失败：' + errText(s, '未找到记录'), 'bad');
      return;
    }
  }
  let body = printTables(s);
  if (state.docMode === 'markdown') {
    const md = await fetchMarkdown(id);
    if (isErr(md)) { toast('导出失败：' + errText(md), 'bad'); return; }
    // mdToHtml escapes every piece of its input.
    body = raw(mdToHtml(md));
  }
  const w = window.open('', '_blank');
  if (!w) return;
  const page = html`
    <!doctype html><html><head><meta charset="utf-8">
    <title>${s.database} 数据字典</title>
    <style>${raw(PRINT_STYLE)}</style>
    </head><body>${body}
    <script>window.addEventListener("load",function(){setTimeout(function(){window.print();},300);});</script>
    </body></html>`;
  w.document.write(String(page));
  w.document.close();
}

/* ---- version comparison ---- */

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

function toggleDiffPanel() {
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

function refreshDiffB() {
  const cands = diffScanList();
  if (!cands) return;
  render($('diffB'), diffOptions(cands, $('diffA').value));
}

// Rebuilds an open comparison panel from the current scan lists, keeping the chosen versions
// that are still listed; the panel closes when fewer than two versions are left.
function refreshDiffPanel() {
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

async function loadDiff() {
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

/* ---- comments ---- */

// Reads and renders the chosen scan's tables and columns with their comments. Each panel
// carries its table's name and each row its column's name, the empty name for the row of
// the table's own comment; the view's connection and database are kept in
// state.commentScope for as long as these rows are shown.
async function loadComments() {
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
function saveCommentInput(input) {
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

function filterComments() { filterPanels($('commentView'), $('commentSearch').value); }

/* ---- settings ---- */

async function loadSettings() {
  const r = await api('/settings');
  if (isErr(r) || r === null || typeof r !== 'object') {
    toast('读取设置失败：' + errText(r), 'bad');
    return;
  }
  const key = $('set_key');
  key.value = '';
  key.placeholder = r.ai_key ? '已配置（留空则不修改）' : '请输入 API Key';
  $('set_base').value = r.ai_base_url || '';
  $('set_model').value = r.ai_model || '';
  $('set_prompt').value = r.system_prompt || '';
  $('set_masking').value = r.sample_masking || 'off';
  $('set_masking').dataset.loaded = $('set_masking').value;
}

async function saveSettings() {
  const body = {
    ai_base_url: $('set_base').value,
    ai_model: $('set_model').value,
    system_prompt: $('set_prompt').value,
  };
  const masking = $('set_masking');
  if (masking.value !== masking.dataset.loaded) body.sample_masking = masking.value;
  const key = $('set_key').value.trim();
  if (key) body.ai_key = key;
  const r = await postJSON('/settings', body);
  if (r !== null && typeof r === 'object' && !isErr(r)) {
    toast('已保存', 'ok');
    loadSettings();
  } else {
    toast(errText(r, '保存失败'), 'bad');
  }
}

/* ---- review and coverage (comments, documentation and dashboard views) ---- */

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
async function acceptComments(el, all) {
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

// Shows a coverage object on `el` as "含义 80% · 审核 60%" after its text (data-cov, drawn
// by the style sheet, so the element's own text stays as it was).
function setCoverage(el, c, prefix) {
  el.dataset.cov = (prefix || '') + '含义 ' + c.described_pct + '% · 审核 ' + c.reviewed_pct + '%';
  el.dataset.covLevel = c.described_pct < 50 ? 'bad' : c.described_pct < 100 ? 'warn' : 'ok';
  el.title = '有含义的字段 ' + c.described + '/' + c.columns + '，已审核 ' + c.reviewed + '/' + c.columns;
}

// Reads the scan's coverage and shows it on each table panel of `container`, which carry
// the shares for sorting in data-described and data-reviewed, and the whole scan's above.
async function showCoverage(container, scanId) {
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
function sortByCoverage(container) {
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

// Downloads the chosen scan's comment write-back script.
async function downloadWriteback() {
  const id = $('d_scan').value;
  if (!id) return;
  let res;
  try {
    res = await fetch(API + '/export/writeback/' + encodeURIComponent(id) + '?scope=' + $('wbScope').value);
  } catch (e) {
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

/* ---- long work: progress, cancel, re-ask, finding a running job after a reload ---- */

const PHASE_TEXT = {
  connecting: '连接数据库',
  reading_structure: '读取表结构',
  asking_ai: 'AI 推断',
  storing: '保存结果',
};
const JOB_POLL_MS = 500;

// A fresh id for a job the page starts, so that its progress can be asked for at once.
function newJobId() {
  const bytes = new Uint8Array(8);
  crypto.getRandomValues(bytes);
  return 'p' + Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

// "42 秒", "3 分 05 秒", "1 时 02 分".
function fmtDuration(ms) {
  const s = Math.max(0, Math.round(Number(ms) / 1000));
  if (s < 60) return s + ' 秒';
  const p = (n) => String(n).padStart(2, '0');
  if (s < 3600) return Math.floor(s / 60) + ' 分 ' + p(s % 60) + ' 秒';
  return Math.floor(s / 3600) + ' 时 ' + p(Math.floor(s / 60) % 60) + ' 分';
}

// The progress box of one job: phase, bar, counts, elapsed time, estimate, cancel button.
function jobProgressView(p) {
  const ai = p.phase === 'asking_ai' || p.phase === 'storing';
  const done = ai ? p.ai_done : p.tables_read;
  const total = ai ? p.ai_total : p.tables_total;
  const bar = total > 0
    ? html`<progress class="job-bar" max="${total}" value="${done}"></progress>`
    : html`<progress class="job-bar"></progress>`;
  return html`
    <div class="job-progress" data-job="${p.id}" data-phase="${p.phase}">
      <div class="job-head">
        <span class="spinner"></span>
        <span class="job-phase">${PHASE_TEXT[p.phase] || p.phase}${p.cancel_requested ? '（正在取消…）' : ''}</span>
        <button class="btn sm ghost danger" type="button" data-action="cancel-job" data-job="${p.id}">取消</button>
      </div>
      ${bar}
      <div class="job-figures">
        <span class="job-tables">表 ${p.tables_read} / ${p.tables_total}</span>
        <span class="job-ai">AI ${p.ai_done} / ${p.ai_total}${p.ai_failed ? ` · 失败 ${p.ai_failed}` : ''}</span>
        <span class="job-retries">重试 ${p.retries}</span>
        <span class="job-elapsed">已用 ${fmtDuration(p.elapsed_ms)}</span>
        <span class="job-estimate">预计剩余 ${p.estimate_ms == null ? '估算中…' : fmtDuration(p.estimate_ms)}</span>
      </div>
    </div>`;
}

// Polls the job's progress into `el` while it runs; returns the function that stops it and
// empties `el`. Asked before the job is registered, the service answers 404: the next poll
// tries again.
function watchJob(id, el) {
  let stopped = false;
  let timer = 0;
  const poll = async () => {
    const p = await api('/jobs/progress?id=' + encodeURIComponent(id));
    if (stopped) return;
    if (!isErr(p) && p && p.state === 'running') render(el, jobProgressView(p));
    timer = setTimeout(poll, JOB_POLL_MS);
  };
  timer = setTimeout(poll, 0);
  return () => { stopped = true; clearTimeout(timer); el.replaceChildren(); };
}

// Resolves with the job's last progress once it no longer runs (null once it is forgotten),
// showing its progress in `el` meanwhile: for a job this page did not start (a reload).
function followJob(id, el) {
  return new Promise((resolve) => {
    const poll = async () => {
      const p = await api('/jobs/progress?id=' + encodeURIComponent(id));
      if (isErr(p) || !p) { resolve(null); return; }
      if (p.state !== 'running') { resolve(p); return; }
      render(el, jobProgressView(p));
      setTimeout(poll, JOB_POLL_MS);
    };
    poll();
  });
}

// Shows the answer of a cancelled job in `el`; true when `r` is one.
function showCancelled(r, el) {
  if (!(r && r.cancelled === true)) return false;
  render(el, html`<div class="alert warn">已取消，未保存任何内容</div>`);
  toast('已取消', 'warn');
  return true;
}

// Asks the service to stop the job named by the button.
async function cancelJob(el) {
  el.disabled = true;
  const r = await postForm('/jobs/cancel', { id: el.dataset.job });
  if (isErr(r)) {
    el.disabled = false;
    toast('无法取消：' + errText(r), 'bad');
  }
}

// Asks the AI again for the chosen scan's tables that lack AI comments, then shows them.
async function reaskFailed() {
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

// After a reload: shows a scan or re-ask that is still running, and how it ends.
async function resumeJobs() {
  const jobs = list(await api('/jobs')).filter((j) => j && j.state === 'running');
  for (const job of jobs) {
    const scan = job.kind === 'scan';
    if (scan && state.scanning) continue;
    let box = scan ? $('scanProgress') : $('reaskProgress');
    if (scan) navTo('scan');
    render(box, jobProgressView(job));
    const end = await followJob(job.id, box);
    box.replaceChildren();
    if (!end) continue;
    if (scan) box = $('scanResult');
    if (end.state === 'cancelled') render(box, html`<div class="alert warn">已取消，未保存任何内容</div>`);
    else if (end.state === 'failed') render(box, html`<div class="alert err">${end.failure || '失败'}</div>`);
    else render(box, html`<div class="alert ok">✅ ${scan ? '扫描完成' : '重新推断完成'}（${fmtDuration(end.elapsed_ms)}）</div>`);
    if (scan) loadScans();
  }
}

/* =====================================================================
 * events — one delegated listener per view root, dispatching on data-action; start-up
 * ===================================================================== */

// For each `type` event inside `root`, runs actions[name](el, event), where el is the
// nearest element inside root with data-action="name". Names no table knows are ignored,
// so an event that bubbles on from an inner view root to an outer one runs once.
function delegate(root, type, actions) {
  root.addEventListener(type, (event) => {
    const el = event.target instanceof Element ? event.target.closest('[data-action]') : null;
    if (!el || !root.contains(el)) return;
    const name = el.dataset.action;
    if (Object.hasOwn(actions, name)) actions[name](el, event);
  });
}

// Binds a view's action tables, { click: {...}, change: {...}, ... }, on its root element.
function bindView(root, tables) {
  for (const [type, actions] of Object.entries(tables)) delegate(root, type, actions);
}

// The shell: sidebar navigation, the menu button and the overlay on narrow screens.
bindView(document.body, {
  click: {
    'toggle-sidebar': () => toggleSidebar(),
    nav: (el) => nav(el, el.dataset.view),
  },
});

// Rows of the dashboard's scan list carry their scan's id in data-id.
bindView($('v-dashboard'), {
  click: {
    'nav-to': (el) => navTo(el.dataset.view),
    'dash-all': () => toggleDashAll(),
    'delete-scan': (el) => deleteScan(el.closest('[data-id]').dataset.id),
  },
});

// Connection cards carry their record's id in data-id.
bindView($('v-connections'), {
  click: {
    'new-conn': () => showConnForm(),
    'add-demo': () => addDemo(),
    'save-conn': () => saveConn(),
    'cancel-conn': () => hideConnForm(),
    'test-conn': () => testConn(),
    'edit-conn': (el) => pickConn(el.closest('[data-id]').dataset.id),
    'delete-conn': (el) => deleteConn(el.closest('[data-id]').dataset.id),
  },
  change: { 'db-type': () => onDbTypeChange() },
});

bindView($('v-scan'), {
  click: { scan: () => doScan(), 'cancel-job': (el) => cancelJob(el) },
  change: { 'pick-conn': () => loadDbs() },
});

// A table panel of the documentation view makes its sample rows when it first opens
// ("toggle" does not bubble, so it is caught on its way down).
$('schemaView').addEventListener('toggle', (event) => {
  const panel = event.target;
  if (panel instanceof HTMLDetailsElement && panel.open && panel.matches('details.panel')) fillSamples(panel);
}, true);

bindView($('v-docs'), {
  click: {
    export: (el) => exportDoc(el.dataset.format),
    'export-pdf': () => exportPDF(),
    'toggle-diff': () => toggleDiffPanel(),
    'delete-scan': () => deleteScan($('d_scan').value),
    'doc-mode': (el) => setDocView(el.dataset.mode),
    diff: () => loadDiff(),
    writeback: () => downloadWriteback(),
    'sort-coverage': () => sortByCoverage($('schemaView')),
    'show-table': (el, event) => {
      event.preventDefault();
      if (state.docMode !== 'table') setDocView('table');
      showTable($('schemaView'), $('docSearch'), el.dataset.target);
    },
  },
  change: {
    'pick-scan': () => loadSchema(),
    'pick-diff-a': () => refreshDiffB(),
  },
  input: { search: () => filterSchema() },
});

bindView($('v-comments'), {
  click: {
    reask: () => reaskFailed(),
    'cancel-job': (el) => cancelJob(el),
    'show-table': (el, event) => {
      event.preventDefault();
      showTable($('commentView'), $('commentSearch'), el.dataset.target);
    },
    accept: (el) => acceptComments(el, false),
    'accept-all': (el) => acceptComments(el, true),
    'sort-coverage': () => sortByCoverage($('commentView')),
  },
  change: {
    'pick-scan': () => loadComments(),
    'save-comment': (el) => saveCommentInput(el),
  },
  input: { search: () => filterComments() },
});

bindView($('v-settings'), {
  click: { 'save-settings': () => saveSettings() },
});

// A sidebar left open on a narrow window closes when the window grows wide.
window.addEventListener('resize', () => {
  if (window.innerWidth > 768 && sidebar().classList.contains('open')) toggleSidebar();
});

loadDashStats();
loadConns();
loadScans();
resumeJobs();
