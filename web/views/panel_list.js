// The windowed list of table panels the documentation and comment views show: only the
// panels near what is on screen are in the document, a closed panel holds nothing but its
// summary, and a panel's body (columns, relations, samples) is made when it opens. The
// search filters an index of each table's text built once per schema, not the document.
//
// Exports: PanelList, FIRST_TABLES.

import { html, render } from '../markup.js';
import { setCoverage } from './panels.js';

// Up to this many panels the list shows them all; longer lists keep a window of the panels
// within WINDOW_SCREENS screen heights of what is on screen, and at least WINDOW_MIN.
const SHOW_ALL = 200;
const WINDOW_SCREENS = 1.5;
const WINDOW_MIN = 40;
// Tables whose search text is made in one go while the page is idle.
const INDEX_SLICE = 500;
// A view asks for this many tables of a longer schema first, enough for the first screen
// and the window around it, and shows them while the whole schema is read.
export const FIRST_TABLES = 100;

// What a view tells the list about its panels: `name(i)` the name of table i, `summary(i)`
// the markup inside its <summary>, `body(i)` the markup after it (made when the panel
// opens), `text(i)` the text the search looks in, `opened(panel, i)` runs after a panel's
// body is in the document, `part` whether these are the first tables of a longer schema
// (grow() brings the rest).
export class PanelList {
  constructor(container, view) {
    this.view = view;
    this.box = document.createElement('div');
    this.box.className = 'panel-list';
    this.top = document.createElement('div');
    this.bottom = document.createElement('div');
    this.box.append(this.top, this.bottom);
    container.append(this.box);
    this.names = [];
    this.index = new Map(); // table name → first table of that name
    this.texts = [];
    this.order = [];        // tables in the order shown, before the search
    this.shown = [];        // tables the search lets through, in order
    this.query = '';
    this.narrowing = null;  // the query `shown` was found by, while no text has changed since
    this.open = new Set();  // tables whose panels are open
    this.selected = -1;
    this.coverage = new Map();
    this.heights = new Map(); // measured heights of open panels, margin included
    this.closedHeight = 0;
    this.rendered = new Map(); // table → its panel in the document
    this.from = 0;
    this.to = 0;
    this.offsets = null;
    this.frame = 0;
    this.onScroll = () => {
      if (!this.frame) this.frame = requestAnimationFrame(() => { this.frame = 0; this.update(); });
    };
    document.addEventListener('scroll', this.onScroll, true);
    window.addEventListener('resize', this.onScroll);
    // A panel opened or closed, by the person or by a script: seen at once, as a change of
    // its "open" attribute, so its body is there as soon as the click has run ("toggle"
    // comes later, as a task of its own).
    this.observer = new MutationObserver((changes) => {
      for (const m of changes) if (m.target.parentNode === this.box) this.toggled(m.target);
    });
    this.observer.observe(this.box, { subtree: true, attributeFilter: ['open'] });
  }

  // Shows `count` tables in schema order, those whose text holds `query`; the search's
  // index is made after the first screen, a slice at a time, so typing finds it ready.
  load(count, query = '') {
    // While the view has the first tables of a longer schema, the list says it is busy.
    if (this.view.part) this.box.setAttribute('aria-busy', 'true');
    this.addNames(count);
    this.order = this.names.map((_, i) => i);
    this.filter(query);
    this.makeIndex();
  }

  // The list showed the first tables of a schema that has now been read whole (`count`
  // tables, the first ones the same, `view` telling about all of them): the others join
  // the list, and what was made from the first part alone (search texts, the bodies of open
  // panels) is made again. Open panels, the selection and the search stay.
  grow(view, count) {
    const known = this.names.length;
    this.view = view;
    clearTimeout(this.indexing);
    // A field being edited saves before its panel is made again.
    if (this.box.contains(document.activeElement)) document.activeElement.blur();
    this.addNames(count);
    for (let i = known; i < count; i++) this.order.push(i);
    this.texts = [];
    this.narrowing = null;
    this.heights.clear();
    this.dropAll();
    this.box.removeAttribute('aria-busy');
    this.filter(this.query);
    this.makeIndex();
  }

  addNames(count) {
    for (let i = this.names.length; i < count; i++) {
      const name = this.view.name(i);
      this.names.push(name);
      if (!this.index.has(name)) this.index.set(name, i);
    }
  }

  // Makes the search text of every table while the page is idle, a slice at a time.
  makeIndex() {
    const count = this.names.length;
    let next = 0;
    const slice = () => {
      if (this.closed) return;
      const end = Math.min(count, next + INDEX_SLICE);
      for (; next < end; next++) this.textOf(next);
      if (next < count) this.indexing = setTimeout(slice, 0);
    };
    this.indexing = setTimeout(slice, 0);
  }

