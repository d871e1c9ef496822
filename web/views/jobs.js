// Long work: the progress box of a scan or re-ask, cancelling it, and finding a job still
// running after a reload.
//
// Exports: newJobId, jobProgressView, watchJob, showCancelled, cancelJob, resumeJobs.

import { api, postForm, isErr, errText } from '../api.js';
import { list, html, render, fmtDuration } from '../markup.js';
import { state } from '../state.js';
import { $, toast } from '../ui.js';
import { loadScans } from './scan.js';
import { navTo } from './shell.js';

const PHASE_TEXT = {
  connecting: '连接数据库',
  reading_structure: '读取表结构',
  asking_ai: 'AI 推断',
  storing: '保存结果',
};

const JOB_POLL_MS = 500;

// A fresh id for a job the page starts, so that its progress can be asked for at once.
export function newJobId() {
  const bytes = new Uint8Array(8);
  crypto.getRandomValues(bytes);
  return 'p' + Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

// The progress box of one job: phase, bar, counts, elapsed time, estimate, cancel button.
export function jobProgressView(p) {
  const ai = p.phase === 'asking_ai' || p.phase === 'storing';
  const done = ai ? p.ai_done : p.tables_read;
  const total = ai ? p.ai_total : p.tables_total;
  const bar = total > 0
    ? html`<progress class="job-bar" max="${total}" value="${done}"></progress>`
    : html`<progress class="job-bar"></progress>`;
  return html`
    <div class="job-progress" data-job="${p.id}" data-phase="${p.phase}">
      <div class="job-head">
        <span class="spinner"></span>
        <span class="job-phase">${PHASE_TEXT[p.phase] || p.phase}${p.cancel_requested ? '（正在取消…）' : ''}</span>
        <button class="btn sm ghost danger" type="button" data-action="cancel-job" data-job="${p.id}">取消</button>
      </div>
      ${bar}
      <div class="job-figures">
        <span class="job-tables">表 ${p.tables_read} / ${p.tables_total}</span>
        <span class="job-ai">AI ${p.ai_done} / ${p.ai_total}${p.ai_failed ? ` · 失败 ${p.ai_failed}` : ''}</span>
        <span class="job-retries">重试 ${p.retries}</span>
        <span class="job-elapsed">已用 ${fmtDuration(p.elapsed_ms)}</span>
        <span class="job-estimate">预计剩余 ${p.estimate_ms == null ? '估算中…' : fmtDuration(p.estimate_ms)}</span>
      </div>
    </div>`;
}

// Polls the job's progress into `el` while it runs; returns the function that stops it and
// empties `el`. Asked before the job is registered, the service answers 404: the next poll
// tries again.
export function watchJob(id, el) {
  let stopped = false;
  let timer = 0;
  const poll = async () => {
    const p = await api('/jobs/progress?id=' + encodeURIComponent(id));
    if (stopped) return;
    if (!isErr(p) && p && p.state === 'running') render(el, jobProgressView(p));
    timer = setTimeout(poll, JOB_POLL_MS);
  };
  timer = setTimeout(poll, 0);
  return () => { stopped = true; clearTimeout(timer); el.replaceChildren(); };
}

// Resolves with the job's last progress once it no longer runs (null once it is forgotten),
// showing its progress in `el` meanwhile: for a job this page did not start (a reload).
function followJob(id, el) {
  return new Promise((resolve) => {
    const poll = async () => {
      const p = await api('/jobs/progress?id=' + encodeURIComponent(id));
      if (isErr(p) || !p) { resolve(null); return; }
      if (p.state !== 'running') { resolve(p); return; }
      render(el, jobProgressView(p));
      setTimeout(poll, JOB_POLL_MS);
    };
    poll();
  });
}

// Shows the answer of a cancelled job in `el`; true when `r` is one.
export function showCancelled(r, el) {
  if (!(r && r.cancelled === true)) return false;
  render(el, html`<div class="alert warn">已取消，未保存任何内容</div>`);
  toast('已取消', 'warn');
  return true;
}

// Asks the service to stop the job named by the button.
export async function cancelJob(el) {
  el.disabled = true;
  const r = await postForm('/jobs/cancel', { id: el.dataset.job });
  if (isErr(r)) {
    el.disabled = false;
    toast('无法取消：' + errText(r), 'bad');
  }
}

// After a reload: shows a scan or re-ask that is still running, and how it ends.
export async function resumeJobs() {
  const jobs = list(await api('/jobs')).filter((j) => j && j.state === 'running');
  for (const job of jobs) {
    const scan = job.kind === 'scan';
    if (scan && state.scanning) continue;
    let box = scan ? $('scanProgress') : $('reaskProgress');
    if (scan) navTo('scan');
    render(box, jobProgressView(job));
    const end = await followJob(job.id, box);
    box.replaceChildren();
    if (!end) continue;
    if (scan) box = $('scanResult');
    if (end.state === 'cancelled') render(box, html`<div class="alert warn">已取消，未保存任何内容</div>`);
    else if (end.state === 'failed') render(box, html`<div class="alert err">${end.failure || '失败'}</div>`);
    else render(box, html`<div class="alert ok">✅ ${scan ? '扫描完成' : '重新推断完成'}（${fmtDuration(end.elapsed_ms)}）</div>`);
    if (scan) loadScans();
  }
}
