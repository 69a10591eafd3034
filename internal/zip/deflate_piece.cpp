// Deflate streams that join: a stream of ours ends in a final block; to make
// it a piece of a longer one, its final block is found by walking the stream
// block by block, symbol by symbol (nothing is written out), its final bit is
// cleared, and an empty stored block ends it on a byte boundary, as a sync
// flush would.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>

#include "internal/zip/zip.h"

namespace dq::zip {

namespace {

class Bits {
 public:
  explicit Bits(std::string_view s) : p_(reinterpret_cast<const std::uint8_t*>(s.data())), n_(s.size()) {}

  // The next `k` (<= 32) bits, least significant first; false past the end.
  [[gnu::always_inline]] bool peek(unsigned k, std::uint32_t& v) {
    if (have_ < k) refill(k);
    if (have_ < k) return false;
    v = static_cast<std::uint32_t>(buf_ & ((std::uint64_t(1) << k) - 1));
    return true;
  }
  bool take(unsigned k, std::uint32_t& v) {
    if (!peek(k, v)) return false;
    skip(k);
    return true;
  }
  void skip(unsigned k) {
    buf_ >>= k;
    have_ -= k;
  }
  // Bits read so far; false when some of them lay past the end.
  bool position(std::uint64_t& bit) const {
    bit = std::uint64_t(at_) * 8 + std::uint64_t(pad_) * 8 - have_;
    return bit <= std::uint64_t(n_) * 8;
  }
  void alignToByte() { skip(have_ % 8); }
  bool skipBytes(std::size_t k) {
    // Whole bytes still in the buffer first, then straight over the input.
    while (k > 0 && have_ >= 8) {
      skip(8);
      --k;
    }
    if (k == 0) return true;
    if (k > n_ - at_) return false;
    at_ += k;
    buf_ = 0;  // what it held of the bytes passed over
    return true;
  }

 private:
  void refill(unsigned k) {
    if (n_ - at_ >= 8) {
      // A word at a time. The bits loaded past those counted are the input's
      // own next bits, so a later load over them puts back the same.
      std::uint64_t w;
      std::memcpy(&w, p_ + at_, sizeof w);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
      w = __builtin_bswap64(w);
#endif
      buf_ |= w << have_;
      at_ += (63 - have_) / 8;
      have_ |= 56;
      return;
    }
    while (have_ < k) {
      if (at_ < n_) {
        buf_ |= std::uint64_t(p_[at_++]) << have_;
      } else if (pad_ < 4) {
        ++pad_;  // zeros past the end let a short code at the very end be looked up
      } else {
        return;
      }
      have_ += 8;
    }
  }

  const std::uint8_t* p_;
  std::size_t n_;
  std::size_t at_ = 0;
  std::uint64_t buf_ = 0;
  unsigned have_ = 0;
  unsigned pad_ = 0;
};

// A canonical Huffman code as a table indexed by the next kRoot input bits,
// where a code longer than that leads on to a second table for its prefix:
// most codes are short, and a table of 2^15 entries, filled anew for every
// block, cost more than the walk over the block's symbols.
class Code {
 public:
  // False when the lengths make no code a decoder could use.
  bool build(const std::uint8_t* lengths, unsigned count) {
    unsigned perLength[16] = {};
    bits_ = 0;
    for (unsigned s = 0; s < count; ++s) {
      perLength[lengths[s]]++;
      if (lengths[s] > bits_) bits_ = lengths[s];
    }
    if (bits_ == 0) return true;  // no symbols: any use fails
    root_ = bits_ < kRoot ? bits_ : kRoot;
    const unsigned subBits = bits_ - root_;
    perLength[0] = 0;  // unused symbols take no codes
    unsigned next[16] = {};
    unsigned code = 0;
    for (unsigned len = 1; len <= 15; ++len) {
      code = (code + perLength[len - 1]) << 1;
      next[len] = code;
    }
    std::fill(table_.begin(), table_.begin() + (std::size_t(1) << root_), Entry{0, 0, 0});
    std::size_t used = std::size_t(1) << root_;
    for (unsigned s = 0; s < count; ++s) {
      const unsigned len = lengths[s];
      if (len == 0) continue;
      const unsigned c = next[len]++;
      if (c >= (1u << len)) return false;  // over-subscribed
      unsigned rev = 0;
      for (unsigned b = 0; b < len; ++b) rev |= ((c >> b) & 1u) << (len - 1 - b);
      const Entry e{static_cast<std::uint16_t>(s), static_cast<std::uint8_t>(len), 0};
      if (len <= root_) {
        for (unsigned fill = rev; fill < (1u << root_); fill += 1u << len) table_[fill] = e;
        continue;
      }
      Entry& link = table_[rev & ((1u << root_) - 1)];
      if (!link.link) {
        // Codes are at most 15 bits and at most 288: room for a second table each.
        if (used + (std::size_t(1) << subBits) > table_.size()) return false;
        link = Entry{static_cast<std::uint16_t>(used), 0, 1};
        std::fill(table_.begin() + used, table_.begin() + used + (std::size_t(1) << subBits), Entry{0, 0, 0});
        used += std::size_t(1) << subBits;
      }
      for (unsigned fill = rev >> root_; fill < (1u << subBits); fill += 1u << (len - root_))
        table_[link.symbol + fill] = e;
    }
    return true;
  }
  [[gnu::always_inline]] bool decode(Bits& in, unsigned& symbol) const {
    std::uint32_t v;
    if (bits_ == 0 || !in.peek(bits_, v)) return false;
    Entry e = table_[v & ((1u << root_) - 1)];
    if (e.link) e = table_[e.symbol + (v >> root_)];
    if (e.len == 0) return false;  // a code the lengths leave unused
    in.skip(e.len);
    symbol = e.symbol;
    return true;
  }

