// Selections walk the tree breadth first, so matches come nearer the root
// first and in document order within a level. Each queued element carries the
// set of steps that may match its children (one bit per step), which makes
// "//" steps cost one pass however they are combined.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "internal/xml/tree.h"

namespace dq::xml {

namespace {

// The walk keeps its steps in a 64-bit set with one extra bit for a finished match, so 63 steps
// fill bits 0 to 62 and bit 63 is the finish. A larger limit would shift past the word.
constexpr std::size_t kMaxSteps = 63;

// The "*" wildcard and ":" pass as name bytes, and so does everything from 0x80 on.
bool isNameByte(char c) {
  return c != '/' && c != '[' && c != ']' && c != '@' && c != '=' && c != '\'' && c != '"' && c != ' ';
}

}  // namespace

Result<Path> Path::compile(std::string_view expr) {
  Path p;
  std::size_t i = 0;
  auto bad = [&](const char* why) { return Error("bad path \"" + std::string(expr) + "\": " + why); };
  if (expr.empty() || expr[0] != '/') return bad("must start with /");
  while (i < expr.size()) {
    Step s;
    // Reached after a step too, when its name stopped at a byte that can't continue the path, such
    // as a space or a stray "]".
    if (expr[i] != '/') return bad("expected /");
    ++i;
    if (i < expr.size() && expr[i] == '/') {
      s.anyDepth = true;
      ++i;
    }
    std::size_t start = i;
    while (i < expr.size() && isNameByte(expr[i])) ++i;
    s.name = std::string(expr.substr(start, i - start));
    // Also refuses a trailing slash: "/a/" starts a second step that has no name.
    if (s.name.empty()) return bad("expected a name");
    if (i < expr.size() && expr[i] == '[') {
      ++i;
      if (i >= expr.size() || expr[i] != '@') return bad("expected @ after [");
      ++i;
      start = i;
      while (i < expr.size() && isNameByte(expr[i])) ++i;
      s.predAttr = std::string(expr.substr(start, i - start));
      if (s.predAttr.empty()) return bad("expected an attribute name");
      if (i >= expr.size() || expr[i] != '=') return bad("expected =");
      ++i;
      if (i >= expr.size() || (expr[i] != '\'' && expr[i] != '"')) return bad("expected a quoted value");
      char q = expr[i++];
      // The value ends at the quote that opened it, so it may hold the other quote, "/" or "]",
      // and it may be empty.
      std::size_t end = expr.find(q, i);
      if (end == std::string_view::npos) return bad("unterminated value");
      s.predValue = std::string(expr.substr(i, end - i));
      i = end + 1;
      if (i >= expr.size() || expr[i] != ']') return bad("expected ]");
      ++i;
      s.hasPred = true;
    }
    p.steps_.push_back(std::move(s));
    if (p.steps_.size() > kMaxSteps) return bad("too many steps");
  }
  return p;
}

// A bad expression ends the process, so this suits only expressions fixed in the program; others
// go through compile().
Path Path::mustCompile(std::string_view expr) {
  Result<Path> p = compile(expr);
  if (!p) {
    std::fprintf(stderr, "xml: %s\n", p.error().message().c_str());
    std::abort();
  }
  return std::move(p).value();
}

// Prefixes are ignored for the element and for the attribute alike; one attribute with the right
// name and value is enough.
bool Path::matches(const Step& s, const Node* e) const {
  if (s.name != "*" && e->local() != s.name) return false;
  if (!s.hasPred) return true;
  for (const Attribute& a : e->attrs()) {
    if (a.local == s.predAttr && a.value == s.predValue) return true;
  }
  return false;
}

namespace {

// Calls `visit(e)` for each element matching `path`, in selection order, until
// it returns false.
template <class Steps, class Match, class Visit>
void walk(const Tree& doc, const Steps& steps, Match match, Visit visit) {
  const std::size_t n = steps.size();
  // Bit k of a state set means steps before k have matched on the way down and step k may match a
  // child; bit n means the whole path matched.
  const std::uint64_t done = std::uint64_t{1} << n;
  // A queue that only grows: popping is moving the head on.
  std::vector<std::pair<const Node*, std::uint64_t>> queue{{doc.node(), 1}};
  for (std::size_t head = 0; head < queue.size(); ++head) {
    // Copied out of the queue, because emplace_back below may reallocate it.
    auto [node, states] = queue[head];
    for (const Node* c = node->firstChild(); c; c = c->nextSibling()) {
      if (!c->isElement()) continue;
      std::uint64_t next = 0;
      for (std::size_t k = 0; k < n; ++k) {
        if (!(states & (std::uint64_t{1} << k))) continue;
        // A "//" step stays live for deeper levels whether or not this element matches. For
        // "//a/b", a top-level a turns state 1 into 1|2 = 3, and its child b then yields 1|4 = 5,
        // where 4 is the finish.
        if (steps[k].anyDepth) next |= std::uint64_t{1} << k;
        if (match(steps[k], c)) next |= std::uint64_t{1} << (k + 1);
      }
      // The ways to reach an element are merged in one set, so it is visited once.
      if (next & done) {
        if (!visit(const_cast<Node*>(c))) return;
      }
      // The finish bit has no step behind it; an element left with no live step isn't queued,
      // which prunes its subtree.
      next &= ~done;
      if (next) queue.emplace_back(c, next);
    }
  }
}

}  // namespace

std::vector<Node*> selectAll(const Tree& doc, const Path& path) {
  std::vector<Node*> out;
  walk(
      doc, path.steps_, [&](const Path::Step& s, const Node* e) { return path.matches(s, e); },
      [&](Node* e) {
        out.push_back(e);
        return true;
      });
  return out;
}

Node* selectFirst(const Tree& doc, const Path& path) {
  Node* found = nullptr;
  walk(
      doc, path.steps_, [&](const Path::Step& s, const Node* e) { return path.matches(s, e); },
      [&](Node* e) {
        found = e;
        // Stops the walk at the first match, the one nearest the root.
        return false;
      });
  return found;
}

// Breadth first, so among duplicate ids the one nearest the root wins. An "id" attribute counts
// under any prefix.
Node* findById(const Tree& doc, std::string_view id) {
  std::vector<const Node*> queue{doc.node()};
  for (std::size_t head = 0; head < queue.size(); ++head) {
    const Node* node = queue[head];
    for (const Node* c = node->firstChild(); c; c = c->nextSibling()) {
      if (!c->isElement()) continue;
      for (const Attribute& a : c->attrs()) {
        if (a.local == "id" && a.value == id) return const_cast<Node*>(c);
      }
      queue.push_back(c);
    }
  }
  return nullptr;
}

}  // namespace dq::xml
