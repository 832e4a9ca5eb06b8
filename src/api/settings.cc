// The settings endpoints of the dashboard.
#include <boost/json.hpp>

#include "api/json.h"
#include "api/server.h"
#include "i18n/i18n.h"
#include "store/store.h"

namespace q9::api {

void Server::setLanguage(http::Request& req, http::Response& res) {
  Optional<std::string> language;
  if (auto st = decodeJSON(res, req, {Bind("language", &language)}); !st) {
    return writeError(res, 400, st.error());
  }
  if (!language.has_value()) return writeError(res, 400, Error("language required"));
  if (!language.value.empty() && !i18n::IsSupported(language.value)) {
    std::string allowed;
    for (std::string_view code : i18n::Supported()) {
      if (!allowed.empty()) allowed += ' ';
      allowed += code;
    }
    return writeError(res, 400,
                      Error(fmt::format("unsupported language {} (allowed: [{}])",
                                        Quote(language.value), allowed)));
  }
  if (auto st = options_.store->SetLanguage(req.ctx, language.value); !st) {
    return writeError(res, 500, st.error());
  }
  res.status = 204;
}

}  // namespace q9::api
