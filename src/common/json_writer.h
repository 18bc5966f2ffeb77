// The JSON encoding of log field values, as log lines carry them.
//
// The output is compact. Object members are written in ascending byte order of
// their names. Inside strings, <, > and & become \u003c, \u003e and \u0026 so a line
// can be pasted into HTML; U+2028 and U+2029 become \u2028 and \u2029; other control
// characters become \n, \r, \t or \u00xx; each byte that is not part of valid UTF-8
// becomes \ufffd. Integers are written in decimal; floating-point values with the
// shortest digits that read back to the same value, in exponent form only below 1e-6
// or from 1e21 ("1e-7", "1e+21"). NaN and infinities cannot be written: "json:
// unsupported value: NaN" (or +Inf, -Inf).
//
// Values: the empty value is null; an Error is its message; a protocol message is
// written in the protobuf JSON mapping (schema field names, default values left out,
// 64-bit integers as strings) with its members sorted like any other object; when
// the mapping cannot convert the message, it is written member by member instead
// (see WriteMessage).
#pragma once

#include <google/protobuf/message.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "log/value.h"

namespace orvane::common {

// Appends JSON to a buffer it owns. After a failed call the buffer holds a partial
// text and should be dropped.
class JSONWriter {
 public:
  [[nodiscard]] Result<> WriteValue(const log::Value& value);
  // Writes `members` as one object, in the map's (byte) order.
  [[nodiscard]] Result<> WriteObject(const log::ValueMap& members);
  void WriteString(std::string_view text);
  void WriteInt(std::int64_t v);
  void WriteUint(std::uint64_t v);
  // `bits` is 32 for values that came from a float: their digits are the shortest
  // that read back to the same float.
  [[nodiscard]] Result<> WriteFloat(double v, int bits = 64);
  // The protobuf JSON mapping of `message`. When the mapping fails (an Any of an
  // unknown type, say), the message's set fields are written instead under their
  // schema names, in declaration order, with 64-bit integers as numbers, enums as
  // numbers and bytes in base64.
  [[nodiscard]] Result<> WriteMessage(const google::protobuf::Message& message);

  // Punctuation for callers that assemble objects themselves.
  void Put(char c) { out_.push_back(c); }

  [[nodiscard]] const std::string& buffer() const { return out_; }
  [[nodiscard]] std::string Take() { return std::move(out_); }

 private:
  [[nodiscard]] Result<> WriteMessageFields(const google::protobuf::Message& message);
  // One value of a field; `index` < 0 for a singular field.
  [[nodiscard]] Result<> WriteField(const google::protobuf::Message& message,
                                    const google::protobuf::FieldDescriptor* field, int index);

  std::string out_;
};

// The JSON text of one value.
[[nodiscard]] Result<std::string> MarshalJSON(const log::Value& value);

// Reads one JSON text into a value: objects become maps, arrays lists, integers that
// fit 64 bits int64 or uint64, other numbers double. Escapes are decoded; a lone
// surrogate escape becomes U+FFFD. Fails on anything that is not exactly one JSON
// text (blanks around it allowed).
[[nodiscard]] Result<log::Value> ParseJSON(std::string_view text);

// The protobuf JSON mapping of `message` as the protobuf library writes it: schema
// field names, default values left out, compact.
[[nodiscard]] Result<std::string> MessageToJSON(const google::protobuf::Message& message);

}  // namespace orvane::common
