#include <locale.h>
#include <wctype.h>

#include "platform/letter_case.h"

namespace orvane::platform {
namespace {

// The C library's UTF-8 tables, loaded on first use.
locale_t Utf8Locale() {
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  return locale;
}

bool IsAsciiUpper(char32_t c) { return c >= 'A' && c <= 'Z'; }
bool IsAsciiLower(char32_t c) { return c >= 'a' && c <= 'z'; }

}  // namespace

bool IsUpperCase(char32_t c) {
  locale_t l = Utf8Locale();
  return l == locale_t{} ? IsAsciiUpper(c) : iswupper_l(static_cast<wint_t>(c), l) != 0;
}

bool IsLowerCase(char32_t c) {
  locale_t l = Utf8Locale();
  return l == locale_t{} ? IsAsciiLower(c) : iswlower_l(static_cast<wint_t>(c), l) != 0;
}

char32_t ToUpperCase(char32_t c) {
  locale_t l = Utf8Locale();
  if (l == locale_t{}) return IsAsciiLower(c) ? c - 'a' + 'A' : c;
  return static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), l));
}

char32_t ToLowerCase(char32_t c) {
  locale_t l = Utf8Locale();
  if (l == locale_t{}) return IsAsciiUpper(c) ? c - 'A' + 'a' : c;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), l));
}

}  // namespace orvane::platform
