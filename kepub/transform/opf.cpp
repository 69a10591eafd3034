// Placeholder until the package transform lands: the document is written unchanged.
#include "kepub/converter.h"

namespace kepub {

Error Converter::TransformOPF(dq::io::Writer& w, dq::io::Reader& r) const {
  dq::io::CopyResult res = dq::io::copy(w, r);
  return res.err;
}

}  // namespace kepub
