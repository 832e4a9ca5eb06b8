// The archive reader over any bytes: the central directory, local headers, ZIP64 fields, and every
// entry opened with a fixed password (so that WinZip AES and PKWARE decryption are reached) and
// inflated up to a few megabytes.
#include <cstdint>
#include <string>
#include <string_view>

#include "archive/zip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  auto zip = q9::archive::ZipReader::OpenMemory(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (!zip) return 0;
  std::string buf(16 * 1024, '\0');
  size_t total = 0;
  for (const q9::archive::ZipEntry& entry : (*zip)->Entries()) {
    auto reader = (*zip)->Open(entry, "fuzz-password");
    if (!reader) continue;
    while (total < (4u << 20)) {
      auto n = (*reader)->Read(buf.data(), buf.size());
      if (!n || *n == 0) break;
      total += *n;
    }
  }
  return 0;
}
