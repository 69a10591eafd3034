#include "internal/base/big_block.h"

#include <sys/mman.h>

#include <cstdint>
#include <mutex>

namespace dq::big {

namespace {

// Sizes go up in steps that are whole pages on every system we run on, so
// that a kept block fits the next request of about its size.
constexpr std::size_t kStep = 64 * 1024;
// No more than this is kept free: a batch that met one very large document
// does not hold all of it for the rest of the run.
constexpr std::size_t kKeepAtMost = std::size_t(64) << 20;
// Blocks in use and kept at once; past it, requests go to malloc. A
// conversion has a few dozen at most.
constexpr std::size_t kSlots = 256;

struct Slot {
  char* base = nullptr;  // null for an empty slot
  std::size_t size = 0;
  Fill fill = Fill::FromStart;
  bool used = false;
};

// Constant-initialised and never destroyed, so that a block freed by a
// static destructor still finds them.
constinit std::mutex mu;
constinit Slot slots[kSlots] = {};
constinit Usage bytes;

std::size_t roundUp(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

// The part of a block of n bytes given huge pages, the rest going in small
// pages as touched: filled from the start, n rounded up to whole ones when n
// fills fifteen sixteenths of them, else the whole ones inside n; filled at
// both ends, the whole ones before the one holding the last byte.
std::size_t hugePart(std::size_t n, Fill fill) {
  if (fill == Fill::BothEnds) return (n - 1) / kAlign * kAlign;
  const std::size_t up = roundUp(n, kAlign);
  return n / 15 >= up / 16 ? up : n / kAlign * kAlign;
}

// Maps size bytes on a kAlign boundary: more is mapped than asked for, and
// what lies outside the aligned part given back.
char* mapAligned(std::size_t size) {
  const std::size_t over = size + kAlign;
  void* raw = ::mmap(nullptr, over, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  char* start = static_cast<char*>(raw);
  char* base = reinterpret_cast<char*>(roundUp(reinterpret_cast<std::uintptr_t>(start), kAlign));
  if (base != start) ::munmap(start, static_cast<std::size_t>(base - start));
  char* end = base + size;
  if (end != start + over) ::munmap(end, static_cast<std::size_t>(start + over - end));
  return base;
}

void unmap(Slot& s) {
  ::munmap(s.base, s.size);
  s = Slot();
}

}  // namespace

void* allocate(std::size_t n, Fill fill) noexcept {
  if (n == 0 || n > SIZE_MAX / 2 - kAlign) return nullptr;
  const std::size_t huge = hugePart(n, fill);
  const std::size_t size = roundUp(n > huge ? n : huge, kStep);
  std::lock_guard<std::mutex> lock(mu);
  // The smallest kept block that fits, unless it is so large that a later
  // request of its size would miss it; of the same fill, whose huge pages
  // were laid out for it.
  Slot* best = nullptr;
  for (Slot& s : slots) {
    if (s.base && !s.used && s.fill == fill && s.size >= size && s.size / 2 <= size &&
        (!best || s.size < best->size)) {
      best = &s;
    }
  }
  if (best) {
    best->used = true;
    bytes.kept -= best->size;
    bytes.used += best->size;
    return best->base;
  }
  // None fits: the kept ones go back before a new block is mapped, so that
  // blocks kept never add to the most that was in use at once.
  Slot* empty = nullptr;
  for (Slot& s : slots) {
    if (s.base && !s.used) unmap(s);
    if (!s.base && !empty) empty = &s;
  }
  bytes.kept = 0;
  if (!empty) return nullptr;
  char* base = mapAligned(size);
  if (!base) return nullptr;
#ifdef MADV_HUGEPAGE
  // Refused where the kernel has no huge pages: the block works all the same.
  if (huge) ::madvise(base, huge, MADV_HUGEPAGE);
#endif
  *empty = Slot{base, size, fill, true};
  bytes.used += size;
  return base;
}

bool release(void* p) noexcept {
  if (!mayOwn(p)) return false;
  std::lock_guard<std::mutex> lock(mu);
  for (Slot& s : slots) {
    if (s.base != p || !s.used) continue;
    bytes.used -= s.size;
    if (bytes.kept + s.size > kKeepAtMost) {
      unmap(s);
    } else {
      s.used = false;
      bytes.kept += s.size;
    }
    return true;
  }
  return false;
}

Usage usage() noexcept {
  std::lock_guard<std::mutex> lock(mu);
  return bytes;
}

}  // namespace dq::big
