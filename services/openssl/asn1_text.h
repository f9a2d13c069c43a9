// Checks of caller-supplied ASN.1 values: the alphabets of the string types and the rules of the
// distinguished encoding (DER).
#pragma once

#include <span>
#include <string_view>

namespace sb::openssl_service {

// PrintableString: Latin letters, digits, space and ' ( ) + , - . / : = ?
bool IsPrintableString(std::string_view text);
// IA5String: 7-bit ASCII.
bool IsIa5String(std::string_view text);

// True when `der` is exactly one value in the distinguished encoding: definite lengths in their
// shortest form, tag numbers in their shortest form, universal string types primitive and within
// their alphabets, BOOLEAN as 00 or FF, INTEGER, BIT STRING and OBJECT IDENTIFIER contents in
// their one canonical form, and the elements of a SET in ascending order of their encodings.
bool IsDer(std::span<const unsigned char> der);

}  // namespace sb::openssl_service
