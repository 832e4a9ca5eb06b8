// A plain native Wayland window for the desktop tests: an xdg-shell toplevel with the app_id and
// title given on the command line, drawn from a shared-memory buffer in one colour. It prints
// "mapped" once the compositor has shown it, then "active" or "inactive" whenever the compositor
// gives it the focus or takes it away, and runs until the compositor closes it or goes away.
//
//   q9_wayland_window APP_ID TITLE
//
// With --poke instead it moves the pointer by one pixel and back through KDE's fake-input
// protocol (which KWin grants to programs whose desktop entry asks for it), as a user's input
// would, and exits.
#define _GNU_SOURCE
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include "fake-input-client-protocol.h"
#include "xdg-shell-client-protocol.h"

// State shared by all listeners through their data pointer; mapped and active make each state
// print only when it changes.
struct window {
  struct wl_compositor* compositor;
  struct wl_shm* shm;
  struct xdg_wm_base* wm_base;
  struct org_kde_kwin_fake_input* fake_input;
  struct wl_surface* surface;
  struct xdg_surface* xdg_surface;
  struct xdg_toplevel* toplevel;
  struct wl_buffer* buffer;
  int32_t width, height;
  int closed;
  int mapped;
  int active;
};

// Binds four interfaces at version 1 by interface name; an interface the compositor does not offer
// stays NULL.
static void global(void* data, struct wl_registry* registry, uint32_t name, const char* iface,
                   uint32_t version) {
  struct window* w = data;
  (void)version;
  if (strcmp(iface, wl_compositor_interface.name) == 0) {
    w->compositor = wl_registry_bind(registry, name, &wl_compositor_interface, 1);
  } else if (strcmp(iface, wl_shm_interface.name) == 0) {
    w->shm = wl_registry_bind(registry, name, &wl_shm_interface, 1);
  } else if (strcmp(iface, xdg_wm_base_interface.name) == 0) {
    w->wm_base = wl_registry_bind(registry, name, &xdg_wm_base_interface, 1);
  } else if (strcmp(iface, org_kde_kwin_fake_input_interface.name) == 0) {
    w->fake_input = wl_registry_bind(registry, name, &org_kde_kwin_fake_input_interface, 1);
  }
}
static void global_remove(void* data, struct wl_registry* registry, uint32_t name) {
  (void)data, (void)registry, (void)name;
}
static const struct wl_registry_listener registry_listener = {global, global_remove};

// xdg-shell expects a pong to each ping.
static void ping(void* data, struct xdg_wm_base* base, uint32_t serial) {
  (void)data;
  xdg_wm_base_pong(base, serial);
}
static const struct xdg_wm_base_listener wm_base_listener = {ping};

static struct wl_buffer* make_buffer(struct window* w) {
  // Four bytes per XRGB8888 pixel: at 320x240 the stride is 1280 and the size 307200.
  const int32_t stride = w->width * 4;
  const size_t size = (size_t)stride * (size_t)w->height;
  // An anonymous file whose descriptor is shared with the compositor through the pool.
  int fd = memfd_create("q9-window", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, (off_t)size) != 0) {
    perror("buffer");
    exit(1);
  }
  uint32_t* pixels = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (pixels == MAP_FAILED) {
    perror("mmap");
    exit(1);
  }
  for (size_t i = 0; i < size / 4; ++i) pixels[i] = 0xff3060a0;
  // The pixels stay in the memfd after unmapping; the pool may be destroyed and the fd closed once
  // the buffer exists.
  munmap(pixels, size);
  struct wl_shm_pool* pool = wl_shm_create_pool(w->shm, fd, (int32_t)size);
  struct wl_buffer* buffer =
      wl_shm_pool_create_buffer(pool, 0, w->width, w->height, stride, WL_SHM_FORMAT_XRGB8888);
  wl_shm_pool_destroy(pool);
  close(fd);
  return buffer;
}

// xdg-shell sends toplevel_configure before this event in a sequence, so the width and height are
// current when the buffer is made. "mapped" is printed after the first commit with a buffer.
static void surface_configure(void* data, struct xdg_surface* surface, uint32_t serial) {
  struct window* w = data;
  xdg_surface_ack_configure(surface, serial);
  if (w->buffer) wl_buffer_destroy(w->buffer);
  w->buffer = make_buffer(w);
  wl_surface_attach(w->surface, w->buffer, 0, 0);
  wl_surface_damage(w->surface, 0, 0, w->width, w->height);
  wl_surface_commit(w->surface);
  if (!w->mapped) {
    w->mapped = 1;
    printf("mapped\n");
    fflush(stdout);
  }
}
static const struct xdg_surface_listener surface_listener = {surface_configure};

