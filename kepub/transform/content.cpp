// Placeholder until the content transforms land: the document is written unchanged.
#include "kepub/converter.h"

namespace kepub {

Error Converter::TransformContent(dq::io::Writer& w, dq::io::Reader& r) const {
  dq::io::CopyResult res = dq::io::copy(w, r);
  return res.err;
}

}  // namespace kepub
