// Decoding of update messages from the JSON form that the update server answers
// with: the Protocol Buffers JSON mapping, read leniently.
#pragma once

#include <google/protobuf/message.h>

#include <cstddef>
#include <string_view>

#include "errors/error.h"

namespace orvane::proto::updater {

// Finds where the first JSON value of a stream ends, without parsing it, so that a
// reader can stop there. Fed piece by piece; whitespace before the value is part
// of it. Nesting deeper than kMaxDepth is refused, as the decoder would refuse it.
class JsonValueScanner {
 public:
  static constexpr int kMaxDepth = 100;

  // Scans `piece` and returns how many of its bytes belong to the value: all of them
  // until the value ends, then the count up to its end. Done() tells which.
  std::size_t Feed(std::string_view piece);
  // The input ended: a value that ends only with its input (a bare number or
  // literal) is complete now.
  void Finish();

  // The value is complete (or known bad: TooDeep()).
  [[nodiscard]] bool Done() const { return state_ == State::kDone || too_deep_; }
  // Nothing but whitespace came before the end.
  [[nodiscard]] bool Empty() const { return state_ == State::kBefore; }
  [[nodiscard]] bool TooDeep() const { return too_deep_; }

 private:
  enum class State { kBefore, kScalar, kString, kNested, kDone };
  State state_ = State::kBefore;
  int depth_ = 0;
  bool in_string_ = false;  // inside a string within a container
  bool escaped_ = false;    // the previous byte was a backslash inside a string
  bool too_deep_ = false;
};

// Decodes the first JSON value of `text` into `message` (cleared first); what
// follows that value is ignored. Members may be named by the schema's field name
// or by its lowerCamel JSON name; when both appear, the lowerCamel one wins.
// Unknown members are ignored, null leaves a field unset, and 64-bit integers may
// be numbers or strings holding a decimal integer. Errors carry the decoder's
// message.
[[nodiscard]] Result<> DecodeJson(std::string_view text, google::protobuf::Message& message);

}  // namespace orvane::proto::updater
