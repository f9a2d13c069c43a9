// The demo page's reading of a signer's name (demo/certificate.js): every string type of a
// distinguished name decoded as what it is. Run with `node --test extension/tests/`.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');

require(path.join(__dirname, '..', 'demo', 'certificate.js'));
const { subjectOfCertificate, signerOfSignature } = globalThis.SignBridgeDemoCertificates;

// DER: a tag, a definite length, the contents.
function der(tag, ...parts) {
  const body = Buffer.concat(parts.map((p) => (Buffer.isBuffer(p) ? p : Buffer.from(p))));
  let length;
  if (body.length < 0x80) length = [body.length];
  else if (body.length < 0x100) length = [0x81, body.length];
  else length = [0x82, body.length >> 8, body.length & 0xff];
  return Buffer.concat([Buffer.from([tag, ...length]), body]);
}
const sequence = (...parts) => der(0x30, ...parts);
const OID = {
  CN: [0x55, 0x04, 0x03], SN: [0x55, 0x04, 0x04], G: [0x55, 0x04, 0x2a], O: [0x55, 0x04, 0x0a],
  OU: [0x55, 0x04, 0x0b], C: [0x55, 0x04, 0x06], L: [0x55, 0x04, 0x07],
};
// A name of [attribute, string tag, contents] in the order the certificate holds them.
function name(...attributes) {
  return sequence(...attributes.map(([key, tag, bytes]) => der(0x31, sequence(der(0x06, OID[key]), der(tag, bytes)))));
}
// A certificate with just the fields the reader walks; the subject is `subject`.
function certificate(subject) {
  const tbs = sequence(der(0xa0, der(0x02, [2])), der(0x02, [0x01, 0x23]), sequence(der(0x06, [0x2a, 0x03])),
                       name(['CN', 0x13, 'Test CA']), sequence(), subject, sequence());
  return sequence(tbs, sequence(der(0x06, [0x2a, 0x03])), der(0x03, [0]));
}
const utf16be = (text) => Buffer.from(text, 'utf16le').swap16();
function utf32be(...codes) {
  const out = Buffer.alloc(codes.length * 4);
  codes.forEach((c, i) => out.writeUInt32BE(c, i * 4));
  return out;
}

test('each string type of a name is decoded as what it is', () => {
  const cases = [
    ['UTF8String', [0x0c, Buffer.from('QA Signer Иванов', 'utf8')], 'QA Signer Иванов'],
    ['BMPString (UTF-16BE)', [0x1e, utf16be('Иванов Иван')], 'Иванов Иван'],
    ['BMPString with a surrogate pair', [0x1e, utf16be('Подпись ✍ 𝔄')], 'Подпись ✍ 𝔄'],
    ['UniversalString (UTF-32BE)', [0x1c, utf32be(0x418, 0x432, 0x20, 0x1d504)], 'Ив 𝔄'],
    ['UniversalString with what is no character', [0x1c, utf32be(0x41, 0xd800, 0x110000, 0x42)], 'A\ufffd\ufffdB'],
    ['PrintableString', [0x13, Buffer.from('QA Signer')], 'QA Signer'],
    ['IA5String', [0x16, Buffer.from('qa@example.org')], 'qa@example.org'],
    ['TeletexString as Latin-1', [0x14, Buffer.from([0x4d, 0xfc, 0x6c, 0x6c, 0x65, 0x72])], 'Müller'],
  ];
  for (const [type, [tag, bytes], expected] of cases) {
    const subject = subjectOfCertificate(certificate(name(['CN', tag, bytes]))
      .toString('base64'));
    assert.ok(subject, type);
    assert.strictEqual(subject.name, expected, type);
    assert.strictEqual(subject.text, `CN=${expected}`, type);
  }
});

test('a name of mixed types: the person, the organisation and the whole subject', () => {
  const pem = '-----BEGIN CERTIFICATE-----\n' + certificate(name(
    ['C', 0x13, 'RU'], ['L', 0x0c, Buffer.from('Москва')], ['O', 0x1e, utf16be('ООО «Ромашка»')],
    ['SN', 0x0c, Buffer.from('Иванова')], ['G', 0x0c, Buffer.from('Анна Сергеевна')],
    ['CN', 0x0c, Buffer.from('Иванова Анна Сергеевна')])).toString('base64').replace(/(.{64})/g, '$1\n') +
    '\n-----END CERTIFICATE-----\n';
  assert.deepStrictEqual(subjectOfCertificate(pem), {
    text: 'CN=Иванова Анна Сергеевна, G=Анна Сергеевна, SN=Иванова, O=ООО «Ромашка», L=Москва, C=RU',
    name: 'Иванова Анна Сергеевна',
    organisation: 'ООО «Ромашка»',
  });
});

test('what is not a certificate or a signature is answered with null', () => {
  for (const input of ['', 'MIIC', Buffer.from([0x30, 0x82, 0xff]).toString('base64'), 'not base64 at all!']) {
    assert.strictEqual(subjectOfCertificate(input), null, JSON.stringify(input));
    assert.strictEqual(signerOfSignature(input), null, JSON.stringify(input));
  }
});
