// The device file: what one computer leaves in the synced folder for the others. It is the export
// document of that computer's own data with a "device" member (id, name, when it was written),
// gzip-compressed, named "q9-<device id>.q9sync". Each file has exactly one writer, so a sync
// program never has two versions of it to reconcile.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "store/export.h"

namespace q9::sync {

// The most a device file may take on disk, and inflated: the limits of an uploaded backup.
inline constexpr std::uint64_t kMaxFileBytes = 268'435'456;
inline constexpr std::uint64_t kMaxDocumentBytes = 268'435'456;

std::string DeviceFileName(std::string_view device_id);

// What a name in the synced folder is to us.
enum class NameKind {
  kOther,     // not a device file (other files, temporary files of ours or of the sync program)
  kDevice,    // "q9-<device id>.q9sync"
  kConflict,  // a sync program's conflict copy of a device file
  kBadName,   // "q9-….q9sync" without a device id in it
};
struct ClassifiedName {
  NameKind kind = NameKind::kOther;
  std::string device_id;  // with kDevice, and with kConflict when the name holds one
};
ClassifiedName ClassifyName(std::string_view name);

// The document compressed for the folder.
Result<std::string> Compress(std::string_view document);

// Writes content to folder/name so that no reader ever sees a part of it: into a temporary file
// of the same folder, synced to disk, then renamed over the old file, and the folder synced. On
// any failure the temporary file is removed and the previous file stays as it was.
Status WriteAtomically(const std::string& folder, const std::string& name, std::string_view content);

// Reads a device file's bytes: inflated within kMaxDocumentBytes, read with the export
// document's reader and checked against its row limits.
Result<store::ExportData> ParseDeviceFile(std::string_view compressed);

}  // namespace q9::sync
