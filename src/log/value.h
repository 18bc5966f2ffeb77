// Values of log fields: anything a log line can carry (texts, numbers, errors,
// protocol messages, lists and maps of values).
#pragma once

#include <google/protobuf/message.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "errors/error.h"

namespace orvane::log {

class Value;
using ValueList = std::vector<Value>;
using ValueMap = std::map<std::string, Value>;
using ProtoMessage = std::shared_ptr<const google::protobuf::Message>;

class Value {
 public:
  using Storage = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double,
                               std::string, Error, ProtoMessage, ValueList, ValueMap>;

  Value() = default;  // the empty value, written as null
  Value(std::nullptr_t) {}
  Value(bool v) : v_(v) {}
  template <class T>
    requires(std::is_integral_v<T> && std::is_signed_v<T> && !std::is_same_v<T, bool>)
  Value(T v) : v_(static_cast<std::int64_t>(v)) {}
  template <class T>
    requires(std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool>)
  Value(T v) : v_(static_cast<std::uint64_t>(v)) {}
  Value(double v) : v_(v) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(std::string_view v) : v_(std::string(v)) {}
  Value(const char* v) : v_(std::string(v)) {}
  Value(Error v) : v_(std::move(v)) {}
  // The message is copied so that the entry does not depend on the caller's object.
  Value(const google::protobuf::Message& m) {
    std::shared_ptr<google::protobuf::Message> copy(m.New());
    copy->CopyFrom(m);
    v_ = ProtoMessage(std::move(copy));
  }
  Value(ProtoMessage m) {
    if (m) v_ = std::move(m);
  }
  Value(ValueList v) : v_(std::move(v)) {}
  Value(ValueMap v) : v_(std::move(v)) {}
  template <class Rep, class Period>
  Value(std::chrono::duration<Rep, Period> d)
      : v_(static_cast<std::int64_t>(std::chrono::nanoseconds(d).count())) {}

  [[nodiscard]] const Storage& storage() const { return v_; }
  [[nodiscard]] bool IsNull() const { return std::holds_alternative<std::monostate>(v_); }
  template <class T>
  [[nodiscard]] const T* As() const {
    return std::get_if<T>(&v_);
  }

 private:
  Storage v_;
};

using Fields = ValueMap;

}  // namespace orvane::log