static void toplevel_configure(void* data, struct xdg_toplevel* toplevel, int32_t width,
                               int32_t height, struct wl_array* states) {
  struct window* w = data;
  (void)toplevel;
  // A zero size leaves the choice to the client, so the previous size is kept.
  if (width > 0 && height > 0) {
    w->width = width;
    w->height = height;
  }
  int active = 0;
  const uint32_t* state = states->data;
  // states is an array of 32-bit xdg_toplevel state values.
  for (size_t i = 0; i < states->size / sizeof(uint32_t); ++i) {
    if (state[i] == XDG_TOPLEVEL_STATE_ACTIVATED) active = 1;
  }
  // active starts at 0, so a first configure without the activated state prints nothing.
  if (active != w->active) {
    w->active = active;
    printf("%s\n", active ? "active" : "inactive");
    fflush(stdout);
  }
}
static void toplevel_close(void* data, struct xdg_toplevel* toplevel) {
  struct window* w = data;
  (void)toplevel;
  // Ends the dispatch loop in main.
  w->closed = 1;
}
static const struct xdg_toplevel_listener toplevel_listener = {toplevel_configure, toplevel_close};

static int poke(void) {
  // Zeroed so interfaces the compositor does not offer stay NULL.
  struct window w = {0};
  struct wl_display* display = wl_display_connect(NULL);
  if (!display) {
    perror("connect to the compositor");
    return 1;
  }
  struct wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &registry_listener, &w);
  // The roundtrip makes the registry's globals arrive before fake_input is checked.
  wl_display_roundtrip(display);
  if (!w.fake_input) {
    fprintf(stderr, "the compositor does not grant org_kde_kwin_fake_input\n");
    return 1;
  }
  // Authenticates first, then moves the pointer by one pixel and back.
  org_kde_kwin_fake_input_authenticate(w.fake_input, "q9 tests", "input as a user gives it");
  org_kde_kwin_fake_input_pointer_motion(w.fake_input, wl_fixed_from_int(1), 0);
  org_kde_kwin_fake_input_pointer_motion(w.fake_input, wl_fixed_from_int(-1), 0);
  // Flushes the requests and waits for the compositor to process them before disconnecting.
  wl_display_roundtrip(display);
  wl_display_disconnect(display);
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "--poke") == 0) return poke();
  if (argc != 3) {
    fprintf(stderr, "usage: %s APP_ID TITLE | --poke\n", argv[0]);
    return 2;
  }
  struct window w = {0};
  // The size used until the compositor suggests one.
  w.width = 320;
  w.height = 240;
  struct wl_display* display = wl_display_connect(NULL);
  if (!display) {
    perror("connect to the compositor");
    return 1;
  }
  struct wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &registry_listener, &w);
  wl_display_roundtrip(display);
  if (!w.compositor || !w.shm || !w.wm_base) {
    fprintf(stderr, "the compositor lacks wl_compositor, wl_shm or xdg_wm_base\n");
    return 1;
  }
  xdg_wm_base_add_listener(w.wm_base, &wm_base_listener, &w);
  w.surface = wl_compositor_create_surface(w.compositor);
  w.xdg_surface = xdg_wm_base_get_xdg_surface(w.wm_base, w.surface);
  xdg_surface_add_listener(w.xdg_surface, &surface_listener, &w);
  w.toplevel = xdg_surface_get_toplevel(w.xdg_surface);
  xdg_toplevel_add_listener(w.toplevel, &toplevel_listener, &w);
  xdg_toplevel_set_app_id(w.toplevel, argv[1]);
  xdg_toplevel_set_title(w.toplevel, argv[2]);
  // The first commit, with no buffer attached, asks the compositor for the first configure.
  wl_surface_commit(w.surface);
  // Dispatch blocks for events and returns -1 once the connection is lost.
  while (!w.closed && wl_display_dispatch(display) != -1) {
  }
  wl_display_disconnect(display);
  return 0;
}