  // Stops following the page's scrolling; the list is being replaced.
  close() {
    this.closed = true;
    this.observer.disconnect();
    clearTimeout(this.indexing);
    document.removeEventListener('scroll', this.onScroll, true);
    window.removeEventListener('resize', this.onScroll);
    if (this.frame) cancelAnimationFrame(this.frame);
  }

  // The lower-case text the search looks in, made on the first search.
  textOf(i) {
    if (this.texts[i] === undefined) this.texts[i] = this.view.text(i).toLowerCase();
    return this.texts[i];
  }

  // The search text changed, or what a table's text holds (refreshText).
  refreshText(i) {
    if (i < 0) return;
    this.texts[i] = undefined;
    this.narrowing = null;
  }

  // Shows only the tables whose text contains `query` (any letter case). A query that holds
  // the last one, as typing makes it, looks only among the tables that one let through.
  filter(query) {
    this.query = query.toLowerCase();
    const q = this.query;
    const from = this.narrowing !== null && q.includes(this.narrowing) ? this.shown : this.order;
    this.shown = q ? from.filter((i) => this.textOf(i).includes(q)) : this.order.slice();
    this.narrowing = q;
    this.rerender();
  }

  // Shows the tables in this order (a list of table numbers).
  reorder(order) {
    this.order = order;
    this.narrowing = null;
    this.filter(this.query);
  }

  // Makes the window again for the shown tables: the panels of tables still in it stay as
  // they are (only moved into place), so a search that keeps a table does not make its
  // panel anew.
  rerender() {
    this.from = 0;
    this.to = 0;
    this.offsets = null;
    this.update();
  }

  // Drops every panel from the document, for a window made anew from a changed view.
  dropAll() {
    for (const panel of this.rendered.values()) panel.remove();
    this.rendered.clear();
  }

  // The height a panel takes in the list: measured while open, else that of a closed one.
  heightOf(i) {
    return (this.open.has(i) && this.heights.get(i)) || this.closedHeight || 44;
  }

  // Where each shown panel starts, from the top of the list (one more for the end).
  offsetList() {
    if (!this.offsets) {
      const o = new Float64Array(this.shown.length + 1);
      for (let k = 0; k < this.shown.length; k++) o[k + 1] = o[k] + this.heightOf(this.shown[k]);
      this.offsets = o;
    }
    return this.offsets;
  }

