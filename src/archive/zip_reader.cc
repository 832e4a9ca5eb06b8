// The archive reader: the central directory (ZIP64 fields included), each local header checked
// against its central entry so that an archive cannot show one thing to this reader and another
// to a tool that walks local headers, and entries decrypted (WinZip AES of any strength, or the
// traditional PKWARE cipher) and inflated as they are read. Nothing trusts a declared size: the
// caller counts what comes out.
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cstring>

#include "archive/zip.h"

namespace q9::archive {
namespace {

// Record signatures are compared with Get32 of a record's first four bytes, which reads them
// little-endian.
constexpr std::uint32_t kLocalSig = 0x04034b50;
constexpr std::uint32_t kCentralSig = 0x02014b50;
constexpr std::uint32_t kEndSig = 0x06054b50;
constexpr std::uint32_t kEnd64LocatorSig = 0x07064b50;
constexpr std::uint32_t kEnd64Sig = 0x06064b50;
constexpr std::uint16_t kMethodStore = 0;
constexpr std::uint16_t kMethodDeflate = 8;
// An entry with method 99 is WinZip AES; the method of its data sits in the AES extra field.
constexpr std::uint16_t kMethodAES = 99;
// Only the first 10 bytes of the HMAC-SHA1 result are stored after the ciphertext and compared.
constexpr int kMacLen = 10;
// The amount of compressed input fetched per refill of the inflater.
constexpr size_t kChunk = 64 * 1024;

// Reads byte by byte, so neither alignment nor host byte order matters; the bytes 50 4b 03 04 give
// 0x04034b50.
std::uint16_t Get16(const char* p) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(p[0]) |
                                    (static_cast<unsigned char>(p[1]) << 8));
}
std::uint32_t Get32(const char* p) {
  return static_cast<std::uint32_t>(Get16(p)) | (static_cast<std::uint32_t>(Get16(p + 2)) << 16);
}
std::uint64_t Get64(const char* p) {
  return static_cast<std::uint64_t>(Get32(p)) | (static_cast<std::uint64_t>(Get32(p + 4)) << 32);
}

Error Bad(std::string_view what) { return Error(fmt::format("zip: {}", what)); }
Error NotZip() { return Error("zip: not a valid zip file"); }

class MemorySource final : public ZipSource {
 public:
  explicit MemorySource(std::string_view data) : data_(data) {}
  std::uint64_t Size() const override { return data_.size(); }
  Status ReadAt(std::uint64_t offset, char* buf, size_t n) const override {
    // The bound is written as n > size - offset, so offset + n can never overflow; with a 100-byte
    // buffer, offset 90 and n 20 fail.
    if (offset > data_.size() || n > data_.size() - offset) return Fail(Bad("unexpected EOF"));
    std::memcpy(buf, data_.data() + offset, n);
    return Ok();
  }

 private:
  std::string_view data_;
};

