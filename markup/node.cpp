#include "markup/node.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "internal/base/ascii.h"
#include "internal/base/big_block.h"
#include "internal/base/copy.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DQ_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(DQ_ASAN)
#include <sanitizer/asan_interface.h>
#define DQ_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define DQ_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define DQ_POISON(p, n) ((void)(p), (void)(n))
#define DQ_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace markup {

namespace {

[[noreturn]] void fail(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::abort();
}

bool attached(const Node* n) { return n->Parent || n->NextSibling; }

constexpr std::string_view kNamespaces[] = {"", "svg", "math"};

// The bytes that a count or length of n takes.
inline std::size_t lengthSize(std::size_t n) {
  std::size_t k = 1;
  for (; n >= 0x80; n >>= 7) ++k;
  return k;
}

// The bytes a field of n bytes takes, its length included.
inline std::size_t fieldSize(std::size_t n) { return lengthSize(n) + n; }

inline unsigned char* putLength(unsigned char* p, std::size_t n) {
  while (n >= 0x80) {
    *p++ = static_cast<unsigned char>(n | 0x80);
    n >>= 7;
  }
  *p++ = static_cast<unsigned char>(n);
  return p;
}

inline unsigned char* put(unsigned char* p, std::string_view s) {
  p = putLength(p, s.size());
  dq::copyBytes(p, s.data(), s.size());
  return p + s.size();
}

// Two bits of 256 for a name (not empty), from its length and three of its
// bytes: cheap, and enough to tell apart the few dozen names of a book.
std::uint64_t nameHash(const char* name, std::size_t n) {
  std::uint64_t key = n | std::uint64_t(static_cast<unsigned char>(name[0])) << 32 |
                      std::uint64_t(static_cast<unsigned char>(name[n / 2])) << 40 |
                      std::uint64_t(static_cast<unsigned char>(name[n - 1])) << 48;
  return key * 0x9E3779B97F4A7C15ull;
}

bool isClassKey(std::string_view key) { return key.size() == 5 && key == "class"; }

// The blocks of the Documents' arenas, kept by each thread from one document
// to the next: a page of a few hundred bytes would otherwise get two blocks
// of heap and give them back whole, which costs more than building its tree.
// A block goes to the cache of the thread that frees it, whichever thread got
// it, so a Document may end on any thread; no cache holds more than a few
// small blocks.
class BlockCache final : public std::pmr::memory_resource {
 private:
  static constexpr std::size_t kKeep = 4;
  static constexpr std::size_t kLargest = 64 * 1024;
  struct Block {
    void* p;
    std::size_t size, align;
  };
  // Trivially destructible, so that it may still be looked at once the
  // thread's Cleaner has run.
  struct Cache {
    Block kept[kKeep];
    std::size_t count;
    bool closed;
  };
  struct Cleaner {
    ~Cleaner() {
      Cache& c = cache();
      while (c.count > 0) {
        const Block& b = c.kept[--c.count];
        release(b.p, b.size, b.align);
      }
      c.closed = true;
    }
  };
  static Cache& cache() {
    thread_local Cache c{};
    return c;
  }
  // Unsized: clang takes the sized form only with -fsized-deallocation.
  static void release(void* p, std::size_t size, std::size_t align) {
    DQ_UNPOISON(p, size);
    ::operator delete(p, std::align_val_t(align));
  }

