// Qelva's relation diagrams, shared by the application (its Markdown preview) and the
// exported documentation page, which carries this module inside its own script. An ES
// module with no imports, touching the document only inside its functions. Every drawing
// is SVG made here through the DOM (text through textContent), laid out in layers so that
// no two table boxes overlap; lines between layers pass through space kept free for them
// (only a line closing a cycle within one row, and a line to a much-referenced table shown
// on pointing, may cross a box).
//
// Exports: relationDiagram, windowDiagram (a large diagram kept to the part in view),
// highlight, and the pieces the exported page draws its own diagrams with: BOX_H, svgEl,
// boxLabel, tableBox, edgePath, arrowHead.

const SVG_NS = 'http://www.w3.org/2000/svg';
export const BOX_H = 28;
const LABEL_MAX = 34;  // longer names are cut, the full name shows as the box's tooltip

// An SVG element with the given attributes.
export function svgEl(tag, attrs) {
  const el = document.createElementNS(SVG_NS, tag);
  for (const k in attrs) el.setAttribute(k, attrs[k]);
  return el;
}

let measureCtx = null;
const labelCache = new Map();
// A name as a box shows it, and the box's width in pixels.
export function boxLabel(name) {
  let got = labelCache.get(name);
  if (got) return got;
  if (!measureCtx) {
    measureCtx = document.createElement('canvas').getContext('2d');
    measureCtx.font = '12px ' + getComputedStyle(document.documentElement).getPropertyValue('--mono');
  }
  const chars = Array.from(name.replace(/[\u0000-\u001f\u007f]/g, ' '));
  const text = chars.length > LABEL_MAX ? chars.slice(0, LABEL_MAX - 1).join('') + '…' : chars.join('');
  got = { text, width: Math.max(64, Math.ceil(measureCtx.measureText(text).width) + 24) };
  labelCache.set(name, got);
  return got;
}

// A table's box at (x, y): a link to the table when the page has it (`known`), else
// dashed text.
export function tableBox(node, cls, known) {
  const g = svgEl('g', { class: 'tbox' + (cls ? ' ' + cls : ''), 'data-table': node.name });
  if (known) {
    g.setAttribute('data-goto', node.name);
    g.setAttribute('role', 'link');
    g.setAttribute('tabindex', '0');
  } else {
    g.classList.add('external');
  }
  const title = svgEl('title', {});
  title.textContent = node.name + (known ? '' : '（不在本库）');
  g.appendChild(title);
  g.appendChild(svgEl('rect', { x: node.x, y: node.y, width: node.w, height: BOX_H, rx: 5 }));
  const text = svgEl('text', { x: node.x + node.w / 2, y: node.y + BOX_H / 2 });
  text.textContent = node.label;
  g.appendChild(text);
  return g;
}

// A line from a referencing box's side (x1, y1) to the referenced box's side (x2, y2), with a
// bar at the referencing end and an arrow at the referenced one; `tip` names the keys.
export function edgePath(points, tip) {
  let d = 'M' + points[0].x + ',' + points[0].y;
  for (let i = 1; i < points.length; i++) {
    const a = points[i - 1], b = points[i];
    if (a.y === b.y) {
      const mx = (a.x + b.x) / 2;
      d += ' C' + mx + ',' + a.y + ' ' + mx + ',' + b.y + ' ' + b.x + ',' + b.y;
    } else {
      const my = (a.y + b.y) / 2;
      d += ' C' + a.x + ',' + my + ' ' + b.x + ',' + my + ' ' + b.x + ',' + b.y;
    }
  }
  const path = svgEl('path', { class: 'edge', d });
  if (tip) {
    const title = svgEl('title', {});
    title.textContent = tip;
    path.appendChild(title);
  }
  return path;
}

// The arrow head at (x, y) pointing in direction (dx, dy), a unit vector.
export function arrowHead(x, y, dx, dy) {
  const l = 7, w = 4;
  const bx = x - dx * l, by = y - dy * l;
  return svgEl('path', {
    class: 'edge-end',
    d: 'M' + x + ',' + y + ' L' + (bx - dy * w) + ',' + (by + dx * w) + ' L' + (bx + dy * w) + ',' + (by - dx * w) + ' Z',
  });
}

