// The streaming multipart/form-data reader, fed in pieces of sizes the input chooses, with a tiny
// memory limit so that file parts also take the way through an unnamed file.
#include <cstdint>
#include <string_view>

#include "http/multipart.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t piece = 1 + data[0] % 64;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto form = q9::http::MultipartForm::Create("multipart/form-data; boundary=XyZ", "/tmp", 64);
  if (!form) return 0;
  for (size_t at = 0; at < input.size(); at += piece) {
    if (!(*form)->Write(input.substr(at, piece))) return 0;
  }
  if (!(*form)->Finish()) return 0;
  if (const auto* file = (*form)->FileField("file")) {
    if (file->fd < 0 && file->memory.size() != file->size) __builtin_trap();
  }
  (void)(*form)->Value("password");
  return 0;
}