 private:
  static constexpr unsigned kRoot = 10;
  struct Entry {
    std::uint16_t symbol;  // or, in a link, where its second table starts
    std::uint8_t len;
    std::uint8_t link;
  };
  unsigned bits_ = 0;
  unsigned root_ = 0;
  std::array<Entry, (1 << kRoot) + 288 * (1 << (15 - kRoot))> table_;
};

constexpr std::uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                           2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::uint8_t kCodeLengthOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

struct Walk {
  Code lit, dist, lengthsCode;

  // Over one compressed block's symbols up to its end-of-block code.
  bool symbols(Bits& from) const {
    // On a copy, which the compiler keeps in registers.
    Bits in = from;
    const bool ok = walkSymbols(in);
    from = in;
    return ok;
  }

  [[gnu::always_inline]] bool walkSymbols(Bits& in) const {
    for (;;) {
      unsigned s;
      if (!lit.decode(in, s)) return false;
      if (s < 256) continue;
      if (s == 256) return true;
      if (s > 285) return false;
      std::uint32_t extra;
      if (!in.take(kLengthExtra[s - 257], extra)) return false;
      unsigned d;
      if (!dist.decode(in, d) || d > 29) return false;
      if (!in.take(d < 4 ? 0 : d / 2 - 1, extra)) return false;
    }
  }

  bool fixed() {
    std::uint8_t l[288];
    std::memset(l, 8, 144);
    std::memset(l + 144, 9, 112);
    std::memset(l + 256, 7, 24);
    std::memset(l + 280, 8, 8);
    std::uint8_t d[30];
    std::memset(d, 5, sizeof d);
    return lit.build(l, 288) && dist.build(d, 30);
  }

  bool dynamic(Bits& in) {
    std::uint32_t hlit, hdist, hclen;
    if (!in.take(5, hlit) || !in.take(5, hdist) || !in.take(4, hclen)) return false;
    hlit += 257;
    hdist += 1;
    hclen += 4;
    std::uint8_t cl[19] = {};
    for (unsigned i = 0; i < hclen; ++i) {
      std::uint32_t v;
      if (!in.take(3, v)) return false;
      cl[kCodeLengthOrder[i]] = static_cast<std::uint8_t>(v);
    }
    Code& clCode = lengthsCode;
    if (!clCode.build(cl, 19)) return false;
    std::uint8_t lengths[286 + 30] = {};
    for (unsigned i = 0; i < hlit + hdist;) {
      unsigned s;
      if (!clCode.decode(in, s)) return false;
      if (s < 16) {
        lengths[i++] = static_cast<std::uint8_t>(s);
        continue;
      }
      std::uint32_t rep;
      std::uint8_t value = 0;
      if (s == 16) {
        if (i == 0 || !in.take(2, rep)) return false;
        value = lengths[i - 1];
        rep += 3;
      } else if (s == 17) {
        if (!in.take(3, rep)) return false;
        rep += 3;
      } else {
        if (!in.take(7, rep)) return false;
        rep += 11;
      }
      if (i + rep > hlit + hdist) return false;
      while (rep-- > 0) lengths[i++] = value;
    }
    if (lengths[256] == 0) return false;  // no end-of-block code
    return lit.build(lengths, hlit) && dist.build(lengths + hlit, hdist);
  }
};

// The final block of a whole raw deflate stream: where its header starts and
// where it ends, in bits; false when the stream is not sound to its end.
bool finalBlock(std::string_view stream, std::uint64_t& header, std::uint64_t& end) {
  Bits in(stream);
  auto w = std::make_unique<Walk>();  // tables of 120 KiB: not on the stack
  for (;;) {
    if (!in.position(header)) return false;
    std::uint32_t final, type;
    if (!in.take(1, final) || !in.take(2, type)) return false;
    if (type == 0) {
      in.alignToByte();
      std::uint32_t len, nlen;
      if (!in.take(16, len) || !in.take(16, nlen) || (len ^ 0xFFFFu) != nlen) return false;
      if (!in.skipBytes(len)) return false;
    } else if (type == 1) {
      if (!w->fixed() || !w->symbols(in)) return false;
    } else if (type == 2) {
      if (!w->dynamic(in) || !w->symbols(in)) return false;
    } else {
      return false;
    }
    if (final) return in.position(end);
  }
}

}  // namespace

namespace detail {

Error openDeflateEnd(std::string& stream) {
  std::uint64_t header, end;
  if (!finalBlock(stream, header, end)) return Error("zip: deflate stream to join is not sound");
  auto* b = reinterpret_cast<std::uint8_t*>(stream.data());
  b[header / 8] &= static_cast<std::uint8_t>(~(1u << (header % 8)));
  if (end % 8 != 0) b[end / 8] &= static_cast<std::uint8_t>((1u << (end % 8)) - 1);
  // An empty stored block after the last code: three zero bits of header,
  // zeros to the byte boundary, then its length, 0, and that length's
  // complement.
  stream.resize((end + 7) / 8);
  stream.resize((end + 3 + 7) / 8, '\0');
  stream.append("\x00\x00\xff\xff", 4);
  return Error();
}

}  // namespace detail

Error deflatePiece(std::string_view in, bool last, std::string& out) {
  if (Error e = deflateLevel5(in, out)) return e;
  if (last) return Error();
  return detail::openDeflateEnd(out);
}

}  // namespace dq::zip
