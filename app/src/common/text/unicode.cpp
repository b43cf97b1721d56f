#include "common/text/unicode.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include "common/text/utf8.hpp"

namespace common::text {

bool is_white_space(char32_t cp) { return u_isUWhiteSpace(static_cast<UChar32>(cp)); }

bool is_alphanumeric(char32_t cp) {
  const auto c = static_cast<UChar32>(cp);
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const int8_t type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::u32string to_lower_full(char32_t cp) {
  UChar source[2];
  int32_t length = 0;
  UBool unsafe = false;
  U16_APPEND(source, length, 2, static_cast<UChar32>(cp), unsafe);
  if (unsafe) return std::u32string(1, cp);
  UChar lowered[8];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t n = u_strToLower(lowered, 8, source, length, "", &status);
  if (U_FAILURE(status)) return std::u32string(1, cp);
  std::u32string out;
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    U16_NEXT(lowered, i, n, c);
    out.push_back(static_cast<char32_t>(c));
  }
  return out;
}

std::u32string code_points(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    auto [cp, length] = common::text::decode_utf8_at(text, i);
    out.push_back(cp);
    i += length;
  }
  return out;
}

std::string to_utf8(std::u32string_view cps) {
  std::string out;
  out.reserve(cps.size());
  for (char32_t cp : cps) common::text::append_utf8(out, cp);
  return out;
}

std::u32string folded_alphanumerics(std::string_view text) {
  std::u32string out;
  for (char32_t cp : code_points(text)) {
    if (cp < 0x80) {
      if ((cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9'))
        out.push_back(cp);
      else if (cp >= 'A' && cp <= 'Z')
        out.push_back(cp - 'A' + 'a');
      continue;
    }
    for (char32_t lower : to_lower_full(cp))
      if (is_alphanumeric(lower)) out.push_back(lower);
  }
  return out;
}

}  // namespace common::text
