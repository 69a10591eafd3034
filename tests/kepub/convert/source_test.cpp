// Both sources of entries: an archive lists and copies its own entries, a
// folder is walked and its files are read and compressed anew.
#include "kepub/convert/source.h"

#include <gtest/gtest.h>

#include "kepub/convert/zip_tree.h"
#include "tests/kepub/convert/map_tree.h"

namespace {

using dq::zip::FileHeader;
using kepub::testing::MapTree;

std::vector<std::string> namesOf(const std::vector<FileHeader>& list) {
  std::vector<std::string> names;
  for (const FileHeader& h : list) names.push_back(h.Name);
  return names;
}

// Every listed entry copied into a fresh archive, read back as name → content.
std::map<std::string, std::string> copyAll(kepub::EntrySource& src, std::string* archive = nullptr) {
  auto list = src.list();
  EXPECT_TRUE(list.ok()) << list.error().message();
  dq::io::Buffer out;
  dq::zip::Writer w(out);
  // The index and the header go to copy() as a pair, so both come from the same listing; an index
  // from another order would name a different entry.
  for (std::size_t i = 0; i < list->size(); ++i) {
    dq::Error e = src.copy(w, i, (*list)[i]);
    EXPECT_TRUE(e.ok()) << e.message();
  }
  // Closing writes the central directory, which the reader needs, so the bytes are taken from the
  // buffer only after this.
  EXPECT_TRUE(w.close().ok());
  if (archive) *archive = out.bytes();
  auto r = dq::zip::Reader::open(dq::zip::memorySource(out.bytes()));
  EXPECT_TRUE(r.ok());
  std::map<std::string, std::string> got;
  for (std::size_t i = 0; i < (*r)->entries().size(); ++i) {
    auto f = (*r)->open(i);
    EXPECT_TRUE(f.ok());
    // The map is keyed by name, so two entries of one name would share a slot and the map would be
    // smaller than the archive.
    EXPECT_TRUE(dq::io::readAll(**f, got[(*r)->entries()[i].header.Name]).ok());
  }
  return got;
}

TEST(FolderSource, ListsInWalkOrder) {
  // The names tell a walk from a flat sort of whole paths. "B" precedes "a" by byte value, and the
  // folder "a" is walked before "a.txt" because its name is shorter. A flat sort would put "a.txt"
  // ahead of "a/z", since '.' (0x2E) is below '/' (0x2F).
  MapTree tree{{"b", ""}, {"a/z", ""}, {"a/b/c", ""}, {"B", ""}, {"a.txt", ""}, {"mimetype", ""}};
  kepub::FolderSource source(tree);
  auto list = source.list();
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(namesOf(*list), (std::vector<std::string>{"B", "a/b/c", "a/z", "a.txt", "b", "mimetype"}));
  // "mimetype" ends this listing and is the one to be stored; "B" at the front is an ordinary file
  // and is deflated.
  EXPECT_EQ(list->back().Method, dq::zip::Store);
  EXPECT_EQ(list->front().Method, dq::zip::Deflate);

  // A tree with no files gives an empty list, not an error.
  MapTree empty;
  auto none = kepub::FolderSource(empty).list();
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST(FolderSource, CopiesByReadingTheFiles) {
  MapTree tree{{"mimetype", "application/epub+zip"}, {"OEBPS/a.css", "p {}"}};
  kepub::FolderSource source(tree);
  EXPECT_EQ(copyAll(source),
            (std::map<std::string, std::string>{{"OEBPS/a.css", "p {}"}, {"mimetype", "application/epub+zip"}}));
  // The same source copied this file a moment ago, so the failure shows that the tree is opened
  // again at each copy.
  tree.failOpen_.insert("OEBPS/a.css");
  dq::io::Buffer out;
  dq::zip::Writer w(out);
  FileHeader h;
  h.Name = "OEBPS/a.css";
  EXPECT_EQ(source.copy(w, 0, h).message(), "open OEBPS/a.css: injected failure");
}

TEST(ZipTree, ListsAndCopiesItsOwnEntries) {
  dq::io::Buffer in;
  {
    dq::zip::Writer w(in);
    // Neither sorted nor in clean path form, so a source that sorted the list or tidied
    // "./odd//name.txt" would be caught.
    for (const char* name : {"z/last.txt", "./odd//name.txt", "a.txt"}) {
      FileHeader h;
      h.Name = name;
      h.Method = dq::zip::Deflate;
      auto ew = w.create(h);
      ASSERT_TRUE(ew.ok());
      ASSERT_TRUE((*ew)->write(std::string("content of ") + name).ok());
    }
    ASSERT_TRUE(w.close().ok());
  }
  auto tree = kepub::ZipTree::open(dq::zip::memorySource(in.bytes()));
  ASSERT_TRUE(tree.ok()) << tree.error().message();
  auto list = (*tree)->list();
  ASSERT_TRUE(list.ok());
  // Archive order, names as stored.
  EXPECT_EQ(namesOf(*list), (std::vector<std::string>{"z/last.txt", "./odd//name.txt", "a.txt"}));
  std::string out;
  auto got = copyAll(**tree, &out);
  EXPECT_EQ(got["./odd//name.txt"], "content of ./odd//name.txt");
  EXPECT_EQ(got.size(), 3u);
  // The stored form is taken over, so the entries' data come out as they were.
  EXPECT_EQ(out.substr(0, out.find("PK\x01\x02")), in.bytes().substr(0, in.bytes().find("PK\x01\x02")));
}

}  // namespace
