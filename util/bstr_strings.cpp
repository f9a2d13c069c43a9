/*
 * Wraps the wide-string utilities for COM strings: each function converts its _bstr_t argument
 * with WideFromBstr, runs the wide algorithm of the same name and builds the result with MakeBstr.
 * The list, set and vector overloads of Split and Join share one template each, and ToLower and
 * ToUpper share MapB.
 */
#include "util/bstr_strings.h"

#include <string>

#include "com/bstr_util.h"
#include "util/process_settings.h"
#include "util/strings.h"

namespace {

using sb::com::MakeBstr;
using sb::com::WideFromBstr;

// The wide tokens are collected first and out is cleared only afterwards. For std::set, insert at
// end is just a hint, so equal tokens collapse into one and the set keeps its own order rather
// than the text's.
template <typename Container>
void SplitB(const _bstr_t& text, Container& out, const wchar_t* delimiters) {
  std::vector<std::wstring> tokens;
  Split(WideFromBstr(text), tokens, delimiters);
  out.clear();
  for (const auto& token : tokens) out.insert(out.end(), MakeBstr(token));
}

// Items are joined in the container's iteration order, which for std::set is sorted order, not
// insertion order.
template <typename Container>
void JoinB(const Container& items, _bstr_t& out, const wchar_t* delimiters) {
  std::vector<std::wstring> wide;
  wide.reserve(items.size());
  for (const auto& item : items) wide.push_back(WideFromBstr(item));
  std::wstring joined;
  Join(wide, joined, delimiters);
  out = MakeBstr(joined);
}

// The result is built directly in an AllocComString block sized from the mapped text: 5 characters
// give 10 bytes, with the terminator written by the allocator at byte 10. Passing false makes the
// _bstr_t take ownership of the block instead of copying it.
template <typename Map>
_bstr_t MapB(const _bstr_t& text, Map map) {
  // An empty input is returned as is, so the caller shares that same COM string.
  if (text.length() == 0) return text;
  const std::wstring mapped = map(WideFromBstr(text));
  const auto bytes = static_cast<std::uint32_t>(mapped.size() * sizeof(OLECHAR));
  OLECHAR* chars = AllocComString(bytes);
  for (std::size_t i = 0; i < mapped.size(); ++i) chars[i] = static_cast<OLECHAR>(mapped[i]);
  return _bstr_t(chars, false);
}

}  // namespace

// Reads a wide token and only then replaces token, so token is assigned exactly once.
void ReadToken(std::wistream& in, _bstr_t& token, const wchar_t* delimiters) {
  std::wstring wide;
  ReadToken(in, wide, delimiters);
  token = MakeBstr(wide);
}

void Split(const _bstr_t& text, std::list<_bstr_t>& out, const wchar_t* delimiters) {
  SplitB(text, out, delimiters);
}
void Split(const _bstr_t& text, std::set<_bstr_t>& out, const wchar_t* delimiters) {
  SplitB(text, out, delimiters);
}
void Split(const _bstr_t& text, std::vector<_bstr_t>& out, const wchar_t* delimiters) {
  SplitB(text, out, delimiters);
}

void Join(const std::list<_bstr_t>& items, _bstr_t& out, const wchar_t* delimiters) {
  JoinB(items, out, delimiters);
}
void Join(const std::set<_bstr_t>& items, _bstr_t& out, const wchar_t* delimiters) {
  JoinB(items, out, delimiters);
}
void Join(const std::vector<_bstr_t>& items, _bstr_t& out, const wchar_t* delimiters) {
  JoinB(items, out, delimiters);
}

_bstr_t Trim(const _bstr_t& text, const wchar_t* set) {
  return MakeBstr(Trim(WideFromBstr(text), set));
}
_bstr_t TrimLeft(const _bstr_t& text, const wchar_t* set) {
  return MakeBstr(TrimLeft(WideFromBstr(text), set));
}
_bstr_t TrimRight(const _bstr_t& text, const wchar_t* set) {
  return MakeBstr(TrimRight(WideFromBstr(text), set));
}

_bstr_t Escape(const _bstr_t& text, const wchar_t* set, wchar_t escape) {
  return MakeBstr(Escape(WideFromBstr(text), set, escape));
}

_bstr_t ToLower(const _bstr_t& text) {
  return MapB(text, [](const std::wstring& wide) { return ToLower(wide); });
}
_bstr_t ToUpper(const _bstr_t& text) {
  return MapB(text, [](const std::wstring& wide) { return ToUpper(wide); });
}
