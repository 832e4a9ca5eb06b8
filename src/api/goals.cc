// The goal endpoints: list, add, reorder, change and delete. The rules are the store's; this
// file maps its errors to statuses and codes.
#include <boost/json.hpp>
#include <charconv>

#include "api/json.h"
#include "api/server.h"
#include "store/store.h"

namespace q9::api {
namespace {

// Both the list and the add answers use this shape, so the two endpoints always return the same
// member names.
boost::json::object GoalJSON(const store::Goal& g) {
  return boost::json::object{
      {"id", g.ID},
      {"kind", g.Kind},
      {"target_key", g.TargetKey},
      {"period", g.Period},
      {"direction", g.Direction},
      {"seconds", g.Seconds},
      {"enabled", g.Enabled},
      {"created_at", g.CreatedAt},
  };
}

// A base-10 signed 64-bit goal id; the error names the text that failed.
Result<std::int64_t> ParseID(std::string_view text) {
  std::string_view digits = text;
  // std::from_chars takes no plus sign, so one leading '+' is dropped first. "+42" parses as 42.
  // "+-5" keeps its '+' and fails, and a lone "+" is too short to strip and also fails.
  if (digits.size() > 1 && digits[0] == '+' && digits[1] != '-') digits.remove_prefix(1);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // Empty text, a non-digit start, or trailing bytes such as "12a" all give "invalid syntax".
  if (text.empty() || ec == std::errc::invalid_argument || end != digits.data() + digits.size()) {
    return Fail(fmt::format("parsing {}: invalid syntax", Quote(text)));
  }
  // Example: "9223372036854775808" is consumed whole but exceeds int64, so it reaches this branch
  // and not the syntax one.
  if (ec == std::errc::result_out_of_range) {
    return Fail(fmt::format("parsing {}: value out of range", Quote(text)));
  }
  return v;
}

// The answer for a failed add or change of a goal.
void WriteGoalError(http::Response& res, const Error& err) {
  // The checks run in this order. Exists gives 409 with a fixed message, too long gives 400 with
  // the store's message, and both carry a code. An invalid goal gives 400 and not found gives 404,
  // each keeping err. Anything else gives 500.
  if (Is(err, store::ErrGoalExists)) {
    return writeError(res, 409, codedError("goal_exists", "", "this goal already exists"));
  }
  if (Is(err, store::ErrGoalTooLong)) {
    return writeError(res, 400, codedError("goal_too_long", "", store::ErrGoalTooLong.message()));
  }
  if (Is(err, store::ErrInvalidGoal)) return writeError(res, 400, err);
  if (Is(err, store::ErrNotFound)) return writeError(res, 404, err);
  writeError(res, 500, err);
}

}  // namespace

void Server::listGoals(http::Request& req, http::Response& res) {
  auto goals = options_.store->ListGoals(req.ctx);
  if (!goals) return writeError(res, 500, goals.error());
  boost::json::array out;
  // Goals keep the store's order; an empty store answers [].
  for (const store::Goal& g : *goals) out.push_back(GoalJSON(g));
  writeJSON(res, 200, out);
}

void Server::addGoal(http::Request& req, http::Response& res) {
  store::Goal goal;
  Optional<bool> enabled;
  // The members are bound into an Optional so that an absent or null "enabled" can be told apart
  // from false.
  if (auto st = decodeJSON(res, req,
                           {Bind("kind", &goal.Kind), Bind("target_key", &goal.TargetKey),
                            Bind("period", &goal.Period), Bind("direction", &goal.Direction),
                            Bind("seconds", &goal.Seconds), Bind("enabled", &enabled)});
      !st) {
    return writeError(res, 400, st.error());
  }
  // An absent, null or empty "period" becomes "daily".
  if (goal.Period.empty()) goal.Period = "daily";
  // An absent or null "enabled" becomes true.
  goal.Enabled = enabled.has_value() ? enabled.value : true;
  auto id = options_.store->AddGoal(req.ctx, goal);
  if (!id) return WriteGoalError(res, id.error());
  // Answer with the stored record, so the caller sees the target as stored (a tag's spelling).
  auto goals = options_.store->ListGoals(req.ctx);
  if (!goals) return writeError(res, 500, goals.error());
  for (const store::Goal& g : *goals) {
    if (g.ID == *id) return writeJSON(res, 201, GoalJSON(g));
  }
  writeError(res, 500, Error(fmt::format("goal {} vanished after insert", *id)));
}

void Server::reorderGoals(http::Request& req, http::Response& res) {
  std::vector<std::int64_t> ids;
  // An absent or null "ids" leaves the vector empty, and the empty vector still goes to the store.
  if (auto st = decodeJSON(res, req, {Bind("ids", &ids)}); !st) {
    return writeError(res, 400, st.error());
  }
  if (auto st = options_.store->ReorderGoals(req.ctx, ids); !st) {
    // A stale order is a conflict (409, goal_order_stale) and not a server failure.
    if (Is(st.error(), store::ErrGoalOrder)) {
      return writeError(res, 409, codedError("goal_order_stale", "", st.error().message()));
    }
    return writeError(res, 500, st.error());
  }
  // Success answers 204 with no body.
  res.status = 204;
}

void Server::updateGoal(http::Request& req, http::Response& res) {
  auto id = ParseID(req.PathValue("id"));
  // A non-numeric path id such as "abc" answers 400 before the body is read.
  if (!id) return writeError(res, 400, Errorf("bad id: {}", id.error()));
  Optional<std::int64_t> seconds;
  Optional<bool> enabled, active;
  Optional<std::string> direction;
  if (auto st = decodeJSON(res, req,
                           {Bind("seconds", &seconds), Bind("enabled", &enabled),
                            Bind("direction", &direction), Bind("active", &active)});
      !st) {
    return writeError(res, 400, st.error());
  }
  // A member sent as null counts as absent, so {"seconds": null} alone is refused.
  if (!seconds.has_value() && !enabled.has_value() && !direction.has_value() &&
      !active.has_value()) {
    return writeError(res, 400, Error("seconds, enabled, direction, or active required"));
  }
  // "active" is another name for "enabled" and wins when both are given.
  if (active.has_value()) enabled = active;
  // Each member without a value goes to the store as std::nullopt.
  auto st = options_.store->UpdateGoal(
      req.ctx, *id, seconds.has_value() ? std::optional(seconds.value) : std::nullopt,
      enabled.has_value() ? std::optional(enabled.value) : std::nullopt,
      direction.has_value() ? std::optional(direction.value) : std::nullopt);
  if (!st) return WriteGoalError(res, st.error());
  res.status = 204;
}

void Server::deleteGoal(http::Request& req, http::Response& res) {
  auto id = ParseID(req.PathValue("id"));
  if (!id) return writeError(res, 400, Errorf("bad id: {}", id.error()));
  if (auto st = options_.store->DeleteGoal(req.ctx, *id); !st) {
    // Only ErrNotFound maps to 404; any other store error is 500.
    return writeError(res, Is(st.error(), store::ErrNotFound) ? 404 : 500, st.error());
  }
  res.status = 204;
}

}  // namespace q9::api
