// Placeholder until the title-page fix lands: no page is ever added.
#include "kepub/converter.h"

namespace kepub {

TitlepageResult Converter::TransformDummyTitlepage(dq::fs::Tree&, std::string_view, dq::io::Buffer&) const {
  return TitlepageResult{};
}

}  // namespace kepub
