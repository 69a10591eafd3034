#include "kepub/transform/dom.h"

#include <cstdio>
#include <cstdlib>

#include "internal/base/utf8.h"
#include "internal/base/ascii.h"

namespace kepub {

using markup::Node;
using markup::NodeType;

namespace {


// Descendants of n in document order, n excluded; stops at the first for
// which pred holds. The walk follows the tree's own links, so it needs no
// storage however large or deep the tree.
template <class Pred>
Node* findBelow(Node* n, Pred&& pred) {
  Node* cur = n->FirstChild;
  while (cur) {
    if (pred(cur)) return cur;
    if (cur->FirstChild) {
      cur = cur->FirstChild;
      continue;
    }
    while (cur != n && !cur->NextSibling) cur = cur->Parent;
    cur = cur == n ? nullptr : cur->NextSibling;
  }
  return nullptr;
}

bool whiteSpaceRune(char32_t r) {
  switch (r) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace

Node* findAtom(Node* n, markup::Atom tag) {
  std::string_view name = markup::atomName(tag);
  return findBelow(n, [&](const Node* c) {
    if (c->Type != NodeType::Element) return false;
    if (c->DataAtom == tag) return true;
    return c->DataAtom == 0 && dq::ascii::equalFold(c->Data, name);
  });
}

Node* findClass(Node* n, std::string_view token) {
  return findBelow(n, [&](const Node* c) {
    if (c->Type != NodeType::Element) return false;
    for (const auto& a : c->Attr) {
      if (a.Key == "class" && includes(a.Val, token)) return true;
    }
    return false;
  });
}

bool matchAttr(const Node* n, std::string_view key, std::string_view val) {
  if (n->Type != NodeType::Element) return false;
  for (const auto& a : n->Attr) {
    if (a.Key == key && a.Val == val) return true;
  }
  return false;
}

bool matchEmpty(const Node* n) {
  for (const Node* c = n->FirstChild; c; c = c->NextSibling) {
    switch (c->Type) {
      case NodeType::Comment:
      case NodeType::Error:
        break;
      case NodeType::Text:
        if (!isSpace(c->Data)) return false;
        break;
      default:
        return false;
    }
  }
  return true;
}

bool isSpace(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // The ASCII white space, tested here: most texts so judged are the
      // line breaks and indents between elements.
      if (c != 0x20 && (c < 0x09 || c > 0x0D)) return false;
      ++i;
      continue;
    }
    // Every white space above ASCII begins with one of these bytes; most
    // text of other scripts is told apart here, undecoded.
    if (c != 0xC2 && c != 0xE1 && c != 0xE2 && c != 0xE3) return false;
    dq::utf8::Rune r = dq::utf8::decode(s, i);
    if (!whiteSpaceRune(r.r)) return false;
    i += r.width;
  }
  return true;
}

bool includes(std::string_view s, std::string_view token) {
  if (!token.empty()) {
    // A field is never longer than s, and one as long as s is s itself.
    if (s.size() < token.size()) return false;
    if (s.size() == token.size()) return s == token;
  }
  std::size_t start = 0;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    bool sep = i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\f' || s[i] == '\r');
    if (i == s.size() || sep) {
      // A separator at the very end adds no field; an empty last field only
      // exists when s itself is empty, and never equals a non-empty token.
      if (s.substr(start, i - start) == token && !(i == s.size() && start == i && start != 0)) return true;
      start = i + 1;
    }
  }
  return false;
}

Node* withText(markup::Document& doc, Node* el, std::string_view text) {
  if (el->Type != NodeType::Element) {
    std::fprintf(stderr, "not an element node\n");
    std::abort();
  }
  el->AppendChild(doc.newText(text));
  return el;
}

}  // namespace kepub
