/*
 * Writes log values and protobuf messages as JSON text, and reads JSON text back into values.
 * WriteValue picks an encoding by the type a value holds and calls itself for nested lists and
 * maps. A message first goes through the protobuf library's JSON, which Parser turns into a value
 * that WriteValue then writes; if that conversion or parse fails, WriteMessageFields walks the
 * message by reflection instead. The writer's methods share one output buffer, the parser's share
 * one cursor, and both stop at the first error.
 */
#include "common/json_writer.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/json_util.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

namespace orvane::common {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when its first byte
// does not begin one (overlong forms, surrogates and code points past U+10FFFF
// included).
std::size_t ValidSequenceLength(std::string_view s) {
  // The cast matters where char is signed: a byte such as 0xE2 would otherwise be negative and
  // fail the range tests. The caller must pass at least one byte.
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(0);
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    // The narrowed second-byte ranges do the finer checks: E0 needs A0 or more to reach U+0800,
    // and ED stops at 9F, just before U+D800.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    // F0 needs 90 or more to reach U+10000, and F4 stops at 8F, which ends at U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // ASCII bytes end up here too, so callers must deal with them before asking.
    return 0;
  }
  // The length test comes first and keeps byte(1) within the view when a sequence is cut off at
  // the end.
  if (s.size() < n || byte(1) < lo || byte(1) > hi) return 0;
  for (std::size_t i = 2; i < n; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return n;
}

// Tells whether a byte can be copied into a string unescaped. Bytes from 0x80 up pass as well, so
// WriteString asks only about ASCII.
bool HTMLSafe(unsigned char b) {
  return b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&';
}

// Appends standard base64 with padding. Three bytes form a 24-bit number that is cut into four
// 6-bit indexes.
void AppendBase64(std::string& out, std::string_view data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t v = (static_cast<unsigned char>(data[i]) << 16) |
                      (static_cast<unsigned char>(data[i + 1]) << 8) |
                      static_cast<unsigned char>(data[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kAlphabet[(v >> shift) & 63]);
  }
  std::size_t rest = data.size() - i;
  if (rest == 0) return;
  // One or two bytes are left over, placed at the top of the 24 bits. "M" (0x4D) gives indexes 19
  // and 16, hence "TQ=="; two bytes give three letters and one "=".
  std::uint32_t v = static_cast<unsigned char>(data[i]) << 16;
  if (rest == 2) v |= static_cast<unsigned char>(data[i + 1]) << 8;
  out.push_back(kAlphabet[(v >> 18) & 63]);
  out.push_back(kAlphabet[(v >> 12) & 63]);
  out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
  out.push_back('=');
}

// Appends one code point as one to four bytes: U+20AC becomes E2 82 AC. Surrogates are not checked
// here; ParseString replaces lone ones before the call.
void AppendUTF8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Recursive descent over one JSON text. Nesting is bounded so hostile input cannot
// exhaust the stack.
class Parser {
 public:
  // Keeps a view, so the text must stay alive while the parser runs.
  explicit Parser(std::string_view text) : s_(text) {}

  Result<log::Value> ParseDocument() {
    auto v = ParseValue(0);
    if (!v) return v;
    SkipBlanks();
    // A complete value followed by anything but blanks is an error, so "1 2" is refused at offset
    // 2.
    if (pos_ != s_.size()) return Fail(Syntax("after top-level value"));
    return v;
  }

 private:
  // The outermost value has depth 0 and each array or object adds one, so a value inside 1000
  // containers is still read and one inside 1001 is not.
  static constexpr int kMaxDepth = 1000;

  // Describes the character under the cursor, so pos_ must stand on the offending one when this is
  // called. "[1 2]" reports offset 3 and the character '2'.
  Error Syntax(std::string_view what) const {
    return Errorf("invalid JSON at offset {}: unexpected {}", pos_,
                  pos_ < s_.size() ? fmt::format("character {:?} {}", s_[pos_], what)
                                   : fmt::format("end {}", what));
  }