// Layered layout of a connected group of tables (referenced tables above the tables that
// reference them): layers by longest path with cycles broken, wide layers wrapped into
// rows, a dummy point wherever a line passes a row so that lines run only between boxes,
// rows ordered by the barycentre of their neighbours, boxes packed left to right.
// `nodes` are names, `edges` [from, to] pairs of indexes; returns boxes, lines and size.
function layoutGroup(names, edges) {
  const n = names.length;
  const parents = names.map(() => []), children = names.map(() => []);
  for (const [a, b] of edges) { parents[a].push(b); children[b].push(a); }
  // Longest-path layers over the references, ignoring the ones that close a cycle.
  const layer = new Array(n).fill(-1), state = new Array(n).fill(0);
  for (let s = 0; s < n; s++) {
    if (state[s]) continue;
    const stack = [[s, 0]];
    state[s] = 1;
    while (stack.length) {
      const top = stack[stack.length - 1];
      const v = top[0];
      if (top[1] < parents[v].length) {
        const p = parents[v][top[1]++];
        if (state[p] === 0) { state[p] = 1; stack.push([p, 0]); }
        continue;
      }
      let l = 0;
      for (const p of parents[v]) if (state[p] === 2) l = Math.max(l, layer[p] + 1);
      layer[v] = l;
      state[v] = 2;
      stack.pop();
    }
  }
  // Wide layers wrap into rows of at most `perRow` boxes.
  const perRow = Math.max(6, Math.round(Math.sqrt(n) * 1.4));
  const byLayer = [];
  for (let v = 0; v < n; v++) (byLayer[layer[v]] = byLayer[layer[v]] || []).push(v);
  const rowOf = new Array(n);
  let rows = [];
  for (const members of byLayer) {
    if (!members) continue;
    for (let i = 0; i < members.length; i += perRow) {
      const row = members.slice(i, i + perRow);
      for (const v of row) rowOf[v] = rows.length;
      rows.push(row);
    }
  }
  // Nodes: the tables, then one dummy per row a line passes.
  const nodes = names.map((name, v) => ({ name, label: boxLabel(name).text, w: boxLabel(name).width, row: rowOf[v] }));
  const up = nodes.map(() => []), down = nodes.map(() => []);
  const lines = [];
  const trunk = new Map(), linked = new Set();
  for (const [a, b] of edges) {
    if (a === b) continue;
    let top = b, bottom = a;
    if (rowOf[top] > rowOf[bottom]) { top = a; bottom = b; }
    if (rowOf[top] === rowOf[bottom]) {
      lines.push({ from: a, to: b, chain: [a, b], same: true });
      continue;
    }
    // The lines from one upper box share their dummies: a trunk that goes down as far as
    // its lowest line, from which each line branches off in the row above its lower box.
    const chain = [top];
    for (let r = rowOf[top] + 1; r < rowOf[bottom]; r++) {
      const key = top + ':' + r;
      let d = trunk.get(key);
      if (d === undefined) {
        d = nodes.length;
        trunk.set(key, d);
        nodes.push({ dummy: true, w: 8, row: r });
        up.push([]); down.push([]);
        rows[r].push(d);
      }
      chain.push(d);
    }
    chain.push(bottom);
    for (let i = 1; i < chain.length; i++) {
      const link = chain[i - 1] + '>' + chain[i];
      if (linked.has(link)) continue;
      linked.add(link);
      down[chain[i - 1]].push(chain[i]);
      up[chain[i]].push(chain[i - 1]);
    }
    lines.push({ from: a, to: b, chain });
  }
  // Barycentre ordering, down and up a few times.
  const pos = new Array(nodes.length);
  const place = (row) => row.forEach((v, i) => { pos[v] = i; });
  rows.forEach(place);
  const sortBy = (row, nbrs) => {
    const key = new Map();
    for (const v of row) {
      const ns = nbrs[v];
      key.set(v, ns.length ? ns.reduce((s, u) => s + pos[u], 0) / ns.length : pos[v]);
    }
    row.sort((p, q) => key.get(p) - key.get(q));
    place(row);
  };
  for (let it = 0; it < 4; it++) {
    for (let r = 1; r < rows.length; r++) sortBy(rows[r], up);
    for (let r = rows.length - 2; r >= 0; r--) sortBy(rows[r], down);
  }
  // Coordinates: boxes packed along each row, rows centred.
  const GAP_X = 18, ROW_GAP = 56;
  let width = 0;
  const rowW = rows.map((row) => row.reduce((s, v) => s + nodes[v].w, 0) + Math.max(0, row.length - 1) * GAP_X);
  width = Math.max(0, ...rowW);
  rows.forEach((row, r) => {
    let x = (width - rowW[r]) / 2;
    for (const v of row) {
      nodes[v].x = x;
      nodes[v].y = r * (BOX_H + ROW_GAP);
      x += nodes[v].w + GAP_X;
    }
  });
  const height = rows.length * (BOX_H + ROW_GAP) - ROW_GAP;
  return { nodes, lines, width, height, count: n };
}

