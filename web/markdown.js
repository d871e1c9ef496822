// The small Markdown subset the service writes its dictionary in, as markup.
//
// Exports: mdInline, mdToHtml, renderMarkdown.

import { esc, raw, render } from './markup.js';

// Inline Markdown as markup text: code spans (of any fence length, one blank dropped at
// each end as Markdown does), and in the text between them bold and links to http(s)
// addresses only; every piece escaped first.
export function mdInline(text) {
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
export function mdToHtml(md, diagramSlot = false) {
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

// A document of more sections than this is windowed; a shorter one is put in whole.
const SECTIONS_ALL = 60;
// The window: the sections within this many screen heights of what is on screen.
const SECTION_SCREENS = 1.5;
// Rows of a table in one piece of a windowed document.
const SECTION_ROWS = 100;

// The document cut before each "# " or "## " heading outside a fenced block, and a long
// table (the coverage of every table) cut every SECTION_ROWS rows, each piece under the
// table's own head again.
function sections(md) {
  const out = [];
  let cur = [];
  let fenced = false;
  let head = null; // the head and rule lines of the table being read
  let rows = 0;
  for (const line of String(md).split('\n')) {
    if (line.startsWith('```')) fenced = !fenced;
    const row = !fenced && line.startsWith('|');
    if (!fenced && (line.startsWith('# ') || line.startsWith('## ')) && cur.length) {
      out.push(cur);
      cur = [];
    }
    if (!row) {
      head = null;
    } else if (head === null) {
      head = [line];
      rows = 0;
    } else if (head.length === 1) {
      head.push(line);
    } else if (++rows > SECTION_ROWS) {
      out.push(cur);
      cur = head.slice();
      rows = 1;
    }
    cur.push(line);
  }
  if (cur.length) out.push(cur);
  return out;
}

// Shows Markdown `md` in `container` as markup (mdToHtml), each Mermaid block as what
// drawDiagram(slot) draws in its place. A long document is windowed by sections: only
// the sections near what is on screen are in the page, the first screen comes first, and
// the space of the others is kept from their line counts until they are seen. Returns a
// function that stops following the page's scrolling.
export function renderMarkdown(container, md, drawDiagram) {
  const parts = sections(md);
  const fill = (el) => {
    for (const slot of el.querySelectorAll('.md-diagram')) {
      if (!slot.firstChild) drawDiagram(slot);
    }
  };
  if (parts.length <= SECTIONS_ALL) {
    render(container, raw(mdToHtml(md, true)));
    fill(container);
    return () => {};
  }
  const top = document.createElement('div');
  const bottom = document.createElement('div');
  container.replaceChildren(top, bottom);
  const heights = new Float64Array(parts.length);
  let perLine = 0;
  const estimate = (k) => heights[k] || 40 + parts[k].length * (perLine || 34);
  const rendered = new Map();
  let from = 0;
  let to = 0;
  const section = (k) => {
    const el = document.createElement('div');
    el.className = 'md-section';
    render(el, raw(mdToHtml(parts[k].join('\n'), true)));
    rendered.set(k, el);
    return el;
  };
  const update = () => {
    const screen = window.innerHeight || 800;
    const y = -top.getBoundingClientRect().top;
    // The window from the estimated offsets.
    let at = 0;
    let a = 0;
    while (a < parts.length && at + estimate(a) < y - SECTION_SCREENS * screen) at += estimate(a++);
    let b = a;
    let end = at;
    while (b < parts.length && end < y + (1 + SECTION_SCREENS) * screen) end += estimate(b++);
    if (b === a) b = Math.min(parts.length, a + 1);
    for (const [k, el] of rendered) {
      if (k >= a && k < b) continue;
      el.remove();
      rendered.delete(k);
    }
    const make = (p, q) => {
      const out = [];
      for (let k = p; k < q; k++) out.push(section(k));
      return out;
    };
    if (!rendered.size) {
      top.after(...make(a, b));
    } else {
      top.after(...make(a, Math.min(from, b)));
      bottom.before(...make(Math.max(to, a), b));
    }
    from = a;
    to = b;
    let lines = 0;
    let measured = 0;
    for (const [k, el] of rendered) {
      heights[k] = el.offsetHeight || heights[k];
      lines += parts[k].length;
      measured += heights[k];
    }
    if (lines) perLine = measured / lines;
    let before = 0;
    for (let k = 0; k < a; k++) before += estimate(k);
    let after = 0;
    for (let k = b; k < parts.length; k++) after += estimate(k);
    top.style.height = before + 'px';
    bottom.style.height = after + 'px';
    for (const el of rendered.values()) fill(el);
  };
  let frame = 0;
  const onScroll = () => {
    if (!frame) frame = requestAnimationFrame(() => { frame = 0; update(); });
  };
  document.addEventListener('scroll', onScroll, true);
  window.addEventListener('resize', onScroll);
  update();
  return () => {
    document.removeEventListener('scroll', onScroll, true);
    window.removeEventListener('resize', onScroll);
    if (frame) cancelAnimationFrame(frame);
  };
}
