/*
 * Checks the markup tokenizer by turning its tokens into one-line strings and comparing lists of
 * them, so a mismatch prints as plain text. For the html5lib data, JsonReader parses a test file,
 * expected() renders the listed tokens, and tokenize() runs the tokenizer on the same input from
 * each listed start state. The handwritten cases use tokenize() too, with short helpers that build
 * the wanted lines. The line format is therefore written in three places, and a change to one must
 * be made in the others. The last tests drive a Tokenizer directly, for what the strings don't
 * show: atoms, the NUL flag, views into the input and very long tokens.
 */
#include "markup/tokenizer.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/utf8.h"
#include "markup/atom_table.h"
#include "markup/entities.h"

namespace markup {
namespace {

// ---------------------------------------------------------------------------
// A small JSON reader, enough for the html5lib tokenizer tests. Objects keep
// their members in written order.

struct Json {
  // Says which of the fields below holds the value; the others keep their defaults. A fresh node
  // is Null until the reader fills it.
  enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
  bool b = false;
  double num = 0;
  std::string str;
  std::vector<Json> items;
  std::vector<std::pair<std::string, Json>> members;

  // Scans linearly, so the first of several equal keys wins. A missing key, or a node that is no
  // object and so has no members, gives nullptr. Callers use that for optional fields.
  const Json* get(const std::string& key) const {
    for (const auto& m : members) {
      if (m.first == key) return &m.second;
    }
    return nullptr;
  }
};

// Works on a view, so the text must outlive the reader. The strings are copied into the Json tree,
// which doesn't depend on the text afterwards. The read position p_ never passes the end of s_,
// which the subtractions and substr calls rely on.
class JsonReader {
 public:
  explicit JsonReader(std::string_view s) : s_(s) {}

  bool parse(Json& out) {
    // Containers are read with an explicit stack.
    struct Frame {
      // Points into a parent's items or members vector. Growing such a vector may move its
      // elements, but only the container on top of the stack gets new slots, and no frame points
      // at one of its children then. Adding a slot to a container further down would leave
      // dangling pointers.
      Json* node;
      std::string key;
    };
    std::vector<Frame> stack;
    Json root;
    Json* target = &root;
    // Each round reads one value into target. For [1,{}] the bracket pushes the root and opens
    // slot 0, the 1 is read as a scalar, the comma opens slot 1, the empty object is pushed and
    // popped at once, and the last bracket pops the root, which ends the parse.
    for (;;) {
      space();
      if (p_ >= s_.size()) return false;
      char c = s_[p_];
      if (c == '{' || c == '[') {
        ++p_;
        target->kind = c == '{' ? Json::Object : Json::Array;
        stack.push_back({target, {}});
        space();
        char close = c == '{' ? '}' : ']';
        // An empty container has no slot to fill, so it is popped here and handled below like any
        // finished value. Opening a slot first would demand a value and reject [] and {}.
        if (p_ < s_.size() && s_[p_] == close) {
          ++p_;
          stack.pop_back();
        } else {
          if (!slot(stack.back(), target)) return false;
          continue;
        }
      } else if (!scalar(*target)) {
        return false;
      }
      // After a value: a comma opens the next slot, a bracket closes.
      for (;;) {
        // With no open container left, the root is complete, whether it was a container or a
        // single scalar. Text after it isn't looked at, and out is written only on this success
        // path.
        if (stack.empty()) {
          out = std::move(root);
          return true;
        }
        space();
        if (p_ >= s_.size()) return false;
        Frame& f = stack.back();
        if (s_[p_] == ',') {
          ++p_;
          // The new slot must be filled in the next round, so a comma right before a closing
          // bracket makes the parse fail: the bracket is neither a scalar nor a quoted key.
          if (!slot(f, target)) return false;
          break;
        }
        char close = f.node->kind == Json::Object ? '}' : ']';
        if (s_[p_] != close) return false;
        ++p_;
        stack.pop_back();
      }
    }
  }

 private:
  void space() {
    while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\n' || s_[p_] == '\t' || s_[p_] == '\r')) ++p_;
  }

  // Makes room for the next value of the container f; target points at it.
  template <class F>
  bool slot(F& f, Json*& target) {
    // Array slots need no key. For an object, the key and its colon are consumed here as well, so
    // that in both cases parse() goes on at the value itself.
    if (f.node->kind == Json::Array) {
      f.node->items.emplace_back();
      target = &f.node->items.back();
      return true;
    }
    space();
    std::string key;
    if (!string(key)) return false;
    space();
    if (p_ >= s_.size() || s_[p_] != ':') return false;
    ++p_;
    // Appends without looking for an equal key, which keeps written order and duplicates.
    f.node->members.emplace_back(std::move(key), Json{});
    target = &f.node->members.back().second;
    return true;
  }

