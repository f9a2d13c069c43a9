import { loadAllowedOrigins } from './origins.js';

const box = document.getElementById('origins');
const status = document.getElementById('status');

async function show() {
  box.value = (await loadAllowedOrigins()).join('\n');
  let managed = null;
  try {
    managed = (await chrome.storage.managed.get('allowedOrigins')).allowedOrigins;
  } catch (e) { /* no policy */ }
  if (Array.isArray(managed)) {
    document.getElementById('managed').hidden = false;
    box.disabled = true;
    document.getElementById('save').disabled = true;
    document.getElementById('reset').disabled = true;
  }
}

document.getElementById('save').addEventListener('click', async () => {
  const list = box.value.split('\n').map((s) => s.trim()).filter(Boolean);
  await chrome.storage.local.set({ allowedOrigins: list });
  status.textContent = 'Saved.';
});

document.getElementById('reset').addEventListener('click', async () => {
  await chrome.storage.local.remove('allowedOrigins');
  await show();
  status.textContent = 'Shipped list restored.';
});

show();
