// What a conversion needs to know about a book before it starts: where the
// package document is, which entries are content documents and which are junk.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/fs/tree.h"
#include "internal/xml/decoder.h"

namespace kepub {

inline constexpr std::string_view kContainerNamespace = "urn:oasis:names:tc:opendocument:xmlns:container";
inline constexpr std::string_view kPackageNamespace = "http://www.idpf.org/2007/opf";
inline constexpr std::string_view kPackageMediaType = "application/oebps-package+xml";

// The full path of the first rootfile with the package media type in
// "META-INF/container.xml", as written there.
dq::Result<std::string> epubPackage(dq::fs::Tree& tree);

// The package document read from the tree, its root checked.
dq::Result<dq::xml::Document> epubPackageDocument(dq::fs::Tree& tree, std::string_view packagePath);

// The content documents of the package's manifest, in manifest order, as
// cleaned paths from the tree's root.
dq::Result<std::vector<std::string>> epubContentDocuments(dq::fs::Tree& tree, std::string_view packagePath);
std::vector<std::string> epubContentDocuments(const dq::xml::Document& pkg, std::string_view packagePath);

// Whether the last segment of href ends, in any case, as a content
// document's name does (.xhtml, .html, .htm).
bool contentExtension(std::string_view href);

// True for an entry that is to be left out of the output: the litter of file
// managers and of other readers.
bool transformFileFilter(std::string_view name);

}  // namespace kepub