  void SkipBlanks() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
      ++pos_;
    }
  }

  // Moves the cursor only on a match. Near the end substr returns a shorter view, which simply
  // compares unequal.
  bool Consume(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  Result<log::Value> ParseValue(int depth) {
    if (depth > kMaxDepth) return Fail(Errorf("invalid JSON: nested too deeply"));
    SkipBlanks();
    if (pos_ >= s_.size()) return Fail(Syntax("in value"));
    switch (s_[pos_]) {
      case '{':
        return ParseObject(depth);
      case '[':
        return ParseArray(depth);
      case '"': {
        auto str = ParseString();
        if (!str) return Fail(str.error());
        return log::Value(std::move(*str));
      }
      case 't':
        if (Consume("true")) return log::Value(true);
        break;
      case 'f':
        if (Consume("false")) return log::Value(false);
        break;
      case 'n':
        if (Consume("null")) return log::Value();
        break;
      default:
        // Characters that start no other value land here as well; ParseNumber refuses them with
        // the cursor back at the start.
        return ParseNumber();
    }
    // A failed Consume has not moved the cursor, so the error points at the literal's first
    // letter.
    return Fail(Syntax("in literal"));
  }

  Result<log::Value> ParseObject(int depth) {
    ++pos_;  // '{'
    log::ValueMap members;
    SkipBlanks();
    // The empty object is handled before the loop. Inside it a name must follow each comma, so
    // {"a":1,} is refused.
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return log::Value(std::move(members));
    }
    while (true) {
      SkipBlanks();
      if (pos_ >= s_.size() || s_[pos_] != '"') return Fail(Syntax("looking for member name"));
      auto key = ParseString();
      if (!key) return Fail(key.error());
      SkipBlanks();
      if (pos_ >= s_.size() || s_[pos_] != ':') return Fail(Syntax("after member name"));
      ++pos_;
      auto value = ParseValue(depth + 1);
      if (!value) return value;
      // When a name occurs twice, the last value replaces the earlier one.
      members.insert_or_assign(std::move(*key), std::move(*value));
      SkipBlanks();
      if (pos_ < s_.size() && s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < s_.size() && s_[pos_] == '}') {
        ++pos_;
        return log::Value(std::move(members));
      }
      return Fail(Syntax("after object member"));
    }
  }

  Result<log::Value> ParseArray(int depth) {
    ++pos_;  // '['
    log::ValueList items;
    SkipBlanks();
    // As with objects, "]" is accepted at once only here; after a comma ParseValue demands an
    // element, so [1,] is refused.
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return log::Value(std::move(items));
    }
    while (true) {
      auto value = ParseValue(depth + 1);
      if (!value) return value;
      items.push_back(std::move(*value));
      SkipBlanks();
      if (pos_ < s_.size() && s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < s_.size() && s_[pos_] == ']') {
        ++pos_;
        return log::Value(std::move(items));
      }
      return Fail(Syntax("after array element"));
    }
  }

  // Reads exactly four hex digits, "00e9" giving 0xE9. The cursor moves past them only on success,
  // so a failed read can be reported or undone.
  std::optional<char32_t> Hex4() {
    if (s_.size() - pos_ < 4) return std::nullopt;
    char32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = s_[pos_ + i];
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= static_cast<char32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        v |= static_cast<char32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        v |= static_cast<char32_t>(c - 'A' + 10);
      else
        return std::nullopt;
    }
    pos_ += 4;
    return v;
  }

  Result<std::string> ParseString() {
    ++pos_;  // '"'
    std::string out;
    while (true) {
      if (pos_ >= s_.size()) return Fail(Syntax("in string"));
      auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return out;
      }
      // JSON allows control characters in strings only as escapes, so a raw line feed is an error.
      if (c < 0x20) return Fail(Syntax("in string"));
      if (c != '\\') {
        // Bytes from 0x80 up are copied without a UTF-8 check; WriteString makes that check when
        // the value is written.
        out.push_back(static_cast<char>(c));
        ++pos_;
        continue;
      }
      if (++pos_ >= s_.size()) return Fail(Syntax("in string escape"));
      char e = s_[pos_++];
      switch (e) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          auto u = Hex4();
          if (!u) return Fail(Syntax("in \\u escape"));
          char32_t cp = *u;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            // A high surrogate counts only with a low one right after it.
            std::size_t save = pos_;
            std::optional<char32_t> low;
            if (Consume("\\u")) low = Hex4();
            if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
            } else {
              pos_ = save;
              cp = 0xFFFD;
            }
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            cp = 0xFFFD;
          }
          AppendUTF8(out, cp);
          break;
        }
        default:
          // The cursor is already past the escape letter; stepping back makes the error name that
          // letter.
          --pos_;
          return Fail(Syntax("in string escape"));
      }
    }
  }

  // Checks the JSON number grammar by hand before converting, because from_chars also accepts
  // forms that JSON does not, such as "inf" or "01".
  Result<log::Value> ParseNumber() {
    std::size_t start = pos_;
    auto digits = [&] {
      std::size_t from = pos_;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
      return pos_ - from;
    };
    if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
    if (pos_ < s_.size() && s_[pos_] == '0') {
      // A leading zero ends the integer part. In "01" the 1 is left unread, and the caller refuses
      // it as a stray character.
      ++pos_;
    } else if (digits() == 0) {
      // Rewinds over a lone minus sign so that the error shows where the value began.
      pos_ = start;
      return Fail(Syntax("looking for beginning of value"));
    }
    bool integral = true;
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      integral = false;
      if (digits() == 0) return Fail(Syntax("after decimal point in numeric literal"));
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      integral = false;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (digits() == 0) return Fail(Syntax("in exponent of numeric literal"));
    }
    std::string_view text = s_.substr(start, pos_ - start);
    const char* first = text.data();
    const char* last = text.data() + text.size();
    if (integral) {
      // Integers stay exact as long as 64 bits hold them.
      if (text[0] == '-') {
        std::int64_t v;
        if (auto r = std::from_chars(first, last, v); r.ec == std::errc() && r.ptr == last) {
          return log::Value(v);
        }
      } else {
        std::uint64_t v;
        if (auto r = std::from_chars(first, last, v); r.ec == std::errc() && r.ptr == last) {
          // Signed is preferred whenever it fits: 9223372036854775807 becomes an int64, and one
          // more becomes a uint64.
          if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return log::Value(static_cast<std::int64_t>(v));
          }
          return log::Value(v);
        }
      }
    }
    // Fractions and exponents come here, and so do integers too large for 64 bits:
    // 18446744073709551616 is kept as a double, which may round.
    double d;
    auto r = std::from_chars(first, last, d);
    // The grammar has been checked, so what fails here is a number that a double cannot hold, such
    // as 1e999.
    if (r.ec != std::errc() || r.ptr != last) {
      return Fail(Errorf("invalid JSON: number {} out of range", text));
    }
    return log::Value(d);
  }

  // The text and the cursor, a byte offset that never passes the end.
  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace

