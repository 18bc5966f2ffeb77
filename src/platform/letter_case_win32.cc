#include <windows.h>

#include <string>

#include "platform/letter_case.h"

namespace orvane::platform {
namespace {

// `c` in UTF-16: one unit, or a surrogate pair past the Basic Multilingual Plane.
std::wstring Utf16(char32_t c) {
  if (c < 0x10000) return std::wstring(1, static_cast<wchar_t>(c));
  char32_t v = c - 0x10000;
  return {static_cast<wchar_t>(0xD800 + (v >> 10)), static_cast<wchar_t>(0xDC00 + (v & 0x3FF))};
}

char32_t FromUtf16(const std::wstring& s, char32_t fallback) {
  if (s.size() == 1 && (s[0] < 0xD800 || s[0] > 0xDFFF)) return s[0];
  if (s.size() == 2 && s[0] >= 0xD800 && s[0] <= 0xDBFF && s[1] >= 0xDC00 && s[1] <= 0xDFFF) {
    return 0x10000 + ((char32_t{s[0]} - 0xD800) << 10) + (char32_t{s[1]} - 0xDC00);
  }
  return fallback;
}

WORD CharType(char32_t c) {
  std::wstring w = Utf16(c);
  WORD types[2] = {};
  if (!GetStringTypeW(CT_CTYPE1, w.data(), static_cast<int>(w.size()), types)) return 0;
  return types[0];
}

// The invariant locale's simple mapping; a mapping that changes the length is none.
char32_t Map(char32_t c, DWORD how) {
  std::wstring w = Utf16(c);
  wchar_t out[4] = {};
  int n = LCMapStringEx(LOCALE_NAME_INVARIANT, how, w.data(), static_cast<int>(w.size()), out, 4,
                        nullptr, nullptr, 0);
  if (n <= 0) return c;
  return FromUtf16(std::wstring(out, static_cast<std::size_t>(n)), c);
}

}  // namespace

char32_t ToUpperCase(char32_t c) { return Map(c, LCMAP_UPPERCASE); }
char32_t ToLowerCase(char32_t c) { return Map(c, LCMAP_LOWERCASE); }

// The character types classify UTF-16 units one by one, so past the Basic
// Multilingual Plane a letter's case is told by its mappings instead.
bool IsUpperCase(char32_t c) {
  return c < 0x10000 ? (CharType(c) & C1_UPPER) != 0 : ToLowerCase(c) != c;
}
bool IsLowerCase(char32_t c) {
  return c < 0x10000 ? (CharType(c) & C1_LOWER) != 0 : ToUpperCase(c) != c;
}

}  // namespace orvane::platform
