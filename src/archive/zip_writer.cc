// The backup archive writer: one deflated entry with a data descriptor, plain or WinZip AES-256
// (AE-2). AE-2 entries leave the CRC-32 at 0 and rely on the HMAC-SHA1 code after the data, so a
// reader learns nothing about the content from the checksum.
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <zlib.h>

#include <array>
#include <cstring>

#include "archive/zip.h"

namespace q9::archive {
namespace {

constexpr std::uint32_t kLocalSig = 0x04034b50;
constexpr std::uint32_t kDescriptorSig = 0x08074b50;
constexpr std::uint32_t kCentralSig = 0x02014b50;
constexpr std::uint32_t kEndSig = 0x06054b50;
constexpr std::uint16_t kFlagEncrypted = 1 << 0;
constexpr std::uint16_t kFlagDescriptor = 1 << 3;
constexpr std::uint16_t kMethodDeflate = 8;
constexpr std::uint16_t kMethodAES = 99;
// WinZip AES-256: 16-byte salt, 32-byte keys, 2-byte verifier, 10-byte authentication code.
constexpr int kSaltLen = 16;
constexpr int kKeyLen = 32;
constexpr int kMacLen = 10;
constexpr int kRounds = 1000;

void Put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}
void Put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// MS-DOS date and time of t in local time; times before 1980 are written as 1980-01-01.
std::pair<std::uint16_t, std::uint16_t> DosDateTime(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  if (tm.tm_year < 80) return {static_cast<std::uint16_t>((1 << 5) | 1), 0};
  auto date =
      static_cast<std::uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
  auto time = static_cast<std::uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
  return {date, time};
}

Result<std::string> Deflate(std::string_view content) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Fail("deflate: cannot start");
  }
  std::string out;
  out.resize(deflateBound(&zs, content.size()));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
  zs.avail_in = static_cast<uInt>(content.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  size_t written = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return Fail(fmt::format("deflate: zlib error {}", rc));
  out.resize(written);
  return out;
}

// Encrypts data in place with WinZip AES-256 and returns salt + verifier + data + code.
Result<std::string> EncryptAE2(std::string data, std::string_view password) {
  std::array<unsigned char, kSaltLen> salt{};
  if (RAND_bytes(salt.data(), kSaltLen) != 1) return Fail("no random bytes for the salt");
  std::array<unsigned char, 2 * kKeyLen + 2> keys{};
  if (PKCS5_PBKDF2_HMAC_SHA1(password.data(), static_cast<int>(password.size()), salt.data(),
                             kSaltLen, kRounds, static_cast<int>(keys.size()), keys.data()) != 1) {
    return Fail("derive key failed");
  }
  const unsigned char* enc_key = keys.data();
  const unsigned char* mac_key = keys.data() + kKeyLen;

  // WinZip's counter mode: AES of a 16-byte little-endian counter starting at 1, XORed in.
  std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> ctx(EVP_CIPHER_CTX_new(),
                                                                 EVP_CIPHER_CTX_free);
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ecb(), nullptr, enc_key, nullptr) != 1) {
    return Fail("aes init failed");
  }
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  constexpr size_t kBatch = 4096;  // counter blocks encrypted per call
  std::string counters(kBatch * 16, '\0');
  std::string stream(kBatch * 16, '\0');
  std::uint64_t counter = 1;
  for (size_t pos = 0; pos < data.size(); pos += kBatch * 16) {
    size_t n = std::min(kBatch * 16, data.size() - pos);
    size_t blocks = (n + 15) / 16;
    std::memset(counters.data(), 0, blocks * 16);
    for (size_t b = 0; b < blocks; ++b, ++counter) {
      for (int i = 0; i < 8; ++i)
        counters[b * 16 + i] = static_cast<char>((counter >> (8 * i)) & 0xff);
    }
    int outl = 0;
    if (EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(stream.data()), &outl,
                          reinterpret_cast<const unsigned char*>(counters.data()),
                          static_cast<int>(blocks * 16)) != 1) {
      return Fail("aes encrypt failed");
    }
    for (size_t i = 0; i < n; ++i) data[pos + i] ^= stream[i];
  }

  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  if (!HMAC(EVP_sha1(), mac_key, kKeyLen, reinterpret_cast<const unsigned char*>(data.data()),
            data.size(), mac, &mac_len)) {
    return Fail("hmac failed");
  }
  std::string out;
  out.reserve(kSaltLen + 2 + data.size() + kMacLen);
  out.append(reinterpret_cast<const char*>(salt.data()), kSaltLen);
  out.append(reinterpret_cast<const char*>(keys.data() + 2 * kKeyLen), 2);
  out += data;
  out.append(reinterpret_cast<const char*>(mac), kMacLen);
  return out;
}

}  // namespace

