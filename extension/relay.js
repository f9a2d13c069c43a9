// Content script: relays between the page (window messages) and the extension's service worker
// (one runtime port per page session). It keeps no state of its own beyond the port and never
// leaves a request of the page unanswered: whatever cannot be delivered is answered with an error.
(() => {
  const PAGE = 'signbridge-page';
  const EXTENSION = 'signbridge-extension';
  let port = null;
  const inFlight = new Set(); // request ids handed to the port and not yet answered

  function toPage(message) {
    window.postMessage({ ...message, channel: EXTENSION }, window.location.origin);
  }

  function failAll(code, text) {
    const ids = [...inFlight].map((key) => JSON.parse(key));
    inFlight.clear();
    if (ids.length) toPage({ type: 'failed', ids, code, message: text });
  }

  function connect() {
    const p = chrome.runtime.connect({ name: 'signbridge' });
    p.onMessage.addListener((message) => {
      if (!message) return;
      if (message.type === 'reply' && message.reply && typeof message.reply === 'object') {
        inFlight.delete(JSON.stringify(message.reply.id));
      } else if (Array.isArray(message.ids)) {
        for (const id of message.ids) inFlight.delete(JSON.stringify(id));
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
    if (message.type !== 'request' || !message.request || typeof message.request !== 'object') return;
    const id = message.request.id;
    try {
      if (!port) port = connect();
      port.postMessage({ type: 'request', request: message.request });
      inFlight.add(JSON.stringify(id));
    } catch (e) {
      // Over 64 MiB the browser throws instead of delivering.
      const text = String(e && e.message ? e.message : e);
      const code = /maximum allowed size/i.test(text) ? 'REQUEST_TOO_LARGE' : 'EXTENSION_GONE';
      toPage({ type: 'failed', ids: [id], code, message: text });
    }
  });
})();