  // Needs p_ to be inside the text, which parse() checks before the call.
  bool scalar(Json& v) {
    if (s_.substr(p_, 4) == "null") {
      p_ += 4;
      v.kind = Json::Null;
      return true;
    }
    if (s_.substr(p_, 4) == "true") {
      p_ += 4;
      v.kind = Json::Bool;
      v.b = true;
      return true;
    }
    // Leaves v.b alone, since a fresh node already holds false.
    if (s_.substr(p_, 5) == "false") {
      p_ += 5;
      v.kind = Json::Bool;
      return true;
    }
    if (s_[p_] == '"') {
      v.kind = Json::String;
      return string(v.str);
    }
    // Takes the longest run of characters that can occur in a number and leaves their meaning to
    // stod. An empty run means that no value starts here.
    std::size_t b = p_;
    while (p_ < s_.size() && (std::isdigit(static_cast<unsigned char>(s_[p_])) || s_[p_] == '-' || s_[p_] == '.' ||
                              s_[p_] == 'e' || s_[p_] == 'E' || s_[p_] == '+'))
      ++p_;
    if (p_ == b) return false;
    v.kind = Json::Number;
    v.num = std::stod(std::string(s_.substr(b, p_ - b)));
    return true;
  }

  // Reads exactly four hex digits of either case and moves p_ past them. For 00e9 the value goes
  // 0, 0, 14, then 14 * 16 + 9 = 233, which is U+00E9. On a bad digit p_ has already moved, so a
  // caller that wants to go on must restore it.
  bool hex4(std::uint32_t& cp) {
    if (s_.size() - p_ < 4) return false;
    cp = 0;
    for (int i = 0; i < 4; ++i) {
      char c = s_[p_++];
      int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
              : (c >= 'a' && c <= 'f')                    ? c - 'a' + 10
              : (c >= 'A' && c <= 'F')                    ? c - 'A' + 10
                                                          : -1;
      if (d < 0) return false;
      cp = cp * 16 + static_cast<std::uint32_t>(d);
    }
    return true;
  }

  // Appends the unescaped text to out and leaves p_ behind the closing quote. Running out of text
  // before that quote is a failure.
  bool string(std::string& out) {
    if (p_ >= s_.size() || s_[p_] != '"') return false;
    ++p_;
    while (p_ < s_.size()) {
      char c = s_[p_++];
      if (c == '"') return true;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (p_ >= s_.size()) return false;
      char e = s_[p_++];
      switch (e) {
        case 'n': out.push_back('\n'); break;
        case 't': out.push_back('\t'); break;
        case 'r': out.push_back('\r'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'u': {
          std::uint32_t cp;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF && s_.substr(p_, 2) == "\\u") {
            std::size_t save = p_;
            p_ += 2;
            std::uint32_t lo;
            if (hex4(lo) && lo >= 0xDC00 && lo <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              // The second escape was no low surrogate, so it is given back and the main loop
              // reads it as an escape of its own. The high one is then written alone.
              p_ = save;
            }
          }
          appendCodePoint(cp, out);
          break;
        }
        // Covers the escaped quote, backslash and slash, which stand for themselves.
        default: out.push_back(e); break;
      }
    }
    return false;
  }

 public:
  // UTF-8, with lone surrogates written as their three-byte forms so that
  // input and expectation agree byte for byte.
  static void appendCodePoint(std::uint32_t cp, std::string& out) {
    // Handled here by bit arithmetic rather than passed to the UTF-8 helper. D800, for example,
    // becomes the bytes ED A0 80.
    if (cp >= 0xD800 && cp <= 0xDFFF) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
      return;
    }
    dq::utf8::append(out, cp);
  }

