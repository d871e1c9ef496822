// The shell around the views: the sidebar, its navigation and the menu button on narrow
// screens.
//
// Exports: nav, navTo, toggleSidebar, sidebar.

import { $ } from '../ui.js';
import { loadComments } from './comments.js';
import { loadDashStats } from './dashboard.js';
import { loadSettings } from './settings.js';

export function sidebar() { return document.querySelector('.sidebar'); }

// Opens or closes the sidebar overlay on narrow screens.
export function toggleSidebar() {
  const open = sidebar().classList.toggle('open');
  $('sidebarOverlay').style.display = open ? 'block' : 'none';
}

// Shows `view`, marks `el` active and runs the view's entry load.
export function nav(el, view) {
  document.querySelectorAll('.nav-item').forEach((n) => n.classList.remove('active'));
  el.classList.add('active');
  document.querySelectorAll('.view').forEach((v) => v.classList.remove('active'));
  const target = $('v-' + view);
  if (target) target.classList.add('active');
  if (window.innerWidth <= 768 && sidebar().classList.contains('open')) toggleSidebar();
  document.querySelector('.main').scrollTop = 0;
  window.scrollTo(0, 0);
  if (view === 'dashboard') loadDashStats();
  else if (view === 'comments') loadComments();
  else if (view === 'settings') loadSettings();
}

// nav() by view name.
export function navTo(view) {
  const el = document.querySelector('.nav-item[data-view="' + CSS.escape(view) + '"]');
  if (el) nav(el, view);
}
