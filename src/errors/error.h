// The one error type of the program: a message, an optional wrapped cause, a kind
// that callers can test anywhere in the chain, optional typed details (such as an
// HTTP status) and the call stack where the error arose.
//
// Errors are values: operations return Result<T>; nothing is thrown across them.
// An Error is immutable and cheap to copy (it shares its nodes).
#pragma once

#include <fmt/format.h>

#include <expected>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace orvane {

// Kinds that callers branch on. Most errors are kGeneric.
enum class ErrorKind : unsigned char {
  kGeneric,
  kNotFound,       // a file, folder, key or value does not exist
  kEndOfStream,    // clean end of input where a new item could start
  kUnexpectedEnd,  // input ended in the middle of an item
  kPermission,     // the operating system refused access
  kCancelled,      // the operation was asked to stop
  kNoSpace,        // the disk (or the user's quota) is full
  kExists,         // something is already where a new item was to be made
  kBusy,           // another process holds what the operation needs
};

// Typed details attached to an error, found with Error::Find<T>().
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
  // Name of the concrete type, as error reports show it.
  [[nodiscard]] virtual std::string_view TypeName() const = 0;
};

struct StackFrame {
  std::string function;
  std::string file;
  unsigned line = 0;
  void* address = nullptr;
};

class Error;

// A format string that also remembers where it was written; used by Errorf and
// Wrapf so that every error and every wrap knows its source line.
template <class... Args>
struct FormatAt {
  fmt::format_string<Args...> format;
  std::source_location where;

  template <class S>
    requires std::is_convertible_v<const S&, std::string_view>
  consteval FormatAt(const S& s, std::source_location loc = std::source_location::current())
      : format(s), where(loc) {}
};

class [[nodiscard]] Error {
 public:
  // A new error with the stack captured here.
  static Error New(std::string message, ErrorKind kind = ErrorKind::kGeneric,
                   std::source_location where = std::source_location::current());
  // Same, with details that Find<T>() returns.
  static Error WithDetail(std::string message, std::shared_ptr<const ErrorDetail> detail,
                          std::source_location where = std::source_location::current());
  // Wraps `cause`: the message becomes context + ": " + cause's message.
  static Error Wrap(Error cause, std::string context,
                    std::source_location where = std::source_location::current());

  // The full message: contexts and the innermost message joined by ": ".
  [[nodiscard]] const std::string& Message() const;
  // The message followed by the chain's wrapping details and the captured stack.
  [[nodiscard]] std::string Detailed() const;

  // True when this error or any cause in its chain has `kind`.
  [[nodiscard]] bool Is(ErrorKind kind) const;
  // The kind of the innermost error.
  [[nodiscard]] ErrorKind RootKind() const;

  // The first detail of type T in the chain, or nullptr.
  template <class T>
  [[nodiscard]] const T* Find() const {
    for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
      if (auto* d = dynamic_cast<const T*>(n->detail.get())) return d;
    }
    return nullptr;
  }

  // The wrapped cause; empty for an innermost error.
  [[nodiscard]] std::optional<Error> Cause() const;
  // The innermost error of the chain.
  [[nodiscard]] Error Root() const;

  // Name of the concrete type of the outermost error, for error reports.
  [[nodiscard]] std::string TypeName() const;
  // The stack recorded where the innermost error arose (symbolised on demand).
  [[nodiscard]] std::vector<StackFrame> Stack() const;

 private:
  struct Node {
    std::string message;  // full message (context + ": " + cause for wraps)
    std::string context;  // empty for innermost errors
    ErrorKind kind = ErrorKind::kGeneric;
    std::shared_ptr<const ErrorDetail> detail;
    std::shared_ptr<const Node> cause;
    std::source_location where;
    std::vector<void*> stack;  // raw return addresses, innermost errors only
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  static std::vector<void*> CaptureStack();

  std::shared_ptr<const Node> node_;
};

template <class T = void>
using Result = std::expected<T, Error>;

// `return Fail(err);` reads better than `return std::unexpected(err);`.
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

template <class... Args>
Error Errorf(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  return Error::New(fmt::format(f.format, std::forward<Args>(args)...), ErrorKind::kGeneric,
                    f.where);
}

template <class... Args>
Error Errorf(ErrorKind kind, FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  return Error::New(fmt::format(f.format, std::forward<Args>(args)...), kind, f.where);
}

template <class... Args>
Error Wrapf(Error cause, FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  return Error::Wrap(std::move(cause), fmt::format(f.format, std::forward<Args>(args)...),
                     f.where);
}

inline Error Wrap(Error cause, std::string context,
                  std::source_location where = std::source_location::current()) {
  return Error::Wrap(std::move(cause), std::move(context), where);
}

}  // namespace orvane

// "{}" prints the message (%v); "{:+}" prints the message with wrapping details and
// stack (%+v).
template <>
struct fmt::formatter<orvane::Error> {
  bool detailed = false;
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '+') {
      detailed = true;
      ++it;
    }
    return it;
  }
  template <class FormatContext>
  auto format(const orvane::Error& e, FormatContext& ctx) const {
    return fmt::format_to(ctx.out(), "{}", detailed ? e.Detailed() : e.Message());
  }
};
