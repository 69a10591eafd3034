/*
 * Errors are immutable, shared chains of nodes: wrapping adds a node in front and shares the rest,
 * and an error's identity is its node's address, not its text.
 */
#include "internal/base/error.h"

namespace dq {

namespace {
const std::string kEmpty;
}

Error::Error(std::string text) : node_(std::make_shared<const Node>(Node{std::move(text), nullptr})) {}

Error Error::wrap(std::string_view context, const Error& cause) {
  if (!cause) return Error();
  std::string text;
  text.reserve(context.size() + 2 + cause.message().size());
  text.append(context);
  text.append(": ");
  text.append(cause.message());
  // Linking the cause's own node, not a copy, lets is() still find a sentinel through the wrapper.
  return Error(std::make_shared<const Node>(Node{std::move(text), cause.node_}));
}

Error Error::withCause(std::string text, const Error& cause) {
  return Error(std::make_shared<const Node>(Node{std::move(text), cause.node_}));
}

const std::string& Error::message() const noexcept { return node_ ? node_->text : kEmpty; }

Error Error::cause() const { return node_ ? Error(node_->cause) : Error(); }

bool Error::is(const Error& target) const noexcept {
  // An empty target matches only an empty error.
  if (!target.node_) return !node_;
  for (const Node* n = node_.get(); n; n = n->cause.get()) {
    if (n == target.node_.get()) return true;
  }
  return false;
}

Error Error::root() const {
  if (!node_) return Error();
  std::shared_ptr<const Node> n = node_;
  while (n->cause) n = n->cause;
  return Error(n);
}

}  // namespace dq
