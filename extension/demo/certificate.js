// Who signed: the subject of the signer's certificate, read from a CMS signature (the certificate
// the signature carries for its signer) or from a certificate in PEM or base64 DER. A small DER
// reader, enough for the few structures needed; it throws on nothing, answering null instead.
(function (global) {
  'use strict';

  // Attribute types of a distinguished name that the demo shows, by dotted OID.
  const ATTRIBUTE_NAMES = {
    '2.5.4.3': 'CN', '2.5.4.4': 'SN', '2.5.4.42': 'G', '2.5.4.12': 'T', '2.5.4.10': 'O', '2.5.4.11': 'OU',
    '2.5.4.7': 'L', '2.5.4.8': 'ST', '2.5.4.6': 'C', '2.5.4.9': 'STREET', '2.5.4.5': 'SERIALNUMBER',
    '1.2.840.113549.1.9.1': 'E',
  };
  const SIGNED_DATA = '1.2.840.113549.1.7.2';
  const SUBJECT_KEY_IDENTIFIER = '2.5.29.14';

  /** One DER element: its tag, and where its contents start and end in `bytes`. */
  function element(bytes, offset, limit) {
    const end = limit === undefined ? bytes.length : limit;
    if (offset + 2 > end) throw new Error('truncated');
    const tag = bytes[offset];
    let at = offset + 1;
    if ((tag & 0x1f) === 0x1f) {
      while (at < end && bytes[at] & 0x80) at++;
      at++;
    }
    if (at >= end) throw new Error('truncated');
    let length = bytes[at++];
    if (length & 0x80) {
      const count = length & 0x7f;
      if (count === 0 || count > 4) throw new Error('unsupported length');
      length = 0;
      for (let i = 0; i < count; i++) {
        if (at >= end) throw new Error('truncated');
        length = length * 256 + bytes[at++];
      }
    }
    if (at + length > end) throw new Error('truncated');
    return { tag, offset, start: at, end: at + length };
  }

  function children(bytes, parent) {
    const out = [];
    for (let at = parent.start; at < parent.end;) {
      const child = element(bytes, at, parent.end);
      out.push(child);
      at = child.end;
    }
    return out;
  }

  function oidText(bytes, node) {
    const arcs = [];
    let value = 0;
    for (let i = node.start; i < node.end; i++) {
      value = value * 128 + (bytes[i] & 0x7f);
      if (!(bytes[i] & 0x80)) {
        if (arcs.length === 0) arcs.push(value < 80 ? Math.floor(value / 40) : 2, value < 80 ? value % 40 : value - 80);
        else arcs.push(value);
        value = 0;
      }
    }
    return arcs.join('.');
  }

  function stringValue(bytes, node) {
    const raw = bytes.subarray(node.start, node.end);
    switch (node.tag) {
      case 0x0c: return new TextDecoder('utf-8').decode(raw);  // UTF8String
      case 0x1e: {  // BMPString: UTF-16, big-endian
        let text = '';
        for (let i = 0; i + 1 < raw.length; i += 2) text += String.fromCharCode((raw[i] << 8) | raw[i + 1]);
        return text;
      }
      case 0x1c: {  // UniversalString: UTF-32, big-endian; what is no character shows as U+FFFD
        let text = '';
        for (let i = 0; i + 3 < raw.length; i += 4) {
          const code = ((raw[i] << 24) | (raw[i + 1] << 16) | (raw[i + 2] << 8) | raw[i + 3]) >>> 0;
          text += String.fromCodePoint(code <= 0x10ffff && (code < 0xd800 || code > 0xdfff) ? code : 0xfffd);
        }
        return text;
      }
      // PrintableString, IA5String, TeletexString, NumericString, VisibleString: one byte a
      // character, read as Latin-1.
      default: return String.fromCharCode.apply(null, raw);
    }
  }

  function same(bytes, a, b) {
    if (a.end - a.offset !== b.end - b.offset) return false;
    for (let i = 0; i < a.end - a.offset; i++) {
      if (bytes[a.offset + i] !== bytes[b.offset + i]) return false;
    }
    return true;
  }

  /** The parts of a certificate that identify it: issuer, serial number, subject, key identifier. */
  function certificateParts(bytes, certificate) {
    const tbs = children(bytes, certificate)[0];
    const fields = children(bytes, tbs);
    let i = fields[0].tag === 0xa0 ? 1 : 0;  // the explicit version is optional
    const serial = fields[i++];
    i++;  // signature algorithm
    const issuer = fields[i++];
    i++;  // validity
    const subject = fields[i++];
    let keyId = null;
    const extensions = fields.find((f) => f.tag === 0xa3);
    if (extensions) {
      for (const extension of children(bytes, children(bytes, extensions)[0])) {
        const parts = children(bytes, extension);
        if (oidText(bytes, parts[0]) === SUBJECT_KEY_IDENTIFIER) {
          keyId = children(bytes, parts[parts.length - 1])[0];  // OCTET STRING inside the OCTET STRING
        }
      }
    }
    return { serial, issuer, subject, keyId };
  }

  /** A distinguished name as {text, name, organisation}: "CN=…, O=…", who, and for whom. */
  function describeName(bytes, name) {
    const attributes = [];
    for (const set of children(bytes, name)) {
      for (const pair of children(bytes, set)) {
        const [type, value] = children(bytes, pair);
        const oid = oidText(bytes, type);
        attributes.push({ key: ATTRIBUTE_NAMES[oid] || oid, value: stringValue(bytes, value) });
      }
    }
    const get = (key) => (attributes.find((a) => a.key === key) || {}).value || '';
    const person = get('SN') && get('G') ? `${get('SN')} ${get('G')}` : '';
    return {
      text: attributes.slice().reverse().map((a) => `${a.key}=${a.value}`).join(', '),
      name: person || get('CN') || get('O') || attributes.map((a) => a.value).join(' '),
      organisation: get('O'),
    };
  }

  function bytesOfBase64(text) {
    const clean = String(text).replace(/-----[^-]+-----/g, '').replace(/\s+/g, '');
    const binary = atob(clean);
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
    return bytes;
  }

  /**
   * The signer of a CMS signature (base64 or bytes), from the certificate it carries for its
   * first signer; null when it carries none or is not a signature.
   * @returns {{text: string, name: string, organisation: string} | null}
   */
  function signerOfSignature(signature) {
    try {
      const bytes = signature instanceof Uint8Array ? signature : bytesOfBase64(signature);
      const contentInfo = children(bytes, element(bytes, 0));
      if (oidText(bytes, contentInfo[0]) !== SIGNED_DATA) return null;
      const signedData = children(bytes, children(bytes, contentInfo[1])[0]);
      const certificates = signedData.find((f) => f.tag === 0xa0);
      const signerInfos = signedData[signedData.length - 1];
      if (!certificates || signerInfos.tag !== 0x31) return null;
      const candidates = children(bytes, certificates).filter((c) => c.tag === 0x30)
        .map((c) => certificateParts(bytes, c));
      const signerInfo = children(bytes, signerInfos)[0];
      if (!signerInfo) return null;
      const sid = children(bytes, signerInfo)[1];
      let signer = null;
      if (sid.tag === 0x30) {  // issuer and serial number
        const [issuer, serial] = children(bytes, sid);
        signer = candidates.find((c) => same(bytes, c.issuer, issuer) && same(bytes, c.serial, serial));
      } else if (sid.tag === 0x80) {  // subject key identifier
        const wanted = { offset: sid.start, end: sid.end };
        signer = candidates.find((c) => c.keyId && same(bytes, { offset: c.keyId.start, end: c.keyId.end }, wanted));
      }
      return signer ? describeName(bytes, signer.subject) : null;
    } catch (e) {
      return null;
    }
  }

  /** The subject of a certificate in PEM or base64 DER; null when it is none. */
  function subjectOfCertificate(certificate) {
    try {
      const bytes = certificate instanceof Uint8Array ? certificate : bytesOfBase64(certificate);
      return describeName(bytes, certificateParts(bytes, element(bytes, 0)).subject);
    } catch (e) {
      return null;
    }
  }

  global.SignBridgeDemoCertificates = Object.freeze({ signerOfSignature, subjectOfCertificate, bytesOfBase64 });
})(globalThis);
