// signbridge page API: lets a web page ask the signbridge host for signatures through the
// signbridge browser extension. Plain JavaScript, no dependencies; include it with
//   <script src="signbridge.js"></script>            (defines window.SignBridge)
// or import it as an ES module (it also assigns globalThis.SignBridge).
//
// A page talks to one host process at a time (a session). Every request travels through the
// same process until the host ends (it does so after "CloseCryptoContext" and after a refused
// first request); the next request then starts a new process.
//
//   const sb = new SignBridge();
//   await sb.request('CreateBinaryBase64CryptoContext');
//   const reply = await sb.request('SignDocument', { doc: base64Text, options: { mimeType: 'application/pdf' } });
//   // reply.data.result === 0, reply.data.signature
//   await sb.request('CloseCryptoContext');
//
// Every promise settles: with the host's reply, or with a SignBridgeError whose `code` says why.
(function (global) {
  'use strict';

  const PAGE = 'signbridge-page';
  const EXTENSION = 'signbridge-extension';

  /** The host's result code for a failed request (E_FAIL as a signed 32-bit number). */
  const E_FAIL = -2147467259;

  /**
   * Why a request failed.
   * @typedef {'EXTENSION_MISSING'|'ORIGIN_NOT_ALLOWED'|'HOST_NOT_FOUND'|'HOST_EXITED'|'HOST_FORBIDDEN'|
   *           'HOST_COMMUNICATION'|'REQUEST_TOO_LARGE'|'TIMEOUT'|'SESSION_CLOSED'|'EXTENSION_GONE'|
   *           'HOST_ERROR'|'TOO_MANY_HOSTS'|'BAD_REQUEST'|'SIGNING_FAILED'} SignBridgeErrorCode
   */

  const EXPLANATIONS = {
    EXTENSION_MISSING: 'The signbridge extension is not installed or not enabled in this browser.',
    ORIGIN_NOT_ALLOWED: 'This web site is not on the signbridge extension\'s list of allowed origins.',
    HOST_NOT_FOUND: 'The signbridge host is not installed for this browser.',
    HOST_EXITED: 'The signbridge host ended before it replied.',
    HOST_FORBIDDEN: 'The installed signbridge host does not allow this extension.',
    HOST_COMMUNICATION: 'The browser lost the connection to the host: most often its reply was over the ' +
      'browser\'s 1 MiB limit (a host that fails as it starts can cause it too).',
    REQUEST_TOO_LARGE: 'The request is larger than the browser passes on (64 MiB in Chromium, Google Chrome and ' +
      'Microsoft Edge; about 170 MiB in Firefox).',
    TIMEOUT: 'The host did not reply in time.',
    SESSION_CLOSED: 'The session was closed before the host replied.',
    EXTENSION_GONE: 'The signbridge extension stopped before the host replied.',
    HOST_ERROR: 'The signbridge host could not be reached.',
    TOO_MANY_HOSTS: 'Too many signbridge host processes are running for this tab or this web site; end a session ' +
      'before starting another.',
    BAD_REQUEST: 'The request was not sent: it is not one the signbridge host can answer.',
    SIGNING_FAILED: 'The host refused or failed the request.',
  };

  // Codes whose text from the extension or the host says more than the general explanation: the
  // refused origin and how to allow it, which limit was reached, what is wrong with a request, the
  // host's own error.
  const OWN_TEXT = new Set(['ORIGIN_NOT_ALLOWED', 'TOO_MANY_HOSTS', 'BAD_REQUEST', 'SIGNING_FAILED']);

  // The key of a request id in the table of waiting requests; null for what cannot be an id.
  function keyOf(id) {
    return typeof id === 'string' || (typeof id === 'number' && Number.isFinite(id)) ? typeof id + ':' + id : null;
  }

  // The origin of this page's document: opaque ("null") in a sandboxed frame, whatever its address.
  function ownOrigin() {
    return typeof global.origin === 'string' ? global.origin : global.location.origin;
  }

  // Where to post messages to this same window: its origin, or "*" for an opaque origin, which
  // cannot be named.
  function selfTarget() {
    return ownOrigin() === 'null' ? '*' : ownOrigin();
  }

  /** An error with a stable `code`; `detail` holds the browser's own text when there is one. */
  class SignBridgeError extends Error {
    /**
     * @param {SignBridgeErrorCode} code
     * @param {string} [detail]
     * @param {object} [reply]  the host's reply, for SIGNING_FAILED
     */
    constructor(code, detail, reply) {
      super(OWN_TEXT.has(code) && detail ? detail : (EXPLANATIONS[code] || detail || code));
      this.name = 'SignBridgeError';
      this.code = code;
      this.detail = detail || '';
      if (reply !== undefined) this.reply = reply;
    }
  }

  /**
   * @typedef {object} SignBridgeOptions
   * @property {number} [timeoutMs=120000]     how long one request may wait for its reply (0: no limit)
   * @property {number} [extensionWaitMs=1500] how long to wait for the extension to answer
   * @property {any} [context="signbridge"]    the "context" member sent with every request
   * @property {boolean} [rejectOnFailure=false] reject with SIGNING_FAILED when the host answers
   *           with a failure ("data"."result" != 0) instead of resolving with that reply
   */

  /**
   * @typedef {object} HostReply
   * @property {any} id
   * @property {any} context
   * @property {{result: number, error?: string, signature?: string,
   *             tprepare?: number, tsign?: number, tverify?: number, tall?: number}} data
   */

  class SignBridge {
    /** @param {SignBridgeOptions} [options] */
    constructor(options) {
      const o = options || {};
      this.timeoutMs = o.timeoutMs === undefined ? 120000 : o.timeoutMs;
      this.extensionWaitMs = o.extensionWaitMs === undefined ? 1500 : o.extensionWaitMs;
      this.context = o.context === undefined ? 'signbridge' : o.context;
      this.rejectOnFailure = !!o.rejectOnFailure;
      this._nextId = 1;
      this._prefix = Math.random().toString(36).slice(2, 8) + '-';
      /** @type {Map<string, {resolve: Function, reject: Function, timer: any}>} */
      this._pending = new Map();
      this._extension = null; // a promise that settles once the extension answered (or not)
      this._onMessage = (event) => this._receive(event);
      global.addEventListener('message', this._onMessage);
    }

    /**
     * Resolves with true when the extension is present in this page, false otherwise.
     * @returns {Promise<boolean>}
     */
    isAvailable() {
      return this._findExtension().then(() => true, () => false);
    }

    /**
     * Sends one request to the host and settles with its reply.
     * @param {string} method  "CreateXmlCryptoContext", "CreateBinaryBase64CryptoContext",
     *   "SignDocumentWithTransform", "SignDocument", "SignHashDocument" or "CloseCryptoContext"
     * @param {object} [data]  the request's "data" (doc, xslt, hash, options ...)
     * @param {{timeoutMs?: number, context?: any}} [options]
     * @returns {Promise<HostReply>}
     */
    request(method, data, options) {
      const o = options || {};
      if (typeof method !== 'string' || method === '') {
        return Promise.reject(new SignBridgeError('BAD_REQUEST', 'The method must be a non-empty text, such as ' +
          '"CreateBinaryBase64CryptoContext"; the request was not sent.'));
      }
      if (ownOrigin() === 'null' || !/^https?:$/.test(global.location.protocol)) {
        // The extension serves no such page, and no list could allow it.
        return Promise.reject(new SignBridgeError('ORIGIN_NOT_ALLOWED', 'This page has no origin that can be ' +
          `allowed to use signbridge (${ownOrigin()}): only pages from http:// and https:// addresses ` +
          'can, not sandboxed frames or pages from files, data: or blob: addresses.'));
      }
      const id = this._prefix + this._nextId++;
      const context = o.context === undefined ? this.context : o.context;
      const request = { id, context: context === undefined ? 'signbridge' : context, method };
      if (data !== undefined) request.data = data;
      const timeoutMs = o.timeoutMs === undefined ? this.timeoutMs : o.timeoutMs;
      return new Promise((resolve, reject) => {
        const entry = { resolve, reject, timer: null };
        this._pending.set(keyOf(id), entry);
        if (timeoutMs > 0) {
          entry.timer = setTimeout(() => this._settle(id, new SignBridgeError('TIMEOUT')), timeoutMs);
        }
        this._findExtension().then(
          () => {
            if (!this._pending.has(keyOf(id))) return; // timed out meanwhile
            try {
              global.postMessage({ channel: PAGE, type: 'request', request }, selfTarget());
            } catch (e) {
              this._settle(id, new SignBridgeError('HOST_ERROR', String(e && e.message || e)));
            }
          },
          (error) => this._settle(id, error));
      });
    }

    /**
     * Ends the current session: the host process gets end of input and stops; requests still
     * waiting are rejected with SESSION_CLOSED. The next request starts a new host process.
     */
    disconnect() {
      global.postMessage({ channel: PAGE, type: 'close' }, selfTarget());
    }

    /** Stops listening; pending requests are rejected with SESSION_CLOSED. */
    dispose() {
      this.disconnect();
      const waiting = [...this._pending.values()];
      this._pending.clear();
      for (const entry of waiting) {
        if (entry.timer) clearTimeout(entry.timer);
        entry.reject(new SignBridgeError('SESSION_CLOSED'));
      }
      global.removeEventListener('message', this._onMessage);
    }

    _findExtension() {
      if (!this._extension) {
        let stopAsking = () => {};
        const found = new Promise((resolve, reject) => {
          this._pong = resolve;
          const ask = () => global.postMessage({ channel: PAGE, type: 'ping' }, selfTarget());
          ask();
          // The content script may start after this script; ask again until the wait is over.
          const again = setInterval(ask, 100);
          const giveUp = setTimeout(() => {
            if (this._extension === found) this._extension = null; // a later request asks again
            reject(new SignBridgeError('EXTENSION_MISSING'));
          }, this.extensionWaitMs);
          stopAsking = () => { clearInterval(again); clearTimeout(giveUp); };
        });
        found.then(stopAsking, stopAsking);
        this._extension = found;
      }
      return this._extension;
    }

    _receive(event) {
      if (event.source !== global || !event.data || event.data.channel !== EXTENSION) return;
      const message = event.data;
      if (message.type === 'pong') {
        if (this._pong) this._pong();
        return;
      }
      if (message.type === 'reply') {
        const reply = message.reply;
        if (!reply || typeof reply !== 'object') return;
        const failed = !reply.data || reply.data.result !== 0;
        if (failed && this.rejectOnFailure) {
          const text = reply.data && typeof reply.data.error === 'string' ? reply.data.error : '';
          this._settle(reply.id, new SignBridgeError('SIGNING_FAILED', text, reply));
        } else {
          this._settle(reply.id, null, reply);
        }
        return;
      }
      if ((message.type === 'failed' || message.type === 'refused') && Array.isArray(message.ids)) {
        const text = typeof message.message === 'string' ? message.message : '';
        for (const id of message.ids) this._settle(id, new SignBridgeError(message.code, text));
      }
    }

    _settle(id, error, reply) {
      const key = keyOf(id);
      const entry = key === null ? undefined : this._pending.get(key);
      if (!entry) return; // not ours (another SignBridge object in this page) or already settled
      this._pending.delete(key);
      if (entry.timer) clearTimeout(entry.timer);
      if (error) entry.reject(error);
      else entry.resolve(reply);
    }
  }

  SignBridge.E_FAIL = E_FAIL;
  SignBridge.SignBridgeError = SignBridgeError;
  global.SignBridge = SignBridge;
  global.SignBridgeError = SignBridgeError;
})(typeof window !== 'undefined' ? window : globalThis);
