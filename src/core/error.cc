/*
 * Stores each Error as a shared, immutable chain of Nodes linked through their causes. Copies
 * share the same node, and Is() compares node addresses, so a sentinel's identity is the node made
 * when it was constructed. Every lookup, whether errno, SQLite code, API code or identity, walks
 * from this error's node inward through the causes and stops at the first match. Quote renders
 * text for messages with its special bytes escaped.
 */
#include "core/error.h"

#include <cerrno>
#include <cstring>

namespace q9 {

// A zero sys_errno or sqlite_code means the node carries none; code is null when the node carries
// no API code.
struct Error::Node {
  std::string message;
  std::shared_ptr<const Node> cause;
  int sys_errno = 0;
  int sqlite_code = 0;
  std::shared_ptr<const Code> code;
};

Error::Error() : node_(std::make_shared<Node>()) {}
Error::Error(std::string message) : node_(std::make_shared<Node>(Node{std::move(message)})) {}
Error::Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
// Copying shares the node but not cause_view_, which each object caches for itself.
Error::Error(const Error& other) : node_(other.node_) {}
Error& Error::operator=(const Error& other) {
  node_ = other.node_;
  // The cached cause view belongs to the previous node, so it is dropped on assignment.
  cause_view_.reset();
  return *this;
}
Error::~Error() = default;

// A sentinel is an ordinary error; its identity comes from its fresh node, so two sentinels with
// the same text are different errors.
Error Error::Sentinel(std::string message) { return Error(std::move(message)); }

Error Error::FromErrno(int errno_value, std::string_view context) {
  Node node;
  // With context "open token" and ENOENT the message becomes "open token: " followed by strerror's
  // text; an empty context leaves only strerror's text.
  node.message = context.empty() ? std::string(std::strerror(errno_value))
                                 : fmt::format("{}: {}", context, std::strerror(errno_value));
  node.sys_errno = errno_value;
  return Error(std::make_shared<const Node>(std::move(node)));
}

Error Error::FromSqlite(int result_code, std::string message) {
  Node node;
  node.message = std::move(message);
  node.sqlite_code = result_code;
  return Error(std::make_shared<const Node>(std::move(node)));
}

Error Error::Wrapping(std::string message, const Error& cause) {
  Node node;
  node.message = std::move(message);
  // The cause's node is shared, not copied, and its message is not appended; Errorf has already
  // put it into message.
  node.cause = cause.node_;
  return Error(std::make_shared<const Node>(std::move(node)));
}

Error Error::Coded(std::string message, std::string code, std::string detail) {
  Node node;
  node.message = std::move(message);
  node.code = std::make_shared<const Code>(Code{std::move(code), std::move(detail)});
  return Error(std::make_shared<const Node>(std::move(node)));
}

const Error::Code* Error::FindCode() const {
  // Walking from this node inward, the first node with a code wins, which makes it the outermost
  // code in the chain.
  for (const Node* n = node_.get(); n; n = n->cause.get()) {
    if (n->code) return n->code.get();
  }
  return nullptr;
}

const std::string& Error::message() const { return node_->message; }

const Error* Error::cause() const {
  if (!node_->cause) return nullptr;
  // The view is built on first use and kept, so the returned pointer stays valid while this Error
  // lives and is not assigned.
  if (!cause_view_) cause_view_ = std::unique_ptr<Error>(new Error(node_->cause));
  return cause_view_.get();
}

int Error::sys_errno() const {
  // Returns the first nonzero errno met while walking from this error inward through its causes.
  for (const Node* n = node_.get(); n; n = n->cause.get()) {
    if (n->sys_errno) return n->sys_errno;
  }
  return 0;
}

int Error::sqlite_code() const {
  for (const Node* n = node_.get(); n; n = n->cause.get()) {
    if (n->sqlite_code) return n->sqlite_code;
  }
  return 0;
}

bool Is(const Error& err, const Error& target) {
  // Pointer comparison: an error with the same message but its own node never matches.
  for (const Error::Node* n = err.node_.get(); n; n = n->cause.get()) {
    if (n == target.node_.get()) return true;
  }
  return false;
}

bool IsNotExist(const Error& err) { return err.sys_errno() == ENOENT; }

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Other control bytes and DEL become \x with two hex digits, so 0x01 renders as \x01;
        // bytes from 0x80 up are copied unchanged.
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace q9
