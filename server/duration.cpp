#include "server/duration.h"

namespace dropquay {

namespace {

// Appends the fraction v / 10^prec as ".ddd" without trailing zeros (nothing
// when it is zero) and returns the integer part.
std::uint64_t fraction(std::string& out, std::uint64_t v, int prec) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; i++) {
    unsigned d = static_cast<unsigned>(v % 10);
    print = print || d != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + d));
    v /= 10;
  }
  if (print) out += "." + digits;
  return v;
}

}  // namespace

std::string formatDuration(std::int64_t nanos) {
  if (nanos == 0) return "0s";
  bool neg = nanos < 0;
  // Unsigned negation keeps the most negative value exact.
  std::uint64_t u = neg ? 0 - static_cast<std::uint64_t>(nanos) : static_cast<std::uint64_t>(nanos);
  std::string out;
  if (u < 1000000000ull) {
    std::string unit;
    int prec;
    if (u < 1000ull) {
      prec = 0;
      unit = "ns";
    } else if (u < 1000000ull) {
      prec = 3;
      unit = "\xC2\xB5s";  // U+00B5 MICRO SIGN
    } else {
      prec = 6;
      unit = "ms";
    }
    std::string frac;
    std::uint64_t whole = fraction(frac, u, prec);
    out = std::to_string(whole) + frac + unit;
  } else {
    std::string frac;
    std::uint64_t secs = fraction(frac, u, 9);
    out = std::to_string(secs % 60) + frac + "s";
    std::uint64_t mins = secs / 60;
    if (mins > 0) {
      out = std::to_string(mins % 60) + "m" + out;
      std::uint64_t hours = mins / 60;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

}  // namespace dropquay
