// A streaming reader of multipart/form-data uploads. Bytes go in as they arrive from the
// connection; text fields are kept in memory (a megabyte in all), the `file`-like parts in memory
// up to a limit and beyond it in an unnamed 0600 file in a given directory, which the system
// removes when the last descriptor closes, so no way out of a request leaves a file behind.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "http/http.h"

namespace q9::http {

class MultipartForm final : public BodySink {
 public:
  // Reads the boundary from the request's Content-Type; an error when it is not multipart.
  static Result<std::unique_ptr<MultipartForm>> Create(std::string_view content_type,
                                                       std::string spill_dir, size_t memory_limit);
  ~MultipartForm() override;

  Status Write(std::string_view data) override;
  // Checks that the closing boundary came.
  Status Finish();

  // One uploaded file: in memory, or in an unnamed file (fd >= 0) owned by the form.
  struct File {
    std::string filename;
    std::uint64_t size = 0;
    std::string memory;
    int fd = -1;
  };
  // The first file part of that name, or nullptr.
  const File* FileField(std::string_view name) const;
  // The first text value of that name, or "".
  std::string Value(std::string_view name) const;

 private:
  MultipartForm(std::string boundary, std::string spill_dir, size_t memory_limit);
  Status Headers(std::string_view block);
  Status Emit(std::string_view data);

  enum class State { kBoundary, kAfterBoundary, kHeaders, kBody, kDone };
  const std::string delimiter_;  // "\r\n--" + boundary
  const std::string spill_dir_;
  const size_t memory_limit_;
  State state_ = State::kBody;
  bool preamble_ = true;  // the body before the first boundary is dropped
  std::string buf_;
  // The part being read: where its bytes go.
  enum class Target { kDrop, kValue, kFile } target_ = Target::kDrop;
  std::string part_name_;
  std::string value_;
  size_t values_size_ = 0;
  std::map<std::string, std::string, std::less<>> values_;
  std::map<std::string, File, std::less<>> files_;
  File* file_ = nullptr;
};

}  // namespace q9::http