void JSONWriter::WriteString(std::string_view s) {
  out_.push_back('"');
  std::size_t start = 0;
  std::size_t i = 0;
  auto flush = [&] { out_.append(s.substr(start, i - start)); };
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (HTMLSafe(b)) {
        ++i;
        continue;
      }
      flush();
      switch (b) {
        case '"':
          out_.append("\\\"");
          break;
        case '\\':
          out_.append("\\\\");
          break;
        case '\n':
          out_.append("\\n");
          break;
        case '\r':
          out_.append("\\r");
          break;
        case '\t':
          out_.append("\\t");
          break;
        default:
          out_.append("\\u00");
          out_.push_back(kHex[b >> 4]);
          out_.push_back(kHex[b & 0xF]);
      }
      // Drops the escaped byte from the next run; otherwise the following flush would write it
      // again unescaped.
      start = ++i;
      continue;
    }
    std::size_t n = ValidSequenceLength(s.substr(i));
    if (n == 0) {
      flush();
      out_.append("\\ufffd");
      // Only one byte is skipped, so the next may start a valid sequence. E2 82 at the end of the
      // text yields two replacement escapes.
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript source.
    if (n == 3 && b == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      // The two code points are E2 80 A8 and E2 80 A9; the mask ignores the last bit, which is all
      // that sets them apart.
      flush();
      out_.append(static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
      i += n;
      start = i;
      continue;
    }
    i += n;
  }
  // Writes the last run, or the whole text when nothing needed an escape.
  flush();
  out_.push_back('"');
}

void JSONWriter::WriteInt(std::int64_t v) { out_.append(fmt::format("{}", v)); }

void JSONWriter::WriteUint(std::uint64_t v) { out_.append(fmt::format("{}", v)); }

