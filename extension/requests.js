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

  // A member named by an array index ("0", "17"): JavaScript keeps such members ahead of all
  // others, whatever order they were written in.
  function hasIndexMember(object) {
    return Object.keys(object).some((key) => /^(0|[1-9][0-9]*)$/.test(key) && Number(key) < 4294967295);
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
    // Such members would stand before the origin the extension writes (see withOrigin).
    const data = request.data;
    if (isPlainObject(data) && (hasIndexMember(data) || (isPlainObject(data.options) && hasIndexMember(data.options)))) {
      return 'A request\'s "data" and "data"."options" may not have members named by numbers; this one was not sent.';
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

  function isPlainObject(value) {
    return value !== null && typeof value === 'object' && !Array.isArray(value);
  }

  /**
   * `request` with the page's origin, as the browser reports it, in "data"."options"."origin",
   * whatever the page put there: the host passes it to the signing service, which shows it to
   * the user before signing. The origin is the first member of "options", "options" the first of
   * "data", and only "id", "context" and "method" go before "data": the host reads the text in
   * order, so a page's text that breaks the reading (a lone surrogate, nesting deeper than the
   * host reads) cannot stand before the origin and cut it off, other than in those three, without
   * which nothing is done. A "data" or "options" of a kind the host refuses anyway (a string, an
   * array) is left as it is. The page's own objects are not changed.
   * @param {object} request  a request requestProblem accepts
   * @param {string} origin
   */
  function withOrigin(request, origin) {
    const data = request.data;
    if (data !== undefined && data !== null && !isPlainObject(data)) return request;
    const options = data ? data.options : undefined;
    if (options !== undefined && options !== null && !isPlainObject(options)) return request;
    // Object.fromEntries, not assignment: a member named "__proto__" stays a member.
    const others = (object, skip) => Object.entries(object || {}).filter(([key]) => !skip.includes(key));
    const ownOptions = Object.fromEntries([['origin', origin], ...others(options, ['origin'])]);
    const ownData = Object.fromEntries([['options', ownOptions], ...others(data, ['options'])]);
    const head = ['id', 'context', 'method'].filter((key) => key in request).map((key) => [key, request[key]]);
    return Object.fromEntries([...head, ['data', ownData], ...others(request, ['id', 'context', 'method', 'data'])]);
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

  // The long texts of a request (a document of tens of megabytes) go from the content script to the
  // worker in parts: Chromium passes one runtime message of 30 MB several times slower than the
  // same text in parts of a few hundred kilobytes, which it can pass on while the next is being
  // sent. The parts of a request go first, numbered from 0, then the request itself with those
  // texts left empty and, in "parts", how many parts each of them has; a port keeps the order of
  // its messages. The worker puts the texts back where they were, so the request that reaches the
  // host is the page's, member for member and in the same order.
  const PART_LENGTH = 256 * 1024;

  /**
   * The long texts of `request.data` (its own string members of more than PART_LENGTH characters)
   * cut into parts, never between the two halves of a surrogate pair; null when it has none.
   * @returns {{request: object, parts: string[], counts: Object<string, number>}|null}
   */
  function splitRequest(request) {
    const data = request && request.data;
    if (!data || typeof data !== 'object' || Array.isArray(data)) return null;
    let emptied = null;
    const parts = [];
    const counts = {};
    for (const key of Object.keys(data)) {
      const text = data[key];
      if (typeof text !== 'string' || text.length <= PART_LENGTH) continue;
      if (!emptied) emptied = { ...data };
      let count = 0;
      for (let start = 0; start < text.length; count++) {
        let end = Math.min(start + PART_LENGTH, text.length);
        const last = text.charCodeAt(end - 1);
        if (end < text.length && last >= 0xd800 && last <= 0xdbff) end--;
        parts.push(text.slice(start, end));
        start = end;
      }
      counts[key] = count;
      emptied[key] = '';
    }
    return emptied ? { request: { ...request, data: emptied }, parts, counts } : null;
  }

  /**
   * The request as the page sent it, from what splitRequest made of it; null when `counts` and
   * `parts` do not belong together.
   */
  function joinRequest(request, counts, parts) {
    if (!request || typeof request !== 'object' || !request.data || typeof request.data !== 'object' ||
        !counts || typeof counts !== 'object' || !Array.isArray(parts)) {
      return null;
    }
    const data = { ...request.data };
    let at = 0;
    for (const key of Object.keys(counts)) {
      const count = counts[key];
      if (!Number.isInteger(count) || count < 1 || at + count > parts.length || data[key] !== '') return null;
      data[key] = parts.slice(at, at + count).join('');
      at += count;
    }
    return at === parts.length ? { ...request, data } : null;
  }

  global.SignBridgeRequests = Object.freeze({
    isRequestId, requestProblem, isSizeRefusal, withOrigin, PendingRequests, splitRequest, joinRequest,
  });
})(globalThis);
