// Markup from data and text formats, shared by the application and the exported page.
//
// Markup from data is written as html`...`: every interpolated value is escaped unless it
// is itself markup (the result of html`...` or raw(...)), arrays are joined, null and
// undefined are empty; a line break in the template and the indentation after it are
// dropped. render() puts only such markup into the page, so a template that forgets
// escaping cannot be written by accident. Single values go in as textContent.
//
// Exports: html, raw, render, esc, list, fmtTime, fmtDuration.

// Markup that is safe to insert as it is. Made only by html`...` and raw().
class SafeHtml {
  constructor(text) { this.text = text; }
  toString() { return this.text; }
}

// Text made safe for markup, as element text or double-quoted attribute value.
export function esc(s) {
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
export function html(strings, ...values) {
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
export function raw(text) { return new SafeHtml(String(text)); }

// Replaces the content of `el` with markup made by html`...` or raw().
export function render(el, markup) {
  if (!(markup instanceof SafeHtml)) throw new TypeError('render() takes html`...` markup');
  el.innerHTML = markup.text;
}

// A list from an answer; null, missing or anything else counts as empty.
export function list(v) { return Array.isArray(v) ? v : []; }

// "YYYY-MM-DD HH:MM" in local time; "—" for nothing; unreadable text as it came.
export function fmtTime(s) {
  if (s === null || s === undefined || s === '') return '—';
  const d = new Date(s);
  if (isNaN(d.getTime())) return String(s);
  const p = (n) => String(n).padStart(2, '0');
  return String(d.getFullYear()).padStart(4, '0') + '-' + p(d.getMonth() + 1) + '-' + p(d.getDate()) +
    ' ' + p(d.getHours()) + ':' + p(d.getMinutes());
}

// "42 秒", "3 分 05 秒", "1 时 02 分".
export function fmtDuration(ms) {
  const s = Math.max(0, Math.round(Number(ms) / 1000));
  if (s < 60) return s + ' 秒';
  const p = (n) => String(n).padStart(2, '0');
  if (s < 3600) return Math.floor(s / 60) + ' 分 ' + p(s % 60) + ' 秒';
  return Math.floor(s / 3600) + ' 时 ' + p(Math.floor(s / 60) % 60) + ' 分';
}
