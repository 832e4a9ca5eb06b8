// The export document reader, fed in two pieces split where the first byte says. Beyond "no
// crash, no sanitizer report": a document the reader accepts must come out of the writer and back
// unchanged, since a backup that reads must also be one we can write again.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "api/export_doc.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t split = data[0] % (input.size() + 1);
  q9::api::ExportDocumentReader reader;
  if (!reader.Write(input.substr(0, split)) || !reader.Write(input.substr(split))) return 0;
  auto doc = reader.Finish();
  if (!doc) return 0;
  auto again = q9::api::ReadExportDocument(q9::api::WriteExportDocument(*doc));
  if (!again || !(*again == *doc)) {
    std::fprintf(stderr, "a document that read does not survive writing and reading: %s\n",
                 again ? "different content" : again.error().message().c_str());
    std::abort();
  }
  return 0;
}
