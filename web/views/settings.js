// The 设置 view: the AI provider, the system prompt and sample masking.
//
// Exports: loadSettings, saveSettings.

import { api, postJSON, isErr, errText } from '../api.js';
import { $, toast } from '../ui.js';

export async function loadSettings() {
  const r = await api('/settings');
  if (isErr(r) || r === null || typeof r !== 'object') {
    toast('读取设置失败：' + errText(r), 'bad');
    return;
  }
  const key = $('set_key');
  key.value = '';
  key.placeholder = r.ai_key ? '已配置（留空则不修改）' : '请输入 API Key';
  $('set_base').value = r.ai_base_url || '';
  $('set_model').value = r.ai_model || '';
  $('set_prompt').value = r.system_prompt || '';
  $('set_masking').value = r.sample_masking || 'off';
  $('set_masking').dataset.loaded = $('set_masking').value;
}

export async function saveSettings() {
  const body = {
    ai_base_url: $('set_base').value,
    ai_model: $('set_model').value,
    system_prompt: $('set_prompt').value,
  };
  const masking = $('set_masking');
  if (masking.value !== masking.dataset.loaded) body.sample_masking = masking.value;
  const key = $('set_key').value.trim();
  if (key) body.ai_key = key;
  const r = await postJSON('/settings', body);
  if (r !== null && typeof r === 'object' && !isErr(r)) {
    // The fields show what was stored before the toast says so; an edit made after the
    // toast is never overwritten by the reload.
    await loadSettings();
    toast('已保存', 'ok');
  } else {
    toast(errText(r, '保存失败'), 'bad');
  }
}
