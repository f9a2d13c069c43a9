// Service worker: the only part of the extension that talks to the native host.
//
// Every page session is one runtime port opened by the content script (relay.js). For each
// such port the worker sends the page's requests to one native port at a time, opened lazily on
// the first request, so that a whole session (create a context, sign, close) reaches one host
// process, which keeps its state per process. The host ends after closing its context and after a
// refused first request; the worker knows both from what it sends and what the host answers, so
// the request that follows goes to a new native port at once, never to the host that is ending
// (which still gets its last replies through). When the page goes away its runtime port closes
// and the worker closes every native port of it, so each host sees end of input.
//
// Nothing from an origin outside the allow-list reaches the host. The origin is that of the frame
// whose content script opened the port, so a page in a frame is judged by its own origin. It is
// checked against the list in force whenever a request would start a host, and the sessions of an
// origin taken off the list end as soon as the list changes.
//
// A tab and an origin may keep only so many hosts running at once (MAX_HOSTS_PER_TAB,
// MAX_HOSTS_PER_ORIGIN); a request that would start one more is answered TOO_MANY_HOSTS.
//
// Whatever a page sends, the bookkeeping holds: only requests with a usable "id" are passed on
// (requests.js), and every one passed on is answered, by the host or by a "failed" message.

import './requests.js';
import { isOriginAllowed, loadAllowList, refusalText, removalText } from './origins.js';

const {
  isRequestId, requestProblem, isSizeRefusal, withOrigin, PendingRequests, joinRequest,
} = globalThis.SignBridgeRequests;

export const HOST_NAME = 'org.signbridge.host';

// Host processes (open native ports) one tab may have at once, over all its frames, and one
// origin over all tabs. A page needs one at a time (and a second for a moment when it starts a
// session while the last one's host is still ending); a few frames of a page may each sign.
export const MAX_HOSTS_PER_TAB = 4;
export const MAX_HOSTS_PER_ORIGIN = 8;

// What the browser says when a native port closes, mapped to stable codes: Chromium's texts of
// runtime.lastError, then Firefox's texts of the port's error.
const DISCONNECT_CODES = [
  ['Specified native messaging host not found.', 'HOST_NOT_FOUND'],
  ['Native host has exited.', 'HOST_EXITED'],
  // Mostly a reply over the browser's 1 MiB limit; also a host that ends while a request is written.
  ['Error when communicating with the native messaging host.', 'HOST_COMMUNICATION'],
  ['Access to the specified native messaging host is forbidden.', 'HOST_FORBIDDEN'],
  ['Invalid native messaging host name specified.', 'HOST_NOT_FOUND'],
  // Firefox says the same when no manifest is found, when it is not valid, and when it does not
  // admit this add-on.
  [/^No such native application /, 'HOST_NOT_FOUND'],
  // A reply over Firefox's limit (1 MiB, like Chromium's).
  [/^Native application tried to send a message of \d+ bytes, which exceeds the limit of \d+ bytes\.$/,
    'HOST_COMMUNICATION'],
];

function disconnectCode(text) {
  for (const [known, code] of DISCONNECT_CODES) {
    if (typeof known === 'string' ? text === known : known.test(text)) return code;
  }
  return 'HOST_ERROR';
}

// The methods that open a context; any other first request the host refuses, and then it ends.
const OPENS_CONTEXT = new Set(['CreateXmlCryptoContext', 'CreateBinaryBase64CryptoContext']);

/** Every page session whose page is still there, and every host process the worker keeps open. */
const sessions = new Set();
const liveHosts = new Set();

/** One host process: its native port and the requests sent to it and not yet answered. */
class HostConnection {
  constructor(session) {
    this.session = session;
    this.pending = new PendingRequests();
    this.sent = 0;
    this.answered = 0;
    // Set once the host will end after what it has been sent: no further request goes to it.
    this.ending = false;
    this.port = chrome.runtime.connectNative(HOST_NAME); // throws only for a malformed name
    this.port.onMessage.addListener((reply) => session.onHostReply(this, reply));
    this.port.onDisconnect.addListener(() => session.onHostGone(this));
  }
}

