// The options page: the user's list of allowed origins. Every line is read as an origin as it is
// typed; the list below the box shows the form each line will be matched in, or what is wrong
// with it. A list with a wrong line is not saved.
import { loadAllowList, normaliseOrigin } from './origins.js';

const box = document.getElementById('origins');
const entries = document.getElementById('entries');
const status = document.getElementById('status');

/** The lines of the box, each read as an origin. */
function readLines() {
  return box.value.split('\n')
    .map((text, index) => ({ line: index + 1, text: text.trim() }))
    .filter((entry) => entry.text !== '')
    .map((entry) => ({ ...entry, ...normaliseOrigin(entry.text) }));
}

function showLines() {
  entries.replaceChildren();
  for (const entry of readLines()) {
    const item = document.createElement('li');
    if (entry.error) {
      item.className = 'bad';
      item.textContent = `✗ line ${entry.line}: ${entry.text} ${entry.error}`;
    } else {
      item.className = 'ok';
      item.textContent = `✓ ${entry.origin}` + (entry.origin !== entry.text ? `   (typed: ${entry.text})` : '');
    }
    entries.append(item);
  }
}

async function show() {
  const list = await loadAllowList();
  box.value = list.origins.filter((entry) => typeof entry === 'string').join('\n');
  const managed = list.source === 'policy';
  document.getElementById('managed').hidden = !managed;
  box.disabled = managed;
  document.getElementById('save').disabled = managed;
  document.getElementById('reset').disabled = managed;
  showLines();
}

box.addEventListener('input', () => {
  status.textContent = '';
  showLines();
});

document.getElementById('save').addEventListener('click', async () => {
  const lines = readLines();
  const wrong = lines.filter((entry) => entry.error);
  showLines();
  if (wrong.length) {
    status.className = 'bad';
    status.textContent = 'Not saved: ' + wrong.map((entry) => `line ${entry.line} (${entry.text}) ${entry.error}`)
      .join('; ') + '.';
    return;
  }
  const list = [...new Set(lines.map((entry) => entry.origin))];
  await chrome.storage.local.set({ allowedOrigins: list });
  box.value = list.join('\n');
  showLines();
  status.className = 'ok';
  status.textContent = 'Saved.';
});

document.getElementById('reset').addEventListener('click', async () => {
  await chrome.storage.local.remove('allowedOrigins');
  await show();
  status.className = 'ok';
  status.textContent = 'Shipped list restored.';
});

show();
