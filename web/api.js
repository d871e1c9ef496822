// The service's JSON API, and the access-token login a 401 asks for. Views reach the
// service only through this module.
//
// Exports: api, postJSON, postForm, listScans, fetchFile, fetchMarkdown, isErr, errText,
// bindLogin.

import { $, bindView, toast } from './ui.js';

const API = '/api';

// The answer body as JSON, whatever the status. A request that gets no answer, or an
// answer that is not JSON, comes back as an error object so callers need one check.
// A 401 asks for the access token (see login below) and, once logged in, sends the
// request again.
export async function api(path, opts) {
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
export function postJSON(path, body) {
  return api(path, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  });
}

// POST with a form body (application/x-www-form-urlencoded) of these fields.
export function postForm(path, fields) {
  return api(path, {
    method: 'POST',
    headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
    body: new URLSearchParams(fields).toString(),
  });
}

// The scan records without their schema texts, in stored order; of one connection when
// `connId` is given. The schema of a scan is read only when the scan is opened.
export function listScans(connId) {
  return api('/scans?light=1' + (connId ? '&conn_id=' + encodeURIComponent(connId) : ''));
}

// The raw answer to a GET of a file the service makes (an export, a script), whatever its
// status; an error object when no answer came.
export async function fetchFile(path) {
  await addressLogin;
  try {
    return await fetch(API + path);
  } catch (e) {
    return { error: '无法连接 Qelva 服务' };
  }
}

// The service's Markdown dictionary of the chosen scan, the very text "导出 Markdown"
// downloads, or with `tables` its start: the title and that many tables; an error object
// when it cannot be had.
export async function fetchMarkdown(id, tables = 0) {
  const res = await fetchFile('/export/markdown/' + encodeURIComponent(id) + (tables ? '?tables=' + tables : ''));
  if (isErr(res)) return res;
  if (!res.ok) return { error: res.status === 404 ? '未找到记录' : 'HTTP ' + res.status };
  try {
    return await res.text();
  } catch (e) {
    return { error: '无法连接 Qelva 服务' };
  }
}

// An error answer: an object with an "error" member.
export function isErr(r) {
  return r !== null && typeof r === 'object' && !Array.isArray(r) && 'error' in r;
}

// The message of an error answer, never empty.
export function errText(r, fallback) {
  const m = r && r.error;
  return m === undefined || m === null || m === '' ? fallback || '请求失败' : String(m);
}

/* A service shared beyond this machine answers 401 until the page shows its access token,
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

// Binds the login prompt's form and buttons.
export function bindLogin() {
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
}
