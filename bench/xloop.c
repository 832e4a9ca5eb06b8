/* The reference for what sampling costs: the least a sampler could do each tick. Every second it
 * asks the X server for the active window, its pid and class, and the idle time (one query each),
 * and inserts one row into a WAL-mode SQLite table shaped like the tracker's samples (an index on
 * the time). It runs until SIGTERM, like the tracker beside it.
 *
 *   xloop DB [interval_ms]
 */
#define _GNU_SOURCE
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/scrnsaver.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static volatile sig_atomic_t stop;
static void on_term(int sig) { (void)sig; stop = 1; }

static int ignore_error(Display *d, XErrorEvent *e) {
  (void)d;
  (void)e;
  return 0;
}

static unsigned long card(Display *d, Window w, Atom prop, Atom type) {
  Atom t;
  int f;
  unsigned long n, after, v = 0;
  unsigned char *data = NULL;
  if (XGetWindowProperty(d, w, prop, 0, 1, False, type, &t, &f, &n, &after, &data) == Success &&
      data && n >= 1 && f == 32)
    v = ((unsigned long *)data)[0];
  if (data) XFree(data);
  return v;
}

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: xloop DB [interval_ms]\n");
    return 2;
  }
  long interval_ms = argc > 2 ? atol(argv[2]) : 1000;
  struct sigaction sa = {0};
  sa.sa_handler = on_term;
  sigaction(SIGTERM, &sa, NULL);
  sigaction(SIGINT, &sa, NULL);
  Display *d = XOpenDisplay(NULL);
  if (!d) {
    fprintf(stderr, "xloop: cannot open display\n");
    return 1;
  }
  XSetErrorHandler(ignore_error);
  Atom active = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
  Atom pid = XInternAtom(d, "_NET_WM_PID", False);
  int ev, er;
  if (!XScreenSaverQueryExtension(d, &ev, &er)) {
    fprintf(stderr, "xloop: no MIT-SCREEN-SAVER\n");
    return 1;
  }
  XScreenSaverInfo *ss = XScreenSaverAllocInfo();
  sqlite3 *db;
  if (sqlite3_open(argv[1], &db) != SQLITE_OK) return 1;
  sqlite3_exec(db,
               "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
               "CREATE TABLE IF NOT EXISTS samples (ts INTEGER NOT NULL, app_id INTEGER NOT NULL);"
               "CREATE INDEX IF NOT EXISTS samples_ts ON samples(ts);",
               NULL, NULL, NULL);
  sqlite3_stmt *ins;
  sqlite3_prepare_v2(db, "INSERT INTO samples (ts, app_id) VALUES (?, ?)", -1, &ins, NULL);
  struct timespec next;
  clock_gettime(CLOCK_MONOTONIC, &next);
  long ticks = 0;
  while (!stop) {
    next.tv_nsec += (interval_ms % 1000) * 1000000L;
    next.tv_sec += interval_ms / 1000 + next.tv_nsec / 1000000000L;
    next.tv_nsec %= 1000000000L;
    if (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, NULL) != 0 && stop) break;
    Window w = card(d, DefaultRootWindow(d), active, XA_WINDOW);
    unsigned long p = w ? card(d, w, pid, XA_CARDINAL) : 0;
    XClassHint hint = {0};
    if (w && XGetClassHint(d, w, &hint)) {
      XFree(hint.res_name);
      XFree(hint.res_class);
    }
    XScreenSaverQueryInfo(d, DefaultRootWindow(d), ss);
    sqlite3_bind_int64(ins, 1, (sqlite3_int64)time(NULL));
    sqlite3_bind_int64(ins, 2, (sqlite3_int64)(p % 7 + 1));
    sqlite3_step(ins);
    sqlite3_reset(ins);
    ++ticks;
  }
  sqlite3_finalize(ins);
  sqlite3_close(db);
  XFree(ss);
  XCloseDisplay(d);
  printf("%ld\n", ticks);
  return 0;
}
