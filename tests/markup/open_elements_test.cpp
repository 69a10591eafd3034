// The stack of open elements keeps its indexes in step with the stack through
// every kind of change, and its quick answers agree with a walk down it.
#include "markup/open_elements.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "markup/tag_sets.h"
#include "markup/tag_sets_foreign.h"

namespace markup {
namespace {

// An element for the tests to make. Atom 0 marks a name without an atom, which can be found by its
// text alone, and an empty ns means HTML.
struct Kind {
  const char* name;
  Atom atom;
  std::string_view ns;
};

// HTML elements that bound scopes or not, formatting elements, names without
// an atom, and SVG and MathML elements, special or not.
const Kind kKinds[] = {
    {"div", atom::Div, {}},         {"p", atom::P, {}},
    {"b", atom::B, {}},             {"i", atom::I, {}},
    {"a", atom::A, {}},             {"table", atom::Table, {}},
    {"td", atom::Td, {}},           {"template", atom::Template, {}},
    {"button", atom::Button, {}},   {"li", atom::Li, {}},
    {"ul", atom::Ul, {}},           {"select", atom::Select, {}},
    {"option", atom::Option, {}},   {"x-a", 0, {}},
    {"x-b", 0, {}},                 {"g", atom::G, ns::kSvg},
    {"foreignObject", atom::ForeignObject, ns::kSvg},
    {"x-q", 0, ns::kSvg},           {"mi", atom::Mi, ns::kMath},
    {"annotation-xml", atom::AnnotationXml, ns::kMath},
};

// What the stack's quick answers must equal, found by walking it.
struct Walk {
  // A reference, so the answers follow the stack as it stands at the time of the call.
  const OpenElements& s;

  bool has(Atom a) const {
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i]->Namespace.empty() && s[i]->DataAtom == a) return true;
    }
    return false;
  }
  bool hasNamed(std::string_view name) const {
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i]->Namespace.empty() && s[i]->Data == name) return true;
    }
    return false;
  }
  static std::string lower(std::string_view n) {
    std::string out(n);
    for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return out;
  }
  bool foreignAboveHtml(std::string_view name) const {
    // Starts at the top of the stack and gives up at the first HTML element. With html, an SVG g
    // and a div open, in that order, "g" is not found, because the div lies above it.
    for (std::size_t i = s.size(); i-- > 0;) {
      if (s[i]->Namespace.empty()) return false;
      // The argument is already in lower case, while an element keeps capitals in its name, as
      // foreignObject does.
      if (lower(s[i]->Data) == name) return true;
    }
    return false;
  }
  bool inScope(Atom a, Scope sc) const {
    for (std::size_t i = s.size(); i-- > 0;) {
      // The match comes before the boundary test, so an element that itself bounds the scope is
      // still found in it.
      if (s[i]->Namespace.empty() && s[i]->DataAtom == a) return true;
      if (OpenElements::boundary(s[i], sc)) return false;
    }
    return false;
  }
};

void expectAgrees(const OpenElements& s, const std::string& step) {
  SCOPED_TRACE(step);
  // A disagreement found here ends the process, so the step is passed along to appear in the
  // message.
  s.verify(step.c_str());
  Walk w{s};
  for (const Kind& k : kKinds) {
    if (k.ns.empty()) {
      EXPECT_EQ(s.hasNamed(k.atom, k.name), k.atom ? w.has(k.atom) : w.hasNamed(k.name)) << k.name;
      if (k.atom) {
        EXPECT_EQ(s.has(k.atom), w.has(k.atom)) << k.name;
        for (Scope sc : {Scope::Default, Scope::ListItem, Scope::Button, Scope::Table, Scope::Select}) {
          EXPECT_EQ(s.hasInScope(k.atom, sc), w.inScope(k.atom, sc)) << k.name;
        }
      }
    } else {
      std::string low = Walk::lower(k.name);
      // Looked up from the lower-cased name, so that the atom and the name passed to the stack
      // belong together, whatever atom the element itself carries.
      Atom a = k.atom ? lookupAtom(low) : 0;
      EXPECT_EQ(s.foreignNamedAboveHtml(a, low), w.foreignAboveHtml(low)) << k.name;
    }
  }
  for (std::size_t i = 0; i < s.size(); ++i) EXPECT_EQ(s.indexOf(s[i]), static_cast<long>(i));
}

bool formatting(const Node* n) { return n->Namespace.empty() && tags::formatting(n->DataAtom); }
bool htmlOrTable(Atom a) { return a == atom::Html || a == atom::Table; }

