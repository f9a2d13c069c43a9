// Requests as the extension accepts them from a page, and the book of requests that wait for the
// host. Shared by the content script (loaded before relay.js) and the service worker (imported by
// worker.js); a plain script, so that both can load it. Nothing here throws, whatever it is given.
//
// A page's request reaches the host only with an "id" that is a string or a finite number (the
// host echoes it in its reply, and the page matches the reply by it) and with a "context". A
// request without an id could never be answered: the host ends without a reply, and nothing could
// tell the page which of its requests failed.
(function (global) {
  'use strict';

  /** @returns {boolean} whether `id` can name a request: a string or a finite number */
  function isRequestId(id) {
    return typeof id === 'string' || (typeof id === 'number' && Number.isFinite(id));
  }

  /**
   * What keeps `request` from being passed to the host, or null when nothing does.
   * @param {any} request
   * @returns {string|null}
   */
  function requestProblem(request) {
    if (request === null || typeof request !== 'object' || Array.isArray(request)) {
      return 'A request must be an object.';
    }
    if (!('id' in request) || request.id === undefined || request.id === null) {
      return 'A request needs an "id" (a string or a number); this one has none and was not sent.';
    }
    if (!isRequestId(request.id)) {
      return 'A request\'s "id" must be a string or a finite number; this one was not sent.';
    }
    if (!('context' in request) || request.context === undefined) {
      return 'A request needs a "context"; this one was not sent.';
    }
    return null;
  }

  /**
   * Whether `text`, the message of what a browser threw while passing a message on, says that the
   * message was too large: Chromium's limit is 64 MiB ("Message exceeded maximum allowed size of
   * 64MiB."); Firefox's lies near 170 MiB of JSON ("allocation size overflow").
   * @param {string} text
   */
  function isSizeRefusal(text) {
    return /maximum allowed size|allocation size overflow/i.test(String(text));
  }

  /** Request ids sent on and not yet answered. Ids of any other kind are never kept. */
  class PendingRequests {
    constructor() {
      /** @type {Map<string, string|number>} */
      this._ids = new Map();
    }

    static _key(id) {
      return isRequestId(id) ? typeof id + ':' + String(id) : null;
    }

    /** @returns {boolean} whether `id` is now kept (false for an id of no usable kind) */
    add(id) {
      const key = PendingRequests._key(id);
      if (key === null) return false;
      this._ids.set(key, id);
      return true;
    }

    /** @returns {boolean} whether `id` was kept */
    delete(id) {
      const key = PendingRequests._key(id);
      return key !== null && this._ids.delete(key);
    }

    has(id) {
      const key = PendingRequests._key(id);
      return key !== null && this._ids.has(key);
    }

    /** Empties the book and returns the ids it held. */
    take() {
      const ids = [...this._ids.values()];
      this._ids.clear();
      return ids;
    }

    get size() {
      return this._ids.size;
    }
  }

  global.SignBridgeRequests = Object.freeze({ isRequestId, requestProblem, isSizeRefusal, PendingRequests });
})(globalThis);
