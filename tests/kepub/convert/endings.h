// The ways one document ends its conversion early, for the tests that check
// a conversion stops on each: its transform fails, the caller cancels while
// it is in hand, or it runs out of memory.
#pragma once

#include <functional>
#include <new>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/quote.h"

namespace kepub::testing {

struct Ending {
  const char* name;
  // What the document's transform does, given the conversion's context.
  std::function<dq::Error(const dq::Context&)> transform;
  std::string want;  // the conversion's error
};

inline std::vector<Ending> endingsAt(const std::string& entry) {
  const std::string transform = "transform " + dq::quote(entry) + ": ";
  return {
      {"failure", [](const dq::Context&) { return dq::Error("boom"); }, transform + "boom"},
      {"cancellation",
       [](const dq::Context& ctx) {
         ctx.cancel();
         return dq::Error();
       },
       "context canceled"},
      {"out of memory", [](const dq::Context&) -> dq::Error { throw std::bad_alloc(); }, transform + "out of memory"},
  };
}

}  // namespace kepub::testing
