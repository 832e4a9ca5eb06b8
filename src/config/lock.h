// The single-instance lock: an exclusive flock on "q9.lock" beside the database, holding the
// holder's process id for people (and error messages) to read. The operating system drops the lock
// when the process dies, so a stale file never blocks a later start.
#pragma once

#include <memory>
#include <string>

#include "core/error.h"

namespace q9::config {

// "another Q9 instance is already running"; compare with Is().
const Error& ErrAnotherInstance();

class Lock {
 public:
  ~Lock();
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  // Closes the file, which drops the lock. The file itself stays.
  Status Release();
  const std::string& path() const { return path_; }

 private:
  friend Result<std::unique_ptr<Lock>> Acquire(const std::string& path);
  Lock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

// Takes the lock without waiting and writes our pid into the file.
Result<std::unique_ptr<Lock>> Acquire(const std::string& path);

struct Probe {
  bool running;
  bool known;
};
// Whether a tracker holds the lock at path. Takes and releases it when free.
Probe Running(const std::string& path);

}  // namespace q9::config
