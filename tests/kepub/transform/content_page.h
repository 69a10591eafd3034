// Markup that every converted content document holds, for tests that compare
// whole written pages.
#pragma once

#include <string>

namespace kepub::page {

inline const std::string kHacks =
    "<style type=\"text/css\" class=\"kobostylehacks\">div#book-inner { margin-top: 0; margin-bottom: 0;}</style>";
inline const std::string kOpen = "<div id=\"book-columns\"><div id=\"book-inner\">";
inline const std::string kClose = "</div></div>";

// A sentence or image span with its id, "PARA.SEG".
inline std::string S(const char* id, const std::string& inner) {
  return "<span class=\"koboSpan\" id=\"kobo." + std::string(id) + "\">" + inner + "</span>";
}

}  // namespace kepub::page