  void* do_allocate(std::size_t size, std::size_t align) override {
    Cache& c = cache();
    for (std::size_t i = c.count; i-- > 0;) {
      if (c.kept[i].size == size && c.kept[i].align == align) {
        void* p = c.kept[i].p;
        c.kept[i] = c.kept[--c.count];
        DQ_UNPOISON(p, size);
        return p;
      }
    }
    return ::operator new(size, std::align_val_t(align));
  }
  void do_deallocate(void* p, std::size_t size, std::size_t align) override {
    Cache& c = cache();
    if (c.closed || size > kLargest || c.count == kKeep) return release(p, size, align);
    thread_local Cleaner cleaner;  // frees what the thread keeps when it ends
    // A kept block is freed memory still: the sanitizer build says so of
    // any touch of it, as it would of a block given back to the heap.
    DQ_POISON(p, size);
    c.kept[c.count++] = Block{p, size, align};
  }
  bool do_is_equal(const std::pmr::memory_resource& o) const noexcept override { return this == &o; }
};

// Never destroyed: a Document may outlive the static objects.
std::pmr::memory_resource* blockCache() {
  static BlockCache* const r = new BlockCache();
  return r;
}

// A key that may stand in a list held as a start tag holds it: the key ends
// at its first '='.
bool writableKey(std::string_view s) { return !s.empty() && s.find('=') == std::string_view::npos; }

}  // namespace

void ClassNames::add(std::string_view classValue) noexcept {
  const char* p = classValue.data();
  const char* end = p + classValue.size();
  while (p != end) {
    if (dq::ascii::isHtmlSpace(*p)) {
      ++p;
      continue;
    }
    const char* start = p;
    do ++p;
    while (p != end && !dq::ascii::isHtmlSpace(*p));
    std::uint64_t h = nameHash(start, static_cast<std::size_t>(p - start));
    bits_[h >> 62] |= std::uint64_t(1) << (h >> 56 & 63);
    bits_[h >> 54 & 3] |= std::uint64_t(1) << (h >> 48 & 63);
  }
}

bool ClassNames::mayHave(std::string_view name) const noexcept {
  if (name.empty()) return true;
  std::uint64_t h = nameHash(name.data(), name.size());
  return (bits_[h >> 62] >> (h >> 56 & 63) & 1) && (bits_[h >> 54 & 3] >> (h >> 48 & 63) & 1);
}

void NodeData::tooLong() { fail(kDataTooLong); }

std::uint8_t ElementNamespace::codeOf(std::string_view name) {
  for (std::uint8_t i = 0; i < std::size(kNamespaces); ++i) {
    if (kNamespaces[i] == name) return i;
  }
  fail(kUnknownNamespace);
}

ElementNamespace::operator std::string_view() const noexcept { return kNamespaces[code_]; }

void Node::AppendChild(Node* c) {
  if (attached(c)) fail(kAppendAttached);
  if (FirstChild) {
    Node* last = FirstChild->prev_;
    last->NextSibling = c;
    c->prev_ = last;
  } else {
    FirstChild = c;
  }
  FirstChild->prev_ = c;
  c->Parent = this;
}

void Node::InsertBefore(Node* newChild, Node* ref) {
  if (!ref) return AppendChild(newChild);  // which makes the same test
  if (attached(newChild)) fail(kInsertAttached);
  if (ref->Parent != this) fail(kRemoveNonChild);
  newChild->prev_ = ref->prev_;  // the last child when ref is the first
  if (ref == FirstChild) {
    FirstChild = newChild;
  } else {
    ref->prev_->NextSibling = newChild;
  }
  ref->prev_ = newChild;
  newChild->Parent = this;
  newChild->NextSibling = ref;
}

void Node::RemoveChild(Node* c) {
  if (c->Parent != this) fail(kRemoveNonChild);
  Node* next = c->NextSibling;
  if (c == FirstChild) {
    FirstChild = next;
    if (next) next->prev_ = c->prev_;
  } else {
    c->prev_->NextSibling = next;
    (next ? next : FirstChild)->prev_ = c->prev_;
  }
  c->Parent = nullptr;
  c->prev_ = nullptr;
  c->NextSibling = nullptr;
}

