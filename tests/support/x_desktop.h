// The X desktop the desktop tests run the real tracker on: the session's display, bus and runtime
// directory, and the applications the fixture windows are named by.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "platform/linux/desktop_session_testing.h"
#include "support/harness.h"

namespace q9::testing {

// Points the sandbox at the session and installs the fixture applications: a terminal (xterm), a
// message window (xmessage) and, when asked, a browser that is no real one.
inline void UseXDesktop(Sandbox& sandbox, const DesktopSession& session,
                        bool with_browser = false) {
  const std::string apps = sandbox.root() + "/xdg/applications";
  std::filesystem::create_directories(apps);
  std::ofstream(apps + "/fixture-term.desktop")
      << "[Desktop Entry]\nType=Application\nName=Terminal Fixture\nExec=xterm\n"
         "StartupWMClass=XTerm\nCategories=System;TerminalEmulator;\n";
  std::ofstream(apps + "/q9-message.desktop")
      << "[Desktop Entry]\nType=Application\nName=Message Fixture\nExec=xmessage\n";
  if (with_browser) {
    std::ofstream(apps + "/fixture-browser.desktop")
        << "[Desktop Entry]\nType=Application\nName=Fixture Browser\nExec=fixture-browser %u\n"
           "Categories=Network;WebBrowser;\n";
  }
  sandbox.env["DISPLAY"] = session.display();
  sandbox.env["DBUS_SESSION_BUS_ADDRESS"] = session.busAddress();
  sandbox.env["XDG_RUNTIME_DIR"] = session.dir() + "/runtime";
  sandbox.env["XDG_DATA_DIRS"] = sandbox.root() + "/xdg";
  sandbox.env["XDG_CONFIG_HOME"] = sandbox.root() + "/config";
  sandbox.env["GSETTINGS_BACKEND"] = "memory";
  sandbox.env["HL_AUTH"] = "off";
}

// Starts an X desktop in the sandbox's folder and points the sandbox at it; the reason when no X
// server can start here.
inline Result<std::unique_ptr<DesktopSession>> StartXDesktop(Sandbox& sandbox,
                                                             bool with_browser = false) {
  std::filesystem::create_directories(sandbox.root() + "/desktop");
  auto session = DesktopSession::Start(sandbox.root() + "/desktop");
  if (session) UseXDesktop(sandbox, **session, with_browser);
  return session;
}

// Moves the pointer a little: input, as far as the desktop's idle time is concerned.
inline void MovePointer(DesktopSession& session) {
  static int x = 0;
  x = (x + 37) % 600;
  IgnoreError(session.Run({"xdotool", "mousemove", std::to_string(100 + x), "200"}));
}

// Waits for a window whose class (or, with by = "--classname", instance name) matches pattern
// and gives it the focus; its id, or "" after a test failure.
inline std::string FocusWindow(DesktopSession& session, const std::string& pattern,
                               const std::string& by = "--class") {
  using namespace std::chrono_literals;
  std::string win = session.WaitForWindow(pattern, 60s, by);
  EXPECT_FALSE(win.empty()) << pattern;
  if (win.empty()) return win;
  EXPECT_TRUE(session.Activate(win, 30s)) << pattern;
  return win;
}

}  // namespace q9::testing
