/*
 * Leads from a book's tree to its content documents, and tells junk entries by name. The container
 * file gives the path of the package document; the caller passes that path on, and the package's
 * manifest then gives the content documents. Nothing is kept between calls, so each one that takes
 * the tree reads and parses its file anew. A file that can't be read or parsed, or has the wrong
 * root element, ends the step with an error naming it.
 */
#include "kepub/convert/epub.h"

#include "internal/base/quote.h"
#include "internal/fs/path.h"
#include "internal/xml/decoder.h"
#include "internal/base/ascii.h"

namespace kepub {

namespace {

// Reads a whole small XML file of the book; the reader is closed on return.
dq::Result<dq::xml::Document> readXML(dq::fs::Tree& tree, std::string_view name) {
  dq::Result<std::unique_ptr<dq::io::Reader>> r = tree.open(name);
  if (!r) return r.error();
  return dq::xml::parse(**r);
}

}  // namespace

bool contentExtension(std::string_view href) {
  // The dot is looked for in the last segment only: "a.html/b" has none there and gives false,
  // while "Text/Ch1.XHTML" gives ".XHTML", lowered before the comparison.
  std::size_t slash = href.rfind('/');
  std::string_view last = slash == std::string_view::npos ? href : href.substr(slash + 1);
  std::size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext = dq::ascii::lowered(last.substr(dot));
  return ext == ".xhtml" || ext == ".html" || ext == ".htm";
}

dq::Result<std::string> epubPackage(dq::fs::Tree& tree) {
  constexpr std::string_view kWhat = "parse OCF container";
  dq::Result<dq::xml::Document> doc = readXML(tree, "META-INF/container.xml");
  if (!doc) return dq::Error::wrap(kWhat, doc.error());
  const dq::xml::Element& root = doc->root();
  if (!root.is(kContainerNamespace, "container")) {
    return dq::Error::wrap(kWhat, dq::Error("expected element <container> in namespace " +
                                            std::string(kContainerNamespace) + " but have " +
                                            (root.space.empty() ? std::string("no namespace") : std::string(root.space)) + " <" +
                                            root.local + ">"));
  }
  std::string_view version = root.attr("version");
  // Compared as text, so "1" is refused just as "2.0" is.
  if (version != "1.0") {
    return dq::Error(std::string(kWhat) + ": invalid OCF version " + dq::quote(version));
  }
  for (const dq::xml::Element* rf : doc->select(root, kContainerNamespace, {"rootfiles", "rootfile"})) {
    // Rootfiles of another media type are passed over. The path is returned as a string of its
    // own, since doc ends with this call.
    if (rf->attr("media-type") == kPackageMediaType) return std::string(rf->attr("full-path"));
  }
  return dq::Error(std::string(kWhat) + ": no valid package documents found");
}

dq::Result<dq::xml::Document> epubPackageDocument(dq::fs::Tree& tree, std::string_view packagePath) {
  constexpr std::string_view kWhat = "parse OPF package";
  dq::Result<dq::xml::Document> doc = readXML(tree, packagePath);
  if (!doc) return dq::Error::wrap(kWhat, doc.error());
  const dq::xml::Element& root = doc->root();
  if (!root.is(kPackageNamespace, "package")) {
    return dq::Error::wrap(kWhat, dq::Error("expected element <package> in namespace " +
                                            std::string(kPackageNamespace) + " but have " +
                                            (root.space.empty() ? std::string("no namespace") : std::string(root.space)) + " <" +
                                            root.local + ">"));
  }
  return doc;
}

dq::Result<std::vector<std::string>> epubContentDocuments(dq::fs::Tree& tree, std::string_view packagePath) {
  dq::Result<dq::xml::Document> doc = epubPackageDocument(tree, packagePath);
  // Passed on as it is: epubPackageDocument has already added the step's name.
  if (!doc) return doc.error();
  // A caller that already holds the parsed package can use this overload directly and save a
  // second read.
  return epubContentDocuments(*doc, packagePath);
}

std::vector<std::string> epubContentDocuments(const dq::xml::Document& pkg, std::string_view packagePath) {
  // An href is relative to the package's folder: with "OEBPS/content.opf", "Text/ch1.xhtml"
  // becomes "OEBPS/Text/ch1.xhtml".
  std::string folder = dq::fs::dir(packagePath);
  std::vector<std::string> out;
  for (const dq::xml::Element* item : pkg.select(pkg.root(), kPackageNamespace, {"manifest", "item"})) {
    std::string_view mediaType = item->attr("media-type");
    std::string_view href = item->attr("href");
    // Either sign is enough, so an item with an unexpected media type still counts if its name
    // ends in ".html". An item listed twice comes out twice.
    if (mediaType == "application/xhtml+xml" || mediaType == "text/html" || contentExtension(href)) {
      out.push_back(dq::fs::join(folder, href));
    }
  }
  return out;
}

bool transformFileFilter(std::string_view name) {
  // The last element, as fs::base gives it, without a copy.
  std::string_view base = name;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  // "Images/Thumbs.db" leaves "Thumbs.db"; a name without a slash stays whole, and one of slashes
  // only is empty by now and matches no name below.
  if (std::size_t slash = base.rfind('/'); slash != std::string_view::npos) base.remove_prefix(slash + 1);
  if (base == ".DS_STORE" || base == "Thumbs.db" || base == "thumbs.db" || base == "iTunesArtwork.plist" ||
      base == "iTunesMetadata.plist" || base == "calibre_bookmarks.txt") {
    return true;
  }
  // Cleaning a folder only drops elements, so a name without that one has
  // another folder.
  return name.find("__MACOSX") != std::string_view::npos && dq::fs::dir(name) == "__MACOSX";
}

}  // namespace kepub
