/*
 * Decides what happens to each entry before any output. planEntries finds the package path, parses
 * that document and passes its content documents to markEntries, then refuses a book whose kept
 * entries would clash with the "mimetype" file. markEntries starts with copy for every entry and
 * overwrites that in passes, so the order of the passes settles which action wins.
 */
#include "kepub/convert/plan.h"

#include <optional>
#include <unordered_map>
#include <utility>

#include "kepub/convert/epub.h"
#include "kepub/convert/lower.h"
#include "kepub/transform/titlepage_steps.h"
#include "internal/base/quote.h"

namespace kepub {

dq::Result<Plan> planEntries(dq::fs::Tree& tree, const std::vector<dq::zip::FileHeader>& entries) {
  dq::Result<std::string> pkg = epubPackage(tree);
  if (!pkg) return dq::Error::wrap("read source EPUB", pkg.error());
  Plan plan;
  plan.packagePath = std::move(pkg).value();
  dq::Result<dq::xml::Document> package = epubPackageDocument(tree, plan.packagePath);
  if (!package) return dq::Error::wrap("read source EPUB", package.error());
  // The actions line up with `entries` by position, which the loop below and the later stages rely
  // on.
  plan.actions = markEntries(entries, plan.packagePath, epubContentDocuments(*package, plan.packagePath));
  plan.titlepageLead = titlepageLead(*package);
  // The output's first entry is a fresh "mimetype" file; an entry kept below
  // that name would make a book no reader can open.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Cleaning a name drops elements and turns backslashes to slashes, so
    // one without "mimetype" in it needs no cleaning to tell.
    const std::string& name = entries[i].Name;
    // Only entries that reach the output matter, so a skipped one never fails the book. The cheap
    // search for the substring spares most names the cleaning; "mimetype\a" passes it and is
    // caught once its backslash has become a slash.
    if (plan.actions[i] != FileActionSkip && name.find("mimetype") != std::string::npos &&
        dq::zip::validName(name).starts_with("mimetype/")) {
      return dq::Error("read source EPUB: entry " + dq::quote(entries[i].Name) +
                       ": inside \"mimetype\", the name of the file that gives the book's type");
    }
  }
  return plan;
}

std::vector<FileAction> markEntries(const std::vector<dq::zip::FileHeader>& entries, std::string_view packagePath,
                                    const std::vector<std::string>& contents) {
  std::vector<FileAction> actions(entries.size(), FileActionCopy);
  // The keys are views into the names in `entries`, which must stay unchanged while this map is in
  // use.
  std::unordered_map<std::string_view, std::size_t> byName;
  byName.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) byName[entries[i].Name] = i;  // the last one wins

  auto find = [&](std::string_view name) -> std::optional<std::size_t> {
    auto it = byName.find(name);
    if (it == byName.end()) return std::nullopt;
    return it->second;
  };

  if (auto i = find(packagePath)) actions[*i] = FileActionOPF;

  std::vector<std::string> lowered;  // made on the first miss only
  for (const std::string& path : contents) {
    if (auto i = find(path)) {
      // Runs after the package was marked, so a package document that is also listed as content
      // ends up as content.
      actions[*i] = FileActionContent;
      continue;
    }
    if (lowered.empty() && !entries.empty()) {
      lowered.reserve(entries.size());
      for (const dq::zip::FileHeader& h : entries) lowered.push_back(lowerFull(h.Name));
    }
    // The path has no exact match, so letter case is ignored: "Text/Ch1.xhtml" finds
    // "text/ch1.xhtml". Here the first matching entry wins, unlike the exact lookup, and a path
    // that matches nothing is passed over without an error.
    std::string want = lowerFull(path);
    for (std::size_t i = 0; i < lowered.size(); ++i) {
      if (lowered[i] == want) {
        actions[i] = FileActionContent;
        break;
      }
    }
  }

  // The skips come last so that they overrule a package or content mark on the same entry.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].isDir()) actions[i] = FileActionSkip;
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (transformFileFilter(entries[i].Name)) actions[i] = FileActionSkip;
  }
  if (auto i = find("mimetype")) actions[*i] = FileActionSkip;
  return actions;
}

}  // namespace kepub