 private:
  std::string_view s_;
  std::size_t p_ = 0;
};

// The second round of unescaping of "doubleEscaped" tests: \uHHHH only.
std::string unescapeDouble(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    // An escape needs six characters, so a shorter rest is copied as it stands. Each escape is
    // encoded by itself: two that form a surrogate pair give two three-byte forms, not one code
    // point.
    if (s.compare(i, 2, "\\u") == 0 && i + 6 <= s.size()) {
      std::uint32_t cp = static_cast<std::uint32_t>(std::stoul(s.substr(i + 2, 4), nullptr, 16));
      JsonReader::appendCodePoint(cp, out);
      i += 6;
    } else {
      out.push_back(s[i++]);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Tokens in a comparable form.

std::string show(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    // Escaping the backslash too keeps the form unambiguous: a real line feed shows as \x0a, while
    // those four characters written out show as \x5cx0a. Bytes from 0x80 up pass unchanged, so
    // UTF-8 text stays readable.
    if (c < 0x20 || c == '"' || c == '\\') {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02x", c);
      out += b;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

// One line per token; adjacent text is merged.
std::vector<std::string> tokenize(std::string_view input, const std::string& initialState,
                                  const std::optional<std::string>& lastStartTag, bool allowCDATA = false) {
  Tokenizer z(input);
  z.setAllowCDATA(allowCDATA);
  if (lastStartTag) z.setLastStartTag(*lastStartTag);
  // The names are those of initialStates in the html5lib files. One that matches none of these
  // tests, such as "Data state", leaves the tokenizer in the state it starts in. The setup has to
  // come before the first next().
  if (initialState == "PLAINTEXT state") z.setState(TokenizerState::PLAINTEXT);
  if (initialState == "RCDATA state") z.setState(TokenizerState::RCDATA);
  if (initialState == "RAWTEXT state") z.setState(TokenizerState::RAWTEXT);
  if (initialState == "Script data state") z.setState(TokenizerState::ScriptData);
  if (initialState == "CDATA section state") z.enterCDATASection();
  std::vector<std::string> out;
  std::string text;
  // Kept apart from text.empty(), so that an empty text token would still show up as a line of its
  // own.
  bool inText = false;
  auto flush = [&] {
    if (inText) out.push_back("Character " + show(text));
    text.clear();
    inText = false;
  };
  // Bound the loop so a tokenizer that stops advancing fails instead of hanging.
  for (std::size_t guard = 0; guard <= input.size() + 2; ++guard) {
    TokenType t = z.next();
    const Token& k = z.token();
    if (t == TokenType::Error) break;
    if (t == TokenType::Text) {
      // Merging could hide an empty token between two others, so it is caught here.
      EXPECT_FALSE(k.Data.empty()) << "empty text token";
      text.append(k.Data);
      inText = true;
      continue;
    }
    flush();
    std::string line;
    switch (t) {
      case TokenType::StartTag:
      case TokenType::SelfClosingTag:
        line = "StartTag " + show(k.Data) + " {";
        for (const Attribute& a : k.Attr) line += show(a.Key) + ":" + show(a.Val) + " ";
        line += "}";
        if (t == TokenType::SelfClosingTag) line += " selfclosing";
        // The atom isn't part of the line, so it is checked on the side, for each start tag that
        // passes through here.
        EXPECT_EQ(k.DataAtom, lookupAtom(k.Data));
        break;
      case TokenType::EndTag:
        line = "EndTag " + show(k.Data);
        break;
      case TokenType::Comment:
        line = "Comment " + show(k.Data);
        break;
      case TokenType::Doctype:
        // An empty name counts as missing, while identifiers have flags of their own, because an
        // empty identifier differs from an absent one. The last word is the html5lib correctness
        // flag, the reverse of ForceQuirks.
        line = "DOCTYPE " + (k.Data.empty() ? std::string("null") : show(k.Data)) + " " +
               (k.HasPublicId ? show(k.PublicId) : std::string("null")) + " " +
               (k.HasSystemId ? show(k.SystemId) : std::string("null")) + " " +
               (k.ForceQuirks ? "false" : "true");
        break;
      default:
        break;
    }
    out.push_back(line);
  }
  flush();
  return out;
}

// Renders the expected side in the format of tokenize(), with the same merging of adjacent text,
// so it doesn't matter how either side splits a run. Each item is an array whose first element
// names the kind of token.
std::vector<std::string> expected(const Json& output, bool doubleEscaped) {
  auto str = [&](const Json& j) { return doubleEscaped ? unescapeDouble(j.str) : j.str; };
  std::vector<std::string> out;
  std::string text;
  bool inText = false;
  for (const Json& t : output.items) {
    const std::string& kind = t.items[0].str;
    if (kind == "Character") {
      text += str(t.items[1]);
      inText = true;
      continue;
    }
    if (inText) out.push_back("Character " + show(text));
    text.clear();
    inText = false;
    if (kind == "StartTag") {
      std::string line = "StartTag " + show(str(t.items[1])) + " {";
      // Attributes come in the order written in the file, which Json keeps, so the comparison also
      // checks the tokenizer's attribute order.
      for (const auto& m : t.items[2].members) line += show(m.first) + ":" + show(str(m.second)) + " ";
      line += "}";
      // The fourth element is optional and present only where the flag matters, hence the size
      // test.
      if (t.items.size() > 3 && t.items[3].b) line += " selfclosing";
      out.push_back(line);
    } else if (kind == "EndTag") {
      out.push_back("EndTag " + show(str(t.items[1])));
    } else if (kind == "Comment") {
      out.push_back("Comment " + show(str(t.items[1])));
    } else if (kind == "DOCTYPE") {
      auto orNull = [&](const Json& j) { return j.kind == Json::Null ? std::string("null") : show(str(j)); };
      out.push_back("DOCTYPE " + orNull(t.items[1]) + " " + orNull(t.items[2]) + " " + orNull(t.items[3]) + " " +
                    (t.items[4].b ? "true" : "false"));
    }
  }
  if (inText) out.push_back("Character " + show(text));
  return out;
}

// Serves the failure message only; the comparison is made on the vectors.
std::string join(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += "  " + x + "\n";
  return s;
}

// Where this tokenizer reads the input on purpose otherwise than the
// html5lib expectations: file, test description, and the reading shown.
const std::map<std::pair<std::string, std::string>, std::string> kReadings = {
    {{"test1.test", "Empty end tag"}, "\"</>\" is an empty comment"},
    {{"test1.test", "Repeated attr"}, "duplicate attributes are kept"},
    {{"test2.test", "Empty end tag with following characters"}, "\"</>\" is an empty comment"},
    {{"test2.test", "Empty end tag with following comment"}, "\"</>\" is an empty comment"},
    {{"test2.test", "Empty end tag with following end tag"}, "\"</>\" is an empty comment"},
    {{"test2.test", "Empty end tag with following tag"}, "\"</>\" is an empty comment"},
    {{"test3.test", "</>"}, "\"</>\" is an empty comment"},
    {{"test3.test", "<a a A>"}, "duplicate attributes are kept"},
    {{"test3.test", "<a a a>"}, "duplicate attributes are kept"},
    {{"test3.test", "<a a=''A>"}, "duplicate attributes are kept"},
    {{"test3.test", "<a a=''a>"}, "duplicate attributes are kept"},
    {{"test3.test", "<a a=/>"}, "a slash before \">\" closes the tag, also after an unquoted value"},
    {{"test3.test", "<a a=a/>"}, "a slash before \">\" closes the tag, also after an unquoted value"},
    {{"test4.test", "Duplicate different-case attributes"}, "duplicate attributes are kept"},
};

class Html5libTokenizer : public ::testing::TestWithParam<std::string> {};

TEST_P(Html5libTokenizer, MatchesExpectedTokens) {
  const std::string file = GetParam();
  // Binary mode keeps the bytes as they are on disk, with no newline translation.
  std::ifstream f(std::string(DQ_SOURCE_DIR) + "/tests/data/html5lib-tests/tokenizer/" + file, std::ios::binary);
  ASSERT_TRUE(f) << file;
  std::stringstream ss;
  ss << f.rdbuf();
  Json doc;
  // The temporary string lives until the end of the full expression, which is long enough for the
  // reader's view of it, since doc holds copies.
  ASSERT_TRUE(JsonReader(ss.str()).parse(doc)) << "cannot read " << file;
  const Json* tests = doc.get("tests");
  ASSERT_TRUE(tests && tests->kind == Json::Array);
  // With an empty list the loop below would check nothing and the test would pass.
  ASSERT_FALSE(tests->items.empty());

  std::set<std::string> differing;
  for (const Json& t : tests->items) {
    // The description, input and output are dereferenced without a null test, so each test in the
    // data must have them. The flag for double escaping, the last start tag and the initial states
    // are optional.
    const std::string desc = t.get("description")->str;
    bool dbl = t.get("doubleEscaped") && t.get("doubleEscaped")->b;
    std::string input = dbl ? unescapeDouble(t.get("input")->str) : t.get("input")->str;
    std::optional<std::string> last;
    if (const Json* l = t.get("lastStartTag")) last = l->str;
    std::vector<std::string> states;
    if (const Json* s = t.get("initialStates")) {
      for (const Json& x : s->items) states.push_back(x.str);
    } else {
      states.push_back("Data state");
    }
    std::vector<std::string> want = expected(*t.get("output"), dbl);
    for (const std::string& st : states) {
      std::vector<std::string> got = tokenize(input, st, last);
      // The key includes the file, so a test with the same description in another file is still
      // compared in full.
      auto reading = kReadings.find({file, desc});
      if (reading != kReadings.end()) {
        // One differing state, or one of several tests sharing the description, is enough to keep
        // the entry alive.
        if (got != want) differing.insert(desc);
        continue;
      }
      EXPECT_EQ(got, want) << file << ": " << desc << " (" << st << ")\ninput: " << show(input) << "\ngot:\n"
                           << join(got) << "want:\n"
                           << join(want);
    }
  }
  // Every listed difference must still show: a stale entry would hide a test.
  for (const auto& [key, why] : kReadings) {
    // Each instance of this test reads one file and can judge only the entries for that file.
    if (key.first != file) continue;
    EXPECT_TRUE(differing.count(key.second)) << file << ": " << key.second << " no longer differs (" << why << ")";
  }
}

// Every file but xmlViolation.test, whose expectations assume the output is
// coerced into an XML infoset afterwards.
INSTANTIATE_TEST_SUITE_P(Files, Html5libTokenizer,
                         ::testing::Values("contentModelFlags.test", "domjs.test", "entities.test", "escapeFlag.test",
                                           "namedEntities.test", "numericEntities.test", "pendingSpecChanges.test",
                                           "test1.test", "test2.test", "test3.test", "test4.test",
                                           "unicodeChars.test", "unicodeCharsProblematic.test"),
                         [](const ::testing::TestParamInfo<std::string>& i) {
                           // GoogleTest allows only letters, digits and underscores in these
                           // names, so the part from the dot on is cut: test1.test becomes test1.
                           std::string n = i.param.substr(0, i.param.find('.'));
                           return n;
                         });

// ---------------------------------------------------------------------------
// This tokenizer's own readings and the corners the html5lib files leave out.

std::string T(std::string_view text) { return "Character " + show(text); }
std::string C(std::string_view text) { return "Comment " + show(text); }
std::string E(std::string_view name) { return "EndTag " + show(name); }
// Attributes are a list of pairs rather than a map, so that order and duplicates can be stated.
std::string S(std::string_view name, std::vector<std::pair<std::string, std::string>> attrs = {},
              bool selfClosing = false) {
  std::string line = "StartTag " + show(name) + " {";
  for (const auto& [k, v] : attrs) line += show(k) + ":" + show(v) + " ";
  return line + "}" + (selfClosing ? " selfclosing" : "");
}
// Takes quirks in the sense of ForceQuirks and prints the reverse. D("html", "a&b", "c d") gives
// DOCTYPE "html" "a&b" "c d" true.
std::string D(std::optional<std::string> name, std::optional<std::string> pub, std::optional<std::string> sys,
              bool quirks = false) {
  auto orNull = [](const std::optional<std::string>& v) { return v ? show(*v) : std::string("null"); };
  return "DOCTYPE " + orNull(name) + " " + orNull(pub) + " " + orNull(sys) + " " + (quirks ? "false" : "true");
}

// Filled by position, so a case that sets allowCDATA must spell out the state and the last start
// tag before it.
struct Case {
  const char* what;
  std::string input;
  std::vector<std::string> want;
  const char* state = "Data state";
  std::optional<std::string> lastStartTag = std::nullopt;
  bool allowCDATA = false;
};

// The UTF-8 bytes of U+FFFD, the replacement character.
const std::string kFFFD = "\xEF\xBF\xBD";

// Uses EXPECT, so one failing case doesn't stop the rest of the table.
void runCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(tokenize(c.input, c.state, c.lastStartTag, c.allowCDATA), c.want)
        << c.what << "\ninput: " << show(c.input);
  }
}

// Decoding in comments and doctypes goes beyond the HTML standard, which decodes references only
// in text, RCDATA and attribute values. The raw text cases pass a last start tag so that the end
// tag has a name to match.
TEST(Tokenizer, ReferencesAreDecodedInCommentsAndDoctypes) {
  runCases({
      {"comment", "<!--a &lt; &amp; b&#x41;-->", {C("a < & bA")}},
      {"bogus comment", "<!x &amp;y>", {C("x &y")}},
      {"end tag bogus comment", "</ &lt;>", {C(" <")}},
      {"unknown name stays", "<!--&bogus; &-->", {C("&bogus; &")}},
      {"doctype identifiers", "<!DOCTYPE html PUBLIC \"a&amp;b\" 'c&#x20;d'>", {D("html", "a&b", "c d")}},
      {"doctype name", "<!DOCTYPE x&amp;y>", {D("x&y", std::nullopt, std::nullopt)}},
      {"not inside raw text", "&amp;</style>", {T("&amp;"), E("style")}, "RAWTEXT state", "style"},
      {"inside RCDATA", "&amp;</title>", {T("&"), E("title")}, "RCDATA state", "title"},
  });
}

// The comment keeps the question marks and stops at the first '>', even when no '?' stands before
// it: "<?a > b?>" leaves " b?>" as text.
TEST(Tokenizer, ProcessingInstructionsAreBogusComments) {
  runCases({
      {"xml declaration", "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<html>",
       {C("?xml version=\"1.0\" encoding=\"utf-8\"?"), T("\n"), S("html")}},
      {"runs to the first '>'", "<?a > b?>", {C("?a "), T(" b?>")}},
      {"cut off", "<?pi", {C("?pi")}},
  });
}

// Only the name is lower-cased. A '>' inside a quoted identifier ends the doctype there, keeps
// what was read and forces quirks, and the text after it goes on as usual.
TEST(Tokenizer, DoctypeKeepsIdentifiersInTheirCase) {
  runCases({
      {"xhtml", "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD XHTML 1.1//EN\" \"http://www.w3.org/TR/xhtml11/DTD/xhtml11.dtd\">",
       {D("html", "-//W3C//DTD XHTML 1.1//EN", "http://www.w3.org/TR/xhtml11/DTD/xhtml11.dtd")}},
      {"system only", "<!doctype html system 'about:legacy-compat'>", {D("html", std::nullopt, "about:legacy-compat")}},
      {"cut off identifier", "<!DOCTYPE html PUBLIC \"abc>x", {D("html", "abc", std::nullopt, true), T("x")}},
      {"junk after system id is no quirk", "<!DOCTYPE a SYSTEM 'b' junk>", {D("a", std::nullopt, "b")}},
      {"unknown keyword", "<!DOCTYPE a BOGUS 'b'>", {D("a", std::nullopt, std::nullopt, true)}},
  });
}

// In an attribute, a reference without a semicolon stays literal before '=' or a letter: &amp=2
// and &ampy are kept, but &lt before another '&' is decoded. Text has no such rule, so there
// &notit; becomes the not sign followed by "it;".
TEST(Tokenizer, AttributesKeepDuplicatesAndDecodeValues) {
  runCases({
      {"duplicates in order", "<p class=a CLASS=\"b\" class='c'>", {S("p", {{"class", "a"}, {"class", "b"}, {"class", "c"}})}},
      {"names and tags lower-cased", "<DIV ID=X Data-A=Y>", {S("div", {{"id", "X"}, {"data-a", "Y"}})}},
      {"legacy references", "<a href='?x=1&amp=2&ampy&amp;&lt&copy;&notit;'>",
       {S("a", {{"href", "?x=1&amp=2&ampy&<\xC2\xA9&notit;"}})}},
      {"legacy reference in text", "&notit; &ampy", {T("\xC2\xACit; &y")}},
      {"no value", "<input disabled x=>", {S("input", {{"disabled", ""}, {"x", ""}})}},
      {"leading equals sign", "<a =b>", {S("a", {{"=b", ""}})}},
      {"missing space", "<a b='1'c=\"2\">", {S("a", {{"b", "1"}, {"c", "2"}})}},
      {"end tag attributes dropped", "</p class=x>", {E("p")}},
  });
}

// After an unquoted value the slash counts twice: "<a href=/>" gives the value "/" and also closes
// the tag. A space between slash and '>' takes the second meaning away, so "<a b=c/ >" is an
// ordinary start tag.
TEST(Tokenizer, SlashBeforeCloseMakesTagSelfClosing) {
  runCases({
      {"plain", "<br/>", {S("br", {}, true)}},
      {"after quoted value", "<img src='a'/>", {S("img", {{"src", "a"}}, true)}},
      {"ends unquoted value", "<a href=/>x", {S("a", {{"href", "/"}}, true), T("x")}},
      {"ends longer unquoted value", "<a href=b/c/>", {S("a", {{"href", "b/c/"}}, true)}},
      {"slash then space", "<a b=c/ >", {S("a", {{"b", "c/"}})}},
      {"slash not last", "<a / b>", {S("a", {{"b", ""}})}},
  });
}

TEST(Tokenizer, EmptyEndTagIsEmptyComment) {
  runCases({
      {"alone", "</>", {C("")}},
      {"between text", "a</>b", {T("a"), C(""), T("b")}},
  });
}

// A CR LF pair becomes one line feed and a lone CR another, so "\r\n\r" gives two. A CR written as
// &#13; must survive, so the change may apply to raw input only, not to decoded references.
TEST(Tokenizer, CarriageReturnsBecomeLineFeeds) {
  runCases({
      {"text", "a\r\nb\rc\r", {T("a\nb\nc\n")}},
      {"attribute value", "<a b='x\r\ny\rz' c=d\re>", {S("a", {{"b", "x\ny\nz"}, {"c", "d"}, {"e", ""}})}},
      {"comment", "<!--a\r\n\rb-->", {C("a\n\nb")}},
      {"doctype identifier", "<!DOCTYPE a SYSTEM 'b\r\nc'>", {D("a", std::nullopt, "b\nc")}},
      {"RCDATA", "a\r\nb</title\r\n>", {T("a\nb"), E("title")}, "RCDATA state", "title"},
      {"script", "a\rb", {T("a\nb")}, "Script data state", "script"},
      {"CDATA", "<![CDATA[a\r\nb]]>", {T("a\nb")}, "Data state", std::nullopt, true},
      {"reference to CR stays", "a&#13;b", {T("a\rb")}},
  });
}

TEST(Tokenizer, NulDependsOnState) {
  // Built by count, because a literal converted to a string would end at the NUL.
  const std::string nul(1, '\0');
  runCases({
      {"data passes it", "a" + nul + "b", {T("a" + nul + "b")}},
      {"tag name", "<a" + nul + ">", {S("a" + kFFFD)}},
      {"attribute", "<a b" + nul + "='" + nul + "'>", {S("a", {{"b" + kFFFD, kFFFD}})}},
      {"comment", "<!--" + nul + "-->", {C(kFFFD)}},
      {"RCDATA", nul, {T(kFFFD)}, "RCDATA state"},
      {"RAWTEXT", nul, {T(kFFFD)}, "RAWTEXT state"},
      {"script", nul, {T(kFFFD)}, "Script data state"},
      {"PLAINTEXT", nul, {T(kFFFD)}, "PLAINTEXT state"},
      {"CDATA passes it", "<![CDATA[" + nul + "]]>", {T(nul)}, "Data state", std::nullopt, true},
  });
}

// Inside a CDATA section neither '<' nor a reference has a meaning, and its text merges with the
// text that follows. The empty section must yield no token, as tokenize() rejects empty text.
// Where sections aren't allowed, the same input is a bogus comment up to the first '>', with its
// references decoded.
TEST(Tokenizer, CDATAOnlyWhenAllowed) {
  runCases({
      {"allowed", "<![CDATA[x<y&amp;]]>z", {T("x<y&amp;z")}, "Data state", std::nullopt, true},
      {"empty", "<![CDATA[]]>z", {T("z")}, "Data state", std::nullopt, true},
      {"unterminated", "<![CDATA[x", {T("x")}, "Data state", std::nullopt, true},
      {"not allowed", "<![CDATA[x<y&amp;]]>z", {C("[CDATA[x<y&]]"), T("z")}},
      {"keyword is case-sensitive", "<![cdata[x]]>", {C("[cdata[x]]")}, "Data state", std::nullopt, true},
  });
}

// Once a tag name has begun, a cut-off tag vanishes with its attributes. A lone "<" or "</" has
// begun no name, so its characters remain as text.
TEST(Tokenizer, EndOfInputInsideTagDropsIt) {
  runCases({
      {"in name", "a<div", {T("a")}},
      {"in value", "a<b c='d", {T("a")}},
      {"after slash", "a<b/", {T("a")}},
      {"lone less-than", "a<", {T("a<")}},
      {"lone end tag open", "a</", {T("a</")}},
  });
}

// The tree builder switches the state after a start tag; the end tag that
// ends the raw text is matched in any letter case.
TEST(Tokenizer, RawTextEndsAtMatchingEndTag) {
  // In the title, </b> is plain text while &amp; is decoded. In the script, the first </script>
  // follows a <script> inside a comment opener and so doesn't end the element; only the second one
  // does.
  Tokenizer z("<title>a</b>&amp;</TITLE >x<script><!--<script></script>--></script>y");
  std::vector<std::string> got;
  while (z.next() != TokenType::Error) {
    const Token& t = z.token();
    if (t.Type == TokenType::StartTag) {
      got.push_back(S(t.Data));
      // Set after the start tag was read and before the next call, so the content is read in the
      // new state. Text isn't merged in this loop, so each stretch of raw text must also arrive as
      // a single token.
      z.setState(t.Data == "title" ? TokenizerState::RCDATA : TokenizerState::ScriptData);
    } else if (t.Type == TokenType::EndTag) {
      got.push_back(E(t.Data));
    } else if (t.Type == TokenType::Text) {
      got.push_back(T(t.Data));
    }
  }
  EXPECT_EQ(got, (std::vector<std::string>{S("title"), T("a</b>&"), E("title"), T("x"), S("script"),
                                           T("<!--<script></script>-->"), E("script"), T("y")}));
}

TEST(Tokenizer, AtomsOfTagNames) {
  Tokenizer z("<svg><foreignObject></Body><x-custom>");
  std::vector<Atom> atoms;
  while (z.next() != TokenType::Error) atoms.push_back(z.token().DataAtom);
  // Names are matched in lower case, so foreignObject gets the atom of its lower-case spelling.
  // End tags carry atoms too, and an unknown name has atom 0.
  EXPECT_EQ(atoms, (std::vector<Atom>{atom::Svg, atom::ForeignObjectLower, atom::Body, 0}));
}

// Every name, read again and again in a changing order (so names that share
// a slot of the tokenizer's atom cache take turns in it), in upper case, and
// at the very end of the input, gets the atom of its lower-case form.
TEST(Tokenizer, EveryTagNameGetsTheAtomOfItsLowerCase) {
  std::vector<std::string> names;
  // Atoms count from 1, as 0 stands for no atom.
  for (Atom a = 1; a <= atomtable::kAtomCount; ++a) names.emplace_back(atomName(a));
  // Names without an atom must come out as 0 and not as a leftover of some known name. Two of them
  // are eight and nine letters long, on either side of an eight-byte read.
  for (const char* unknown : {"x", "x-a", "abcdefgh", "abcdefghi", "spam", "pp"}) names.emplace_back(unknown);
  std::string in;
  for (int round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      // The stride is 1, 3 and 5 in the three rounds; with ten names the second round would go 0,
      // 3, 6, 9, 2 and so on. The first round visits each name whatever their number is.
      const std::string& name = names[(i * (2 * round + 1)) % names.size()];
      in += (round == 2 ? "</" : "<") + name + ">";
    }
  }
  in += "<SPAN><Span></SPAN><BR/>";
  std::size_t seen = 0;
  auto check = [&](Tokenizer& z) {
    while (z.next() != TokenType::Error) {
      const Token& t = z.token();
      std::string lower(t.Data);
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      EXPECT_EQ(t.DataAtom, lookupAtom(lower)) << t.Data;
      ++seen;
    }
  };
  // No state is set here, so names such as script don't turn the tags after them into raw text.
  Tokenizer z(in);
  check(z);
  // Three rounds of names plus the four tags appended at the end. The count shows that no tag was
  // swallowed or split.
  EXPECT_EQ(seen, 3 * names.size() + 4);
  // A short name that ends the input leaves fewer than eight bytes to read.
  for (const std::string& name : names) {
    // A named string, as the tokenizer reads from it and must not outlive it.
    std::string tail = "<" + name + ">";
    Tokenizer end(tail);
    ASSERT_EQ(end.next(), TokenType::StartTag);
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(end.token().DataAtom, lookupAtom(lower)) << name;
  }
}

// The tree builder searches a text for NUL only where the tokenizer may have
// let one through: the data state tells, every other text may hold one.
TEST(Tokenizer, TextTellsWhetherItMayHoldNul) {
  const std::string nul(1, '\0');
  struct Want {
    std::string input;
    bool mayHoldNul;
  };
  // The reference &#0; doesn't raise the flag; only a raw NUL in the input does. The run of forty
  // letters checks that one far into the text is noticed too.
  for (const Want& w : std::vector<Want>{
           {"plain text", false},
           {"a &amp; b &#0; c\r\n", false},
           {"a" + nul + "b", true},
           {std::string(40, 'x') + nul, true},
           {nul, true},
       }) {
    Tokenizer z(w.input);
    ASSERT_EQ(z.next(), TokenType::Text) << show(w.input);
    EXPECT_EQ(z.token().MayHoldNul, w.mayHoldNul) << show(w.input);
  }
}

// Values decoded into the token's buffer must stay valid while later ones
// grow it.
TEST(Tokenizer, ManyDecodedAttributesStayIntact) {
  std::string in = "<E";
  // Each name needs lower-casing and each value both a decoded reference and a changed CR, so
  // nothing can be a plain view of the input. Attribute 7 is written K7 with v&amp;7 and a CR, and
  // must read k7 and v&7 with a line feed.
  for (int i = 0; i < 200; ++i) in += " K" + std::to_string(i) + "=\"v&amp;" + std::to_string(i) + "\r\"";
  in += ">";
  Tokenizer z(in);
  ASSERT_EQ(z.next(), TokenType::StartTag);
  const Token& t = z.token();
  EXPECT_EQ(t.Data, "e");
  ASSERT_EQ(t.Attr.size(), 200u);
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(t.Attr[i].Key, "k" + std::to_string(i));
    EXPECT_EQ(t.Attr[i].Val, "v&" + std::to_string(i) + "\n");
  }
  EXPECT_EQ(z.next(), TokenType::Error);
  // Asking again after the end must give Error again.
  EXPECT_EQ(z.next(), TokenType::Error);
}

// What needs no decoding is handed out as a view of the input, not copied.
TEST(Tokenizer, VerbatimPiecesAreSlicesOfTheInput) {
  // Names are already lower-case, and no piece holds a reference, CR or NUL, so nothing here calls
  // for decoding.
  const std::string in = "<p class=x id='y'>hello<!--c--></p>";
  auto inside = [&](std::string_view v) { return v.data() >= in.data() && v.data() + v.size() <= in.data() + in.size(); };
  Tokenizer z(in);
  while (z.next() != TokenType::Error) {
    const Token& t = z.token();
    EXPECT_TRUE(inside(t.Data)) << t.Data;
    for (const Attribute& a : t.Attr) {
      EXPECT_TRUE(inside(a.Key)) << a.Key;
      EXPECT_TRUE(inside(a.Val)) << a.Val;
    }
  }
}

// Long inputs of one construct stay linear and keep every byte.
TEST(Tokenizer, LongRunsKeepEveryByte) {
  const std::size_t n = 1 << 20;
  struct Long {
    std::string input;
    TokenType type;
    std::size_t size;
  };
  // Each input must come out as one token. In the third, the comment is never closed and its last
  // two dashes count as the start of an end mark, so they are dropped: three dashes would leave
  // one, and n leave n - 2.
  std::vector<Long> cases = {
      {std::string(n, '<'), TokenType::Text, n},
      {"&" + std::string(n, 'a'), TokenType::Text, n + 1},
      {"<!--" + std::string(n, '-'), TokenType::Comment, n - 2},
      {"<a b='" + std::string(n, 'x') + "'>", TokenType::StartTag, n},
  };
  for (const Long& c : cases) {
    Tokenizer z(c.input);
    ASSERT_EQ(z.next(), c.type);
    if (c.type == TokenType::StartTag) {
      ASSERT_EQ(z.token().Attr.size(), 1u);
    }
    // For the start tag the long part is the attribute value, as Data holds just the name.
    std::size_t size = c.type == TokenType::StartTag ? z.token().Attr[0].Val.size() : z.token().Data.size();
    EXPECT_EQ(size, c.size) << c.input.substr(0, 8);
  }
}

}  // namespace
}  // namespace markup
