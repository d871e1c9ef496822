// The small Markdown subset the service writes its dictionary in, as markup.
//
// Exports: mdInline, mdToHtml.

import { esc } from './markup.js';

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
