// The application's start: one delegated listener per view root, dispatching on
// data-action to the view modules, then the first reads. index.html loads this module; the
// views' elements exist by the time it runs.
//
// Exports nothing.

import { bindLogin } from './api.js';
import { state } from './state.js';
import { $, bindView } from './ui.js';
import { addDemo, deleteConn, hideConnForm, loadConns, onDbTypeChange, pickConn, saveConn, showConnForm, testConn }
  from './views/connections.js';
import {
  acceptComments, filterComments, loadComments, reaskFailed, saveCommentInput, showCommentTable, sortComments,
} from './views/comments.js';
import { deleteScan, loadDashStats, toggleDashAll } from './views/dashboard.js';
import { loadDiff, refreshDiffB, toggleDiffPanel } from './views/diff.js';
import {
  downloadWriteback, exportDoc, filterSchema, loadSchema, setDocView, showSchemaTable, sortSchema,
} from './views/docs.js';
import { cancelJob, resumeJobs } from './views/jobs.js';
import { exportPDF } from './views/print.js';
import { doScan, loadDbs, loadScans } from './views/scan.js';
import { saveSettings } from './views/settings.js';
import { nav, navTo, sidebar, toggleSidebar } from './views/shell.js';

bindLogin();

// The shell: sidebar navigation, the menu button and the overlay on narrow screens.
bindView(document.body, {
  click: {
    'toggle-sidebar': () => toggleSidebar(),
    nav: (el) => nav(el, el.dataset.view),
  },
});

// Rows of the dashboard's scan list carry their scan's id in data-id.
bindView($('v-dashboard'), {
  click: {
    'nav-to': (el) => navTo(el.dataset.view),
    'dash-all': () => toggleDashAll(),
    'delete-scan': (el) => deleteScan(el.closest('[data-id]').dataset.id),
  },
});

// Connection cards carry their record's id in data-id.
bindView($('v-connections'), {
  click: {
    'new-conn': () => showConnForm(),
    'add-demo': () => addDemo(),
    'save-conn': () => saveConn(),
    'cancel-conn': () => hideConnForm(),
    'test-conn': () => testConn(),
    'edit-conn': (el) => pickConn(el.closest('[data-id]').dataset.id),
    'delete-conn': (el) => deleteConn(el.closest('[data-id]').dataset.id),
  },
  change: { 'db-type': () => onDbTypeChange() },
});

bindView($('v-scan'), {
  click: { scan: () => doScan(), 'cancel-job': (el) => cancelJob(el) },
  change: { 'pick-conn': () => loadDbs() },
});

bindView($('v-docs'), {
  click: {
    export: (el) => exportDoc(el.dataset.format),
    'export-pdf': () => exportPDF(),
    'toggle-diff': () => toggleDiffPanel(),
    'delete-scan': () => deleteScan($('d_scan').value),
    'doc-mode': (el) => setDocView(el.dataset.mode),
    diff: () => loadDiff(),
    writeback: () => downloadWriteback(),
    'sort-coverage': () => sortSchema(),
    'show-table': (el, event) => {
      event.preventDefault();
      if (state.docMode !== 'table') setDocView('table');
      showSchemaTable(el.dataset.target);
    },
  },
  change: {
    'pick-scan': () => loadSchema(),
    'pick-diff-a': () => refreshDiffB(),
  },
  input: { search: () => filterSchema() },
});

bindView($('v-comments'), {
  click: {
    reask: () => reaskFailed(),
    'cancel-job': (el) => cancelJob(el),
    'show-table': (el, event) => {
      event.preventDefault();
      showCommentTable(el.dataset.target);
    },
    accept: (el) => acceptComments(el, false),
    'accept-all': (el) => acceptComments(el, true),
    'sort-coverage': () => sortComments(),
  },
  change: {
    'pick-scan': () => loadComments(),
    'save-comment': (el) => saveCommentInput(el),
  },
  input: { search: () => filterComments() },
});

bindView($('v-settings'), {
  click: { 'save-settings': () => saveSettings() },
});

// A sidebar left open on a narrow window closes when the window grows wide.
// A sidebar left open on a narrow window closes when the window grows wide.
window.addEventListener('resize', () => {
  if (window.innerWidth > 768 && sidebar().classList.contains('open')) toggleSidebar();
});

loadDashStats();
loadConns();
loadScans();
resumeJobs();