void Node::ReplaceChild(Node* newChild, Node* old) {
  if (attached(newChild)) fail(kInsertAttached);
  if (old->Parent != this) fail(kRemoveNonChild);
  Node* next = old->NextSibling;
  newChild->Parent = this;
  newChild->NextSibling = next;
  newChild->prev_ = old->prev_;
  if (old == FirstChild) {
    FirstChild = newChild;
  } else {
    old->prev_->NextSibling = newChild;
  }
  // Also mends the first child's back link when old was the last (or only)
  // child.
  (next ? next : FirstChild)->prev_ = newChild;
  old->Parent = nullptr;
  old->prev_ = nullptr;
  old->NextSibling = nullptr;
}

void Node::TakeChildren(Node* from) {
  // The children keep their sibling links; only their parent changes.
  for (Node* c = from->FirstChild; c; c = c->NextSibling) c->Parent = this;
  FirstChild = from->FirstChild;
  from->FirstChild = nullptr;
}

namespace {

// A tree's first block for `want` bytes: the usual `least` while `want` is
// under a huge page, so that the blocks of most documents keep the sizes
// the thread's cache holds; else `want` in whole huge pages (big_block.h),
// at most what the largest document allowed by default takes, growth going
// on from there.
std::size_t firstBlock(std::size_t want, std::size_t least) {
  constexpr std::size_t kMost = std::size_t(64) << 20;
  if (want < dq::big::kMin) return least;
  if (want > kMost) want = kMost;
  return (want + dq::big::kAlign - 1) / dq::big::kAlign * dq::big::kAlign;
}

}  // namespace

Document::Document() : Document(0) {}

// A document's nodes take about twice its bytes, the strings copied out of
// it a small part of them. A large one starts with blocks of that size
// rather than growing to them through a dozen smaller ones, each faulted in
// apart; room it does not reach is never touched.
Document::Document(std::size_t inputSize)
    : arena_(firstBlock(std::min(inputSize, SIZE_MAX / 2) * 2, 16 * 1024), blockCache()),
      bytes_(firstBlock(inputSize / 4, 4 * 1024), blockCache()) {
  root_ = newNode(NodeType::Document);
}

Node* Document::moreNodes() {
  // Small enough that a tiny page wastes little of it, large enough that
  // the call is seldom.
  constexpr std::size_t kBlock = 64;
  auto* block = static_cast<Node*>(arena_.allocate(kBlock * sizeof(Node), alignof(Node)));
  nodeNext_ = block + 1;
  nodeEnd_ = block + kBlock;
  return block;
}

AttrPattern::AttrPattern(std::span<const Attribute> attrs) {
  if (attrs.empty()) fail(kEmptyPattern);
  std::size_t size = lengthSize(attrs.size());
  for (const Attribute& a : attrs) size += fieldSize(a.Namespace.size()) + fieldSize(a.Key.size()) + fieldSize(a.Val.size());
  head_.resize(size);
  auto* block = reinterpret_cast<unsigned char*>(head_.data());
  unsigned char* p = putLength(block, attrs.size());
  for (const Attribute& a : attrs.first(attrs.size() - 1)) {
    p = put(put(put(p, a.Namespace), a.Key), a.Val);
    if (isClassKey(a.Key)) classes_.add(a.Val);
  }
  p = put(put(p, attrs.back().Namespace), attrs.back().Key);
  lastIsClass_ = isClassKey(attrs.back().Key);
  head_.resize(static_cast<std::size_t>(p - block));

  // The start tag's text, where every attribute may be held so.
  std::string written;
  for (const Attribute& a : attrs) {
    const bool last = &a == &attrs.back();
    if (!a.Namespace.empty() || !writableKey(a.Key) || (!last && !writableValue(a.Val))) return;
    written.append(" ").append(a.Key).append("=\"");
    if (!last) written.append(a.Val).append("\"");
  }
  if (attrs.size() > kMaxWritten || written.size() > kMaxWritten) return;
  written_ = std::move(written);
  count_ = attrs.size();
}

