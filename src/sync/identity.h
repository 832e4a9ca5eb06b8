// This computer's identity among the computers of one person: a random device id made once and
// kept in the database, and the name shown for it (the host name unless the user chose one).
//
// A database copied to another computer (a cloned disk, a restored backup) would bring the id
// along, and two computers writing the same device file would overwrite each other's time. So a
// fingerprint of the machine (its machine id hashed with the device id) is kept beside the id;
// when it no longer matches, this computer takes a new id and says so once in the log.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace q9::store {
class Store;
}

namespace q9::sync {

// Settings keys of the synchronisation, in the store's settings table.
inline constexpr const char* kDeviceIdKey = "device_id";
inline constexpr const char* kDeviceFingerprintKey = "device_fingerprint";
inline constexpr const char* kDeviceNameKey = "device_name";
inline constexpr const char* kSyncFolderKey = "sync_folder";
inline constexpr const char* kGoalsDevicesKey = "goals_devices";

// 32 lower-case hexadecimal digits: the only form a device id takes, in settings, file names and
// the dashboard's device parameter.
bool IsDeviceId(std::string_view id);

// A new random device id.
Result<std::string> NewDeviceId();

// SHA-256 of data in lower-case hexadecimal.
std::string Sha256Hex(std::string_view data);

// The fingerprint of a device id on the machine with this machine id.
std::string Fingerprint(std::string_view machine_id, std::string_view device_id);

// The machine id from the first of the files that can be read (trimmed), or "" when none can.
std::string ReadMachineId(const std::vector<std::string>& paths = {"/etc/machine-id",
                                                                 "/var/lib/dbus/machine-id"});

// This computer's host name, or "" when it cannot be told.
std::string HostName();

// The device id kept in the store, made (or made again, on another machine) as needed.
Result<std::string> EnsureDeviceId(store::Store& store, const Context& ctx,
                                   std::string_view machine_id);

}  // namespace q9::sync