/** Why one more host would be too many for this session's tab or origin; null when it would not. */
function hostLimitText(session) {
  let inTab = 0;
  let ofOrigin = 0;
  for (const host of liveHosts) {
    if (session.tabId !== null && host.session.tabId === session.tabId) inTab++;
    if (host.session.origin === session.origin) ofOrigin++;
  }
  const close = 'end a session (CloseCryptoContext, or disconnect() of the page API) before starting another.';
  if (inTab >= MAX_HOSTS_PER_TAB) {
    return `This tab already has ${inTab} signbridge host processes running, the most one tab may have: ${close}`;
  }
  if (ofOrigin >= MAX_HOSTS_PER_ORIGIN) {
    return `The pages of ${session.origin} already have ${ofOrigin} signbridge host processes running, the most ` +
      `one origin may have: ${close}`;
  }
  return null;
}

class PageSession {
  constructor(pagePort, origin, tabId) {
    this.pagePort = pagePort;
    this.origin = origin; // the frame's origin, written into every request (see withOrigin)
    this.tabId = tabId; // null when the frame is in no tab
    this.current = null; // the host that takes the next request; null: the next one starts a host
    this.hosts = new Set(); // this page's open hosts: the current one and ending ones
    this.closed = false;
    this.parts = []; // the parts of the long texts of the page's next request (requests.js)
    // The page's messages are handled one after another, in order, also while one of them waits
    // for the allow-list.
    this.queue = Promise.resolve();
    sessions.add(this);
    pagePort.onMessage.addListener((message) => {
      this.queue = this.queue.then(() => this.onPageMessage(message)).catch((e) => {
        const text = `The extension could not handle the request: ${e && e.message ? e.message : e}`;
        console.error('signbridge: ' + text);
        const request = message && message.request;
        if (request && typeof request === 'object' && isRequestId(request.id)) this.fail([request.id], 'HOST_ERROR', text);
      });
    });
    pagePort.onDisconnect.addListener(() => this.onPageGone());
  }

  post(message) {
    if (this.closed) return;
    try {
      this.pagePort.postMessage(message);
    } catch (e) {
      // The page has gone; nothing is waiting for this message any more.
    }
  }

  fail(ids, code, message, type = 'failed') {
    if (ids.length > 0) this.post({ type, ids, code, message });
  }

  isWaiting(id) {
    for (const host of this.hosts) {
      if (host.pending.has(id)) return true;
    }
    return false;
  }

  async onPageMessage(message) {
    if (this.closed || !message || typeof message !== 'object') return;
    if (message.type === 'part') {
      if (message.index === 0) this.parts = [];
      if (typeof message.text === 'string') this.parts.push(message.text);
      return;
    }
    if (message.type !== 'request') return;
    let request = message.request;
    const parts = this.parts;
    this.parts = [];
    if (message.parts !== undefined) {
      const whole = joinRequest(request, message.parts, parts);
      if (!whole) {
        if (request && typeof request === 'object' && isRequestId(request.id)) {
          this.fail([request.id], 'BAD_REQUEST', 'The request did not reach the extension whole; it was not sent.');
        }
        return;
      }
      request = whole;
    }
    const problem = requestProblem(request);
    if (problem) {
      // An id of no usable kind cannot be answered; a usable one is, at once.
      if (request && typeof request === 'object' && isRequestId(request.id)) {
        this.fail([request.id], 'BAD_REQUEST', problem);
      }
      return;
    }
    const id = request.id;
    if (this.isWaiting(id)) {
      // The host's reply could not tell the two apart.
      this.fail([id], 'BAD_REQUEST', 'A request with this "id" is still waiting for its reply; this one was not sent.');
      return;
    }
    let host = this.current;
    if (!host) {
      // A new host: only for an origin on the list in force now, and within the limits.
      const list = await loadAllowList();
      if (this.closed) return;
      if (!isOriginAllowed(this.origin, list.origins)) {
        this.fail([id], 'ORIGIN_NOT_ALLOWED', refusalText(this.origin, list.source), 'refused');
        return;
      }
      const limit = hostLimitText(this);
      if (limit) {
        this.fail([id], 'TOO_MANY_HOSTS', limit);
        return;
      }
      try {
        host = new HostConnection(this);
      } catch (e) {
        this.fail([id], 'HOST_ERROR', String(e && e.message ? e.message : e));
        return;
      }
      this.current = host;
      this.hosts.add(host);
      liveHosts.add(host);
    }
    try {
      host.port.postMessage(withOrigin(request, this.origin));
    } catch (e) {
      // Over its limit the browser throws here instead of reporting through lastError; the host
      // got nothing and the session goes on.
      const text = String(e && e.message ? e.message : e);
      this.fail([id], isSizeRefusal(text) ? 'REQUEST_TOO_LARGE' : 'HOST_ERROR', text);
      return;
    }
    host.pending.add(id);
    host.sent++;
    // The host ends after closing its context, and after a first request that does not open one.
    if (request.method === 'CloseCryptoContext' || (host.sent === 1 && !OPENS_CONTEXT.has(request.method))) {
      this.retire(host);
    }
  }

