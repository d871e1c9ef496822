// The foreign keys between the tables of a schema answer, and the "关联" list that shows
// them; shared by the application and the exported page.
//
// A table's "foreign_keys" (absent: none) name the referenced table as the answer names
// tables ("name", qualified where the table lies outside the home schema), so a target is
// found by comparing names whole, never by taking a name apart.
//
// Exports: compareText, foreignKeyList, relationIndex, columnList, relationsList,
// relationsText.

import { list, html } from './markup.js';

// Text order by Unicode code point, as the service sorts names (byte order of UTF-8).
export function compareText(a, b) {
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
export function foreignKeyList(v) {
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
export function relationIndex(s) {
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

// Column names as code, joined by ", ".
export function columnList(names) { return names.map((c, i) => html`${i ? ', ' : ''}<code>${c}</code>`); }

// A table's "关联" list: one entry per relation of `rel` (see relationIndex), naming the
// other table as a link that shows it (data-action "show-table", the name in data-target),
// or as text when the schema has no table of that name.
export function relationsList(rel, name) {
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

// The text of a table's "关联" list (relationsList), as the search reads it.
export function relationsText(rel, name) {
  const relations = rel.of(name);
  if (!relations.length) return '';
  return '关联\n' + relations.map((r) => [r.outgoing ? '引用' : '被引用', r.key.name, '(' + r.columns.join(', ') + ')',
    r.outgoing ? '→' : '←', r.other, '(' + r.otherColumns.join(', ') + ')'].join('\n')).join('\n');
}
