// Routes a program's large allocations (every buffer a string or an arena
// grows for a large document) to the big blocks of big_block.h, and the rest
// to malloc as before. Included by exactly one source file of a program that
// wants this, since it defines the global operator new and delete; a program
// that keeps running after its work (the server) is better off without the
// kept blocks. Under AddressSanitizer the operators are left to it, so that
// it keeps watching every allocation.
#pragma once

#include <cstdlib>
#include <new>

#include "internal/base/big_block.h"

#if defined(__SANITIZE_ADDRESS__)
#define DQ_BIG_NEW 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DQ_BIG_NEW 0
#endif
#endif
#ifndef DQ_BIG_NEW
#define DQ_BIG_NEW 1
#endif

#if DQ_BIG_NEW

namespace dq::big::detail {

// As the standard's operator new: the new-handler is called until the memory
// is there, and without one the failure is bad_alloc, which the converter's
// layers turn into an error. A request with an alignment of its own is an
// arena's block: the standard memory resources ask for theirs so, and the
// monotonic one keeps its bookkeeping at the block's end.
inline void* newBytes(std::size_t n, std::size_t align) {
  if (n >= kMin && align <= kAlign) {
    if (void* p = allocate(n, align ? Fill::BothEnds : Fill::FromStart)) return p;
  }
  if (n == 0) n = 1;
  for (;;) {
    void* p = align <= alignof(std::max_align_t) ? std::malloc(n)
                                                 : std::aligned_alloc(align, (n + align - 1) / align * align);
    if (p) return p;
    std::new_handler h = std::get_new_handler();
    if (!h) throw std::bad_alloc();
    h();
  }
}

inline void* newBytesOrNull(std::size_t n, std::size_t align) noexcept {
  try {
    return newBytes(n, align);
  } catch (...) {
    return nullptr;
  }
}

inline void freeBytes(void* p) noexcept {
  if (!mayOwn(p) || !release(p)) std::free(p);
}

}  // namespace dq::big::detail

void* operator new(std::size_t n) { return dq::big::detail::newBytes(n, 0); }
void* operator new[](std::size_t n) { return dq::big::detail::newBytes(n, 0); }
void* operator new(std::size_t n, std::align_val_t a) {
  return dq::big::detail::newBytes(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return dq::big::detail::newBytes(n, static_cast<std::size_t>(a));
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return dq::big::detail::newBytesOrNull(n, 0);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return dq::big::detail::newBytesOrNull(n, 0);
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return dq::big::detail::newBytesOrNull(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return dq::big::detail::newBytesOrNull(n, static_cast<std::size_t>(a));
}

void operator delete(void* p) noexcept { dq::big::detail::freeBytes(p); }
void operator delete[](void* p) noexcept { dq::big::detail::freeBytes(p); }
void operator delete(void* p, std::size_t) noexcept { dq::big::detail::freeBytes(p); }
void operator delete[](void* p, std::size_t) noexcept { dq::big::detail::freeBytes(p); }
void operator delete(void* p, std::align_val_t) noexcept { dq::big::detail::freeBytes(p); }
void operator delete[](void* p, std::align_val_t) noexcept { dq::big::detail::freeBytes(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { dq::big::detail::freeBytes(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { dq::big::detail::freeBytes(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { dq::big::detail::freeBytes(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { dq::big::detail::freeBytes(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { dq::big::detail::freeBytes(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { dq::big::detail::freeBytes(p); }

#endif
