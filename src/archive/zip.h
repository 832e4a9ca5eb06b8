// ZIP archives for backups: a writer for the one-entry backup archive (deflate, with a data
// descriptor, optionally WinZip AES-256 in its AE-2 form) and a reader for uploaded archives
// (stored or deflated entries, WinZip AES of any key strength, traditional PKWARE encryption).
//
// Both are ours: the system's ZIP library writes AE-2 entries with a non-zero CRC-32 and refuses to
// read correct ones, and owning the reader lets us check local headers against the central
// directory and bound every read. Each object stays on one thread at a time.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace q9::archive {

// Builds an archive holding exactly one deflated entry `name` with `content`, modified at
// `modified` (written in local time, as ZIP's MS-DOS fields want). With a non-empty password the
// entry is encrypted with WinZip AES-256 (AE-2). Errors read "zip create: …", "zip write: …" or
// "zip close: …".
Result<std::string> BuildSingleEntryZip(std::string_view name, std::string_view content,
                                        std::string_view password, std::time_t modified);

// One entry of an archive as its central directory describes it.
struct ZipEntry {
  std::uint64_t index = 0;
  std::string name;
  bool directory = false;
  bool encrypted = false;  // general-purpose flag bit 0
  std::uint64_t size = 0;  // uncompressed size as declared (never trusted for limits)

  // How to read it.
  std::uint16_t flags = 0;
  std::uint16_t method = 0;  // the method of the data itself (inside any encryption)
  std::uint16_t dos_time = 0;
  std::uint32_t crc = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t data_offset = 0;  // after the local header
  int aes_strength = 0;           // 1, 2, 3 for WinZip AES-128/192/256; 0 when not AES
  int aes_version = 0;            // 1 (AE-1) or 2 (AE-2)
};

// Where an archive's bytes come from: memory, or a file read at offsets.
class ZipSource {
 public:
  virtual ~ZipSource() = default;
  virtual std::uint64_t Size() const = 0;
  // Exactly n bytes at offset into buf, or an error.
  virtual Status ReadAt(std::uint64_t offset, char* buf, size_t n) const = 0;
};

// A readable entry: decrypts and inflates as it is read, and checks the checksum or the
// authentication code at its end.
class ZipEntryReader {
 public:
  virtual ~ZipEntryReader() = default;
  // Up to n bytes into buf; 0 at the end of the entry.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

class ZipReader {
 public:
  // Reads an archive held in memory; `data` must outlive the reader.
  static Result<std::unique_ptr<ZipReader>> OpenMemory(std::string_view data);
  // Reads an archive from an open file of `size` bytes; the descriptor must outlive the reader.
  static Result<std::unique_ptr<ZipReader>> OpenFile(int fd, std::uint64_t size);

  // Every entry in archive order.
  const std::vector<ZipEntry>& Entries() const { return entries_; }
  // Opens an entry; an encrypted one with `password`. A password that fails the archive's check
  // (the WinZip AES verifier or the PKWARE check byte) gives an error containing
  // "invalid password". Only stored and deflated data is read.
  Result<std::unique_ptr<ZipEntryReader>> Open(const ZipEntry& entry, std::string_view password);

 private:
  static Result<std::unique_ptr<ZipReader>> Read(std::unique_ptr<ZipSource> source);
  std::unique_ptr<ZipSource> source_;
  std::vector<ZipEntry> entries_;
};

// The most entries an archive may list; a backup has one.
inline constexpr size_t kMaxZipEntries = 65535;

}  // namespace q9::archive
