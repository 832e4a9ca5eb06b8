// The browser extension's endpoints: tab reports, which become website samples of the browser
// that shows them, and pings, which only say that the extension is there. Both move the
// extension's last sign of life, which is written back once, at the orderly stop.
#include <boost/json.hpp>
#include <chrono>

#include "api/json.h"
#include "api/server.h"
#include "core/log.h"
#include "monitor/sampler.h"
#include "store/store.h"

namespace q9::api {

void Server::extensionPing(http::Request&, http::Response& res) {
  // Whatever the body holds, it is never read.
  BumpExtensionSeen();
  res.status = 204;
}

std::string Server::resolveFocusedApp(const Context& ctx) {
  std::shared_ptr<const MonitorState> state = mon_.load();
  if (!state->sampler) return "";
  const Context limited = ctx.WithTimeout(std::chrono::seconds(2));
  auto* app_sampler = dynamic_cast<monitor::AppSampler*>(state->sampler.get());
  auto got = app_sampler ? app_sampler->FocusedApp(limited) : state->sampler->Sample(limited);
  if (!got) {
    log::Warn("browser-tab sampler", {{"err", got.error()}});
    return "";
  }
  // Nobody at the keyboard: the tab says nothing about what was in front.
  if (got->App.empty() || got->IdleTime >= options_.idle_threshold) return "";
  return got->App;
}

}  // namespace q9::api
