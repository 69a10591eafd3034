// Failures as values. An Error is either empty (no failure) or a chain of
// messages: each layer wraps the cause with a short prefix naming its step, so
// the text reads "read source EPUB: parse OCF container: ..." while callers can
// still walk the chain and ask whether a given sentinel is among the causes.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace dq {

class Error {
 public:
  Error() noexcept = default;  // no failure

  // A leaf failure with its own text.
  explicit Error(std::string text);

  // "context: cause", keeping the cause attached. Wrapping an empty error
  // yields an empty error, so `return Error::wrap("x", step());` is safe.
  static Error wrap(std::string_view context, const Error& cause);

  // A failure whose text is given whole but whose cause stays attached, for
  // messages where the cause's text is not simply a suffix.
  static Error withCause(std::string text, const Error& cause);

  explicit operator bool() const noexcept { return node_ != nullptr; }
  bool ok() const noexcept { return node_ == nullptr; }

  // The full text; empty for no failure.
  const std::string& message() const noexcept;

  // The wrapped cause (empty for a leaf or no failure).
  Error cause() const;

  // True when this error or any of its causes is `target` (the same error
  // object, as sentinels are compared).
  bool is(const Error& target) const noexcept;

  // The innermost cause (this error itself for a leaf).
  Error root() const;

  friend bool operator==(const Error& a, const Error& b) noexcept { return a.node_ == b.node_; }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Node> cause;
  };
  explicit Error(std::shared_ptr<const Node> n) noexcept : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

// A value or the failure that prevented it.
template <class T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : err_(std::move(err)) {}     // NOLINT: implicit by design

  bool ok() const noexcept { return err_.ok(); }
  explicit operator bool() const noexcept { return ok(); }
  const Error& error() const noexcept { return err_; }

  T& value() & { return value_; }
  const T& value() const& { return value_; }
  T&& value() && { return std::move(value_); }
  T* operator->() { return &value_; }
  const T* operator->() const { return &value_; }
  T& operator*() & { return value_; }

 private:
  T value_{};
  Error err_;
};

}  // namespace dq
