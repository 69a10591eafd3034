/*
 * Resolves a charset label to its entry in the encoding table: Lookup trims and lower-cases it,
 * then does a binary search that relies on kLabels being sorted and in lower case.
 */
#include "markup/charset/charset.h"

#include <algorithm>

#include "markup/charset/tables.h"
#include "internal/base/ascii.h"

namespace markup::charset {

std::span<const Encoding> Encodings() { return {detail::kEncodings, detail::kEncodingCount}; }

const Encoding* Lookup(std::string_view label) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
  while (!label.empty() && space(label.front())) label.remove_prefix(1);
  while (!label.empty() && space(label.back())) label.remove_suffix(1);
  // No label is longer than this; longer input cannot match.
  char buf[32];
  // Checked after trimming, so padding does not count, and before the copy, which would otherwise
  // overrun buf.
  if (label.empty() || label.size() > sizeof buf) return nullptr;
  for (std::size_t i = 0; i < label.size(); ++i) buf[i] = dq::ascii::toLower(label[i]);
  std::string_view key(buf, label.size());
  const detail::Label* end = detail::kLabels + detail::kLabelCount;
  const detail::Label* it = std::lower_bound(detail::kLabels, end, key,
                                             [](const detail::Label& l, std::string_view k) { return l.label < k; });
  // The search yields the first label not below key, which may be a different one.
  if (it == end || it->label != key) return nullptr;
  return &detail::kEncodings[it->encoding];
}

}  // namespace markup::charset