// The points a line of the layout passes, from the referencing box to the referenced one:
// between the bottom of the upper box and the top of the lower one through the dummies; a
// line within one row joins the boxes' facing sides.
function linePoints(nodes, line) {
  const c = line.chain;
  if (line.same) {
    const a = nodes[line.from], b = nodes[line.to];
    return a.x < b.x ? [{ x: a.x + a.w, y: a.y + BOX_H / 2 }, { x: b.x, y: b.y + BOX_H / 2 }]
      : [{ x: a.x, y: a.y + BOX_H / 2 }, { x: b.x + b.w, y: b.y + BOX_H / 2 }];
  }
  const pts = [];
  c.forEach((v, i) => {
    const nd = nodes[v];
    const cx = nd.x + nd.w / 2;
    if (i === 0) pts.push({ x: cx, y: nd.y + BOX_H });
    else if (i === c.length - 1) pts.push({ x: cx, y: nd.y });
    else { pts.push({ x: cx, y: nd.y }); pts.push({ x: cx, y: nd.y + BOX_H }); }
  });
  return c[0] === line.to ? pts.reverse() : pts;
}

const HUB_MIN_TABLES = 60;  // smaller schemas draw every line
// The SVG of a whole schema: each connected group laid out in layers, the groups packed in
// shelves, largest first; tables without relations last. `names` are the schema's tables,
// keysOf(name) the table's own foreign keys as [{ name, table }] (`table` the referenced
// one; keys to tables outside `names` are left out). The boxes by table name are kept on the
// SVG as `_boxes`, its natural size in data-width and data-height.
export function relationDiagram(names, keysOf) {
  const index = new Map(names.map((n, i) => [n, i]));
  const seen = new Set();
  const edges = [];
  const tips = new Map();
  names.forEach((name, i) => {
    for (const r of keysOf(name)) {
      if (!index.has(r.table)) continue;
      const j = index.get(r.table);
      if (i === j) continue;
      const key = i + ':' + j;
      if (!seen.has(key)) { seen.add(key); edges.push([i, j]); tips.set(key, []); }
      tips.get(key).push(r.name);
    }
  });
  // In a large schema, tables that very many others reference (users, tenants, codes) would
  // tie every group into one knot: they stand apart, and their lines show only while the
  // pointer is on one of the two ends.
  const hub = new Array(names.length).fill(false);
  if (names.length >= HUB_MIN_TABLES) {
    const refs = new Array(names.length).fill(0);
    for (const [, b] of edges) refs[b]++;
    const limit = Math.max(10, Math.sqrt(names.length));
    refs.forEach((c, i) => { hub[i] = c >= limit; });
  }
  const hubEdges = edges.filter(([, b]) => hub[b]);
  const groupEdges = edges.filter(([a, b]) => !hub[a] && !hub[b]);
  // Connected groups (union-find).
  const parent = names.map((_, i) => i);
  const find = (v) => { while (parent[v] !== v) { parent[v] = parent[parent[v]]; v = parent[v]; } return v; };
  for (const [a, b] of groupEdges) parent[find(a)] = find(b);
  const groups = new Map();
  names.forEach((_, i) => {
    if (hub[i]) return;
    const g = find(i);
    if (!groups.has(g)) groups.set(g, []);
    groups.get(g).push(i);
  });
  const related = [], lone = [];
  for (const members of groups.values()) (members.length > 1 ? related : lone).push(members);
  related.sort((a, b) => b.length - a.length);
  const edgesOf = new Map();
  for (const e of groupEdges) { const g = find(e[0]); if (!edgesOf.has(g)) edgesOf.set(g, []); edgesOf.get(g).push(e); }

  const blocks = [];
  const hubs = names.map((_, i) => i).filter((i) => hub[i]);
  if (hubs.length) {
    const lay = layoutGroup(hubs.map((v) => names[v]), []);
    lay.tips = [];
    lay.caption = '被广泛引用的表（' + hubs.length + '）：指向时显示引用线';
    blocks.push(lay);
  }
  blocks.push(...related.map((members) => {
    const local = new Map(members.map((v, k) => [v, k]));
    const es = edgesOf.get(find(members[0])).map(([a, b]) => [local.get(a), local.get(b)]);
    const lay = layoutGroup(members.map((v) => names[v]), es);
    lay.tips = es.map(([a, b]) => tips.get(members[a] + ':' + members[b]));
    lay.caption = '关联组（' + lay.count + ' 张表）';
    return lay;
  }));
  if (lone.length) {  // tables without relations: a grid of rows
    const flat = lone.map((m) => m[0]);
    const lay = layoutGroup(flat.map((v) => names[v]), []);
    lay.tips = [];
    lay.caption = (hubs.length ? '只引用上方常用表或无关联的表（' : '无关联的表（') + lay.count + '）';
    blocks.push(lay);
  }
  const PAD = 40, GAP = 80;
  const shelfW = Math.max(1200, ...blocks.map((b) => b.width),
    Math.sqrt(blocks.reduce((s, b) => s + (b.width + GAP) * (b.height + GAP), 0)) * 1.6);
  let x = 0, y = 0, shelfH = 0, totalW = 0;
  boxLabel('');  // makes the measuring context
  for (const b of blocks) b.width = Math.max(b.width, measureCtx.measureText(b.caption).width);
  for (const b of blocks) {
    if (x > 0 && x + b.width > shelfW) { x = 0; y += shelfH + GAP; shelfH = 0; }
    b.ox = x; b.oy = y + 22;
    x += b.width + GAP;
    shelfH = Math.max(shelfH, b.height + 22);
    totalW = Math.max(totalW, b.ox + b.width);
  }
  const totalH = y + shelfH;
  const svg = svgEl('svg', { class: 'overview-svg', viewBox: (-PAD) + ' ' + (-PAD) + ' ' + (totalW + 2 * PAD) + ' ' + (totalH + 2 * PAD) });
  svg.dataset.width = totalW + 2 * PAD;
  svg.dataset.height = totalH + 2 * PAD;
  // One arrow head for every line, at its referenced end.
  const defs = svgEl('defs', {});
  const marker = svgEl('marker', { id: 'overviewArrow', viewBox: '0 0 10 10', refX: 10, refY: 5,
    markerWidth: 7, markerHeight: 7, orient: 'auto-start-reverse', markerUnits: 'userSpaceOnUse' });
  marker.appendChild(svgEl('path', { d: 'M0,1 L10,5 L0,9 Z', class: 'edge-end' }));
  defs.appendChild(marker);
  svg.appendChild(defs);
  const lineLayer = svgEl('g', { 'marker-end': 'url(#overviewArrow)' }), boxLayer = svgEl('g', {});
  svg.appendChild(lineLayer); svg.appendChild(boxLayer);
  const boxes = new Map();
  for (const b of blocks) {
    const caption = svgEl('text', { class: 'caption', x: b.ox, y: b.oy - 10, fill: '#8a94a2', 'font-size': 12 });
    caption.textContent = b.caption;
    boxLayer.appendChild(caption);
    for (const nd of b.nodes) {
      if (nd.dummy) continue;
      nd.x += b.ox; nd.y += b.oy;
      const g = tableBox(nd, '', true);
      boxLayer.appendChild(g);
      boxes.set(nd.name, g);
    }
    for (const nd of b.nodes) if (nd.dummy) { nd.x += b.ox; nd.y += b.oy; }
    b.lines.forEach((line, k) => {
      const from = b.nodes[line.from].name, to = b.nodes[line.to].name;
      const pts = linePoints(b.nodes, line);
      const path = edgePath(pts, from + ' → ' + to + '：' + (b.tips[k] || []).join(', '));
      path.setAttribute('data-from', from);
      path.setAttribute('data-to', to);
      lineLayer.appendChild(path);
    });
  }
  const rectOf = (name) => boxes.get(name).querySelector('rect');
  for (const [a, b] of hubEdges) {
    const from = rectOf(names[a]), to = rectOf(names[b]);
    const fx = Number(from.getAttribute('x')) + Number(from.getAttribute('width')) / 2;
    const tx = Number(to.getAttribute('x')) + Number(to.getAttribute('width')) / 2;
    const path = edgePath([{ x: fx, y: Number(from.getAttribute('y')) },
      { x: tx, y: Number(to.getAttribute('y')) + BOX_H }],
    names[a] + ' → ' + names[b] + '：' + tips.get(a + ':' + b).join(', '));
    path.classList.add('hub');
    path.setAttribute('data-from', names[a]);
    path.setAttribute('data-to', names[b]);
    lineLayer.appendChild(path);
  }
  svg._boxes = boxes;
  svg._blocks = blocks.map((b) => ({ x: b.ox, y: b.oy - 22, w: b.width, h: b.height + 22, caption: b.caption }));
  return svg;
}

