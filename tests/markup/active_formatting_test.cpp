// The list of active formatting elements: the Noah's Ark clause through its
// counts by signature, the moves the adoption agency makes, and the check of
// those counts.
#include "markup/active_formatting.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace markup {
namespace {

// Elements written as "b" or "b:class=x,id=y"; "|" is a marker.
class Fixture {
 public:
  Node* element(const std::string& spec) {
    std::string name = spec.substr(0, spec.find(':'));
    Node* n = doc_.newElement(doc_.copy(name), lookupAtom(name));
    if (std::size_t colon = spec.find(':'); colon != std::string::npos) {
      std::stringstream attrs(spec.substr(colon + 1));
      for (std::string kv; std::getline(attrs, kv, ',');) {
        std::size_t eq = kv.find('=');
        doc_.addAttr(n, Attribute{{}, kv.substr(0, eq), kv.substr(eq + 1)});
      }
    }
    return n;
  }

  // Pushes each element or marker; returns what was pushed, null for markers.
  std::vector<Node*> push(const std::string& specs) {
    std::vector<Node*> pushed;
    std::stringstream in(specs);
    for (std::string spec; in >> spec;) {
      if (spec == "|") {
        list.pushMarker();
        pushed.push_back(nullptr);
      } else {
        pushed.push_back(element(spec));
        list.push(pushed.back());
      }
      list.verify("push");
    }
    return pushed;
  }

  std::vector<Node*> entries() const {
    std::vector<Node*> out;
    for (std::size_t i = 0; i < list.size(); ++i) out.push_back(list[i]);
    return out;
  }

  ActiveFormattingElements list;

 private:
  Document doc_;
};

TEST(ActiveFormattingElements, NoahsArk) {
  struct Row {
    const char* pushes;
    std::vector<int> kept;  // which pushes stay in the list, in order
  };
  const Row rows[] = {
      {"b:class=x b:class=x b:class=x b:class=x", {1, 2, 3}},
      {"b:class=x,id=y b:id=y,class=x b:class=x,id=y b:id=y,class=x", {1, 2, 3}},  // attribute order aside
      {"b b i b b", {1, 2, 3, 4}},
      {"b:class=x b:class=x b:class=x b:class=y", {0, 1, 2, 3}},
      {"b:class=x b:class=x b:class=x i:class=x", {0, 1, 2, 3}},
      {"b:class=x,class=x b:class=x,class=x b:class=x,class=x b:class=x", {0, 1, 2, 3}},  // duplicates count
      {"b b b | b", {0, 1, 2, 3, 4}},  // only entries after the last marker count
      {"b | b b b b b", {0, 1, 4, 5, 6}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.pushes);
    Fixture f;
    std::vector<Node*> pushed = f.push(r.pushes);
    std::vector<Node*> want;
    for (int k : r.kept) want.push_back(pushed[k]);
    EXPECT_EQ(f.entries(), want);
  }
}

// A long list keeps its counts by signature in a map, a short one searches;
// the clause holds on both sides, and as the list grows past the length
// where the map is made and shrinks below where it is dropped.
TEST(ActiveFormattingElements, NoahsArkInLongAndShrinkingLists) {
  Fixture f;
  std::string distinct;
  for (int i = 0; i < 40; ++i) distinct += "i:id=" + std::to_string(i) + " ";
  std::vector<Node*> p = f.push(distinct + "b:class=x b:class=x b:class=x b:class=x");
  std::vector<Node*> want(p.begin(), p.begin() + 40);
  want.insert(want.end(), p.begin() + 41, p.end());
  EXPECT_EQ(f.entries(), want);
  while (f.list.size() > 3) {
    f.list.remove(0);
    f.list.verify("remove");
  }
  std::vector<Node*> q = f.push("u u u u");
  EXPECT_EQ(f.entries(), (std::vector<Node*>{p[41], p[42], p[43], q[1], q[2], q[3]}));
  f.push(distinct + "b:class=x");
  EXPECT_EQ(f.list.size(), 46u);  // three alike already: the earliest went
  EXPECT_EQ(f.list[0], p[42]);
}

// Markers lengthen the list too: one that takes it past the length where the
// map is made makes the map, or the list would be long and uncounted.
TEST(ActiveFormattingElements, MarkersCountTowardsTheMap) {
  Fixture f;
  std::string marks;
  for (int i = 0; i < 40; ++i) marks += "| ";
  std::vector<Node*> p = f.push("b:class=x b:class=x b:class=x " + marks + "b:class=x b:class=x b:class=x b:class=x");
  EXPECT_EQ(f.list.size(), 46u);  // the clause looks only past the last marker
  EXPECT_EQ(f.list[0], p[0]);
  EXPECT_EQ(f.list[43], p[44]);
}

TEST(ActiveFormattingElements, LookupsStopAtTheLastMarker) {
  Fixture f;
  std::vector<Node*> p = f.push("a b | i b");
  EXPECT_EQ(f.list.lastNamedAfterMarker(atom::B, {}), 4);
  EXPECT_EQ(f.list.lastNamedAfterMarker(atom::A, {}), -1);
  EXPECT_EQ(f.list.indexOf(p[0]), 0);
  f.list.clearToLastMarker();
  f.list.verify("clearToLastMarker");
  EXPECT_EQ(f.entries(), (std::vector<Node*>{p[0], p[1]}));
  EXPECT_EQ(f.list.lastNamedAfterMarker(atom::A, {}), 0);
}

TEST(ActiveFormattingElements, MovesCountPositionsBeforeTheRemoval) {
  struct Row {
    std::size_t from, at;
    std::vector<int> order;  // -1 for the moved clone
  };
  const Row rows[] = {{0, 2, {1, -1, 2}}, {2, 0, {-1, 0, 1}}, {1, 1, {0, -1, 2}}, {0, 3, {1, 2, -1}}};
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::Message() << r.from << " to " << r.at);
    Fixture f;
    std::vector<Node*> p = f.push("b i u");
    Node* clone = f.element(std::string(p[r.from]->Data));
    f.list.moveTo(r.from, r.at, clone);
    f.list.verify("moveTo");
    std::vector<Node*> want;
    for (int k : r.order) want.push_back(k < 0 ? clone : p[k]);
    EXPECT_EQ(f.entries(), want);
  }
}

TEST(ActiveFormattingElementsDeathTest, ACacheThatDisagreesAborts) {
  Fixture f;
  f.push("b:class=x");
  // Not a clone: the entry keeps the signature of the element it had.
  EXPECT_DEATH(
      {
        f.list.replace(0, f.element("b:class=y"));
        f.list.verify("replace");
      },
      "list of active formatting elements disagrees with its signatures after replace");
}

}  // namespace
}  // namespace markup
