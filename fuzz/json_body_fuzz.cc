// JSON request bodies as every write route reads them: one value decoded into declared members of
// each kind (text, flag, integer, number, lists, any value, and members that tell absent from null),
// unknown members refused, and the 64 KiB limit. Beyond "no crash, no sanitizer report": every
// refusal says "invalid request body: " first, and a body over the limit is always refused and
// closes the connection.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "api/json.h"
#include "http/http.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace q9;
  http::Request req;
  req.method = "PUT";
  req.body.assign(reinterpret_cast<const char*>(data), size);
  // Now and then the body is made to cross the limit.
  if (size > 0 && data[0] == '~') req.body.append(65536, ' ');
  std::string text;
  bool flag = false;
  std::int64_t number = 0;
  double real = 0;
  std::vector<std::string> texts;
  std::vector<std::int64_t> numbers;
  boost::json::value any;
  api::Optional<std::string> maybe_text;
  api::Optional<std::int64_t> maybe_number;
  api::Optional<bool> maybe_flag;
  http::Response res;
  Status st = api::decodeJSON(
      res, req,
      {api::Bind("name", &text), api::Bind("enabled", &flag), api::Bind("seconds", &number),
       api::Bind("ratio", &real), api::Bind("ids", &texts), api::Bind("order", &numbers),
       api::Bind("value", &any), api::Bind("title", &maybe_text), api::Bind("minutes", &maybe_number),
       api::Bind("on", &maybe_flag)});
  if (!st && st.error().message().rfind("invalid request body: ", 0) != 0) {
    std::fprintf(stderr, "refusal without its prefix: %s\n", st.error().message().c_str());
    std::abort();
  }
  if (req.body.size() > 65536 && (st || !res.close)) {
    std::fprintf(stderr, "a body over the limit was %s\n", st ? "taken" : "refused on an open connection");
    std::abort();
  }
  return 0;
}
