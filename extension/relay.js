// Content script: relays between the page (window messages) and the extension's service worker
// (one runtime port per page session). It runs in every frame; each frame is a page of its own,
// with its own port, and the worker judges it by the frame's own origin. It keeps no state of its
// own beyond the port and never leaves a request of the page unanswered: whatever cannot be
// delivered is answered with an error. requests.js is loaded before it.
(() => {
  const PAGE = 'signbridge-page';
  const EXTENSION = 'signbridge-extension';
  const { requestProblem, isRequestId, isSizeRefusal, PendingRequests, splitRequest } = globalThis.SignBridgeRequests;
  let port = null;
  const inFlight = new PendingRequests(); // request ids handed to the port and not yet answered

  // The target of messages to this same window: its document's origin, or "*" for an opaque one
  // (a sandboxed frame, whatever its address), which cannot be named.
  const selfTarget = () => (window.origin === 'null' ? '*' : window.origin);

  function toPage(message) {
    try {
      window.postMessage({ ...message, channel: EXTENSION }, selfTarget());
    } catch (e) {
      // The frame is going away.
    }
  }

  function failAll(code, text) {
    const ids = inFlight.take();
    if (ids.length) toPage({ type: 'failed', ids, code, message: text });
  }

  function connect() {
    const p = chrome.runtime.connect({ name: 'signbridge' });
    p.onMessage.addListener((message) => {
      if (!message || typeof message !== 'object') return;
      if (message.type === 'reply' && message.reply && typeof message.reply === 'object') {
        inFlight.delete(message.reply.id);
      } else if (Array.isArray(message.ids)) {
        for (const id of message.ids) inFlight.delete(id);
      }
      toPage(message);
    });
    p.onDisconnect.addListener(() => {
      void chrome.runtime.lastError;
      if (port === p) port = null;
      // The worker went away (extension reloaded or stopped): nothing in flight will be answered.
      failAll('EXTENSION_GONE', 'The extension stopped before the host replied.');
    });
    return p;
  }

  window.addEventListener('message', (event) => {
    if (event.source !== window || !event.data || event.data.channel !== PAGE) return;
    const message = event.data;
    if (message.type === 'ping') {
      toPage({ type: 'pong' });
      return;
    }
    if (message.type === 'close') {
      if (port) {
        const p = port;
        port = null;
        p.disconnect();
        failAll('SESSION_CLOSED', 'The session was closed before the host replied.');
      }
      return;
    }
    if (message.type !== 'request') return;
    const problem = requestProblem(message.request);
    if (problem) {
      // Without a usable id no answer could be matched to the request: it is dropped here.
      if (isRequestId(message.request && message.request.id)) {
        toPage({ type: 'failed', ids: [message.request.id], code: 'BAD_REQUEST', message: problem });
      } else {
        console.warn('signbridge: ' + problem);
      }
      return;
    }
    const id = message.request.id;
    if (inFlight.has(id)) {
      toPage({ type: 'failed', ids: [id], code: 'BAD_REQUEST',
               message: 'A request with this "id" is still waiting for its reply; this one was not sent.' });
      return;
    }
    try {
      if (!port) port = connect();
      // Long texts go ahead in parts (requests.js).
      const split = splitRequest(message.request);
      if (split) {
        split.parts.forEach((text, index) => port.postMessage({ type: 'part', index, text }));
        port.postMessage({ type: 'request', request: split.request, parts: split.counts });
      } else {
        port.postMessage({ type: 'request', request: message.request });
      }
      inFlight.add(id);
    } catch (e) {
      // Over its limit the browser throws instead of delivering.
      const text = String(e && e.message ? e.message : e);
      const code = isSizeRefusal(text) ? 'REQUEST_TOO_LARGE' : 'EXTENSION_GONE';
      toPage({ type: 'failed', ids: [id], code, message: text });
    }
  });
})();