void Document::setAttrsMore(Node* n, const AttrPattern& pattern, std::string_view lastVal) {
  const std::string& head = pattern.head_;
  const std::size_t size = head.size();
  auto* block = reinterpret_cast<unsigned char*>(allocate(size + fieldSize(lastVal.size())));
  if (size > 16 && size <= 32) {
    // Two overlapping moves: a pattern of a short class and a key is this long.
    std::memcpy(block, head.data(), 16);
    std::memcpy(block + size - 16, head.data() + size - 16, 16);
  } else {
    dq::copyBytes(block, head.data(), size);
  }
  put(block + size, lastVal);
  n->Attr.block_ = block;
  addClasses(pattern, lastVal);
}

void Document::setAttrs(Node* n, std::span<const Attribute> attrs) {
  if (attrs.empty()) {
    n->Attr.block_ = nullptr;
    return;
  }
  // Nearly every length is under 128, one byte each: the lengths' bits or-ed
  // together tell, so sizes and lengths need no loop.
  std::size_t size = lengthSize(attrs.size()), lengths = 0;
  for (const Attribute& a : attrs) {
    size += a.Namespace.size() + a.Key.size() + a.Val.size();
    lengths |= a.Namespace.size() | a.Key.size() | a.Val.size();
    if (isClassKey(a.Key)) classes_.add(a.Val);
  }
  const bool oneByte = lengths < 0x80;
  if (oneByte) {
    size += 3 * attrs.size();
  } else {
    for (const Attribute& a : attrs) size += lengthSize(a.Namespace.size()) + lengthSize(a.Key.size()) + lengthSize(a.Val.size());
  }
  auto* block = reinterpret_cast<unsigned char*>(allocate(size));
  unsigned char* p = putLength(block, attrs.size());
  if (oneByte) {
    for (const Attribute& a : attrs) {
      *p++ = static_cast<unsigned char>(a.Namespace.size());
      dq::copyBytes(p, a.Namespace.data(), a.Namespace.size());
      p += a.Namespace.size();
      *p++ = static_cast<unsigned char>(a.Key.size());
      dq::copyBytes(p, a.Key.data(), a.Key.size());
      p += a.Key.size();
      *p++ = static_cast<unsigned char>(a.Val.size());
      dq::copyBytes(p, a.Val.data(), a.Val.size());
      p += a.Val.size();
    }
  } else {
    for (const Attribute& a : attrs) p = put(put(put(p, a.Namespace), a.Key), a.Val);
  }
  n->Attr.block_ = block;
}

void Document::addAttr(Node* n, const Attribute& a) {
  std::vector<Attribute> all(n->Attr.begin(), n->Attr.end());
  all.push_back(a);
  setAttrs(n, all);
}

void Document::setAttrVal(Node* n, std::size_t i, std::string_view val) {
  std::vector<Attribute> all(n->Attr.begin(), n->Attr.end());
  all[i].Val = val;  // i below the count, as for operator[]
  setAttrs(n, all);
}

std::string_view Document::copy(std::string_view s) {
  if (s.empty()) return {};
  char* p = allocate(s.size());
  std::memcpy(p, s.data(), s.size());
  return {p, s.size()};
}

std::string_view Document::hold(std::string bytes) {
  held_ = std::move(bytes);
  return held_;
}

char* Document::allocateMore(std::size_t n) {
  // A long string takes a place of its own, so that what a block wastes at
  // its end stays under the longest string it is cut for.
  constexpr std::size_t kBlock = 4096, kLong = 256;
  if (!n) n = 1;  // every reservation has an address of its own
  if (n > static_cast<std::size_t>(bytesEnd_ - bytesNext_)) {
    if (n > kLong) return static_cast<char*>(bytes_.allocate(n, 1));
    bytesNext_ = static_cast<char*>(bytes_.allocate(kBlock, 1));
    bytesEnd_ = bytesNext_ + kBlock;
  }
  char* p = bytesNext_;
  bytesNext_ += n;
  return p;
}

}  // namespace markup
