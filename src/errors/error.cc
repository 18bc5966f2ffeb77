#include "errors/error.h"

// File and line come from libdw where the build links it; a self-contained build
// shows addresses, which its separate debug file turns into places.
#define BACKWARD_HAS_DW ORVANE_STACK_SYMBOLS
#include <backward.hpp>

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

std::vector<void*> Error::CaptureStack() {
  backward::StackTrace trace;
  trace.load_here(kMaxFrames + kSkippedFrames);
  std::vector<void*> out;
  for (std::size_t i = kSkippedFrames; i < trace.size(); ++i) out.push_back(trace[i].addr);
  return out;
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

  // The resolver looks frames up by their index among the addresses it was given:
  // it must be given this error's own.
  backward::TraceResolver resolver;
  resolver.load_addresses(n->stack.data(), static_cast<int>(n->stack.size()));
  for (std::size_t i = 0; i < n->stack.size(); ++i) {
    backward::Trace t(n->stack[i], i);
    backward::ResolvedTrace r = resolver.resolve(backward::ResolvedTrace(t));
    StackFrame f;
    f.address = n->stack[i];
    // The symbol table's name is qualified; the debug information's is not always.
    f.function = r.object_function.empty() ? r.source.function : r.object_function;
    f.file = r.source.filename;
    f.line = r.source.line;
    if (f.function.empty() && f.file.empty() && i + 1 == n->stack.size()) break;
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