class FileSource final : public ZipSource {
 public:
  FileSource(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  std::uint64_t Size() const override { return size_; }
  Status ReadAt(std::uint64_t offset, char* buf, size_t n) const override {
    if (offset > size_ || n > size_ - offset) return Fail(Bad("unexpected EOF"));
    while (n > 0) {
      // pread may return fewer bytes than asked, so the loop advances until all n bytes are in;
      // EINTR retries, and 0 means the file is shorter than the size given.
      ssize_t got = ::pread(fd_, buf, n, static_cast<off_t>(offset));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return Fail(Error::FromErrno(errno, "zip: read"));
      if (got == 0) return Fail(Bad("unexpected EOF"));
      buf += got;
      n -= static_cast<size_t>(got);
      offset += static_cast<std::uint64_t>(got);
    }
    return Ok();
  }

 private:
  int fd_;
  std::uint64_t size_;
};

// The extra fields of a header: ZIP64 sizes and offset, and the WinZip AES record.
struct Extras {
  bool has_aes = false;
  int aes_version = 0;
  int aes_strength = 0;
  std::uint16_t aes_method = 0;
};

// Walks the records of id and length. A length running past the field is an error, and unknown ids
// are skipped. The ZIP64 record is applied only when a size pointer is given.
Status ParseExtras(std::string_view extra, std::uint64_t* size, std::uint64_t* csize,
                   std::uint64_t* offset, Extras* out) {
  while (extra.size() >= 4) {
    std::uint16_t id = Get16(extra.data());
    std::uint16_t len = Get16(extra.data() + 2);
    if (len > extra.size() - 4) return Fail(Bad("malformed extra field"));
    std::string_view body = extra.substr(4, len);
    if (id == 0x0001 && size) {
      // Only the fields whose 32-bit value is the escape appear, in this order.
      for (std::uint64_t* field : {size, csize, offset}) {
        if (*field != 0xffffffffu) continue;
        if (body.size() < 8) return Fail(Bad("malformed zip64 extra field"));
        *field = Get64(body.data());
        body.remove_prefix(8);
      }
    } else if (id == 0x9901) {
      // The AES record holds a 2-byte version, the letters "AE", a 1-byte strength and the 2-byte
      // inner method, 7 bytes in all.
      if (len < 7 || body[2] != 'A' || body[3] != 'E')
        return Fail(Bad("malformed AES extra field"));
      out->has_aes = true;
      out->aes_version = Get16(body.data());
      out->aes_strength = static_cast<unsigned char>(body[4]);
      out->aes_method = Get16(body.data() + 5);
    }
    extra.remove_prefix(4 + len);
  }
  return Ok();
}

// The CRC-32 table of the traditional PKWARE cipher's key schedule.
const std::array<std::uint32_t, 256>& CrcTable() {
  // Built on first use; the initialization of a function-local static runs once, even under
  // concurrent first calls.
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  return table;
}

// The traditional PKWARE stream cipher.
class PkwareCipher {
 public:
  explicit PkwareCipher(std::string_view password) {
    for (char c : password) Update(static_cast<unsigned char>(c));
  }
  // Each keystream byte comes from keys_[2], and the keys are then updated with the plaintext
  // byte. Every byte must therefore be decrypted exactly once, in stream order.
  void Decrypt(char* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      std::uint32_t t = (keys_[2] | 2) & 0xffff;
      auto plain = static_cast<unsigned char>(static_cast<unsigned char>(p[i]) ^
                                              (((t * (t ^ 1)) >> 8) & 0xff));
      Update(plain);
      p[i] = static_cast<char>(plain);
    }
  }

 private:
  static std::uint32_t Crc(std::uint32_t crc, unsigned char b) {
    return CrcTable()[(crc ^ b) & 0xff] ^ (crc >> 8);
  }
  void Update(unsigned char c) {
    keys_[0] = Crc(keys_[0], c);
    keys_[1] = (keys_[1] + (keys_[0] & 0xff)) * 134775813u + 1;
    keys_[2] = Crc(keys_[2], static_cast<unsigned char>(keys_[1] >> 24));
  }
  std::uint32_t keys_[3] = {0x12345678u, 0x23456789u, 0x34567890u};
};

