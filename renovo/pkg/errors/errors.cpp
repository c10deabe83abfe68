/*
 * Builds shared, immutable chains of error nodes and searches them. Make creates each non-empty
 * error, Unwrap steps one node inward, and Is and HasCode take such steps until they reach the
 * empty error.
 */
#include "renovo/pkg/errors/errors.h"

#include <cstring>

namespace renovo::errors {

const std::string& Error::Text() const {
  static const std::string empty;
  // Text returns a reference, so "no error" needs a string that outlives the call.
  return node_ ? node_->text : empty;
}

Error Error::Unwrap() const {
  return node_ ? Error(node_->inner) : Error();
}

Error Error::Make(std::string text, const Kind* kind, int code, Error inner) {
  auto node = std::make_shared<Node>();
  node->text = std::move(text);
  node->kind = kind;
  node->code = code;
  node->inner = std::move(inner.node_);
  return Error(std::move(node));
}

Error New(std::string text) {
  return Error::Make(std::move(text), nullptr, 0, Error());
}

Error FromErrno(int code) {
  char buf[256];
  // This is the GNU form of strerror_r: the text it returns need not lie in buf.
  const char* text = strerror_r(code, buf, sizeof buf);
  return Error::Make(text, nullptr, code, Error());
}

Error FromCode(int code, std::string text) {
  return Error::Make(std::move(text), nullptr, code, Error());
}

Error WrapKind(const Kind& kind, std::string_view prefix, Error inner) {
  std::string text(prefix);
  // Read before `inner` is moved into the new node below.
  text += inner.Text();
  return Error::Make(std::move(text), &kind, 0, std::move(inner));
}

bool Is(const Error& err, const Kind& kind) {
  for (Error e = err; !e.ok(); e = e.Unwrap()) {
    if (e.GetKind() == &kind) return true;
  }
  return false;
}

bool HasCode(const Error& err, int code) {
  for (Error e = err; !e.ok(); e = e.Unwrap()) {
    if (e.Code() == code) return true;
  }
  return false;
}

}  // namespace renovo::errors
