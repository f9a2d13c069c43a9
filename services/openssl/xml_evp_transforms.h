// XML-DSig signature and digest methods computed with OpenSSL EVP calls, so that keys xmlsec1
// cannot use itself (token keys through an engine, GOST R 34.10-2012 keys) sign XML too. They
// replace xmlsec1's own RSA and ECDSA methods and add the GOST 2012 ones; the key is the one made
// current on the calling thread by ScopedEvpKey.
#pragma once

#include <openssl/evp.h>
#include <xmlsec/transforms.h>

#include <functional>
#include <vector>

namespace sb::openssl_service {

// Once, after xmlsec1 and its crypto library are initialised. False when it cannot be done.
bool RegisterEvpTransforms();

// The signature method for `key` with the digest `md`, or null when there is none.
xmlSecTransformId EvpSignatureMethod(EVP_PKEY* key, const EVP_MD* md);
// The digest method for `md`, or null.
xmlSecTransformId EvpDigestMethod(const EVP_MD* md);

std::vector<xmlSecTransformId> EvpSignatureMethods();
std::vector<xmlSecTransformId> EvpDigestMethods();

// Makes `key` the key of the EVP methods on this thread for the life of this object. With
// `may_sign`, a signature is computed only when it says yes at that moment (so that nothing is
// signed after the data to sign turned out wrong); otherwise the signature value is left empty and
// the caller must not use the result.
class ScopedEvpKey {
 public:
  explicit ScopedEvpKey(EVP_PKEY* key, std::function<bool()> may_sign = {});
  ~ScopedEvpKey();
  ScopedEvpKey(const ScopedEvpKey&) = delete;
  ScopedEvpKey& operator=(const ScopedEvpKey&) = delete;

 private:
  EVP_PKEY* previous_;
  std::function<bool()> may_sign_;
  const std::function<bool()>* previous_may_sign_;
};

}  // namespace sb::openssl_service