TEST(OpenElements, IndexesFollowEveryChange) {
  Document doc;
  auto make = [&](const Kind& k) { return doc.newElement(k.name, k.atom, k.ns); };
  // A new node with the same name, atom and namespace. The stack's replacing calls need this
  // likeness: their counts by name are not adjusted for a different one, as the death test below
  // shows.
  auto clone = [&](const Node* n) { return doc.newElement(n->Data, n->DataAtom, n->Namespace); };
  // The fixed seed makes a failing step come back on the next run. Taking the remainder, rather
  // than a library distribution, keeps the choices the same across standard libraries.
  std::mt19937 rng(7);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  OpenElements s;
  s.push(doc.newElement("html", atom::Html));
  for (int step = 0; step < 3000; ++step) {
    std::string what;
    // With fewer than two elements the step is a push. This keeps the html element at the bottom
    // and keeps the argument of pick(s.size() - 1) above zero.
    switch (s.size() < 2 ? 0 : pick(10)) {
      case 0: case 1: case 2: case 3: {
        const Kind& k = kKinds[pick(std::size(kKinds))];
        what = std::string("push ") + k.name;
        s.push(make(k));
        break;
      }
      case 4:
        what = "pop";
        s.pop();
        break;
      case 5: {
        const Kind& k = kKinds[pick(13)];  // the HTML names with atoms
        what = std::string("pop until ") + k.name;
        s.popUntil(k.atom);
        // The pops can run through to the bottom and take html with them, so a new one is pushed
        // for the steps that follow.
        if (s.empty()) s.push(doc.newElement("html", atom::Html));
        break;
      }
      case 6: {
        std::size_t i = 1 + pick(s.size() - 1);
        what = "remove " + std::to_string(i);
        s.remove(i);
        break;
      }
      case 7: {
        std::size_t i = 1 + pick(s.size() - 1);
        // Moves on to the next step without a comparison, as the stack has not changed.
        if (!formatting(s[i])) continue;
        what = "replace " + std::to_string(i);
        s.replace(i, clone(s[i]));
        break;
      }
      case 8: {
        std::size_t i = 1 + pick(s.size() - 1);
        if (!formatting(s[i]) || i + 1 >= s.size()) continue;
        // Lies from i + 1 to the top: with six elements and i at 2, pick(3) gives 0 to 2 and j is
        // 3 to 5.
        std::size_t j = i + 1 + pick(s.size() - i - 1);
        what = "move " + std::to_string(i) + " above " + std::to_string(j);
        s.removeAndInsertAbove(i, j, clone(s[i]));
        break;
      }
      default:
        if (pick(2)) {
          what = "clear back to a table";
          // The predicate accepts html as well, so the clearing has a place to stop when no table
          // is open.
          s.clearBackTo(htmlOrTable);
        } else {
          what = "pop to " + std::to_string(s.size() / 2);
          s.popTo(std::max<std::size_t>(1, s.size() / 2));
        }
        break;
    }
    expectAgrees(s, "step " + std::to_string(step) + ": " + what);
    // Once the indexes are wrong, later steps would only report the same fault again.
    if (HasFailure()) return;
  }
}

TEST(OpenElements, MoveAboveKeepsTheOrder) {
  Document doc;
  OpenElements s;
  std::vector<Node*> n;
  const Kind kinds[] = {{"html", atom::Html, {}}, {"b", atom::B, {}}, {"i", atom::I, {}}, {"div", atom::Div, {}},
                        {"p", atom::P, {}}};
  for (const Kind& k : kinds) {
    n.push_back(doc.newElement(k.name, k.atom));
    s.push(n.back());
  }
  Node* e = doc.newElement("b", atom::B);
  // Both indexes count from before the removal: 1 is the b and 3 is the div. Once the b is gone
  // the div drops to 2, and the new element lands right above it, at 3.
  s.removeAndInsertAbove(1, 3, e);
  ASSERT_EQ(s.size(), 5u);
  const Node* want[] = {n[0], n[2], n[3], e, n[4]};
  for (std::size_t i = 0; i < s.size(); ++i) EXPECT_EQ(s[i], want[i]) << i;
  EXPECT_EQ(s.indexOf(e), 3);
  EXPECT_EQ(s.indexOf(n[1]), -1);
}

// The statement runs in a child process, which must end with a message that holds both the kind of
// disagreement and the step name given to verify.
TEST(OpenElementsDeathTest, ACacheThatDisagreesAborts) {
  Document doc;
  OpenElements s;
  s.push(doc.newElement("html", atom::Html));
  s.push(doc.newElement("b", atom::B));
  // Not a clone: the counts by name now miss an i and hold a b too many.
  EXPECT_DEATH(
      {
        s.replace(1, doc.newElement("i", atom::I));
        s.verify("replace");
      },
      "stack of open elements disagrees with its count of HTML elements by name after replace");
}

}  // namespace
}  // namespace markup
