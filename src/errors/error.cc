#include "errors/error.h"

#include "errors/stack.h"

#if !defined(_WIN32)
// File and line come from libdw where the build links it; a self-contained build
// shows addresses, which its separate debug file turns into places. (Windows builds
// take theirs from stack_win32.cc: backward's walker there is written for MSVC.)
#define BACKWARD_HAS_DW ORVANE_STACK_SYMBOLS
#include <backward.hpp>
#endif

namespace orvane {
namespace {

// Frames of the error machinery itself are noise in a report.
constexpr std::size_t kSkippedFrames = 2;
constexpr std::size_t kMaxFrames = 48;

std::string_view KindName(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kGeneric:
      return "Error";
    case ErrorKind::kNotFound:
      return "NotFoundError";
    case ErrorKind::kEndOfStream:
      return "EndOfStreamError";
    case ErrorKind::kUnexpectedEnd:
      return "UnexpectedEndError";
    case ErrorKind::kPermission:
      return "PermissionError";
    case ErrorKind::kCancelled:
      return "CancelledError";
    case ErrorKind::kNoSpace:
      return "NoSpaceError";
    case ErrorKind::kExists:
      return "ExistsError";
    case ErrorKind::kBusy:
      return "BusyError";
  }
  return "Error";
}

}  // namespace

#if !defined(_WIN32)
namespace internal {

// Its own frame is one more to skip: kept out of line so that it always is one.
__attribute__((noinline)) std::vector<void*> CaptureStackAddresses(std::size_t skip,
                                                                   std::size_t max) {
  ++skip;
  backward::StackTrace trace;
  trace.load_here(max + skip);
  std::vector<void*> out;
  for (std::size_t i = skip; i < trace.size(); ++i) out.push_back(trace[i].addr);
  return out;
}

std::vector<StackFrame> ResolveStackAddresses(const std::vector<void*>& stack) {
  // The resolver looks frames up by their index among the addresses it was given:
  // it must be given this error's own.
  backward::TraceResolver resolver;
  resolver.load_addresses(const_cast<void**>(stack.data()), static_cast<int>(stack.size()));
  std::vector<StackFrame> frames;
  for (std::size_t i = 0; i < stack.size(); ++i) {
    backward::Trace t(stack[i], i);
    backward::ResolvedTrace r = resolver.resolve(backward::ResolvedTrace(t));
    StackFrame f;
    f.address = stack[i];
    // The symbol table's name is qualified; the debug information's is not always.
    f.function = r.object_function.empty() ? r.source.function : r.object_function;
    f.file = r.source.filename;
    f.line = r.source.line;
    frames.push_back(std::move(f));
  }
  return frames;
}

}  // namespace internal
#endif

std::vector<void*> Error::CaptureStack() {
  return internal::CaptureStackAddresses(kSkippedFrames, kMaxFrames);
}

Error Error::New(std::string message, ErrorKind kind, std::source_location where) {
  auto node = std::make_shared<Node>();
  node->message = std::move(message);
  node->kind = kind;
  node->where = where;
  node->stack = CaptureStack();
  return Error(std::move(node));
}

Error Error::WithDetail(std::string message, std::shared_ptr<const ErrorDetail> detail,
                        std::source_location where) {
  auto node = std::make_shared<Node>();
  node->message = std::move(message);
  node->detail = std::move(detail);
  node->where = where;
  node->stack = CaptureStack();
  return Error(std::move(node));
}

Error Error::Wrap(Error cause, std::string context, std::source_location where) {
  auto node = std::make_shared<Node>();
  node->message = context + ": " + cause.Message();
  node->context = std::move(context);
  node->kind = ErrorKind::kGeneric;
  node->cause = std::move(cause.node_);
  node->where = where;
  return Error(std::move(node));
}

const std::string& Error::Message() const { return node_->message; }

bool Error::Is(ErrorKind kind) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n->kind == kind) return true;
  }
  return false;
}

ErrorKind Error::RootKind() const {
  const Node* n = node_.get();
  while (n->cause) n = n->cause.get();
  return n->kind;
}

std::optional<Error> Error::Cause() const {
  if (!node_->cause) return std::nullopt;
  return Error(node_->cause);
}

Error Error::Root() const {
  std::shared_ptr<const Node> n = node_;
  while (n->cause) n = n->cause;
  return Error(std::move(n));
}

std::string Error::TypeName() const {
  if (node_->detail) return std::string(node_->detail->TypeName());
  if (node_->cause) return "WrappedError";
  return std::string(KindName(node_->kind));
}

std::vector<StackFrame> Error::Stack() const {
  const Node* n = node_.get();
  while (n->cause) n = n->cause.get();
  std::vector<StackFrame> frames;
  if (n->stack.empty()) return frames;

  std::vector<StackFrame> resolved = internal::ResolveStackAddresses(n->stack);
  for (std::size_t i = 0; i < resolved.size(); ++i) {
    StackFrame& f = resolved[i];
    if (f.function.empty() && f.file.empty() && i + 1 == resolved.size()) break;
    // Frames of the error machinery itself are noise in a report.
    if (frames.empty() && (f.file.ends_with("errors/error.cc") || f.file.ends_with("errors/error.h"))) {
      continue;
    }
    frames.push_back(std::move(f));
  }
  return frames;
}

std::string Error::Detailed() const {
  // Innermost first, then each wrapping context outwards, as a reader follows the
  // story of the failure.
  std::vector<const Node*> chain;
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) chain.push_back(n);

  std::string out;
  const Node* root = chain.back();
  out += root->message;
  out += fmt::format("\n    at {}:{}", root->where.file_name(), root->where.line());
  for (const StackFrame& f : Root().Stack()) {
    if (f.file.empty()) {
      out += fmt::format("\n    {} [{}]", f.function.empty() ? "??" : f.function, f.address);
    } else {
      out += fmt::format("\n    {}\n        {}:{}", f.function, f.file, f.line);
    }
  }
  for (auto it = chain.rbegin() + 1; it != chain.rend(); ++it) {
    out += fmt::format("\n{}\n    wrapped at {}:{}", (*it)->context, (*it)->where.file_name(),
                       (*it)->where.line());
  }
  return out;
}

}  // namespace orvane
