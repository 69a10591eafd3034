/*
 * Replaces byte strings in a stream as it is written, through a chain of stages, one for each pair
 * with a non-empty find. What is written enters the first stage, whose output feeds the next and
 * at last the destination, so a later pair also sees what earlier ones put in. A stage holds back
 * a tail that could begin a match cut in two by the end of a write, and closing the writer pushes
 * those tails out. The destination's first error is kept, and later calls return it without
 * writing.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kepub/transform/content_steps.h"

namespace kepub {

namespace {

[[noreturn]] void fail(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::abort();
}

constexpr std::size_t kBufferSize = 4096;

// One link of the chain: the bytes it holds back and the transformer that
// consumes them.
struct Stage {
  byteReplacer replacer;
  std::string pending;
  std::string dst;
};

class ReplacingWriterImpl final : public ReplacingWriter {
 public:
  ReplacingWriterImpl(dq::io::Writer& w, std::vector<Stage> stages) : w_(w), stages_(std::move(stages)) {
    for (auto& s : stages_) {
      s.replacer.reset();
      s.pending.reserve(kBufferSize);
      // Resized, not just reserved: its size is the room offered to transform.
      s.dst.resize(kBufferSize);
    }
  }

  dq::Error write(std::string_view data) override {
    if (!err_.ok()) return err_;
    feed(0, data, false);
    return err_;
  }

  dq::Error close() override {
    if (closed_) return err_;
    closed_ = true;
    // Front to back: the tail of stage k may still complete a match in stage k + 1, which must
    // receive it before its own end is declared.
    for (std::size_t k = 0; k < stages_.size() && err_.ok(); ++k) feed(k, {}, true);
    return err_;
  }

 private:
  // Passes data into stage k (k == size() is the destination) and as far
  // down the chain as it goes; at the end of the stream stage k gives up
  // everything it holds.
  void feed(std::size_t k, std::string_view data, bool atEOF) {
    if (!err_.ok()) return;
    if (k == stages_.size()) {
      if (!data.empty()) err_ = w_.write(data);
      return;
    }
    Stage& st = stages_[k];
    st.pending.append(data);
    std::size_t pos = 0;
    while (err_.ok()) {
      TransformResult r = st.replacer.transform(st.dst.data(), st.dst.size(), st.pending.data() + pos,
                                                st.pending.size() - pos, atEOF);
      pos += r.nSrc;
      if (r.nDst > 0) feed(k + 1, std::string_view(st.dst.data(), r.nDst), false);
      if (r.outcome != TransformOutcome::ShortDst) break;
      // A replacement longer than the whole destination could never fit:
      // make room rather than spin.
      if (r.nDst == 0 && r.nSrc == 0) st.dst.resize(st.dst.size() * 2);
    }
    // Short of an error or the end of the stream, fewer bytes than the find string stay behind.
    st.pending.erase(0, pos);
  }

  dq::io::Writer& w_;
  std::vector<Stage> stages_;
  dq::Error err_;
  bool closed_ = false;
};

}  // namespace

TransformResult byteReplacer::transform(char* dst, std::size_t dstLen, const char* src, std::size_t srcLen,
                                        bool atEOF) const {
  if (Find.empty()) fail("find length must not be zero");
  TransformResult r;
  auto copy = [&](const char* from, std::size_t n) {
    std::size_t room = dstLen - r.nDst;
    std::size_t m = n < room ? n : room;
    std::memcpy(dst + r.nDst, from, m);
    return m;
  };
  std::string_view find(Find);
  for (;;) {
    std::string_view rest(src + r.nSrc, srcLen - r.nSrc);
    std::size_t k = rest.find(find);
    if (k == std::string_view::npos) {
      if (atEOF) {
        std::size_t m = copy(rest.data(), rest.size());
        r.nDst += m;
        r.nSrc += m;
        r.outcome = m == rest.size() ? TransformOutcome::Done : TransformOutcome::ShortDst;
        return r;
      }
      if (rest.size() < find.size()) {
        r.outcome = TransformOutcome::ShortSrc;
        return r;
      }
      // The last find.size() - 1 bytes may begin a match. With find abc and xxab at hand, avail is
      // 4 - 3 + 1 = 2: xx goes out and ab waits for a possible c.
      std::size_t avail = rest.size() - find.size() + 1;
      std::size_t m = copy(rest.data(), avail);
      r.nDst += m;
      r.nSrc += m;
      r.outcome = m < avail ? TransformOutcome::ShortDst : TransformOutcome::ShortSrc;
      return r;
    }
    std::size_t m = copy(rest.data(), k);
    r.nDst += m;
    r.nSrc += m;
    if (m < k) {
      r.outcome = TransformOutcome::ShortDst;
      return r;
    }
    // All or nothing: a replacement that does not fit is not counted, and the source stays at the
    // match, so the next call writes it again from its start.
    std::size_t rm = copy(Replace.data(), Replace.size());
    if (rm < Replace.size()) {
      r.outcome = TransformOutcome::ShortDst;
      return r;
    }
    r.nDst += Replace.size();
    // The search resumes after the match and never looks at the replacement, so turning a into aa
    // ends.
    r.nSrc += find.size();
  }
}

std::unique_ptr<ReplacingWriter> transformContentReplacements(dq::io::Writer& w, const std::vector<std::string>& find,
                                                              const std::vector<std::string>& replace) {
  if (find.size() != replace.size()) fail("find and replace must be the same length");
  std::vector<Stage> stages;
  for (std::size_t i = 0; i < find.size(); ++i) {
    // An empty find gets no stage, since transform aborts on one.
    if (find[i].empty()) continue;
    stages.push_back(Stage{byteReplacer{find[i], replace[i]}, {}, {}});
  }
  return std::make_unique<ReplacingWriterImpl>(w, std::move(stages));
}

}  // namespace kepub