Result<> JSONWriter::WriteFloat(double v, int bits) {
  if (std::isnan(v)) return Fail(Errorf("json: unsupported value: NaN"));
  if (std::isinf(v)) return Fail(Errorf("json: unsupported value: {}", v > 0 ? "+Inf" : "-Inf"));
  // Large enough for both forms, because fixed notation is used only from 1e-6 to below 1e21;
  // 1e300 in fixed notation would need 301 digits.
  char buf[64];
  double abs = std::fabs(v);
  bool exponent = false;
  // Zero lies below the lower limit but must not get an exponent: it is written as "0".
  if (abs != 0) {
    if (bits == 32) {
      // The limits are compared as floats. The float nearest to 1e-6 is slightly below the double
      // 1e-6, so a double comparison would put it in exponent form.
      auto f = static_cast<float>(abs);
      exponent = f < 1e-6f || f >= 1e21f;
    } else {
      exponent = abs < 1e-6 || abs >= 1e21;
    }
  }
  auto format = exponent ? std::chars_format::scientific : std::chars_format::fixed;
  // Converting back to float gives the float's own shortest digits: 0.1f prints as "0.1", not
  // "0.10000000149011612".
  auto r = bits == 32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), format)
                      : std::to_chars(buf, buf + sizeof buf, v, format);
  std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
  std::size_t n = text.size();
  // to_chars writes at least two exponent digits. Only negative exponents can have a leading zero
  // here, as positive ones start at 21.
  if (exponent && n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
    // "1e-07" reads better as "1e-7".
    out_.append(text.substr(0, n - 2));
    out_.push_back(text[n - 1]);
  } else {
    out_.append(text);
  }
  return {};
}

Result<> JSONWriter::WriteObject(const log::ValueMap& members) {
  Put('{');
  bool first = true;
  for (const auto& [key, value] : members) {
    if (!first) Put(',');
    first = false;
    WriteString(key);
    Put(':');
    // An error leaves the object open in the buffer, so the caller has to give up the whole text.
    if (auto r = WriteValue(value); !r) return r;
  }
  Put('}');
  return {};
}

// Dispatches on the type held at run time, with the branch for each type chosen at compile time.
Result<> JSONWriter::WriteValue(const log::Value& value) {
  return std::visit(
      [this](const auto& v) -> Result<> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out_.append("null");
        } else if constexpr (std::is_same_v<T, bool>) {
          out_.append(v ? "true" : "false");
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          WriteInt(v);
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          WriteUint(v);
        } else if constexpr (std::is_same_v<T, double>) {
          return WriteFloat(v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          WriteString(v);
        } else if constexpr (std::is_same_v<T, Error>) {
          WriteString(v.Message());
        } else if constexpr (std::is_same_v<T, log::ProtoMessage>) {
          return WriteMessage(*v);
        } else if constexpr (std::is_same_v<T, log::ValueList>) {
          Put('[');
          for (std::size_t i = 0; i < v.size(); ++i) {
            if (i > 0) Put(',');
            if (auto r = WriteValue(v[i]); !r) return r;
          }
          Put(']');
        } else {
          // A type added to the variant without a branch of its own stops the build here.
          static_assert(std::is_same_v<T, log::ValueMap>);
          return WriteObject(v);
        }
        return {};
      },
      value.storage());
}

Result<> JSONWriter::WriteMessage(const Message& message) {
  // Through a value so that the members come out sorted and escaped like the rest
  // of the line.
  auto json = MessageToJSON(message);
  if (json) {
    // Nothing has been appended yet if the parse fails, so the fallback below starts on an
    // unspoilt buffer. Once WriteValue has begun, its result is final.
    if (auto value = ParseJSON(*json)) return WriteValue(*value);
  }
  // The two routes differ on NaN: the mapping writes it as the string "NaN", while the fallback
  // goes through WriteFloat and fails.
  return WriteMessageFields(message);
}

// Writes one value without its name. WriteMessageFields calls it for singular fields, for each
// element of a repeated field and for map keys and values.
Result<> JSONWriter::WriteField(const Message& m, const FieldDescriptor* f, int index) {
  const Reflection* r = m.GetReflection();
  bool repeated = index >= 0;
// Picks the repeated or the singular getter by index. Reflection requires the getter to match both
// the field's type and its kind, so each case must name its own.
#define ORVANE_GET(Kind) (repeated ? r->GetRepeated##Kind(m, f, index) : r->Get##Kind(m, f))
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      WriteInt(ORVANE_GET(Int32));
      break;
    case FieldDescriptor::CPPTYPE_INT64:
      WriteInt(ORVANE_GET(Int64));
      break;
    case FieldDescriptor::CPPTYPE_UINT32:
      WriteUint(ORVANE_GET(UInt32));
      break;
    case FieldDescriptor::CPPTYPE_UINT64:
      WriteUint(ORVANE_GET(UInt64));
      break;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return WriteFloat(ORVANE_GET(Double));
    case FieldDescriptor::CPPTYPE_FLOAT:
      return WriteFloat(ORVANE_GET(Float), 32);
    case FieldDescriptor::CPPTYPE_BOOL:
      out_.append(ORVANE_GET(Bool) ? "true" : "false");
      break;
    case FieldDescriptor::CPPTYPE_ENUM:
      // The number is used rather than the name, so values that the schema does not list can be
      // written too.
      WriteInt(ORVANE_GET(EnumValue));
      break;
    case FieldDescriptor::CPPTYPE_STRING:
      // Text and bytes share one C++ type; only the declared type tells them apart. Bytes need not
      // be UTF-8, and WriteString would replace the invalid ones.
      if (f->type() == FieldDescriptor::TYPE_BYTES) {
        Put('"');
        AppendBase64(out_, ORVANE_GET(String));
        Put('"');
      } else {
        WriteString(ORVANE_GET(String));
      }
      break;
    case FieldDescriptor::CPPTYPE_MESSAGE:
      // Nested messages stay on the reflection route and do not try the mapping again.
      return WriteMessageFields(ORVANE_GET(Message));
  }
