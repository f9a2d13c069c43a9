// The allow-list of web origins that may use the extension.
//
// Entries are origins ("https://sign.example.org", "http://127.0.0.1:8080"); the port of an entry
// may be "*" to match any port of that scheme and host ("http://127.0.0.1:*"). Nothing else is a
// pattern: no wildcard hosts, no paths. An entry that is no origin (normaliseOrigin says why)
// matches nothing. The list comes from, in this order of precedence:
// the administrator's policy (chrome.storage.managed, key "allowedOrigins"), the user's choice
// on the options page (chrome.storage.local, same key), the file settings.json shipped with the
// extension.

/**
 * Reads one entry of the list as typed by a person or set by policy.
 *
 * An entry is "scheme://host" or "scheme://host:port", the scheme http or https, the port a number
 * from 1 to 65535 or "*" for any port; nothing may follow but a single "/". The form returned is
 * the one matched against a page's origin: scheme and host in lower case, an international host
 * name in its ASCII form, the scheme's default port left out.
 *
 * @param {string} text
 * @returns {{origin: string} | {error: string}}  `error` says what is wrong, in plain words
 */
export function normaliseOrigin(text) {
  const entry = typeof text === 'string' ? text.trim() : '';
  if (!entry) return { error: 'is empty' };
  // A browser reads these otherwise than they are typed: a backslash as "/" (so the host would end
  // before it), white space and control characters not at all.
  if (entry.includes('\\')) {
    return { error: 'has a backslash (\\), which a browser reads as "/": the host would end before it' };
  }
  if (/[\s\u0000-\u001f\u007f]/.test(entry)) return { error: 'has a space or a control character in it' };
  const parts = /^([A-Za-z][A-Za-z0-9+.-]*):\/\/([^/?#]*)([\s\S]*)$/.exec(entry);
  if (!parts) {
    const bare = entry.replace(/\/$/, '');
    if (/^[^\s/?#@:]+(:(\d+|\*))?$/.test(bare)) {
      return { error: `has no scheme: write http://${bare} or https://${bare}` };
    }
    return { error: 'is not an origin: write scheme://host or scheme://host:port, for example https://sign.example.org' };
  }
  const scheme = parts[1].toLowerCase();
  const authority = parts[2];
  const rest = parts[3];
  if (scheme !== 'http' && scheme !== 'https') {
    return { error: `uses ${scheme}://, but only pages from http:// and https:// addresses can use signbridge` };
  }
  if (rest !== '' && rest !== '/') {
    return { error: `has a path or query ("${rest}"); an origin ends after the host and port: ${scheme}://${authority}` };
  }
  if (authority.includes('@')) return { error: 'names a user; an origin is only scheme, host and port' };
  const hostPort = /^(\[[^\]]*\]|[^:]*)(?::(.*))?$/.exec(authority);
  const host = hostPort ? hostPort[1] : '';
  const port = hostPort ? hostPort[2] : undefined;
  if (!host) return { error: 'has no host' };
  if (host.includes('*')) {
    return { error: 'has a * in the host: only the port may be *, as in http://127.0.0.1:*' };
  }
  if (host.includes('%')) return { error: 'has a %-escape in the host: write the host as it is read' };
  if (port !== undefined && port !== '*') {
    if (/^0+[1-9][0-9]*$/.test(port) && +port <= 65535) {
      return { error: `has the port "${port}", which a browser reads as ${+port}: write the port without leading zeros` };
    }
    if (!(/^[1-9][0-9]{0,4}$/.test(port) && +port <= 65535)) {
      return { error: `has the port "${port}": a port is a number from 1 to 65535, or * for any port` };
    }
  }
  let url;
  try {
    url = new URL(`${scheme}://${host}${port !== undefined && port !== '*' ? ':' + port : ''}`);
  } catch (e) {
    return { error: `has a host that is not a valid name or address: ${host}` };
  }
  // The host as the browser reads it must be the one typed, but for letter case and the ASCII form
  // of an international name: not an address written another way (127.1, 0x7f.0.0.1, [0::1]), nor
  // look-alike characters the browser maps to others (a full-width "ｅ", an ideographic full stop).
  const typed = host.normalize('NFC').toLowerCase();
  if (url.hostname !== typed && unicodeHost(url.hostname) !== typed) {
    const meant = `${scheme}://${url.hostname}${port !== undefined ? ':' + (port === '*' ? '*' : +port) : ''}`;
    return { error: `has the host "${host}", which a browser reads as ${url.hostname}: write ${meant} if that is meant` };
  }
  if (port === '*') return { origin: `${scheme}://${url.hostname}:*` };
  return { origin: url.origin };
}

/** `hostname` as a URL gives it, with every ASCII-form (xn--) label in its own letters. */
function unicodeHost(hostname) {
  return hostname.split('.').map((label) => {
    if (!/^xn--/i.test(label)) return label;
    const decoded = decodePunycode(label.slice(4).toLowerCase());
    return decoded === null ? label : decoded;
  }).join('.');
}

// Punycode (RFC 3492), decoding only.
const BASE = 36;
const T_MIN = 1;
const T_MAX = 26;

function adaptBias(delta, points, first) {
  let d = first ? Math.floor(delta / 700) : delta >> 1;
  d += Math.floor(d / points);
  let k = 0;
  while (d > ((BASE - T_MIN) * T_MAX) >> 1) {
    d = Math.floor(d / (BASE - T_MIN));
    k += BASE;
  }
  return k + Math.floor(((BASE - T_MIN + 1) * d) / (d + 38));
}

/** The letters of a Punycode label (without "xn--"); null when it is not one. */
function decodePunycode(input) {
  const dash = input.lastIndexOf('-');
  const output = dash > 0 ? Array.from(input.slice(0, dash), (c) => c.codePointAt(0)) : [];
  let n = 128;
  let i = 0;
  let bias = 72;
  for (let at = dash > 0 ? dash + 1 : 0; at < input.length;) {
    const start = i;
    for (let weight = 1, k = BASE; ; k += BASE) {
      if (at >= input.length) return null;
      const c = input.charCodeAt(at++);
      const digit = c >= 48 && c <= 57 ? c - 22 : c >= 97 && c <= 122 ? c - 97 : BASE;
      if (digit >= BASE) return null;
      i += digit * weight;
      const t = k <= bias ? T_MIN : k >= bias + T_MAX ? T_MAX : k - bias;
      if (digit < t) break;
      weight *= BASE - t;
    }
    const points = output.length + 1;
    bias = adaptBias(i - start, points, start === 0);
    n += Math.floor(i / points);
    i %= points;
    if (n > 0x10ffff || !Number.isSafeInteger(i)) return null;
    output.splice(i++, 0, n);
  }
  return String.fromCodePoint(...output);
}

/**
 * @param {string} origin  the origin of the page, as the browser reports it
 * @param {string[]} allowed  entries as normaliseOrigin reads them; entries it refuses match nothing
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
  for (const entry of Array.isArray(allowed) ? allowed : []) {
    const wanted = normaliseOrigin(entry).origin;
    if (!wanted) continue;
    if (wanted.endsWith(':*')) {
      const base = new URL(wanted.slice(0, -2));
      if (page.protocol === base.protocol && page.hostname === base.hostname) return true;
    } else if (wanted === page.origin) {
      return true;
    }
  }
  return false;
}

/**
 * The text a refused page gets: which origin was refused and how it is allowed.
 * @param {string} origin  the page's origin ('' when the browser gave none)
 * @param {'policy'|'options'|'shipped'} source  where the list came from
 */
export function refusalText(origin, source) {
  let page = null;
  try {
    page = new URL(origin);
  } catch (e) { /* no origin at all */ }
  if (!page || page.origin === 'null' || (page.protocol !== 'https:' && page.protocol !== 'http:')) {
    return `This page's origin (${origin || 'none'}) cannot be allowed to use signbridge: only pages from ` +
      'http:// and https:// addresses can, not sandboxed frames or pages from files, data: or blob: addresses.';
  }
  if (source === 'policy') {
    return `The origin ${page.origin} is not allowed to use signbridge. The allowed origins are set by your ` +
      `administrator's policy: ask to have ${page.origin} added to it.`;
  }
  return `The origin ${page.origin} is not allowed to use signbridge. To allow it, add ${page.origin} to the ` +
    `allowed origins on the signbridge extension's options page (${optionsPageWay()}).`;
}

/**
 * The text a page gets when its origin was taken off the list while it had a session: that
 * session has ended, and how the origin is allowed again.
 * @param {string} origin  the page's origin
 * @param {'policy'|'options'|'shipped'} source  where the list in force comes from
 */
export function removalText(origin, source) {
  const how = source === 'policy'
    ? 'The allowed origins are set by your administrator\'s policy: ask to have it added again.'
    : `To allow it again, add ${origin} to the allowed origins on the signbridge extension's options page ` +
      `(${optionsPageWay()}).`;
  return `The origin ${origin} was removed from the origins allowed to use signbridge, so its session has ended ` +
    `and nothing more of it reaches the host. ${how}`;
}

/** How a person finds the extension's options page in this browser. */
function optionsPageWay() {
  let firefox = false;
  try {
    firefox = chrome.runtime.getURL('').startsWith('moz-extension:');
  } catch (e) { /* not inside the extension */ }
  return firefox ? 'about:addons → signbridge → Options' : 'chrome://extensions → signbridge → Details → Extension options';
}

async function readStorage(area) {
  try {
    const value = await chrome.storage[area].get('allowedOrigins');
    return Array.isArray(value.allowedOrigins) ? value.allowedOrigins : null;
  } catch (e) {
    return null; // no policy schema or storage area on this browser
  }
}

/**
 * The list in force and where it comes from.
 * @returns {Promise<{origins: string[], source: 'policy'|'options'|'shipped'}>}
 */
export async function loadAllowList() {
  const managed = await readStorage('managed');
  if (managed) return { origins: managed, source: 'policy' };
  const local = await readStorage('local');
  if (local) return { origins: local, source: 'options' };
  try {
    const response = await fetch(chrome.runtime.getURL('settings.json'));
    const settings = await response.json();
    return { origins: Array.isArray(settings.allowedOrigins) ? settings.allowedOrigins : [], source: 'shipped' };
  } catch (e) {
    return { origins: [], source: 'shipped' };
  }
}

/** @returns {Promise<string[]>} */
export async function loadAllowedOrigins() {
  return (await loadAllowList()).origins;
}
