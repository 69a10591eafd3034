// What one conversion may take of the memory, in bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kepub {

// The largest document (content or package) read, once inflated.
inline constexpr std::uint64_t kDefaultMaxDocumentSize = 32ull << 20;
// What the documents in hand at once may hold, as heldWhileTransformed counts
// it: room for two documents of 4 MiB, not three.
inline constexpr std::uint64_t kDefaultMemoryBudget = 160ull << 20;

// Documents below kBatchBytes once inflated go to the pool in batches of up
// to kBatchDocuments, together below kBatchBytes: a book of thousands of
// tiny chapters would otherwise pay a task, a hand-over and a wake-up for
// each. A batch is transformed one document after another, so it holds no
// more than one document of its summed size would.
inline constexpr std::uint64_t kBatchBytes = 256 << 10;
inline constexpr std::size_t kBatchDocuments = 64;

struct Limits {
  std::uint64_t maxDocumentSize = kDefaultMaxDocumentSize;
  std::uint64_t memoryBudget = kDefaultMemoryBudget;
};

// What a document of `size` bytes once inflated is taken to hold while it is
// transformed: its text, its tree, its output and that deflated. Ordinary
// prose holds about five and a half times its text in all, a novel's richer
// markup about seven; markup made only of short elements (a paragraph a few
// bytes long) holds several times the factor, which no factor of this kind
// bounds. A small fixed part covers what every document costs, and keeps a
// book of tiny documents from taking thousands at once.
constexpr std::uint64_t heldWhileTransformed(std::uint64_t size) {
  constexpr std::uint64_t kMost = std::uint64_t(1) << 56;  // no overflow below
  return (size < kMost ? size : kMost) * 16 + (64 << 10);
}

}  // namespace kepub
