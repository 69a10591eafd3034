// Helpers for the zip tests: a hand-made archive builder (so tests control
// every byte a reader sees), little-endian packing, and readers' shortcuts.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "internal/zip/zip.h"

namespace ztest {

inline std::string le16(std::uint16_t v) { return {char(v & 0xff), char(v >> 8)}; }
inline std::string le32(std::uint32_t v) { return le16(std::uint16_t(v)) + le16(std::uint16_t(v >> 16)); }
inline std::string le64(std::uint64_t v) { return le32(std::uint32_t(v)) + le32(std::uint32_t(v >> 32)); }
inline std::uint16_t rd16(const std::string& b, std::size_t at) {
  return std::uint16_t(std::uint8_t(b[at]) | std::uint8_t(b[at + 1]) << 8);
}
inline std::uint32_t rd32(const std::string& b, std::size_t at) {
  return rd16(b, at) | std::uint32_t(rd16(b, at + 2)) << 16;
}

// One entry of a hand-made archive. The central record carries exactly these
// fields; the local header repeats them (zeros for CRC and sizes when flag
// bit 3 is set, followed by a data descriptor).
struct RawEntry {
  std::string name;
  std::string data;  // the stored bytes, taken as they are
  std::uint16_t method = 0;
  std::uint16_t flags = 0;
  std::uint16_t creator = 20;
  std::uint16_t reader = 20;
  std::uint16_t dosTime = 0, dosDate = 0;
  std::uint32_t crc = 0;
  std::uint64_t csize = UINT64_MAX, usize = UINT64_MAX;  // MAX: data.size()
  std::string extra;       // central extra field
  std::string localExtra;  // local extra field
  std::string comment;
  std::uint32_t attrs = 0;
  std::int64_t offset = -1;  // central record's offset; -1: where it was written
};

struct RawArchive {
  std::string bytes;
  std::size_t cdOffset = 0;
  std::size_t cdSize = 0;
};

inline RawArchive buildArchive(const std::vector<RawEntry>& entries, std::int64_t countOverride = -1) {
  RawArchive a;
  std::string& out = a.bytes;
  std::vector<std::size_t> offsets;
  for (const RawEntry& e : entries) {
    const std::uint32_t cs = std::uint32_t(e.csize == UINT64_MAX ? e.data.size() : e.csize);
    const std::uint32_t us = std::uint32_t(e.usize == UINT64_MAX ? e.data.size() : e.usize);
    const bool dd = e.flags & 8;
    offsets.push_back(out.size());
    out += le32(0x04034b50) + le16(e.reader) + le16(e.flags) + le16(e.method) + le16(e.dosTime) + le16(e.dosDate);
    out += dd ? le32(0) + le32(0) + le32(0) : le32(e.crc) + le32(cs) + le32(us);
    out += le16(std::uint16_t(e.name.size())) + le16(std::uint16_t(e.localExtra.size())) + e.name + e.localExtra;
    out += e.data;
    if (dd) out += le32(0x08074b50) + le32(e.crc) + le32(cs) + le32(us);
  }
  a.cdOffset = out.size();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const RawEntry& e = entries[i];
    const std::uint32_t cs = std::uint32_t(e.csize == UINT64_MAX ? e.data.size() : e.csize);
    const std::uint32_t us = std::uint32_t(e.usize == UINT64_MAX ? e.data.size() : e.usize);
    out += le32(0x02014b50) + le16(e.creator) + le16(e.reader) + le16(e.flags) + le16(e.method) + le16(e.dosTime) +
           le16(e.dosDate) + le32(e.crc) + le32(cs) + le32(us) + le16(std::uint16_t(e.name.size())) +
           le16(std::uint16_t(e.extra.size())) + le16(std::uint16_t(e.comment.size())) + le16(0) + le16(0) +
           le32(e.attrs) + le32(std::uint32_t(e.offset >= 0 ? std::uint64_t(e.offset) : offsets[i]));
    out += e.name + e.extra + e.comment;
  }
  a.cdSize = out.size() - a.cdOffset;
  const std::uint16_t n = std::uint16_t(countOverride >= 0 ? countOverride : std::int64_t(entries.size()));
  out += le32(0x06054b50) + le16(0) + le16(0) + le16(n) + le16(n) + le32(std::uint32_t(a.cdSize)) +
         le32(std::uint32_t(a.cdOffset)) + le16(0);
  return a;
}

inline RawEntry stored(std::string name, std::string data) {
  RawEntry e;
  e.name = std::move(name);
  e.crc = dq::zip::crc32(data);
  e.data = std::move(data);
  return e;
}

inline RawEntry deflated(std::string name, const std::string& data) {
  RawEntry e;
  e.name = std::move(name);
  e.method = dq::zip::Deflate;
  e.crc = dq::zip::crc32(data);
  e.usize = data.size();
  EXPECT_TRUE(dq::zip::deflateLevel5(data, e.data).ok());
  return e;
}

// Writes one whole entry through create().
inline void addEntry(dq::zip::Writer& w, const std::string& name, std::uint16_t method, std::string_view data) {
  dq::zip::FileHeader h;
  h.Name = name;
  h.Method = method;
  auto e = w.create(h);
  ASSERT_TRUE(e.ok()) << e.error().message();
  ASSERT_TRUE((*e)->write(data).ok());
}

inline dq::Result<std::unique_ptr<dq::zip::Reader>> openBytes(std::string bytes) {
  return dq::zip::Reader::open(dq::zip::memorySource(std::move(bytes)));
}

// The whole decompressed content of entry i, or the error that stopped it.
inline dq::Result<std::string> readEntry(const dq::zip::Reader& r, std::size_t i) {
  auto rd = r.open(i);
  if (!rd) return rd.error();
  std::string out;
  if (dq::Error e = dq::io::readAll(**rd, out)) return e;
  return out;
}

inline std::string readRaw(const dq::zip::Reader& r, std::size_t i) {
  auto rd = r.openRaw(i);
  EXPECT_TRUE(rd.ok()) << rd.error().message();
  std::string out;
  if (rd) {
    EXPECT_TRUE(dq::io::readAll(**rd, out).ok());
  }
  return out;
}

// Writes bytes to a fresh file under the test's temporary folder.
inline std::string tempFile(const std::string& name, const std::string& bytes) {
  std::string path = ::testing::TempDir() + "dq_zip_" + std::to_string(::getpid()) + "_" + name;
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

// Has Python's zipfile and Info-ZIP's unzip, where installed, test every
// entry of the archive at path (both read the central directory and check
// every CRC).
inline void checkWithOtherTools(const std::string& path) {
  if (std::system("python3 -c 'import zipfile' >/dev/null 2>&1") == 0) {
    const std::string cmd =
        "python3 -c 'import sys, zipfile; sys.exit(zipfile.ZipFile(sys.argv[1]).testzip() is not None)' '" + path +
        "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << "python zipfile rejects " << path;
  }
  if (std::system("unzip -v >/dev/null 2>&1") == 0) {
    EXPECT_EQ(std::system(("unzip -tqq '" + path + "'").c_str()), 0) << "unzip rejects " << path;
  }
}

}  // namespace ztest