// WinZip AES: AES in counter mode with a little-endian counter from 1, and HMAC-SHA1 over the
// ciphertext.
class AesCipher {
 public:
  ~AesCipher() {
    if (ctx_) EVP_CIPHER_CTX_free(ctx_);
    if (mac_) EVP_MAC_CTX_free(mac_);
    if (mac_type_) EVP_MAC_free(mac_type_);
  }
  // Derives the keys; an error containing "invalid password" when the verifier differs.
  Status Init(std::string_view password, int strength, std::string_view salt,
              std::string_view verifier) {
    // Strength 1, 2 or 3 gives a key of 16, 24 or 32 bytes.
    const int key_len = 8 + 8 * strength;  // 16, 24, 32
    // The PBKDF2 output is the AES key, then the HMAC key, then a 2-byte password verifier;
    // strength 3 gives 66 bytes, with the verifier at offset 64.
    std::vector<unsigned char> keys(2 * key_len + 2);
    if (PKCS5_PBKDF2_HMAC_SHA1(password.data(), static_cast<int>(password.size()),
                               reinterpret_cast<const unsigned char*>(salt.data()),
                               static_cast<int>(salt.size()), 1000, static_cast<int>(keys.size()),
                               keys.data()) != 1) {
      return Fail(Bad("derive key failed"));
    }
    // A wrong password is rejected here, from the verifier alone, before any entry data is read.
    if (std::memcmp(keys.data() + 2 * key_len, verifier.data(), 2) != 0) {
      return Fail(Bad("invalid password"));
    }
    // ECB only encrypts the counter blocks into keystream; the counter mode itself is done by hand
    // in Decrypt.
    const EVP_CIPHER* cipher = strength == 1   ? EVP_aes_128_ecb()
                               : strength == 2 ? EVP_aes_192_ecb()
                                               : EVP_aes_256_ecb();
    ctx_ = EVP_CIPHER_CTX_new();
    mac_type_ = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    mac_ = mac_type_ ? EVP_MAC_CTX_new(mac_type_) : nullptr;
    char digest[] = "SHA1";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0),
                           OSSL_PARAM_construct_end()};
    if (!ctx_ || !mac_ || EVP_EncryptInit_ex(ctx_, cipher, nullptr, keys.data(), nullptr) != 1 ||
        EVP_MAC_init(mac_, keys.data() + key_len, static_cast<size_t>(key_len), params) != 1) {
      return Fail(Bad("aes init failed"));
    }
    // Padding is off because every block passed in is exactly 16 bytes.
    EVP_CIPHER_CTX_set_padding(ctx_, 0);
    return Ok();
  }
  Status Decrypt(char* p, size_t n) {
    // The MAC covers the ciphertext, so it is updated before the bytes are decrypted in place.
    EVP_MAC_update(mac_, reinterpret_cast<const unsigned char*>(p), n);
    for (size_t i = 0; i < n; ++i) {
      // used_ starts at 16, so the first byte triggers the block for counter 1. The counter fills
      // the block's first 8 bytes little-endian, and the rest stay zero.
      if (used_ == 16) {
        unsigned char block[16] = {};
        for (int k = 0; k < 8; ++k)
          block[k] = static_cast<unsigned char>((counter_ >> (8 * k)) & 0xff);
        ++counter_;
        int outl = 0;
        if (EVP_EncryptUpdate(ctx_, stream_, &outl, block, 16) != 1) {
          return Fail(Bad("aes decrypt failed"));
        }
        used_ = 0;
      }
      p[i] = static_cast<char>(p[i] ^ stream_[used_++]);
    }
    return Ok();
  }
  bool MacMatches(std::string_view code) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    size_t len = 0;
    // Finalizing consumes the MAC context, so this can be asked once; the comparison takes the
    // same time wherever the bytes differ.
    if (EVP_MAC_final(mac_, mac, &len, sizeof mac) != 1) return false;
    return len >= kMacLen && CRYPTO_memcmp(mac, code.data(), kMacLen) == 0;
  }

 private:
  EVP_CIPHER_CTX* ctx_ = nullptr;
  EVP_MAC* mac_type_ = nullptr;
  EVP_MAC_CTX* mac_ = nullptr;
  std::uint64_t counter_ = 1;
  unsigned char stream_[16] = {};
  int used_ = 16;
};

class EntryReader final : public ZipEntryReader {
 public:
  EntryReader(const ZipSource& source, const ZipEntry& entry)
      : source_(source), entry_(entry), pos_(entry.data_offset), left_(entry.compressed_size) {}
  ~EntryReader() override {
    if (inflating_) inflateEnd(&zs_);
  }

  // Checks the data method, then consumes and checks any encryption header, then sets up
  // inflating. Data reads start where the header ended.
  Status Start(std::string_view password) {
    if (entry_.method != kMethodStore && entry_.method != kMethodDeflate) {
      return Fail(Error(fmt::format("zip: unsupported compression method {}", entry_.method)));
    }
    check_crc_ = true;
    if (entry_.encrypted && entry_.aes_strength > 0) {
      if (entry_.aes_strength < 1 || entry_.aes_strength > 3)
        return Fail(Bad("unknown AES strength"));
      // The salt is 8, 12 or 16 bytes for strength 1, 2 or 3. The entry must also hold the 2-byte
      // verifier and the 10-byte code.
      const size_t salt_len = 4 + 4 * static_cast<size_t>(entry_.aes_strength);
      if (left_ < salt_len + 2 + kMacLen) return Fail(Bad("encrypted entry too short"));
      std::string head(salt_len + 2, '\0');
      if (auto st = source_.ReadAt(pos_, head.data(), head.size()); !st) return st;
      pos_ += head.size();
      // The code at the end is taken off left_ now, so left_ counts ciphertext only, and Finish
      // finds the code at pos_.
      left_ -= head.size() + kMacLen;
      aes_ = std::make_unique<AesCipher>();
      if (auto st =
              aes_->Init(password, entry_.aes_strength, std::string_view(head).substr(0, salt_len),
                         std::string_view(head).substr(salt_len));
          !st) {
        return st;
      }
      // AE-2 leaves the checksum at 0; the authentication code stands in for it.
      check_crc_ = entry_.aes_version != 2;
    } else if (entry_.encrypted) {
      // The 12-byte header goes through the same cipher instance as the data, so the cipher's
      // state carries on into the data.
      if (left_ < 12) return Fail(Bad("encrypted entry too short"));
      char head[12];
      if (auto st = source_.ReadAt(pos_, head, 12); !st) return st;
      pos_ += 12;
      left_ -= 12;
      pkware_ = std::make_unique<PkwareCipher>(password);
      pkware_->Decrypt(head, 12);
      // The last header byte repeats the checksum's high byte, or with sizes after the data the
      // high byte of the modification time.
      auto check = static_cast<unsigned char>((entry_.flags & 0x8) ? (entry_.dos_time >> 8)
                                                                   : (entry_.crc >> 24));
      if (static_cast<unsigned char>(head[11]) != check) return Fail(Bad("invalid password"));
    }
    if (entry_.method == kMethodDeflate) {
      // A window of -15 tells zlib the data is raw deflate, with no zlib header or trailer.
      if (inflateInit2(&zs_, -15) != Z_OK) return Fail(Bad("inflate init failed"));
      inflating_ = true;
    }
    crc_ = crc32_z(0, nullptr, 0);
    return Ok();
  }

