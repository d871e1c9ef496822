// The 连接配置 view: the connection cards and the form that adds or edits one.
//
// Exports: loadConns, showConnForm, hideConnForm, addDemo, saveConn, testConn, deleteConn,
// pickConn, onDbTypeChange.

import { api, postJSON, isErr, errText } from '../api.js';
import { list, html, render } from '../markup.js';
import { state } from '../state.js';
import { $, toast, toastConfirm } from '../ui.js';
import { EMPTY_OPTION } from './scan.js';

const DB_DEFAULT_PORT = { mysql: '3306', postgresql: '5432', sqlserver: '1433' };

const DB_BADGE = {
  mysql: { label: 'MySQL', color: '#3ecf8e' },
  postgresql: { label: 'PostgreSQL', color: '#4f9dff' },
  sqlserver: { label: 'SQL Server', color: '#f2545b' },
  sqlite: { label: 'SQLite', color: '#b58cff' },
};

function badge(type) {
  const b = DB_BADGE[type];
  if (!b) return html`<span class="badge other muted">${type}</span>`;
  return html`<span class="badge" style="color:${b.color};background:${b.color}22">${b.label}</span>`;
}

// Reads the connections, renders the cards and fills the scan view's connection list.
export async function loadConns() {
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
export function showConnForm() {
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
export async function addDemo() {
  const r = await postJSON('/connections/demo', {});
  if (isErr(r)) { toast(errText(r), 'bad'); return; }
  toast('已添加示例数据库', 'ok');
  loadConns();
}

export function hideConnForm() { $('connFormCard').style.display = 'none'; }

// The port follows the type only while it holds one of the default ports.
export function onDbTypeChange() {
  showFileFields();
  const port = $('f_port');
  if (Object.values(DB_DEFAULT_PORT).includes(port.value)) {
    port.value = DB_DEFAULT_PORT[$('f_dbtype').value] || port.value;
  }
}

// Opens the form on a stored connection; an empty password keeps the stored one.
export function pickConn(id) {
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

export async function saveConn() {
  const { id, ...rest } = connFormBody();
  const r = await postJSON('/connections/save', { id, name: $('f_name').value, ...rest });
  if (isErr(r)) { toast(errText(r), 'bad'); return; }
  hideConnForm();
  loadConns();
}

export async function testConn() {
  const r = await postJSON('/connections/test', connFormBody());
  if (r && r.ok) toast(String(r.ok), 'ok');
  else toast(errText(r, '连接失败'), 'bad');
}

export async function deleteConn(id) {
  if (!(await toastConfirm('确认删除此连接？'))) return;
  const r = await api('/connections/delete?id=' + encodeURIComponent(id));
  if (isErr(r)) { toast(errText(r), 'bad'); return; }
  loadConns();
}
