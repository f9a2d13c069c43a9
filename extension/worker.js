// Service worker: the only part of the extension that talks to the native host.
//
// Every page session is one runtime port opened by the content script (relay.js). For each
// such port the worker opens at most one native port at a time, lazily on the first request, so
// that a whole session (create a context, sign, close) reaches one host process, which keeps its
// state per process. When the host ends (after closing its context, or after a refused first
// request) the next request of the same page opens a new native port. When the page goes away
// its runtime port closes and the worker closes the native port, so the host sees end of input.
//
// Nothing from an origin outside the allow-list reaches the host. The origin is that of the frame
// whose content script opened the port, so a page in a frame is judged by its own origin.
//
// Whatever a page sends, the bookkeeping holds: only requests with a usable "id" are passed on
// (requests.js), and every one passed on is answered, by the host or by a "failed" message.

import './requests.js';
import { isOriginAllowed, loadAllowList, refusalText } from './origins.js';

const {
  isRequestId, requestProblem, isSizeRefusal, withOrigin, PendingRequests, joinRequest,
} = globalThis.SignBridgeRequests;

export const HOST_NAME = 'org.signbridge.host';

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

class PageSession {
  constructor(pagePort, origin) {
    this.pagePort = pagePort;
    this.origin = origin; // the frame's origin, written into every request (see withOrigin)
    this.nativePort = null;
    this.pending = new PendingRequests(); // ids sent to the current native port and not yet answered
    this.closed = false;
    this.parts = []; // the parts of the long texts of the page's next request (requests.js)
    pagePort.onMessage.addListener((message) => this.onPageMessage(message));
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

  openNativePort() {
    const port = chrome.runtime.connectNative(HOST_NAME);
    port.onMessage.addListener((reply) => this.onHostReply(port, reply));
    port.onDisconnect.addListener(() => this.onHostGone(port));
    this.nativePort = port;
    return port;
  }

  onPageMessage(message) {
    if (!message || typeof message !== 'object') return;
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
          this.post({ type: 'failed', ids: [request.id], code: 'BAD_REQUEST',
                      message: 'The request did not reach the extension whole; it was not sent.' });
        }
        return;
      }
      request = whole;
    }
    const problem = requestProblem(request);
    if (problem) {
      // An id of no usable kind cannot be answered; a usable one is, at once.
      if (request && typeof request === 'object' && isRequestId(request.id)) {
        this.post({ type: 'failed', ids: [request.id], code: 'BAD_REQUEST', message: problem });
      }
      return;
    }
    const id = request.id;
    if (this.pending.has(id)) {
      // The host's reply could not tell the two apart.
      this.post({ type: 'failed', ids: [id], code: 'BAD_REQUEST',
                  message: 'A request with this "id" is still waiting for its reply; this one was not sent.' });
      return;
    }
    let port = null;
    try {
      port = this.nativePort || this.openNativePort();
      port.postMessage(withOrigin(request, this.origin));
    } catch (e) {
      // Over its limit the browser throws here instead of reporting through lastError.
      const text = String(e && e.message ? e.message : e);
      const code = isSizeRefusal(text) ? 'REQUEST_TOO_LARGE' : 'HOST_ERROR';
      this.post({ type: 'failed', ids: [id], code, message: text });
      return;
    }
    this.pending.add(id);
  }

  onHostReply(port, reply) {
    if (port !== this.nativePort) return;
    if (reply && typeof reply === 'object') this.pending.delete(reply.id);
    this.post({ type: 'reply', reply });
  }

  onHostGone(port) {
    // Chromium reports why in runtime.lastError (reading it also keeps the browser from logging it
    // as unchecked), Firefox in the port's own "error".
    const lastError = chrome.runtime.lastError;
    const error = port.error || lastError;
    if (port !== this.nativePort) return;
    this.nativePort = null;
    const ids = this.pending.take();
    const text = error && error.message ? error.message : 'Native host has exited.';
    // A host that ends after its last reply leaves nothing pending: the page need not hear of it.
    if (ids.length > 0) {
      this.post({ type: 'failed', ids, code: disconnectCode(text), message: text });
    }
  }

  onPageGone() {
    this.closed = true;
    if (this.nativePort) {
      const port = this.nativePort;
      this.nativePort = null;
      port.disconnect();
    }
    this.pending.take();
  }
}

// The allow-list, read once per worker life and again after any change. The first read of the
// policy area can take the browser a couple of seconds, so it starts as soon as the browser does.
let allowList = null;
function allowedOrigins() {
  if (!allowList) {
    allowList = loadAllowList();
  }
  return allowList;
}
chrome.storage.onChanged.addListener((changes) => {
  if ('allowedOrigins' in changes) allowList = null;
});
chrome.runtime.onStartup.addListener(() => { allowedOrigins(); });
chrome.runtime.onInstalled.addListener(() => { allowedOrigins(); });

chrome.runtime.onConnect.addListener(async (pagePort) => {
  if (pagePort.name !== 'signbridge') return;
  const sender = pagePort.sender || {};
  // Messages may arrive while the allow-list is read; hold them until the decision.
  const early = [];
  const hold = (message) => early.push(message);
  pagePort.onMessage.addListener(hold);
  let gone = false;
  pagePort.onDisconnect.addListener(() => { gone = true; });

  let origin = sender.origin || '';
  if (!origin && sender.url) {
    try {
      origin = new URL(sender.url).origin;
    } catch (e) { /* no origin: refused below */ }
  }
  const list = await allowedOrigins();
  const allowed = isOriginAllowed(origin, list.origins);
  pagePort.onMessage.removeListener(hold);
  if (gone) return;
  if (!allowed) {
    const idsOf = (messages) => messages
      .filter((m) => m && m.type === 'request' && m.request && typeof m.request === 'object' && isRequestId(m.request.id))
      .map((m) => m.request.id);
    const refusal = { type: 'refused', code: 'ORIGIN_NOT_ALLOWED', message: refusalText(origin, list.source) };
    const refuse = (ids) => {
      try {
        if (ids.length) pagePort.postMessage({ ...refusal, ids });
      } catch (e) { /* the page has gone */ }
    };
    refuse(idsOf(early));
    // Later requests of this page get the same answer and are never passed on.
    pagePort.onMessage.addListener((m) => refuse(idsOf([m])));
    return;
  }
  const session = new PageSession(pagePort, origin);
  for (const message of early) session.onPageMessage(message);
});