Result<std::string> BuildSingleEntryZip(std::string_view name, std::string_view content,
                                        std::string_view password, std::time_t modified) {
  const bool encrypt = !password.empty();
  const auto [dos_date, dos_time] = DosDateTime(modified);
  const std::uint32_t crc = static_cast<std::uint32_t>(crc32_z(
      crc32_z(0, nullptr, 0), reinterpret_cast<const Bytef*>(content.data()), content.size()));

  // The AES extra field: vendor version 2 (AE-2), vendor "AE", strength 3 (256 bits), and the
  // method the data really uses.
  std::string extra;
  if (encrypt) {
    Put16(extra, 0x9901);
    Put16(extra, 7);
    Put16(extra, 2);
    extra += "AE";
    extra.push_back(3);
    Put16(extra, kMethodDeflate);
  }
  const std::uint16_t flags = kFlagDescriptor | (encrypt ? kFlagEncrypted : 0);
  const std::uint16_t method = encrypt ? kMethodAES : kMethodDeflate;
  const std::uint16_t needed = encrypt ? 51 : 20;
  // AE-2 puts 0 where the checksum would be; the HMAC code protects the data instead.
  const std::uint32_t stored_crc = encrypt ? 0 : crc;

  auto deflated = Deflate(content);
  if (!deflated) return Fail(Errorf("zip write: {}", deflated.error()));
  std::string data = std::move(*deflated);
  if (encrypt) {
    auto sealed = EncryptAE2(std::move(data), password);
    if (!sealed) return Fail(Errorf("zip write: {}", sealed.error()));
    data = std::move(*sealed);
  }
  if (content.size() >= 0xffffffffu || data.size() >= 0xffffffffu) {
    return Fail("zip write: entry too large for a ZIP archive without ZIP64");
  }
  const auto size = static_cast<std::uint32_t>(content.size());
  const auto comp_size = static_cast<std::uint32_t>(data.size());

  std::string out;
  out.reserve(data.size() + 2 * (name.size() + extra.size()) + 200);
  // Local header: sizes and checksum are left at 0 and follow the data in the descriptor.
  Put32(out, kLocalSig);
  Put16(out, needed);
  Put16(out, flags);
  Put16(out, method);
  Put16(out, dos_time);
  Put16(out, dos_date);
  Put32(out, 0);
  Put32(out, 0);
  Put32(out, 0);
  Put16(out, static_cast<std::uint16_t>(name.size()));
  Put16(out, static_cast<std::uint16_t>(extra.size()));
  out += name;
  out += extra;
  out += data;
  Put32(out, kDescriptorSig);
  Put32(out, stored_crc);
  Put32(out, comp_size);
  Put32(out, size);

  const auto central_offset = static_cast<std::uint32_t>(out.size());
  Put32(out, kCentralSig);
  Put16(out, (3 << 8) | 63);  // made by: Unix, format 6.3
  Put16(out, needed);
  Put16(out, flags);
  Put16(out, method);
  Put16(out, dos_time);
  Put16(out, dos_date);
  Put32(out, stored_crc);
  Put32(out, comp_size);
  Put32(out, size);
  Put16(out, static_cast<std::uint16_t>(name.size()));
  Put16(out, static_cast<std::uint16_t>(extra.size()));
  Put16(out, 0);               // comment
  Put16(out, 0);               // disk
  Put16(out, 0);               // internal attributes
  Put32(out, 0100600u << 16);  // a regular file readable by its owner only
  Put32(out, 0);               // local header offset
  out += name;
  out += extra;
  const auto central_size = static_cast<std::uint32_t>(out.size() - central_offset);
  if (out.size() >= 0xffffffffu) return Fail("zip close: archive too large without ZIP64");

  Put32(out, kEndSig);
  Put16(out, 0);
  Put16(out, 0);
  Put16(out, 1);
  Put16(out, 1);
  Put32(out, central_size);
  Put32(out, central_offset);
  Put16(out, 0);
  return out;
}

}  // namespace q9::archive