  /** No further request goes to `host`; it is closed once its last reply is in. */
  retire(host) {
    host.ending = true;
    if (this.current === host) this.current = null;
    if (host.pending.size === 0) this.drop(host);
  }

  /** Closes the native port of `host` (the host sees end of input) and forgets it. */
  drop(host) {
    this.forget(host);
    try {
      host.port.disconnect();
    } catch (e) {
      // Already closed.
    }
  }

  forget(host) {
    this.hosts.delete(host);
    liveHosts.delete(host);
    if (this.current === host) this.current = null;
  }

  onHostReply(host, reply) {
    if (!this.hosts.has(host)) return;
    const first = host.answered++ === 0;
    if (reply && typeof reply === 'object') host.pending.delete(reply.id);
    const result = reply && typeof reply === 'object' && reply.data && typeof reply.data === 'object'
      ? reply.data.result : undefined;
    const failed = typeof result === 'number' && result !== 0;
    // A first request refused (a context not opened): the host ends, or has no context to go on
    // with; the next request starts afresh either way.
    if (first && failed) host.ending = true;
    // Closed before the page hears of it, so that its next request never meets this host.
    if (host.ending) this.retire(host);
    this.post({ type: 'reply', reply });
  }

  onHostGone(host) {
    // Chromium reports why in runtime.lastError (reading it also keeps the browser from logging it
    // as unchecked), Firefox in the port's own "error".
    const lastError = chrome.runtime.lastError;
    const error = host.port.error || lastError;
    if (!this.hosts.has(host)) return;
    this.forget(host);
    const ids = host.pending.take();
    const text = error && error.message ? error.message : 'Native host has exited.';
    // A host that ends after its last reply leaves nothing pending: the page need not hear of it.
    this.fail(ids, disconnectCode(text), text);
  }

  /** Ends every host of this page; what waited for them is answered with `code`. */
  end(code, message) {
    const ids = [];
    for (const host of [...this.hosts]) {
      ids.push(...host.pending.take());
      this.drop(host);
    }
    this.fail(ids, code, message);
  }

  onPageGone() {
    this.closed = true;
    sessions.delete(this);
    for (const host of [...this.hosts]) {
      host.pending.take();
      this.drop(host);
    }
  }
}

/** Ends the sessions of every origin the list in force no longer allows. */
async function endRemovedOrigins() {
  const list = await loadAllowList();
  for (const session of sessions) {
    if (session.hosts.size > 0 && !isOriginAllowed(session.origin, list.origins)) {
      session.end('ORIGIN_NOT_ALLOWED', removalText(session.origin, list.source));
    }
  }
}

chrome.storage.onChanged.addListener((changes, area) => {
  if ((area === 'local' || area === 'managed') && 'allowedOrigins' in changes) {
    endRemovedOrigins().catch((e) => console.error('signbridge: the changed allow-list could not be read:', e));
  }
});

// The allow-list is read anew whenever a request would start a host (the list may have changed
// under a page, and Firefox reports no change of a policy file). The first read of the policy
// area can take the browser a couple of seconds, so it starts as soon as the browser does.
chrome.runtime.onStartup.addListener(() => { loadAllowList(); });
chrome.runtime.onInstalled.addListener(() => { loadAllowList(); });

chrome.runtime.onConnect.addListener((pagePort) => {
  if (pagePort.name !== 'signbridge') return;
  const sender = pagePort.sender || {};
  let origin = sender.origin || '';
  if (!origin && sender.url) {
    try {
      origin = new URL(sender.url).origin;
    } catch (e) { /* no origin: refused on its first request */ }
  }
  const tabId = sender.tab && typeof sender.tab.id === 'number' && sender.tab.id >= 0 ? sender.tab.id : null;
  new PageSession(pagePort, origin, tabId); // eslint-disable-line no-new
});
