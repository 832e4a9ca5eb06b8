// Media players on the session bus (the MPRIS interfaces, org.mpris.MediaPlayer2.*): which of them
// say they are playing, kept current from the bus's own announcements (players appearing and
// leaving, their PlaybackStatus changing) instead of being asked on every tick. Each player is
// known by its bus name, the desktop entry it names, and the process behind its connection.
//
// The watcher runs a thread of its own with its own GLib main context; Playing() only reads what
// that thread last learned, so it never waits on the bus. Without a session bus the watcher says
// so once and reports nothing playing; a bus that closes is connected to again every 30 seconds.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/probes.h"

namespace q9::platform::linux {

class MprisWatcher {
 public:
  // Starts watching the bus at `address`, or the session bus when it is empty.
  static std::shared_ptr<MprisWatcher> Start(std::string address = "");
  ~MprisWatcher();
  MprisWatcher(const MprisWatcher&) = delete;
  MprisWatcher& operator=(const MprisWatcher&) = delete;

  // The players whose last PlaybackStatus was "Playing". Any thread.
  std::vector<MediaPlayer> Playing() const;
  // How many players are known, whatever they play (for tests that wait for the watcher).
  std::size_t Known() const;

  // The probe function over this watcher (it keeps the watcher alive).
  static std::function<std::vector<MediaPlayer>()> Probe(std::shared_ptr<MprisWatcher> watcher);

 private:
  struct Impl;
  explicit MprisWatcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The process `pid` followed by its ancestors (nearest first, init left out), read from /proc.
std::vector<std::int32_t> ProcessChain(std::int32_t pid);

}  // namespace q9::platform::linux
