// The endpoints of the view over several computers: the synchronisation settings, the list of
// devices known, and "sync now". The work is the syncer's; these only check requests and shape
// answers. Without a syncer (a server built for tests) this computer is the only device.
#include <algorithm>
#include <boost/json.hpp>

#include "api/json.h"
#include "api/server.h"
#include "store/store.h"
#include "sync/identity.h"
#include "sync/sync.h"

namespace q9::api {
namespace {

namespace json = boost::json;

// Zero or negative times become JSON null, so a device that never wrote, or has no hours, shows
// null rather than the epoch.
json::value TimeOrNull(std::int64_t t) {
  if (t <= 0) return nullptr;
  return t;
}

// One object per device, in the order the syncer listed them; `this` marks the entry for this
// computer.
json::array DevicesJSON(const std::vector<sync::DeviceInfo>& list) {
  json::array out;
  for (const sync::DeviceInfo& d : list) {
    out.emplace_back(json::object{{"id", d.id},
                                  {"name", d.name},
                                  {"this", d.this_device},
                                  {"written_at", TimeOrNull(d.written_at)},
                                  {"hours", d.hours},
                                  {"first_hour", TimeOrNull(d.first_hour)},
                                  {"last_hour", TimeOrNull(d.last_hour)},
                                  {"warning", d.warning}});
  }
  return out;
}

// The setting's problems are the user's (400); anything else is ours (500).
int StatusOf(const Error& err) { return Is(err, sync::ErrBadSetting()) ? 400 : 500; }

}  // namespace

// Empty text or "all" selects every device and "this" selects this computer only. Any other text
// is a comma-separated list whose parts are each "this" or a device id. The first invalid part
// fails the whole choice, so nothing partial is returned.
Result<store::DeviceChoice> parseDeviceChoice(std::string_view text) {
  if (text.empty() || text == "all") return store::DeviceChoice::All();
  if (text == "this") return store::DeviceChoice::ThisOnly();
  store::DeviceChoice choice{false, false, {}};
  size_t start = 0;
  // `<=` lets the part after the last comma be read. For "a,b" (size 3), start goes 0, 2, then 4
  // and the loop ends. For "a," the second pass reads an empty part, which must pass IsDeviceId
  // like any other.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view id = text.substr(start, comma - start);
    if (id == "this") {
      choice.this_device = true;
    } else if (sync::IsDeviceId(id)) {
      choice.others.emplace_back(id);
    } else {
      return Fail(fmt::format("device: invalid device id {} (want all, this or device ids "
                              "separated by commas)",
                              Quote(id)));
    }
    start = comma + 1;
  }
  return choice;
}

// Without a syncer, only this computer's data is chosen, whatever was asked. Goals default to this
// computer only and widen to every device only when the goals_devices setting is exactly "all". A
// failed setting read fails the whole answer.
Result<DashboardDevices> Server::dashboardDevices(const Context& ctx, store::DeviceChoice choice) {
  DashboardDevices out;
  out.devices = std::move(choice);
  out.goal_devices = store::DeviceChoice::ThisOnly();
  sync::Syncer* s = options_.sync;
  if (!s) {
    out.devices.this_device = true;
    return out;
  }
  // This computer's own id names this computer.
  auto& others = out.devices.others;
  // If the list names this computer by its own id, that id is taken out of `others` and the
  // this_device flag is set instead, so the computer counts as itself and not as another device.
  if (auto it = std::find(others.begin(), others.end(), s->DeviceId()); it != others.end()) {
    others.erase(it);
    out.devices.this_device = true;
  }
  auto goals = s->GoalsDevices(ctx);
  if (!goals) return Fail(goals.error());
  if (*goals == "all") out.goal_devices = store::DeviceChoice::All();
  out.others = s->Loader();
  return out;
}

// Without a syncer the list is empty with status 200, not an error.
void Server::getDevices(http::Request& req, http::Response& res) {
  if (!options_.sync) return writeJSON(res, 200, json::array{});
  auto list = options_.sync->Devices(req.ctx);
  if (!list) return writeError(res, 500, list.error());
  writeJSON(res, 200, DevicesJSON(*list));
}

// Without a syncer, "sync now" is a client error, 400. On failure, a bad setting is still 400, and
// every other failure becomes 409.
void Server::syncNow(http::Request& req, http::Response& res) {
  if (!options_.sync) return writeError(res, 400, Error("synchronisation is not available"));
  auto list = options_.sync->SyncNow(req.ctx);
  if (!list) {
    // A folder that cannot be written or read is the user's to fix: 409 with the reason.
    const int status = Is(list.error(), sync::ErrBadSetting()) ? 400 : 409;
    return writeError(res, status, list.error());
  }
  writeJSON(res, 200, DevicesJSON(*list));
}

// The body is decoded and checked before the syncer is looked at, so a malformed or empty request
// gets its own 400 even when synchronisation is unavailable. Success answers 204 with no body.
void Server::setSync(http::Request& req, http::Response& res) {
  Optional<std::string> folder, name, goals;
  if (auto st = decodeJSON(res, req,
                           {Bind("folder", &folder), Bind("device_name", &name),
                            Bind("goals_devices", &goals)});
      !st) {
    return writeError(res, 400, st.error());
  }
  if (!folder.present && !name.present && !goals.present) {
    return writeError(res, 400, Error("folder, device_name or goals_devices required"));
  }
  if (!options_.sync) return writeError(res, 400, Error("synchronisation is not available"));
  // Absent fields pass as nullopt; a JSON null becomes an empty string; otherwise the given text
  // passes.
  auto value = [](const Optional<std::string>& v) -> std::optional<std::string> {
    if (!v.present) return std::nullopt;
    return v.null ? std::string() : v.value;
  };
  if (auto st = options_.sync->Configure(req.ctx, value(folder), value(name), value(goals)); !st) {
    return writeError(res, StatusOf(st.error()), st.error());
  }
  res.status = 204;
}

// Writes the four sync members of the settings answer. Without a syncer they are empty, with goals
// "this". Every read happens before `out` is touched, so a failure leaves `out` without any of the
// four.
Status Server::syncSettings(const Context& ctx, json::object& out) {
  if (!options_.sync) {
    out["sync_folder"] = "";
    out["device_name"] = "";
    out["device_id"] = "";
    out["goals_devices"] = "this";
    return Ok();
  }
  auto folder = options_.sync->Folder(ctx);
  if (!folder) return Fail(folder.error());
  auto name = options_.sync->DeviceName(ctx);
  if (!name) return Fail(name.error());
  auto goals = options_.sync->GoalsDevices(ctx);
  if (!goals) return Fail(goals.error());
  out["sync_folder"] = *folder;
  out["device_name"] = *name;
  out["device_id"] = options_.sync->DeviceId();
  out["goals_devices"] = *goals;
  return Ok();
}

}  // namespace q9::api