  // The first shown position whose panel ends below `y`.
  positionAt(y) {
    const o = this.offsetList();
    let lo = 0;
    let hi = this.shown.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (o[mid + 1] <= y) lo = mid + 1;
      else hi = mid;
    }
    return lo;
  }

  // The range of shown positions to have in the document for what is on screen now.
  wanted() {
    const n = this.shown.length;
    if (n <= SHOW_ALL) return [0, n];
    const screen = window.innerHeight || 800;
    const y = -this.box.getBoundingClientRect().top;
    let from = this.positionAt(y - WINDOW_SCREENS * screen);
    let to = this.positionAt(y + (1 + WINDOW_SCREENS) * screen) + 1;
    if (to - from < WINDOW_MIN) to = Math.min(n, from + WINDOW_MIN);
    if (to - from < WINDOW_MIN) from = Math.max(0, to - WINDOW_MIN);
    return [Math.max(0, from), Math.min(n, to)];
  }

  // Brings the panels of the window into the document, in order, and drops the others;
  // panels that stay are not made again, so a field being edited keeps its focus and its
  // text.
  update(range = this.wanted()) {
    const [from, to] = range;
    const keep = (i) => {
      const k = this.positionOf(i);
      return k >= from && k < to;
    };
    for (const [i, panel] of this.rendered) {
      if (keep(i)) continue;
      // A field being edited saves before its panel goes.
      if (panel.contains(document.activeElement)) document.activeElement.blur();
      panel.remove();
      this.rendered.delete(i);
    }
    let before = this.top;
    for (let k = from; k < to; k++) {
      const i = this.shown[k];
      const panel = this.rendered.get(i) || this.panel(i);
      if (before.nextSibling !== panel) before.after(panel);
      before = panel;
    }
    this.from = from;
    this.to = to;
    this.measure();
    const o = this.offsetList();
    this.top.style.height = o[from] + 'px';
    this.bottom.style.height = (o[this.shown.length] - o[to]) + 'px';
  }

  // The shown position of table i; -1 when the search hides it.
  positionOf(i) {
    if (!this.positions || this.positions.shown !== this.shown) {
      this.positions = { shown: this.shown, of: new Map(this.shown.map((t, k) => [t, k])) };
    }
    const k = this.positions.of.get(i);
    return k === undefined ? -1 : k;
  }

  // Takes the heights of the panels in the document, for the space kept for the others.
  measure() {
    let changed = false;
    for (const [i, panel] of this.rendered) {
      const h = panel.offsetHeight;
      if (!h) continue;
      const full = h + this.gap(panel);
      if (this.open.has(i)) {
        if (this.heights.get(i) !== full) { this.heights.set(i, full); changed = true; }
      } else if (!this.closedHeight) {
        this.closedHeight = full;
        changed = true;
      }
    }
    if (changed) this.offsets = null;
  }

  gap(panel) {
    if (this.margin === undefined) this.margin = parseFloat(getComputedStyle(panel).marginBottom) || 0;
    return this.margin;
  }

  // The panel element of table i, its body made when it is open.
  panel(i) {
    const holder = document.createElement('div');
    render(holder, html`
      <details class="panel${i === this.selected ? ' selected' : ''}" data-table="${this.names[i]}">
        <summary>${this.view.summary(i)}</summary>
      </details>`);
    const panel = holder.firstChild;
    const c = this.coverage.get(this.names[i]);
    if (c) setCoverage(panel.querySelector('summary'), c);
    if (this.open.has(i)) {
      panel.open = true;
      this.fill(panel, i);
    }
    this.rendered.set(i, panel);
    return panel;
  }

  // Makes the body of an open panel, once.
  fill(panel, i) {
    if (panel.dataset.filled) return;
    panel.dataset.filled = '1';
    const holder = document.createElement('div');
    render(holder, this.view.body(i));
    panel.append(...holder.childNodes);
    if (this.view.opened) this.view.opened(panel, i);
  }

  // A panel opened or closed.
  toggled(panel) {
    if (!(panel instanceof HTMLDetailsElement) || !panel.matches('details.panel')) return;
    const i = this.tableOf(panel);
    if (i < 0 || panel.open === this.open.has(i)) return;
    if (panel.open) {
      this.open.add(i);
      this.fill(panel, i);
    } else {
      this.open.delete(i);
    }
    this.offsets = null;
    this.measure();
    this.update();
  }

  // The table of a panel in the document; -1 for none.
  tableOf(panel) {
    for (const [i, p] of this.rendered) if (p === panel) return i;
    return -1;
  }

  // The panel of table i when it is in the document.
  panelOf(i) { return this.rendered.get(i) || null; }

  // The table named `name`; -1 when the schema has none.
  find(name) {
    const i = this.index.get(name);
    return i === undefined ? -1 : i;
  }

  // Opens the panel of table i, scrolled to the top of the screen and marked selected; the
  // search is cleared first when it hides the table. Returns the panel.
  reveal(i, clearSearch) {
    if (this.positionOf(i) < 0) {
      clearSearch();
      this.filter('');
    }
    const old = this.rendered.get(this.selected);
    if (old) old.classList.remove('selected');
    this.selected = i;
    this.open.add(i);
    this.offsets = null;
    const k = this.positionOf(i);
    const half = WINDOW_MIN >> 1;
    const n = this.shown.length;
    if (n > SHOW_ALL) {
      // The window around the table, before any scrolling.
      this.update([Math.max(0, k - half), Math.min(n, k + half)]);
    }
    const panel = this.rendered.get(i);
    panel.classList.add('selected');
    panel.open = true;
    this.fill(panel, i);
    this.measure();
    panel.scrollIntoView({ block: 'start' });
    this.update();
    return panel;
  }

  // Coverage by table name, shown on each panel's summary; the shares sort the list.
  setCoverage(byName) {
    this.coverage = byName;
    for (const [i, panel] of this.rendered) {
      const c = byName.get(this.names[i]);
      if (c) setCoverage(panel.querySelector('summary'), c);
    }
  }

  // Worst-covered first: lowest share with a meaning, then lowest share reviewed, then by
  // name.
  sortByCoverage() {
    const share = (i, k) => {
      const c = this.coverage.get(this.names[i]);
      return !c ? 1 : c.columns ? c[k] / c.columns : 1;
    };
    const order = this.order.slice().sort((a, b) => share(a, 'described') - share(b, 'described') ||
      share(a, 'reviewed') - share(b, 'reviewed') ||
      (this.names[a] < this.names[b] ? -1 : this.names[a] > this.names[b] ? 1 : 0));
    this.reorder(order);
  }
}

