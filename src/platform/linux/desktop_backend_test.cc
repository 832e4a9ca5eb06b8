// The choice of desktop backend from the session's environment, and the focused window in sway's
// tree.
#include "platform/linux/desktop_backend.h"

#include <gtest/gtest.h>

#include "platform/linux/wayland_sway.h"

namespace q9::platform::linux {
namespace {

TEST(ChooseBackendTest, SessionTypeDisplayAndDesktopDecide) {
  struct Case {
    SessionEnv env;
    Backend want;
  };
  const Case cases[] = {
      {{"x11", "", "GNOME"}, Backend::kX11},
      {{"x11", "wayland-0", "sway"}, Backend::kX11},  // an X11 session that left the variable
      {{"", "", ""}, Backend::kX11},
      {{"tty", "", ""}, Backend::kX11},
      {{"wayland", "wayland-1", "sway"}, Backend::kWlroots},
      {{"wayland", "", "Hyprland"}, Backend::kWlroots},
      {{"", "wayland-0", ""}, Backend::kWlroots},
      {{"tty", "wayland-0", "river"}, Backend::kWlroots},
      {{"Wayland", "wayland-0", "KDE"}, Backend::kKDE},
      {{"wayland", "wayland-0", "kde"}, Backend::kKDE},
      {{"wayland", "wayland-0", "ubuntu:GNOME"}, Backend::kGnome},
      {{"wayland", "wayland-0", "GNOME-Classic:GNOME"}, Backend::kGnome},
      {{"wayland", "wayland-0", "GNOME-Flashback"}, Backend::kWlroots},  // no "GNOME" item
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ChooseBackend(c.env), c.want)
        << c.env.session_type << " / " << c.env.wayland_display << " / " << c.env.current_desktop;
  }
  EXPECT_EQ(BackendTypeName(Backend::kX11), "X11");
  EXPECT_EQ(BackendTypeName(Backend::kWlroots), "wayland-wlroots");
  EXPECT_EQ(BackendTypeName(Backend::kKDE), "wayland-kde");
  EXPECT_EQ(BackendTypeName(Backend::kGnome), "wayland-gnome");
}

TEST(SwayTreeTest, TheFocusedWindowAnywhereInTheTree) {
  const std::string tree = R"({"type":"root","focused":false,"nodes":[
    {"type":"output","focused":false,"nodes":[
      {"type":"workspace","focused":false,"nodes":[
        {"type":"con","focused":false,"pid":10,"app_id":"one","nodes":[]}],
       "floating_nodes":[
        {"type":"floating_con","focused":true,"pid":42,"app_id":null,
         "window_properties":{"class":"XTerm"},"nodes":[]}]}]}]})";
  auto got = SwayFocusedInTree(tree);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->pid, 42);
  EXPECT_EQ(got->app_id, "XTerm");

  // A focused workspace (nothing open) is no window.
  EXPECT_FALSE(
      SwayFocusedInTree(R"({"type":"root","nodes":[{"type":"workspace","focused":true}]})"));
  EXPECT_FALSE(SwayFocusedInTree("not json"));
}

}  // namespace
}  // namespace q9::platform::linux
