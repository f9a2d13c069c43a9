// The COM-string members of the string utilities (see util/strings.h for the rules).
//
// They convert the COM string to a wide string, run the wide algorithm and build a COM string from
// the result; delimiter, trim and escape arguments are wide. Results keep zero characters inside
// the text. ToLower and ToUpper of an empty COM string return that same COM string (shared);
// otherwise their result is allocated with AllocComString (util/process_settings.h).
#pragma once

#include <istream>
#include <list>
#include <set>
#include <vector>

#include "com/com.h"

void ReadToken(std::wistream& in, _bstr_t& token, const wchar_t* delimiters);

void Split(const _bstr_t& text, std::list<_bstr_t>& out, const wchar_t* delimiters);
void Split(const _bstr_t& text, std::set<_bstr_t>& out, const wchar_t* delimiters);
void Split(const _bstr_t& text, std::vector<_bstr_t>& out, const wchar_t* delimiters);

void Join(const std::list<_bstr_t>& items, _bstr_t& out, const wchar_t* delimiters);
void Join(const std::set<_bstr_t>& items, _bstr_t& out, const wchar_t* delimiters);
void Join(const std::vector<_bstr_t>& items, _bstr_t& out, const wchar_t* delimiters);

_bstr_t Trim(const _bstr_t& text, const wchar_t* set);
_bstr_t TrimLeft(const _bstr_t& text, const wchar_t* set);
_bstr_t TrimRight(const _bstr_t& text, const wchar_t* set);

_bstr_t Escape(const _bstr_t& text, const wchar_t* set, wchar_t escape);

_bstr_t ToLower(const _bstr_t& text);
_bstr_t ToUpper(const _bstr_t& text);
