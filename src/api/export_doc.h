// The export document: the whole database as one compact JSON object (the catalogue as arrays of
// objects, the four large time sections as arrays of integer arrays under one header row). The
// writer produces it in one pass; the reader takes it piece by piece as it arrives, keeping only
// the decoded rows, so a document of hundreds of megabytes never sits in memory as JSON.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "store/export.h"

namespace q9::api {

// The document for data, compact, without a trailing newline.
std::string WriteExportDocument(const store::ExportData& data);

// Reads one export document from consecutive pieces. Members it does not know are ignored; the
// sections follow their own rules (the first inner array is a header, a short row or a cell that
// is not an integer is an error naming the section, row and column). Anything after the
// document's closing brace is not looked at.
class ExportDocumentReader {
 public:
  ExportDocumentReader();
  // With the size the document says it has (a ZIP entry's declared size): room for as many rows as
  // that many bytes could hold, up to each section's limit, is set aside when a section starts,
  // so the lists never grow by copying. A wrong figure only changes what is set aside.
  explicit ExportDocumentReader(std::uint64_t expected_bytes);
  ~ExportDocumentReader();
  ExportDocumentReader(const ExportDocumentReader&) = delete;
  ExportDocumentReader& operator=(const ExportDocumentReader&) = delete;

  // Feeds the next piece. A syntax error is returned at once; errors of content are kept until
  // Finish, so that a broken document reports the break.
  Status Write(std::string_view piece);
  // True once the closing brace of the document was read.
  bool Done() const;
  // Ends the input and hands over the document.
  Result<store::ExportData> Finish();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Reads a whole document held in memory.
Result<store::ExportData> ReadExportDocument(std::string_view json);

}  // namespace q9::api