// A view holding more boxes than this shows each group as an outline instead: a screen
// cannot show more boxes readably, and the document stays small whatever the schema's size.
const WINDOW_BOXES = 1000;
const WINDOW_MARGIN = 200;  // drawn around the view, in the drawing's units, ready for a pan

// The extent of a box (its rect), a line (the points of its path) or a caption, in the
// drawing's units.
function extentOf(el) {
  if (el.tagName === 'g') {
    const r = el.querySelector('rect');
    const x = Number(r.getAttribute('x')), y = Number(r.getAttribute('y'));
    return { x0: x, y0: y, x1: x + Number(r.getAttribute('width')), y1: y + Number(r.getAttribute('height')) };
  }
  if (el.tagName === 'text') {
    const x = Number(el.getAttribute('x')), y = Number(el.getAttribute('y'));
    return { x0: x, y0: y - 14, x1: x + 400, y1: y + 4 };
  }
  const e = { x0: Infinity, y0: Infinity, x1: -Infinity, y1: -Infinity };
  const n = (el.getAttribute('d').match(/-?[\d.]+(?:e-?\d+)?/g) || []).map(Number);
  for (let i = 0; i + 1 < n.length; i += 2) {
    e.x0 = Math.min(e.x0, n[i]); e.x1 = Math.max(e.x1, n[i]);
    e.y0 = Math.min(e.y0, n[i + 1]); e.y1 = Math.max(e.y1, n[i + 1]);
  }
  return e;
}

