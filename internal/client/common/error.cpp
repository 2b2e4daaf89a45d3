/*
 * Builds chained errors and searches them. An Error is a handle on a shared node, so a copy shares
 * text, payload and cause with its source, and the factories fill the node before handing it out.
 * Searches start at the error itself and follow cause() until it returns nullptr.
 */
#include "internal/client/common/error.h"

#include <cctype>
#include <cstring>

namespace burrow {

namespace {

// strerror's text in the lower-case form that messages use ("permission denied").
std::string lowerFirst(std::string s) {
  // A capital followed by another capital is left alone: "Permission denied" becomes "permission
  // denied", while a text starting with "RPC" keeps its form.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && (s.size() < 2 || !std::isupper(s[1]))) {
    s[0] = static_cast<char>(std::tolower(s[0]));
  }
  return s;
}

}  // namespace

Error::Error(std::string message) : node_(std::make_shared<Node>()) {
  node_->message = std::move(message);
}

Error Error::sentinel(std::string message) {
  Error e(std::move(message));
  e.node_->identity = e.node_.get();
  return e;
}

Error Error::wrap(std::string_view prefix, const Error& cause) {
  std::string text(prefix);
  text += ": ";
  text += cause.message();
  return withCause(std::move(text), cause);
}

Error Error::withCause(std::string message, const Error& cause) {
  Error e(std::move(message));
  // Copies only the handle, so the cause's node stays alive after the caller's Error is gone.
  e.node_->cause = std::make_shared<const Error>(cause);
  return e;
}

Error Error::fromErrno(std::string_view op, std::string_view path, int err) {
  std::error_code ec(err, std::generic_category());
  std::string text(op);
  if (!path.empty()) {
    text += ' ';
    text += path;
  }
  text += ": ";
  text += lowerFirst(std::strerror(err));
  return withPayload(std::move(text), ec);
}

Error Error::fromErrorCode(const std::error_code& ec) {
  return withPayload(lowerFirst(ec.message()), ec);
}

Error Error::fromErrorCode(std::string_view prefix, const std::error_code& ec) {
  std::string text(prefix);
  text += ": ";
  text += lowerFirst(ec.message());
  return withPayload(std::move(text), ec);
}

bool Error::is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->node_ == target.node_) return true;
    // Plain errors have a null identity; without the null check any two of them would match.
    if (target.node_->identity != nullptr && e->node_->identity == target.node_->identity) {
      return true;
    }
  }
  return false;
}

bool Error::hasErrorCode(const std::error_code& ec) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    // A different code here does not end the search, since a deeper one may still match.
    if (const auto* p = std::any_cast<std::error_code>(&e->node_->payload); p && *p == ec) {
      return true;
    }
  }
  return false;
}

}  // namespace burrow
