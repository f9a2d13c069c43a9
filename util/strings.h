// String utilities over narrow strings (bytes in the ANSI code page) and wide strings (UTF-16
// code units). The COM-string members are in util/bstr_strings.h.
//
// Delimiter and trim sets are NUL-terminated; every character of a set counts. For the tokenizer
// the terminating NUL is a member too, so a NUL inside the text separates tokens.
//
// ReadToken / Split: a token is a run of characters that are not delimiters. Runs of delimiters
// count as one, leading and trailing delimiters produce nothing, and no empty token is ever
// produced. A double quote toggles quoting: inside quotes delimiters are ordinary characters; the
// quote itself never enters a token, and an unclosed quote runs to the end of the text. When the
// double quote is itself a delimiter, a quote after the start of a token ends the token. Split
// empties the container first; a set collapses duplicates.
//
// Join writes the first character of the delimiter set between elements and encloses an element
// in double quotes when it contains a delimiter (or a NUL, which Split treats as one); quotes
// inside elements are not escaped. Split(Join(x)) gives back every element that is non-empty and
// contains no double quote.
//
// ToString writes a minus sign only for radix 10; any other radix writes the value's bit pattern
// (at the width of its type) as an unsigned number with lower-case letters. The radix must be
// 2 to 36; any other radix gives an empty text.
//
// ToInt / ToLong: leading white space, an optional sign and decimal digits up to the first other
// character; 0 when no digit leads. Values beyond the type's range give the type's limit.
#pragma once

#include <cstdint>
#include <istream>
#include <list>
#include <set>
#include <string>
#include <vector>

void ReadToken(std::istream& in, std::string& token, const char* delimiters);
void ReadToken(std::wistream& in, std::wstring& token, const wchar_t* delimiters);

void Split(const std::string& text, std::list<std::string>& out, const char* delimiters);
void Split(const std::string& text, std::set<std::string>& out, const char* delimiters);
void Split(const std::string& text, std::vector<std::string>& out, const char* delimiters);
void Split(const std::wstring& text, std::list<std::wstring>& out, const wchar_t* delimiters);
void Split(const std::wstring& text, std::set<std::wstring>& out, const wchar_t* delimiters);
void Split(const std::wstring& text, std::vector<std::wstring>& out, const wchar_t* delimiters);

void Join(const std::list<std::string>& items, std::string& out, const char* delimiters);
void Join(const std::set<std::string>& items, std::string& out, const char* delimiters);
void Join(const std::vector<std::string>& items, std::string& out, const char* delimiters);
void Join(const std::list<std::wstring>& items, std::wstring& out, const wchar_t* delimiters);
void Join(const std::set<std::wstring>& items, std::wstring& out, const wchar_t* delimiters);
void Join(const std::vector<std::wstring>& items, std::wstring& out, const wchar_t* delimiters);

std::string Trim(const std::string& text, const char* set);
std::string TrimLeft(const std::string& text, const char* set);
std::string TrimRight(const std::string& text, const char* set);
std::wstring Trim(const std::wstring& text, const wchar_t* set);
std::wstring TrimLeft(const std::wstring& text, const wchar_t* set);
std::wstring TrimRight(const std::wstring& text, const wchar_t* set);

// Puts `escape` in front of every character of `text` that is in `set`.
std::string Escape(const std::string& text, const char* set, char escape);
std::wstring Escape(const std::wstring& text, const wchar_t* set, wchar_t escape);

// Case mapping under the user locale (util/user_locale.h); the length never changes.
std::string ToLower(const std::string& text);
std::string ToUpper(const std::string& text);
std::wstring ToLower(const std::wstring& text);
std::wstring ToUpper(const std::wstring& text);

// False for an empty text; otherwise true when every byte is in the class under the user locale.
bool IsDigits(const std::string& text);
bool IsHexDigits(const std::string& text);
bool IsAlpha(const std::string& text);
bool IsAlnum(const std::string& text);

std::string ToString(int value, int radix);
std::string ToString(long value, int radix);
std::string ToString(long long value, int radix);
std::wstring ToWString(int value, int radix);
std::wstring ToWString(long value, int radix);
std::wstring ToWString(long long value, int radix);

int ToInt(const std::string& text);
int ToInt(const std::wstring& text);
long ToLong(const std::string& text);
