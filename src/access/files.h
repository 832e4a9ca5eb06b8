// The small files through which local clients find a running tracker: "port" (the port the
// dashboard listens on) and "token" (the access token, owner-only). Both live in the data directory.
#pragma once

#include <string>

#include "core/error.h"

namespace q9::access {

// The trimmed content of "token"; a missing file gives an error for which IsNotExist() holds.
Result<std::string> ReadToken(const std::string& data_dir);

Status WritePort(const std::string& data_dir, int port);
// The trimmed content of "port" as a decimal integer; missing → IsNotExist().
Result<int> ReadPort(const std::string& data_dir);
// Deletes the port file, ignoring failures.
void RemovePort(const std::string& data_dir);

}  // namespace q9::access
