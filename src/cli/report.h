// `q9 report`: the totals of a day, week, month or year by category, application, website or
// tag, as a table for the terminal, JSON or CSV. The totals are those the dashboard shows for the
// same range: taken from the running tracker's /api/dashboard, or, with no tracker running,
// computed the same way from the database opened read-only.
#pragma once

#include <string>
#include <vector>

namespace q9::cli {

extern const char* const kReportUsage;

// Runs the command with the arguments after "report"; returns the exit status.
int Report(const std::vector<std::string>& args);

}  // namespace q9::cli
