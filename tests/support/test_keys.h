// Keys and certificates for the tests of the default signing service, made once and shared by
// every test process of a build tree: making RSA keys costs far more than most tests.
#pragma once

#include <filesystem>
#include <string>

namespace sb::test {

// The password in "pw.txt" that protects "signer.p12" and "signer-enc.key".
inline constexpr const char* kTestKeyPassword = "Zx9-pass-Q";

// Copies into `folder` (which must exist): a test CA ("ca.key", "ca.pem"), RSA signers issued by
// it ("signer", "other": ".key", ".pem"; subject "/CN=<name>/O=Тест"), an EC P-256 signer ("ec"),
// "signer.p12" (key, certificate and CA, protected by "pw.txt"), "signer-enc.key" (the signer's
// key encrypted with the same password) and "pw.txt". Key and password files are 0600.
//
// The set is made under a lock on first use in SB_TEST_KEYS_CACHE and made again when it is a
// day old (the certificates are valid for 30 days). Returns false with the reason in `error`
// when the openssl tool fails.
bool CopyTestKeys(const std::filesystem::path& folder, std::string& error);

}  // namespace sb::test
