// Blocks of memory of about 2 MiB and more, the size of an inflated
// document, its tree and its page: mapped on 2 MiB boundaries with
// transparent huge pages asked for, so that one fault fills 2 MiB instead of
// 4 KiB, and kept when freed, so that the next document reuses pages that are
// already there instead of faulting fresh ones in. Where the system has no
// huge pages they are plain mappings, kept all the same.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dq::big {

// The alignment of every block: a huge page.
inline constexpr std::size_t kAlign = std::size_t(2) << 20;
// The smallest request served here, the smallest that takes a huge page (a
// request is rounded up to whole ones when that adds at most a sixteenth);
// smaller ones are left to malloc.
inline constexpr std::size_t kMin = kAlign / 16 * 15;

// How a block's bytes get touched. A huge page is filled whole at its first
// touch, so one that a block reaches only partly costs what it was not used
// for: a block written from its start loses at most the end of the last one
// reached, but one whose end is written first (an arena that keeps its
// bookkeeping there) would have its last huge page filled at once.
enum class Fill {
  FromStart,
  BothEnds,  // the huge pages stop short of the one holding the last byte
};

// A block of n bytes (kMin or more), aligned to kAlign; null when none can be
// had, for the caller to get the memory elsewhere.
void* allocate(std::size_t n, Fill fill = Fill::FromStart) noexcept;

// Takes back p if it is a block of allocate(); false, and nothing done, for
// any other pointer, which then belongs to whoever else handed it out.
bool release(void* p) noexcept;

// Whether p may be a block of allocate(): every one is aligned to kAlign, so
// most other pointers are told apart without a look at the blocks.
inline bool mayOwn(const void* p) noexcept { return p && (reinterpret_cast<std::uintptr_t>(p) & (kAlign - 1)) == 0; }

// The bytes mapped for blocks, in use and kept; for tests and measurement.
struct Usage {
  std::size_t used = 0;
  std::size_t kept = 0;
};
Usage usage() noexcept;

}  // namespace dq::big