// Keeps in the document only the boxes, lines and captions of a relationDiagram `svg` that
// cross its view, so that a diagram of any size costs what a screen of it costs. Returns
// show(view), to be called with the view ({x0, y0, x1, y1}, in the drawing's units)
// whenever it changes. A view holding more than WINDOW_BOXES boxes shows the outlines of
// the groups in it with their captions instead, until it is zoomed in.
export function windowDiagram(svg) {
  const items = [...svg.querySelectorAll('g.tbox, path.edge, text.caption')].map((el) => (
    { el, parent: el.parentNode, box: el.tagName === 'g', hub: el.classList.contains('hub'), ...extentOf(el), shown: true }));
  // The lines to much-referenced tables show only while one of their ends is pointed at
  // (highlight brings them in); they cross most views, so they stay out otherwise.
  svg._hubLines = items.filter((it) => it.hub);
  const outlineLayer = svgEl('g', { class: 'outlines' });
  svg.appendChild(outlineLayer);
  const outlines = (svg._blocks || []).map((b) => {
    const el = svgEl('rect', { class: 'group-outline', x: b.x, y: b.y, width: b.w, height: b.h, rx: 8 });
    return { el, parent: outlineLayer, x0: b.x, y0: b.y, x1: b.x + b.w, y1: b.y + b.h, shown: false };
  });
  const set = (it, seen) => {
    if (seen === it.shown) return;
    it.shown = seen;
    if (seen) it.parent.appendChild(it.el);
    else it.el.remove();
  };
  return function show(view) {
    const left = view.x0 - WINDOW_MARGIN, right = view.x1 + WINDOW_MARGIN;
    const top = view.y0 - WINDOW_MARGIN, bottom = view.y1 + WINDOW_MARGIN;
    const crosses = (it) => it.x1 >= left && it.x0 <= right && it.y1 >= top && it.y0 <= bottom;
    let boxes = 0;
    for (const it of items) if (it.box && crosses(it)) boxes++;
    const coarse = boxes > WINDOW_BOXES;
    svg.classList.toggle('coarse', coarse);
    for (const it of items) if (!it.hub) set(it, (!coarse || it.el.tagName === 'text') && crosses(it));
    for (const it of svg._hubLines) set(it, false);
    for (const it of outlines) set(it, coarse && crosses(it));
  };
}

// Lights up a table's lines and neighbours in a relationDiagram while the pointer is on it
// (`name` null: none).
// A windowed diagram (windowDiagram) lights what is in the document; what the view
// brings in later is not lit.
export function highlight(svg, name) {
  for (const el of svg._lit || []) el.classList.remove('lit');
  svg._lit = [];
  for (const it of svg._hubLines || []) if (it.shown) { it.shown = false; it.el.remove(); }
  if (name === null) { svg.classList.remove('hovering'); return; }
  svg.classList.add('hovering');
  const boxes = svg._boxes;
  const light = (el) => { el.classList.add('lit'); svg._lit.push(el); };
  light(boxes.get(name));
  for (const it of svg._hubLines || []) {
    if (it.el.getAttribute('data-from') === name || it.el.getAttribute('data-to') === name) {
      it.shown = true;
      it.parent.appendChild(it.el);
    }
  }
  svg.querySelectorAll('path.edge').forEach((p) => {
    const from = p.getAttribute('data-from'), to = p.getAttribute('data-to');
    if (from !== name && to !== name) return;
    light(p);
    light(boxes.get(from === name ? to : from));
  });
}