  Result<size_t> Read(char* buf, size_t n) override {
    // After the end has been checked, or for an empty buffer, the answer is 0.
    if (done_ || n == 0) return 0;
    size_t out = 0;
    if (!inflating_) {
      size_t take = static_cast<size_t>(std::min<std::uint64_t>(n, left_));
      if (take > 0) {
        auto got = Fetch(buf, take);
        if (!got) return Fail(got.error());
        out = take;
      }
    } else {
      zs_.next_out = reinterpret_cast<Bytef*>(buf);
      // avail_out is a uInt, so one call fills at most 1 GiB of the buffer.
      zs_.avail_out = static_cast<uInt>(std::min<size_t>(n, 1u << 30));
      // Loops while nothing has been produced yet, refilling input as needed; running out of entry
      // data before the deflate stream ends is an error.
      while (zs_.avail_out == static_cast<uInt>(std::min<size_t>(n, 1u << 30))) {
        if (zs_.avail_in == 0) {
          size_t take = static_cast<size_t>(std::min<std::uint64_t>(kChunk, left_));
          if (take == 0) return Fail(Bad("unexpected EOF"));
          in_.resize(take);
          auto got = Fetch(in_.data(), take);
          if (!got) return Fail(got.error());
          zs_.next_in = reinterpret_cast<Bytef*>(in_.data());
          zs_.avail_in = static_cast<uInt>(take);
        }
        int rc = inflate(&zs_, Z_NO_FLUSH);
        if (rc == Z_STREAM_END) {
          stream_end_ = true;
          break;
        }
        // Z_BUF_ERROR only means no progress with the current buffers, so the loop refills and
        // tries again.
        if (rc != Z_OK && rc != Z_BUF_ERROR) return Fail(Bad("invalid deflate data"));
      }
      out = std::min<size_t>(n, 1u << 30) - zs_.avail_out;
    }
    // The checksum runs over the plaintext handed back, so it covers the whole entry only if the
    // caller reads to the end.
    crc_ = crc32_z(crc_, reinterpret_cast<const Bytef*>(buf), out);
    // The end is the deflate stream's end, or the last stored byte. Finish sets done_, so it runs
    // once.
    if ((inflating_ && stream_end_) || (!inflating_ && left_ == 0)) {
      if (auto st = Finish(); !st) return Fail(st.error());
    }
    return out;
  }

 private:
  // Reads n raw bytes of the entry's data and decrypts them.
  Status Fetch(char* buf, size_t n) {
    if (auto st = source_.ReadAt(pos_, buf, n); !st) return st;
    pos_ += n;
    left_ -= n;
    if (aes_) return aes_->Decrypt(buf, n);
    if (pkware_) pkware_->Decrypt(buf, n);
    return Ok();
  }

  Status Finish() {
    done_ = true;
    if (aes_) {
      // Whatever deflate left unread still belongs to the authenticated data.
      std::string rest(static_cast<size_t>(left_), '\0');
      if (left_ > 0 && !Fetch(rest.data(), rest.size())) return Fail(Bad("unexpected EOF"));
      char code[kMacLen];
      if (auto st = source_.ReadAt(pos_, code, kMacLen); !st) return st;
      if (!aes_->MacMatches(std::string_view(code, kMacLen))) {
        return Fail(Bad("MAC verification failed"));
      }
    }
    // Skipped for AE-2, whose stored checksum is 0.
    if (check_crc_ && crc_ != entry_.crc) return Fail(Bad("checksum error"));
    return Ok();
  }