#undef ORVANE_GET
  return {};
}

Result<> JSONWriter::WriteMessageFields(const Message& m) {
  const Descriptor* d = m.GetDescriptor();
  const Reflection* r = m.GetReflection();
  Put('{');
  bool first = true;
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    int size = f->is_repeated() ? r->FieldSize(m, f) : 0;
    // HasField may not be called on a repeated field, so emptiness is judged by size. For a
    // singular field without presence, HasField is false at the default value, and the field is
    // left out.
    if (f->is_repeated() ? size == 0 : !r->HasField(m, f)) continue;
    if (!first) Put(',');
    first = false;
    WriteString(f->name());
    Put(':');
    if (f->is_map()) {
      // Entries are messages of key and value: one object, sorted by key.
      const FieldDescriptor* key_field = f->message_type()->map_key();
      const FieldDescriptor* value_field = f->message_type()->map_value();
      // The pointers refer to entries inside the message, which is not changed while they are in
      // use.
      std::vector<std::pair<std::string, const Message*>> entries;
      for (int j = 0; j < size; ++j) {
        const Message& entry = r->GetRepeatedMessage(m, f, j);
        JSONWriter key;
        if (key_field->cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
          // String keys are kept raw, since WriteString quotes and escapes them below; sending
          // them through WriteField would do that twice.
          entries.emplace_back(entry.GetReflection()->GetString(entry, key_field), &entry);
          continue;
        }
        (void)key.WriteField(entry, key_field, -1);  // integers and booleans cannot fail
        // Other keys are turned into text because JSON names must be strings. They also sort as
        // text, so "10" comes before "9".
        entries.emplace_back(key.Take(), &entry);
      }
      std::ranges::stable_sort(entries, {}, &std::pair<std::string, const Message*>::first);
      Put('{');
      for (std::size_t j = 0; j < entries.size(); ++j) {
        if (j > 0) Put(',');
        WriteString(entries[j].first);
        Put(':');
        // Values are written even when they equal the default; only whole fields are skipped.
        if (auto rv = WriteField(*entries[j].second, value_field, -1); !rv) return rv;
      }
      Put('}');
    } else if (f->is_repeated()) {
      Put('[');
      for (int j = 0; j < size; ++j) {
        if (j > 0) Put(',');
        if (auto rv = WriteField(m, f, j); !rv) return rv;
      }
      Put(']');
    } else {
      if (auto rv = WriteField(m, f, -1); !rv) return rv;
    }
  }
  Put('}');
  return {};
}

Result<std::string> MarshalJSON(const log::Value& value) {
  JSONWriter w;
  // On failure only the error is returned, and the partial text goes away with the writer.
  if (auto r = w.WriteValue(value); !r) return Fail(r.error());
  return w.Take();
}

Result<log::Value> ParseJSON(std::string_view text) { return Parser(text).ParseDocument(); }

Result<std::string> MessageToJSON(const Message& message) {
  google::protobuf::util::JsonPrintOptions options;
  // Keeps names such as user_id, which the library would otherwise turn into userId. The fallback
  // uses schema names too, so both routes agree.
  options.preserve_proto_field_names = true;
  options.add_whitespace = false;
  options.always_print_primitive_fields = false;
  std::string out;
  auto status = google::protobuf::util::MessageToJsonString(message, &out, options);
  if (!status.ok()) {
    // The type name is added so that the error tells which message could not be converted.
    return Fail(Errorf("failed to convert {} to JSON: {}", message.GetTypeName(),
                       std::string(status.message())));
  }
  return out;
}

}  // namespace orvane::common
