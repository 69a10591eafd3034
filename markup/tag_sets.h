// Named sets of tag names that tree construction tests elements against. Each
// is a switch over atoms, which the compiler turns into a table lookup; the
// sets hold HTML names only unless their name says otherwise.
#pragma once

#include "markup/atom.h"

namespace markup::tags {

// Elements with the "special" parsing category (HTML namespace part).
inline bool special(Atom a) {
  switch (a) {
    case atom::Address: case atom::Applet: case atom::Area: case atom::Article:
    case atom::Aside: case atom::Base: case atom::Basefont: case atom::Bgsound:
    case atom::Blockquote: case atom::Body: case atom::Br: case atom::Button:
    case atom::Caption: case atom::Center: case atom::Col: case atom::Colgroup:
    case atom::Dd: case atom::Details: case atom::Dir: case atom::Div: case atom::Dl:
    case atom::Dt: case atom::Embed: case atom::Fieldset: case atom::Figcaption:
    case atom::Figure: case atom::Footer: case atom::Form: case atom::Frame:
    case atom::Frameset: case atom::H1: case atom::H2: case atom::H3: case atom::H4:
    case atom::H5: case atom::H6: case atom::Head: case atom::Header: case atom::Hgroup:
    case atom::Hr: case atom::Html: case atom::Iframe: case atom::Img: case atom::Input:
    case atom::Keygen: case atom::Li: case atom::Link: case atom::Listing: case atom::Main:
    case atom::Marquee: case atom::Menu: case atom::Meta: case atom::Nav:
    case atom::Noembed: case atom::Noframes: case atom::Noscript: case atom::Object:
    case atom::Ol: case atom::P: case atom::Param: case atom::Plaintext: case atom::Pre:
    case atom::Script: case atom::Search: case atom::Section: case atom::Select:
    case atom::Source: case atom::Style: case atom::Summary: case atom::Table:
    case atom::Tbody: case atom::Td: case atom::Template: case atom::Textarea:
    case atom::Tfoot: case atom::Th: case atom::Thead: case atom::Title: case atom::Tr:
    case atom::Track: case atom::Ul: case atom::Wbr: case atom::Xmp:
      return true;
    default:
      return false;
  }
}

// HTML elements that bound the default scope.
inline bool defaultScope(Atom a) {
  switch (a) {
    case atom::Applet: case atom::Caption: case atom::Html: case atom::Table:
    case atom::Td: case atom::Th: case atom::Marquee: case atom::Object:
    case atom::Template:
      return true;
    default:
      return false;
  }
}

// MathML elements that are text integration points; with annotation-xml they
// also bound the default scope and are special.
inline bool mathTextIntegration(Atom a) {
  switch (a) {
    case atom::Mi: case atom::Mo: case atom::Mn: case atom::Ms: case atom::Mtext:
      return true;
    default:
      return false;
  }
}

// SVG elements that are HTML integration points, bound the default scope and
// are special.
inline bool svgIntegration(Atom a) {
  return a == atom::ForeignObject || a == atom::Desc || a == atom::Title;
}

// End tags that "generate implied end tags" closes.
inline bool impliedEnd(Atom a) {
  switch (a) {
    case atom::Dd: case atom::Dt: case atom::Li: case atom::Optgroup: case atom::Option:
    case atom::P: case atom::Rb: case atom::Rp: case atom::Rt: case atom::Rtc:
      return true;
    default:
      return false;
  }
}

// The same, done thoroughly.
inline bool impliedEndThorough(Atom a) {
  switch (a) {
    case atom::Caption: case atom::Colgroup: case atom::Tbody: case atom::Td:
    case atom::Tfoot: case atom::Th: case atom::Thead: case atom::Tr:
      return true;
    default:
      return impliedEnd(a);
  }
}

// Formatting elements (entries of the list of active formatting elements).
inline bool formatting(Atom a) {
  switch (a) {
    case atom::A: case atom::B: case atom::Big: case atom::Code: case atom::Em:
    case atom::Font: case atom::I: case atom::Nobr: case atom::S: case atom::Small:
    case atom::Strike: case atom::Strong: case atom::Tt: case atom::U:
      return true;
    default:
      return false;
  }
}

inline bool heading(Atom a) {
  switch (a) {
    case atom::H1: case atom::H2: case atom::H3: case atom::H4: case atom::H5: case atom::H6:
      return true;
    default:
      return false;
  }
}

// Start tags that close an open p and open a block.
inline bool blockStart(Atom a) {
  switch (a) {
    case atom::Address: case atom::Article: case atom::Aside: case atom::Blockquote:
    case atom::Center: case atom::Details: case atom::Dialog: case atom::Dir:
    case atom::Div: case atom::Dl: case atom::Fieldset: case atom::Figcaption:
    case atom::Figure: case atom::Footer: case atom::Header: case atom::Hgroup:
    case atom::Main: case atom::Menu: case atom::Nav: case atom::Ol: case atom::P:
    case atom::Search: case atom::Section: case atom::Summary: case atom::Ul:
      return true;
    default:
      return false;
  }
}

// End tags that close a block in scope.
inline bool blockEnd(Atom a) {
  switch (a) {
    case atom::Address: case atom::Article: case atom::Aside: case atom::Blockquote:
    case atom::Button: case atom::Center: case atom::Details: case atom::Dialog:
    case atom::Dir: case atom::Div: case atom::Dl: case atom::Fieldset:
    case atom::Figcaption: case atom::Figure: case atom::Footer: case atom::Header:
    case atom::Hgroup: case atom::Listing: case atom::Main: case atom::Menu:
    case atom::Nav: case atom::Ol: case atom::Pre: case atom::Search:
    case atom::Section: case atom::Summary: case atom::Ul:
      return true;
    default:
      return false;
  }
}

// Common phrasing elements that no in-body start tag rule names, so that
// "any other start tag" takes them (span but when self-closing, read
// leniently): books are full of them.
inline bool ordinaryPhrasing(Atom a) {
  switch (a) {
    case atom::Abbr: case atom::Bdi: case atom::Bdo: case atom::Cite: case atom::Data:
    case atom::Dfn: case atom::Kbd: case atom::Label: case atom::Mark: case atom::Q:
    case atom::Samp: case atom::Span: case atom::Sub: case atom::Sup: case atom::Time:
    case atom::Var:
      return true;
    default:
      return false;
  }
}

// Start tags that break out of SVG and MathML content (font only with color,
// face or size, which the caller checks).
inline bool foreignBreakout(Atom a) {
  switch (a) {
    case atom::B: case atom::Big: case atom::Blockquote: case atom::Body: case atom::Br:
    case atom::Center: case atom::Code: case atom::Dd: case atom::Div: case atom::Dl:
    case atom::Dt: case atom::Em: case atom::Embed: case atom::H1: case atom::H2:
    case atom::H3: case atom::H4: case atom::H5: case atom::H6: case atom::Head:
    case atom::Hr: case atom::I: case atom::Img: case atom::Li: case atom::Listing:
    case atom::Menu: case atom::Meta: case atom::Nobr: case atom::Ol: case atom::P:
    case atom::Pre: case atom::Ruby: case atom::S: case atom::Small: case atom::Span:
    case atom::Strong: case atom::Strike: case atom::Sub: case atom::Sup:
    case atom::Table: case atom::Tt: case atom::U: case atom::Ul: case atom::Var:
      return true;
    default:
      return false;
  }
}

// Start tags that the in-head rules handle wherever other modes defer to them.
inline bool headContent(Atom a) {
  switch (a) {
    case atom::Base: case atom::Basefont: case atom::Bgsound: case atom::Link:
    case atom::Meta: case atom::Noframes: case atom::Script: case atom::Style:
    case atom::Template: case atom::Title:
      return true;
    default:
      return false;
  }
}

// Table section elements.
inline bool tableSection(Atom a) { return a == atom::Tbody || a == atom::Tfoot || a == atom::Thead; }

// Elements under which text and misnested markup of a table are foster-parented.
inline bool fosterTarget(Atom a) {
  return a == atom::Table || a == atom::Tbody || a == atom::Tfoot || a == atom::Thead ||
         a == atom::Tr;
}

}  // namespace markup::tags
