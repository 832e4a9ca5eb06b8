// Files of one JSON object per line, as the bus stand-ins and the bus monitor write them.
#pragma once

#include <boost/json.hpp>
#include <fstream>
#include <string>
#include <vector>

namespace q9::testing {

// The objects of the file's lines, in order; blank lines are skipped, a missing file is empty.
inline std::vector<boost::json::object> JsonLines(const std::string& path) {
  std::vector<boost::json::object> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(boost::json::parse(line).as_object());
  }
  return out;
}

}  // namespace q9::testing
