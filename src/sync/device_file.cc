/*
 * Names, classifies, compresses, writes and reads the device files of the synced folder.
 * ClassifyName sorts folder entries into device files, conflict copies, misnamed files and others,
 * testing the id part with IsDeviceId. On the writing side, Compress turns the export document
 * into gzip bytes and WriteAtomically puts them in place through a temporary file. On the reading
 * side, ParseDeviceFile inflates the bytes in bounded chunks into the export document reader and
 * checks the result against the backup row limits.
 */
#include "sync/device_file.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "api/export_doc.h"
#include "core/strings.h"
#include "sync/identity.h"

namespace q9::sync {
namespace {

constexpr std::string_view kPrefix = "q9-";
constexpr std::string_view kSuffix = ".q9sync";

// Closes a descriptor on every way out.
struct Fd {
  // The owned descriptor; -1 means none, so a descriptor handed out by setting this to -1 is not
  // closed twice.
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::string DeviceFileName(std::string_view device_id) {
  return std::string(kPrefix) + std::string(device_id) + std::string(kSuffix);
}

// Example: for "q9-" followed by 32 lower-case hex digits and ".q9sync", the middle is exactly the
// id, giving kDevice. A middle that starts with an id and then carries ".sync-conflict-…" gives
// kConflict with that id. A conflict name without an id gives kConflict with an empty id. Anything
// else between prefix and suffix, such as 33 characters or upper-case digits, gives kBadName.
ClassifiedName ClassifyName(std::string_view name) {
  ClassifiedName out;
  // A name too short to hold both prefix and suffix, or lacking either, stays kOther.
  if (name.size() < kPrefix.size() + kSuffix.size() || !name.starts_with(kPrefix) ||
      !name.ends_with(kSuffix)) {
    return out;
  }
  std::string_view middle = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  // Only the first 32 characters are tested, so conflict copies whose middle runs on past the id
  // still yield the id.
  if (IsDeviceId(middle.substr(0, std::min<size_t>(32, middle.size())))) {
    out.device_id = std::string(middle.substr(0, 32));
  }
  // Syncthing's "name.sync-conflict-<date>-<time>-<device>.ext"; Dropbox's and Nextcloud's
  // "name (conflicted copy …).ext" and "name (conflict …).ext".
  if (middle.find(".sync-conflict-") != std::string_view::npos ||
      LowerASCII(middle).find("conflicted copy") != std::string::npos ||
      LowerASCII(middle).find("(conflict") != std::string::npos) {
    out.kind = NameKind::kConflict;
    return out;
  }
  if (middle.size() == 32 && !out.device_id.empty()) {
    out.kind = NameKind::kDevice;
    return out;
  }
  // An id may have been found at the start of a longer middle; without a conflict marker such a
  // name is not taken as the device's, and the id is dropped.
  out.device_id.clear();
  out.kind = NameKind::kBadName;
  return out;
}

Result<std::string> Compress(std::string_view document) {
  z_stream z{};
  // 15 window bits plus 16: a gzip wrapper, so the file can be looked into with zcat.
  if (deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Fail("compress: cannot start");
  }
  std::string out;
  // deflateBound gives the largest output possible for this input, so one deflate call with
  // Z_FINISH is expected to end the stream; Z_STREAM_END is still checked below.
  out.resize(deflateBound(&z, static_cast<uLong>(document.size())));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(document.data()));
  z.avail_in = static_cast<uInt>(document.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  // total_out is read before deflateEnd releases the stream.
  const size_t written = z.total_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return Fail("compress: did not finish");
  out.resize(written);
  return out;
}

Status WriteAtomically(const std::string& folder, const std::string& name,
                       std::string_view content) {
  // A leading dot keeps the half-written file out of every reader's sight (ours match "q9-*"),
  // and sync programs leave dot-files that vanish within moments alone.
  const std::string tmp = folder + "/." + name + ".tmp";
  const std::string path = folder + "/" + name;
  auto fail = [&](const char* what, const std::string& which) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(Error::FromErrno(err, std::string(what) + " " + which));
  };
  {
    // O_NOFOLLOW refuses a symbolic link at the temporary path, O_TRUNC empties a temporary file
    // left by an earlier failed attempt, and mode 0600 keeps it to this user.
    Fd f{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600)};
    if (f.fd < 0) return Fail(Error::FromErrno(errno, "create " + tmp));
    size_t done = 0;
    while (done < content.size()) {
      // write may write less than asked; the loop goes on from done, and EINTR repeats the same
      // chunk.
      ssize_t n = ::write(f.fd, content.data() + done, content.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail("write", tmp);
      }
      done += static_cast<size_t>(n);
    }
    // The data reaches the disk before the rename, so the name never points at content that exists
    // only in memory.
    if (::fsync(f.fd) != 0) return fail("sync", tmp);
    int fd = f.fd;
    // The descriptor is taken out of the guard before closing, so the destructor does not close it
    // again and the close result can be checked.
    f.fd = -1;
    if (::close(fd) != 0) return fail("close", tmp);
  }
  // rename within one folder replaces the old file in one step: readers see the old content or the
  // new, never a mix.
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename to", path);
  Fd dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  // Syncing the folder makes the rename itself durable; the temporary name no longer exists here,
  // so nothing is unlinked on this failure.
  if (dir.fd < 0 || ::fsync(dir.fd) != 0) {
    return Fail(Error::FromErrno(errno, "sync " + folder));
  }
  return Ok();
}

Result<store::ExportData> ParseDeviceFile(std::string_view compressed) {
  // The compressed size is checked before any inflating starts.
  if (compressed.size() > kMaxFileBytes) {
    return Fail(fmt::format("device file of {} bytes, at most {}", compressed.size(), kMaxFileBytes));
  }
  z_stream z{};
  // 15 + 16 window bits accept only the gzip wrapper that Compress writes.
  if (inflateInit2(&z, 15 + 16) != Z_OK) return Fail("inflate: cannot start");
  struct End {
    z_stream* z;
    ~End() { inflateEnd(z); }
  } end{&z};
  api::ExportDocumentReader reader;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  z.avail_in = static_cast<uInt>(compressed.size());
  // The document goes to the reader 256 KiB at a time, so the whole inflated text is never held at
  // once.
  std::string chunk(256 * 1024, '\0');
  std::uint64_t total = 0;
  while (true) {
    z.next_out = reinterpret_cast<Bytef*>(chunk.data());
    z.avail_out = static_cast<uInt>(chunk.size());
    int rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      // A file the sync program has not finished copying ends early: Z_BUF_ERROR with no input.
      return Fail(fmt::format("inflate: {}", rc == Z_BUF_ERROR ? "the file ends early"
                                                               : (z.msg ? z.msg : "damaged data")));
    }
    const size_t produced = chunk.size() - z.avail_out;
    total += produced;
    // Checked after every chunk, so a small file that inflates hugely is stopped within one chunk
    // past the limit.
    if (total > kMaxDocumentBytes) {
      return Fail(fmt::format("device document over {} bytes", kMaxDocumentBytes));
    }
    if (auto st = reader.Write(std::string_view(chunk.data(), produced)); !st) {
      return Fail(st.error());
    }
    if (rc == Z_STREAM_END) break;
    // With no input left and no output made, the stream cannot go on; without this check the loop
    // would spin forever.
    if (z.avail_in == 0 && produced == 0) return Fail("inflate: the file ends early");
  }
  auto data = reader.Finish();
  if (!data) return Fail(data.error());
  // The parsed document must also pass the row limits of an uploaded backup.
  if (auto st = store::checkBackup(*data); !st) return Fail(st.error());
  return data;
}

}  // namespace q9::sync
