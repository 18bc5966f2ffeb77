/*
 * Turns JSON text into a protobuf message in three passes. A byte scanner first finds where the
 * first value ends and refuses excessive nesting, before any recursive work starts. The text up to
 * that point is then parsed into a tree, where duplicate spellings of a field are settled against
 * the message's descriptor, and the tree is written out again for protobuf's own JSON parser. The
 * scanner keeps its state between calls, so it can also be fed a stream in pieces.
 */
#include "proto/updater/json.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/json_util.h>

#include <nlohmann/json.hpp>
#include <string>

namespace orvane::proto::updater {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The protobuf parser lets the later of two members for one field win (and merges
// message values); here the lowerCamel name must win wherever it appears, so the
// schema-named twin is dropped first, at every level the descriptor describes.
void PreferJsonNames(nlohmann::json& j, const Descriptor& d) {
  // A value of another kind, null included, is left for the protobuf parser to judge.
  if (!j.is_object()) return;
  for (int i = 0; i < d.field_count(); ++i) {
    const FieldDescriptor* f = d.field(i);
    const std::string& name = f->name();
    const std::string& json_name = f->json_name();
    if (name != json_name && j.contains(json_name)) j.erase(name);
    if (f->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) continue;

    // After the erase above at most one spelling is left, so the order of these lookups cannot
    // pick the losing one.
    auto it = j.find(json_name);
    if (it == j.end()) it = j.find(name);
    if (it == j.end()) continue;
    const Descriptor* sub = f->message_type();
    // A map's message type is its entry type, so the descriptor to descend with is that of the
    // entry's value. Maps of plain values hold nothing to rename.
    if (f->is_map()) {
      const FieldDescriptor* value = sub->map_value();
      if (value->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE || !it->is_object()) continue;
      sub = value->message_type();
    }
    // Well-known types have JSON forms of their own.
    if (sub->file()->package() == "google.protobuf") continue;
    // Iterating a JSON object visits its member values, so one loop serves repeated fields and
    // maps.
    if (it->is_array() || (f->is_map() && it->is_object())) {
      for (auto& element : *it) PreferJsonNames(element, *sub);
    } else {
      PreferJsonNames(*it, *sub);
    }
  }
}

// nlohmann's messages start with "[json.exception.<kind>.<id>] ".
std::string ParserMessage(const nlohmann::json::exception& e) {
  std::string_view what = e.what();
  if (what.starts_with("[json.exception.")) {
    if (size_t close = what.find("] "); close != std::string_view::npos) {
      what.remove_prefix(close + 2);
    }
  }
  return std::string(what);
}

}  // namespace

std::size_t JsonValueScanner::Feed(std::string_view piece) {
  for (std::size_t i = 0; i < piece.size(); ++i) {
    const char c = piece[i];
    switch (state_) {
      case State::kBefore:
        if (IsJsonSpace(c)) break;
        if (c == '{' || c == '[') {
          state_ = State::kNested;
          depth_ = 1;
        } else if (c == '"') {
          state_ = State::kString;
        } else {
          state_ = State::kScalar;
        }
        break;
      case State::kScalar:
        // A number or literal ends at the first byte that cannot continue it.
        if (IsJsonSpace(c) || c == ',' || c == ':' || c == '"' || c == '{' || c == '}' ||
            c == '[' || c == ']') {
          state_ = State::kDone;
          // The byte that ends a scalar is not part of it: "42," returns 2. Strings and containers
          // include their closing byte.
          return i;
        }
        break;
      case State::kString:
        if (escaped_) {
          escaped_ = false;
        } else if (c == '\\') {
          escaped_ = true;
        } else if (c == '"') {
          state_ = State::kDone;
          return i + 1;
        }
        break;
      case State::kNested:
        // Brackets inside strings must not change the depth: {"a":"}"} ends at its ninth byte, not
        // its seventh.
        if (in_string_) {
          if (escaped_) {
            escaped_ = false;
          } else if (c == '\\') {
            escaped_ = true;
          } else if (c == '"') {
            in_string_ = false;
          }
        } else if (c == '"') {
          in_string_ = true;
        } else if (c == '{' || c == '[') {
          // The 101st open bracket trips this. The state stays kNested, and Done() reports the end
          // through too_deep_.
          if (++depth_ > kMaxDepth) {
            too_deep_ = true;
            return i + 1;
          }
        } else if (c == '}' || c == ']') {
          // Bracket kinds are not compared, so [} ends here too and is left for the real parser to
          // reject.
          if (--depth_ == 0) {
            state_ = State::kDone;
            return i + 1;
          }
        }
        break;
      case State::kDone:
        return i;
    }
  }
  return piece.size();
}

void JsonValueScanner::Finish() {
  if (state_ == State::kScalar) state_ = State::kDone;
}

Result<> DecodeJson(std::string_view text, google::protobuf::Message& message) {
  message.Clear();
  JsonValueScanner scanner;
  // For a value cut short this is the whole length, and the JSON parser below reports the error.
  const std::size_t length = scanner.Feed(text);
  scanner.Finish();
  if (scanner.Empty()) return Fail(Errorf("unexpected end of JSON input"));
  if (scanner.TooDeep()) {
    return Fail(Errorf("JSON value nested deeper than {} levels", JsonValueScanner::kMaxDepth));
  }

  std::string normalised;
  try {
    // Only the first value is passed on, because parse() rejects text after it, as in "{} x".
    nlohmann::json doc = nlohmann::json::parse(text.substr(0, length));
    PreferJsonNames(doc, *message.GetDescriptor());
    normalised = doc.dump();
  } catch (const nlohmann::json::exception& e) {
    return Fail(Errorf("{}", ParserMessage(e)));
  }

  google::protobuf::util::JsonParseOptions options;
  options.ignore_unknown_fields = true;
  auto status = google::protobuf::util::JsonStringToMessage(normalised, &message, options);
  if (!status.ok()) {
    // A failed parse may have filled some fields already; clearing keeps a partial message from
    // the caller.
    message.Clear();
    return Fail(Errorf("{}", std::string(status.message())));
  }
  return {};
}

}  // namespace orvane::proto::updater
