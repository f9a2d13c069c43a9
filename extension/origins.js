// The allow-list of web origins that may use the extension.
//
// Entries are origins ("https://sign.example.org", "http://127.0.0.1:8080"); the port of an entry
// may be "*" to match any port of that scheme and host ("http://127.0.0.1:*"). Nothing else is a
// pattern: no wildcard hosts, no paths. The list comes from, in this order of precedence:
// the administrator's policy (chrome.storage.managed, key "allowedOrigins"), the user's choice
// on the options page (chrome.storage.local, same key), the file settings.json shipped with the
// extension.

/**
 * @param {string} origin  the origin of the page, as the browser reports it
 * @param {string[]} allowed
 * @returns {boolean}
 */
export function isOriginAllowed(origin, allowed) {
  let page;
  try {
    page = new URL(origin);
  } catch (e) {
    return false;
  }
  if (page.origin === 'null' || (page.protocol !== 'https:' && page.protocol !== 'http:')) return false;
  for (const entry of allowed || []) {
    if (typeof entry !== 'string') continue;
    const anyPort = entry.match(/^(https?):\/\/([^/:]+):\*$/i);
    if (anyPort) {
      if (page.protocol === anyPort[1].toLowerCase() + ':' && page.hostname === anyPort[2].toLowerCase()) return true;
      continue;
    }
    let wanted;
    try {
      wanted = new URL(entry);
    } catch (e) {
      continue;
    }
    if (wanted.origin !== 'null' && wanted.origin === page.origin) return true;
  }
  return false;
}

async function readStorage(area) {
  try {
    const value = await chrome.storage[area].get('allowedOrigins');
    return Array.isArray(value.allowedOrigins) ? value.allowedOrigins : null;
  } catch (e) {
    return null; // no policy schema or storage area on this browser
  }
}

/** @returns {Promise<string[]>} */
export async function loadAllowedOrigins() {
  const managed = await readStorage('managed');
  if (managed) return managed;
  const local = await readStorage('local');
  if (local) return local;
  try {
    const response = await fetch(chrome.runtime.getURL('settings.json'));
    const settings = await response.json();
    return Array.isArray(settings.allowedOrigins) ? settings.allowedOrigins : [];
  } catch (e) {
    return [];
  }
}
