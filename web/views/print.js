// The print page behind 导出 PDF: the chosen scan as plain tables, or its Markdown
// document, in a window of its own with its print dialogue.
//
// Exports: exportPDF.

import { api, isErr, errText, fetchMarkdown } from '../api.js';
import { mdToHtml } from '../markdown.js';
import { list, html, raw } from '../markup.js';
import { relationIndex, columnList } from '../relations.js';
import { state } from '../state.js';
import { $, toast } from '../ui.js';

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
export async function exportPDF() {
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