  const ZipSource& source_;
  const ZipEntry entry_;
  std::uint64_t pos_;
  std::uint64_t left_;  // raw data bytes still unread (without the AES code)
  std::unique_ptr<AesCipher> aes_;
  std::unique_ptr<PkwareCipher> pkware_;
  z_stream zs_{};
  bool inflating_ = false;
  bool stream_end_ = false;
  bool done_ = false;
  bool check_crc_ = true;
  std::uint32_t crc_ = 0;
  std::string in_;
};

}  // namespace

Result<std::unique_ptr<ZipReader>> ZipReader::OpenMemory(std::string_view data) {
  return Read(std::make_unique<MemorySource>(data));
}

Result<std::unique_ptr<ZipReader>> ZipReader::OpenFile(int fd, std::uint64_t size) {
  return Read(std::make_unique<FileSource>(fd, size));
}

// Finds the end record, switches to the ZIP64 end record when its fields are escaped, and reads
// the central directory. Each entry's local header is checked and its data bounded, and the first
// failure fails the whole archive.
Result<std::unique_ptr<ZipReader>> ZipReader::Read(std::unique_ptr<ZipSource> source) {
  const std::uint64_t size = source->Size();
  if (size < 22) return Fail(NotZip());
  // The end record sits in the last 22 bytes plus at most a 65535-byte comment.
  const std::uint64_t tail_len = std::min<std::uint64_t>(size, 22 + 65535);
  std::string tail(static_cast<size_t>(tail_len), '\0');
  if (auto st = source->ReadAt(size - tail_len, tail.data(), tail.size()); !st)
    return Fail(st.error());
  std::int64_t end_at = -1;
  // Scans backward from the last place a 22-byte record fits. A signature counts only if its
  // comment length fits in the bytes after it, so a signature inside a comment is less likely to
  // be taken.
  for (std::int64_t i = static_cast<std::int64_t>(tail.size()) - 22; i >= 0; --i) {
    if (Get32(tail.data() + i) == kEndSig &&
        static_cast<std::uint64_t>(i) + 22 + Get16(tail.data() + i + 20) <= tail.size()) {
      end_at = i;
      break;
    }
  }
  if (end_at < 0) return Fail(NotZip());
  const char* end = tail.data() + end_at;
  std::uint64_t count = Get16(end + 10);
  std::uint64_t cd_size = Get32(end + 12);
  std::uint64_t cd_offset = Get32(end + 16);
  const std::uint64_t end_pos = size - tail_len + static_cast<std::uint64_t>(end_at);
  // Any escaped field means the archive is ZIP64. Without a locator 20 bytes before the end
  // record, the 32-bit values stay as they are.
  if (count == 0xffff || cd_size == 0xffffffffu || cd_offset == 0xffffffffu) {
    // ZIP64: the locator right before the end record points at the larger end record.
    if (end_pos < 20) return Fail(NotZip());
    char locator[20];
    if (auto st = source->ReadAt(end_pos - 20, locator, 20); !st) return Fail(st.error());
    if (Get32(locator) == kEnd64LocatorSig) {
      std::uint64_t at = Get64(locator + 8);
      char end64[56];
      // The ZIP64 end record gives the entry count at offset 32, the directory size at 40 and the
      // directory offset at 48.
      if (auto st = source->ReadAt(at, end64, 56); !st) return Fail(st.error());
      if (Get32(end64) != kEnd64Sig) return Fail(NotZip());
      count = Get64(end64 + 32);
      cd_size = Get64(end64 + 40);
      cd_offset = Get64(end64 + 48);
    }
  }
  // Written with a subtraction, so cd_offset + cd_size cannot overflow.
  if (cd_offset > size || cd_size > size - cd_offset) return Fail(NotZip());
  // Each central header takes at least 46 bytes, so 65535 entries need at least 3,014,610 bytes of
  // directory. The count limit also keeps count * 46 from overflowing.
  if (count > kMaxZipEntries || count * 46 > cd_size) return Fail(Bad("too many entries"));

  std::string cd(static_cast<size_t>(cd_size), '\0');
  if (auto st = source->ReadAt(cd_offset, cd.data(), cd.size()); !st) return Fail(st.error());
  std::unique_ptr<ZipReader> reader(new ZipReader());
  size_t p = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    // The directory size was bounded above, so the reads below stay inside cd.
    if (cd.size() - p < 46 || Get32(cd.data() + p) != kCentralSig) return Fail(NotZip());
    const char* h = cd.data() + p;
    ZipEntry e;
    e.index = i;
    e.flags = Get16(h + 8);
    std::uint16_t method = Get16(h + 10);
    e.dos_time = Get16(h + 12);
    e.crc = Get32(h + 16);
    e.compressed_size = Get32(h + 20);
    e.size = Get32(h + 24);
    std::uint16_t name_len = Get16(h + 28);
    std::uint16_t extra_len = Get16(h + 30);
    std::uint16_t comment_len = Get16(h + 32);
    // The local header offset is passed to ParseExtras, so a ZIP64 record can replace an escaped
    // value.
    std::uint64_t local = Get32(h + 42);
    if (cd.size() - p - 46 < static_cast<size_t>(name_len) + extra_len + comment_len) {
      return Fail(NotZip());
    }
    e.name.assign(h + 46, name_len);
    Extras extras;
    if (auto st = ParseExtras(std::string_view(h + 46 + name_len, extra_len), &e.size,
                              &e.compressed_size, &local, &extras);
        !st) {
      return Fail(st.error());
    }
    p += 46 + name_len + extra_len + comment_len;
    e.directory = e.name.ends_with('/');
    e.encrypted = e.flags & 1;
    e.method = method;
    if (method == kMethodAES) {
      if (!extras.has_aes || !e.encrypted) return Fail(Bad("AES entry without its extra field"));
      e.method = extras.aes_method;
      e.aes_strength = extras.aes_strength;
      e.aes_version = extras.aes_version;
    }

    // The local header must say what the central directory says.
    char lh[30];
    // The raw method is compared, so an AES entry must show 99 in both headers. Flag bits 0 and 3
    // (encryption, and sizes after the data) must match too.
    if (local > size || !source->ReadAt(local, lh, 30) || Get32(lh) != kLocalSig) {
      return Fail(Bad(fmt::format("entry {}: bad local header", Quote(e.name))));
    }
    std::uint16_t local_name_len = Get16(lh + 26);
    std::uint16_t local_extra_len = Get16(lh + 28);
    std::string local_name(local_name_len, '\0');
    if (!source->ReadAt(local + 30, local_name.data(), local_name.size())) {
      return Fail(Bad(fmt::format("entry {}: bad local header", Quote(e.name))));
    }
    std::uint16_t local_flags = Get16(lh + 6);
    bool agree =
        local_name == e.name && Get16(lh + 8) == method && (local_flags & 0x9) == (e.flags & 0x9);
    // Without sizes after the data, the local checksum and compressed size must match too;
    // 0xffffffff is accepted for a ZIP64 local size.
    if (agree && !(local_flags & 0x8)) {
      std::uint32_t local_csize = Get32(lh + 18);
      agree = Get32(lh + 14) == Get32(h + 16) &&
              (local_csize == 0xffffffffu || local_csize == e.compressed_size);
    }
    if (!agree) {
      return Fail(Bad(fmt::format("entry {}: local header disagrees with the central directory",
                                  Quote(e.name))));
    }
    // The data starts after the local header's own name and extra lengths, which may differ from
    // the central ones.
    e.data_offset = local + 30 + local_name_len + local_extra_len;
    if (e.data_offset > size || e.compressed_size > size - e.data_offset) {
      return Fail(Bad(fmt::format("entry {}: data beyond the end of the archive", Quote(e.name))));
    }
    reader->entries_.push_back(std::move(e));
  }
  // The source joins the reader only once every entry has passed; on any failure it is destroyed
  // with this function.
  reader->source_ = std::move(source);
  return reader;
}

Result<std::unique_ptr<ZipEntryReader>> ZipReader::Open(const ZipEntry& entry,
                                                        std::string_view password) {
  // The entry reader keeps a reference to the source, so this ZipReader must outlive it; the entry
  // is copied.
  auto reader = std::make_unique<EntryReader>(*source_, entry);
  if (auto st = reader->Start(password); !st) return Fail(st.error());
  return std::unique_ptr<ZipEntryReader>(std::move(reader));
}

}  // namespace q9::archive
