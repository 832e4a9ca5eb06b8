/*
 * Makes and checks device ids and the hashes built on them. Random bytes become a lower-case
 * hexadecimal id. The id is kept in the store's settings beside a fingerprint of itself and the
 * machine id. On each call, EnsureDeviceId compares that fingerprint to decide whether to keep the
 * id or make a new one. ReadMachineId and HostName supply the machine's own identity to callers.
 */
#include "sync/identity.h"

#include <openssl/rand.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "core/log.h"
#include "core/strings.h"
#include "store/store.h"

namespace q9::sync {
namespace {

std::string Hex(const unsigned char* data, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    // The high nibble comes first, so byte 0xa7 gives "a7"; n bytes give 2n digits.
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 15];
  }
  return out;
}

}  // namespace

bool IsDeviceId(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    // Upper-case digits are refused, so an id has one spelling in file names and settings.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Result<std::string> NewDeviceId() {
  // 16 random bytes give the 32 digits that IsDeviceId requires.
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return Fail("no random bytes for a device id");
  return Hex(bytes, sizeof bytes);
}

std::string Sha256Hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return Hex(digest, sizeof digest);
}

std::string Fingerprint(std::string_view machine_id, std::string_view device_id) {
  std::string input;
  input.reserve(machine_id.size() + device_id.size() + 1);
  // The newline keeps the two parts apart, so shifting characters from one part to the other
  // changes the hash.
  input.append(machine_id).append("\n").append(device_id);
  return Sha256Hex(input);
}

std::string ReadMachineId(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    std::ifstream in(path);
    if (!in) continue;
    std::stringstream text;
    text << in.rdbuf();
    std::string id = TrimSpace(text.str());
    // A file that is empty or holds only whitespace is passed over for the next path.
    if (!id.empty()) return id;
  }
  return "";
}

std::string HostName() {
  char name[256] = {};
  // One byte is held back, so the name ends in a zero even when gethostname truncates it.
  if (gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

Result<std::string> EnsureDeviceId(store::Store& store, const Context& ctx,
                                   std::string_view machine_id) {
  auto id = store.GetMetaString(ctx, kDeviceIdKey);
  if (!id) return Fail(Errorf("read device id: {}", id.error()));
  auto fingerprint = store.GetMetaString(ctx, kDeviceFingerprintKey);
  if (!fingerprint) return Fail(Errorf("read device fingerprint: {}", fingerprint.error()));

  // A stored id in any other form counts as no id.
  const bool have = id->found && IsDeviceId(id->value);
  // Example: a database copied from another machine holds the id but a fingerprint made with that
  // machine's id, so the comparison fails and a new id is made.
  if (have && fingerprint->found && fingerprint->value == Fingerprint(machine_id, id->value)) {
    return id->value;
  }
  auto fresh = NewDeviceId();
  if (!fresh) return Fail(fresh.error());
  // The id and its fingerprint are written together, so an interrupted start never leaves an id
  // without the machine it belongs to.
  if (auto st = store.SetMetaStrings(ctx, {{kDeviceIdKey, *fresh},
                                           {kDeviceFingerprintKey, Fingerprint(machine_id, *fresh)}});
      !st) {
    return Fail(Errorf("store device id: {}", st.error()));
  }
  if (have) {
    log::Warn("this database was made on another computer; this computer takes a new device id",
              {{"previous", id->value}, {"device", *fresh}});
  } else {
    log::Info("device id made", {{"device", *fresh}});
  }
  return *fresh;
}

}  // namespace q9::sync
