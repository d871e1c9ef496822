// The page's common parts: elements by id, toasts, confirmation toasts and the delegated
// event tables every view binds its actions with.
//
// Exports: $, toast, toastConfirm, delegate, bindView.

import { html, render } from './markup.js';

// The element with that id.
export function $(id) { return document.getElementById(id); }

// A passing notification; type "ok" (default), "warn" or "bad".
export function toast(msg, type) {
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
export function toastConfirm(msg) {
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

// For each `type` event inside `root`, runs actions[name](el, event), where el is the
// nearest element inside root with data-action="name". Names no table knows are ignored,
// so an event that bubbles on from an inner view root to an outer one runs once.
export function delegate(root, type, actions) {
  root.addEventListener(type, (event) => {
    const el = event.target instanceof Element ? event.target.closest('[data-action]') : null;
    if (!el || !root.contains(el)) return;
    const name = el.dataset.action;
    if (Object.hasOwn(actions, name)) actions[name](el, event);
  });
}

// Binds a view's action tables, { click: {...}, change: {...}, ... }, on its root element.
export function bindView(root, tables) {
  for (const [type, actions] of Object.entries(tables)) delegate(root, type, actions);
}
