// A test case with a private session bus of its own in a temporary folder, both gone after it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "platform/linux/desktop_session_testing.h"

namespace q9::testing {

class PrivateBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/q9-bus-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    auto bus = PrivateBus::Start(dir_);
    ASSERT_TRUE(bus) << bus.error().message();
    bus_ = std::move(*bus);
  }
  void TearDown() override {
    bus_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::string dir_;
  std::unique_ptr<PrivateBus> bus_;
};

}  // namespace q9::testing
