#include "cli/report.h"

#include <iostream>

namespace q9::cli {

const char* const kReportUsage =
    "usage: q9 report [day|week|month|year] [--date YYYY-MM-DD] "
    "[--by category|app|website|tag] [--format text|json|csv] [--device NAME]";

int Report(const std::vector<std::string>&) {
  std::cerr << "q9 report: not available yet\n";
  return 1;
}

}  // namespace q9::cli
