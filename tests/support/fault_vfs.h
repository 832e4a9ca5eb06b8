// A SQLite VFS for test builds of the tracker that wraps the default one and makes chosen file
// operations fail: the Nth write, sync or lock (once, or from then on), or "disk full" from the
// Nth page written. It becomes the default VFS, so every connection of the process goes through
// it without the tracker knowing.
//
// A test steers it through a control file named by Q9_FAULT_CONTROL, which a thread of the
// process reads every few milliseconds. Each time its content changes it takes the new plan, one
// line: "<id> <op> <n> <mode> <filter>", where op is write, sync, lock or full, n counts from 1
// from the moment the plan is taken, mode is once or persist, and filter is a piece of the file
// name the fault is limited to ("-" for every file); or "<id> clear" to end the fault. Standard
// error gets one line when a plan is taken, at the first injected failure, and when a plan is
// cleared (with the number of failures injected), so the test can count them.
#pragma once

namespace q9::testing {

// Registers the VFS as the default and starts reading the control file when Q9_FAULT_CONTROL is
// set. Call once, before any database is opened.
void InstallFaultVfs();

}  // namespace q9::testing
