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

#include "markup/entities.h"

namespace markup {
namespace {

// ---------------------------------------------------------------------------
// A small JSON reader, enough for the html5lib tokenizer tests. Objects keep
// their members in written order.

struct Json {
  enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
  bool b = false;
  double num = 0;
  std::string str;
  std::vector<Json> items;
  std::vector<std::pair<std::string, Json>> members;

  const Json* get(const std::string& key) const {
    for (const auto& m : members) {
      if (m.first == key) return &m.second;
    }
    return nullptr;
  }
};

class JsonReader {
 public:
  explicit JsonReader(std::string_view s) : s_(s) {}

  bool parse(Json& out) {
    // Containers are read with an explicit stack.
    struct Frame {
      Json* node;
      std::string key;
    };
    std::vector<Frame> stack;
    Json root;
    Json* target = &root;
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
        if (stack.empty()) {
          out = std::move(root);
          return true;
        }
        space();
        if (p_ >= s_.size()) return false;
        Frame& f = stack.back();
        if (s_[p_] == ',') {
          ++p_;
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
    f.node->members.emplace_back(std::move(key), Json{});
    target = &f.node->members.back().second;
    return true;
  }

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
    if (s_.substr(p_, 5) == "false") {
      p_ += 5;
      v.kind = Json::Bool;
      return true;
    }
    if (s_[p_] == '"') {
      v.kind = Json::String;
      return string(v.str);
    }
    std::size_t b = p_;
    while (p_ < s_.size() && (std::isdigit(static_cast<unsigned char>(s_[p_])) || s_[p_] == '-' || s_[p_] == '.' ||
                              s_[p_] == 'e' || s_[p_] == 'E' || s_[p_] == '+'))
      ++p_;
    if (p_ == b) return false;
    v.kind = Json::Number;
    v.num = std::stod(std::string(s_.substr(b, p_ - b)));
    return true;
  }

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
              p_ = save;
            }
          }
          appendCodePoint(cp, out);
          break;
        }
        default: out.push_back(e); break;
      }
    }
    return false;
  }

 public:
  // UTF-8, with lone surrogates written as their three-byte forms so that
  // input and expectation agree byte for byte.
  static void appendCodePoint(std::uint32_t cp, std::string& out) {
    if (cp >= 0xD800 && cp <= 0xDFFF) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
      return;
    }
    appendUTF8(cp, out);
  }

 private:
  std::string_view s_;
  std::size_t p_ = 0;
};

// The second round of unescaping of "doubleEscaped" tests: \uHHHH only.
std::string unescapeDouble(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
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
                                  const std::optional<std::string>& lastStartTag) {
  Tokenizer z(input);
  if (lastStartTag) z.setLastStartTag(*lastStartTag);
  if (initialState == "PLAINTEXT state") z.setState(TokenizerState::PLAINTEXT);
  if (initialState == "RCDATA state") z.setState(TokenizerState::RCDATA);
  if (initialState == "RAWTEXT state") z.setState(TokenizerState::RAWTEXT);
  if (initialState == "Script data state") z.setState(TokenizerState::ScriptData);
  if (initialState == "CDATA section state") z.enterCDATASection();
  std::vector<std::string> out;
  std::string text;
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
        EXPECT_EQ(k.DataAtom, lookupAtom(k.Data));
        break;
      case TokenType::EndTag:
        line = "EndTag " + show(k.Data);
        break;
      case TokenType::Comment:
        line = "Comment " + show(k.Data);
        break;
      case TokenType::Doctype:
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
      for (const auto& m : t.items[2].members) line += show(m.first) + ":" + show(str(m.second)) + " ";
      line += "}";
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
  std::ifstream f(std::string(DQ_SOURCE_DIR) + "/tests/data/html5lib-tests/tokenizer/" + file, std::ios::binary);
  ASSERT_TRUE(f) << file;
  std::stringstream ss;
  ss << f.rdbuf();
  Json doc;
  ASSERT_TRUE(JsonReader(ss.str()).parse(doc)) << "cannot read " << file;
  const Json* tests = doc.get("tests");
  ASSERT_TRUE(tests && tests->kind == Json::Array);
  ASSERT_FALSE(tests->items.empty());

  std::set<std::string> differing;
  for (const Json& t : tests->items) {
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
      auto reading = kReadings.find({file, desc});
      if (reading != kReadings.end()) {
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
    if (key.first != file) continue;
    EXPECT_TRUE(differing.count(key.second)) << file << ": " << key.second << " no longer differs (" << why << ")";
  }
}

INSTANTIATE_TEST_SUITE_P(Files, Html5libTokenizer,
                         ::testing::Values("contentModelFlags.test", "domjs.test", "entities.test", "escapeFlag.test",
                                           "namedEntities.test", "numericEntities.test", "pendingSpecChanges.test",
                                           "test1.test", "test2.test", "test3.test", "test4.test",
                                           "unicodeChars.test", "unicodeCharsProblematic.test"),
                         [](const ::testing::TestParamInfo<std::string>& i) {
                           std::string n = i.param.substr(0, i.param.find('.'));
                           return n;
                         });

}  // namespace
}  // namespace markup
