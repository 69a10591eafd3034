/*
 * Checks that the two lookups of the atom table, number to name and name to number, undo each
 * other over the whole table, and that a value outside it gives 0 or an empty name. A last test
 * pins a sample of the named constants to their spellings, because the round trip alone would
 * still pass if the constants had the wrong numbers.
 */
#include "markup/atom.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "markup/atom_table.h"

namespace markup {
namespace {

TEST(Atom, EveryNameRoundTrips) {
  std::set<std::string_view> seen;
  // Atoms run from 1 to kAtomCount inclusive; 0 is the answer for an unknown name.
  for (Atom a = 1; a <= atomtable::kAtomCount; ++a) {
    std::string_view name = atomName(a);
    ASSERT_FALSE(name.empty()) << a;
    EXPECT_TRUE(seen.insert(name).second) << "name twice: " << name;
    EXPECT_EQ(lookupAtom(name), a) << name;
  }
}

TEST(Atom, UnknownNamesGiveZero) {
  const std::string longName(300, 'a');
  // Near misses: wrong case, foreignobject with a letter too many or too few, a hyphen inside
  // clippath. The view of p and a zero byte needs its explicit length, or it would end at the zero
  // and be the known name p.
  for (std::string_view name :
       {std::string_view(), std::string_view("x-custom"), std::string_view("DIV"), std::string_view("Svg"),
        std::string_view("foreignobjectx"), std::string_view("foreignobjec"), std::string_view("p\0", 2),
        std::string_view("clip-path"), std::string_view(longName)}) {
    EXPECT_EQ(lookupAtom(name), 0u) << name;
  }
  EXPECT_EQ(atomName(0), "");
  EXPECT_EQ(atomName(static_cast<Atom>(atomtable::kAtomCount + 1)), "");
}

// The constants follow the naming rule, including the Lower suffix for the
// lower-case twin of a mixed-case name.
TEST(Atom, ConstantsMatchNames) {
  struct Want {
    Atom atom;
    const char* name;
  };
  for (Want w : std::initializer_list<Want>{
           {atom::A, "a"},
           {atom::P, "p"},
           {atom::Body, "body"},
           {atom::H1, "h1"},
           {atom::Template, "template"},
           {atom::ForeignObject, "foreignObject"},
           {atom::ForeignObjectLower, "foreignobject"},
           {atom::ClipPath, "clipPath"},
           {atom::ClipPathLower, "clippath"},
           {atom::ViewBox, "viewBox"},
           {atom::ViewBoxLower, "viewbox"},
           {atom::DefinitionURL, "definitionURL"},
           {atom::DefinitionURLLower, "definitionurl"},
           {atom::HttpEquiv, "http-equiv"},
           {atom::AcceptCharset, "accept-charset"},
           {atom::AnnotationXml, "annotation-xml"},
           {atom::XlinkHref, "xlink:href"},
           {atom::XmlnsXlink, "xmlns:xlink"},
           {atom::XmlLang, "xml:lang"},
           {atom::EpubType, "epub:type"},
           {atom::Svg, "svg"},
           {atom::Math, "math"},
           {atom::Mglyph, "mglyph"},
           {atom::Encoding, "encoding"},
       }) {
    EXPECT_EQ(atomName(w.atom), w.name);
    EXPECT_EQ(lookupAtom(w.name), w.atom) << w.name;
  }
}

}  // namespace
}  // namespace markup
