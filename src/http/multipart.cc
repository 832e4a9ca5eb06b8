/*
 * Parses a multipart/form-data body as it arrives. Write appends each chunk to buf_ and runs a
 * state machine (body, after-boundary, headers, done) that consumes what it can and keeps the rest
 * for the next chunk. Headers decides where the next part's bytes go, and Emit sends them there.
 * Text values collect in value_ and are stored when the part's delimiter is found. File parts grow
 * in memory up to memory_limit_ and then move to an unnamed spill file. file_ points into files_,
 * and stays valid because std::map never moves its nodes; Finish tells whether the closing
 * boundary arrived.
 */
#include "http/multipart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/strings.h"

namespace q9::http {
namespace {

// A header block that grows past this without its blank line is rejected, so one part cannot make
// buf_ grow without limit.
constexpr size_t kMaxHeaderBlock = 16 * 1024;
// Cap on the summed bytes of all text values in the whole form, counted in Emit.
constexpr size_t kMaxValues = 1 << 20;

// The value of a parameter of a header such as `form-data; name="file"; filename="a.zip"`.
std::optional<std::string> Param(std::string_view header, std::string_view want) {
  // Parameters start after the first ';', so the media type is never taken as a name. Names are
  // lowercased, so want must be lowercase: on `form-data; name="file"; filename="a.zip"`, want
  // "filename" skips name and returns a.zip.
  size_t pos = header.find(';');
  while (pos != std::string_view::npos) {
    ++pos;
    while (pos < header.size() && (header[pos] == ' ' || header[pos] == '\t')) ++pos;
    size_t eq = header.find('=', pos);
    if (eq == std::string_view::npos) return std::nullopt;
    std::string name = LowerASCII(TrimSpace(header.substr(pos, eq - pos)));
    pos = eq + 1;
    std::string value;
    // Quoted value: a backslash makes the next character literal and the closing quote is not
    // copied; an unterminated quote takes the rest of the header.
    if (pos < header.size() && header[pos] == '"') {
      ++pos;
      while (pos < header.size() && header[pos] != '"') {
        if (header[pos] == '\\' && pos + 1 < header.size()) ++pos;
        value.push_back(header[pos++]);
      }
      pos = header.find(';', pos);
    } else {
      size_t end = header.find(';', pos);
      value = TrimSpace(header.substr(pos, end == std::string_view::npos ? end : end - pos));
      pos = end;
    }
    // The first parameter with the wanted name wins; later duplicates are never reached.
    if (name == want) return value;
  }
  return std::nullopt;
}

Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // write may store fewer bytes than asked, so the loop drops what was written and retries the
    // remainder; EINTR restarts the call.
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::FromErrno(errno, "write upload"));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

// An unnamed file readable by its owner only, gone when closed.
Result<int> SpillFile(const std::string& dir) {
  // O_TMPFILE on a directory path creates a file that has no name in it.
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  // File systems without unnamed files: a named one, unlinked at once.
  std::string path = dir + "/.q9-upload-XXXXXX";
  // mkostemp replaces the X's inside path, so the unlink below removes the file it actually
  // created.
  fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno(errno, "create upload file"));
  ::unlink(path.c_str());
  ::fchmod(fd, 0600);
  return fd;
}

}  // namespace

Result<std::unique_ptr<MultipartForm>> MultipartForm::Create(std::string_view content_type,
                                                             std::string spill_dir,
                                                             size_t memory_limit) {
  std::string type = LowerASCII(TrimSpace(content_type.substr(0, content_type.find(';'))));
  if (type != "multipart/form-data") return Fail("request Content-Type isn't multipart/form-data");
  auto boundary = Param(content_type, "boundary");
  // A boundary must be 1 to 70 characters long.
  if (!boundary || boundary->empty() || boundary->size() > 70) {
    return Fail("no multipart boundary param in Content-Type");
  }
  return std::unique_ptr<MultipartForm>(
      new MultipartForm(*boundary, std::move(spill_dir), memory_limit));
}

// delimiter_ includes the CRLF before the dashes, so a part's bytes never include the line break
// that ends them.
MultipartForm::MultipartForm(std::string boundary, std::string spill_dir, size_t memory_limit)
    : delimiter_("\r\n--" + boundary),
      spill_dir_(std::move(spill_dir)),
      memory_limit_(memory_limit) {
  // The first boundary may open the body without a line break before it.
  buf_ = "\r\n";
}

// Only spilled files have fd >= 0; in-memory files are skipped.
MultipartForm::~MultipartForm() {
  for (auto& [name, file] : files_) {
    if (file.fd >= 0) ::close(file.fd);
  }
}

const MultipartForm::File* MultipartForm::FileField(std::string_view name) const {
  auto it = files_.find(name);
  return it == files_.end() ? nullptr : &it->second;
}

std::string MultipartForm::Value(std::string_view name) const {
  auto it = values_.find(name);
  return it == values_.end() ? "" : it->second;
}

Status MultipartForm::Emit(std::string_view data) {
  if (data.empty()) return Ok();
  switch (target_) {
    case Target::kDrop:
      return Ok();
    case Target::kValue:
      values_size_ += data.size();
      if (values_size_ > kMaxValues) return Fail("multipart: message too large");
      value_.append(data);
      return Ok();
    case Target::kFile:
      file_->size += data.size();
      // Stays in memory while the whole file still fits: with a limit of 10, 8 bytes held and a
      // 5-byte chunk, 13 > 10 so the file spills.
      if (file_->fd < 0 && file_->memory.size() + data.size() <= memory_limit_) {
        file_->memory.append(data);
        return Ok();
      }
      // On the first overflow the held bytes go to the new file before the chunk, keeping order,
      // and the memory is released; after that fd >= 0 sends every chunk straight to the file.
      if (file_->fd < 0) {
        auto fd = SpillFile(spill_dir_);
        if (!fd) return Fail(fd.error());
        file_->fd = *fd;
        if (auto st = WriteAll(file_->fd, file_->memory); !st) return st;
        file_->memory = std::string();
      }
      return WriteAll(file_->fd, data);
  }
  return Ok();
}

// Only Content-Disposition matters; when it appears more than once the last one is used.
Status MultipartForm::Headers(std::string_view block) {
  std::string disposition;
  while (!block.empty()) {
    size_t eol = block.find("\r\n");
    std::string_view line = block.substr(0, eol);
    block = eol == std::string_view::npos ? std::string_view() : block.substr(eol + 2);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return Fail("multipart: malformed MIME header line");
    if (LowerASCII(TrimSpace(line.substr(0, colon))) == "content-disposition") {
      disposition = TrimSpace(line.substr(colon + 1));
    }
  }
  // Reset before deciding, so a part rejected below sends its bytes to kDrop instead of to the
  // previous part's target.
  target_ = Target::kDrop;
  file_ = nullptr;
  value_.clear();
  std::string type = LowerASCII(
      TrimSpace(std::string_view(disposition).substr(0, std::string_view(disposition).find(';'))));
  if (type != "form-data") return Ok();
  auto name = Param(disposition, "name");
  if (!name || name->empty()) return Ok();
  part_name_ = *name;
  auto filename = Param(disposition, "filename");
  if (filename && !filename->empty()) {
    // A later file part with the same name keeps kDrop, so its bytes are discarded.
    if (files_.contains(part_name_)) return Ok();  // the first file of a name counts
    File& f = files_[part_name_];
    f.filename = *filename;
    file_ = &f;
    target_ = Target::kFile;
  } else {
    // A part without a non-empty filename, filename="" included, is a text value.
    target_ = Target::kValue;
  }
  return Ok();
}

Status MultipartForm::Write(std::string_view data) {
  if (state_ == State::kDone) return Ok();  // the epilogue is dropped
  buf_.append(data);
  size_t pos = 0;
  auto consumed = [&] { buf_.erase(0, pos); };
  while (true) {
    std::string_view rest = std::string_view(buf_).substr(pos);
    if (state_ == State::kBody) {
      size_t at = rest.find(delimiter_);
      if (at == std::string_view::npos) {
        // Keep what could be the start of a delimiter; pass on the rest.
        size_t keep = std::min(rest.size(), delimiter_.size() - 1);
        if (!preamble_) {
          if (auto st = Emit(rest.substr(0, rest.size() - keep)); !st) return st;
        }
        pos += rest.size() - keep;
        consumed();
        return Ok();
      }
      if (!preamble_) {
        if (auto st = Emit(rest.substr(0, at)); !st) return st;
        // A value is stored only once its delimiter is seen, and only for the first part of that
        // name.
        if (target_ == Target::kValue && !values_.contains(part_name_)) {
          values_[part_name_] = value_;
        }
      }
      preamble_ = false;
      pos += at + delimiter_.size();
      state_ = State::kAfterBoundary;
      continue;
    }
    if (state_ == State::kAfterBoundary) {
      // Two bytes are needed to tell the closing "--" from a line break.
      if (rest.size() < 2) break;
      if (rest.starts_with("--")) {
        state_ = State::kDone;
        buf_.clear();
        return Ok();
      }
      // Transport padding may follow the boundary before its line break.
      size_t eol = rest.find("\r\n");
      if (eol == std::string_view::npos) {
        if (rest.size() > 256) return Fail("multipart: boundary line too long");
        break;
      }
      if (!TrimSpace(rest.substr(0, eol)).empty()) return Fail("multipart: malformed boundary");
      pos += eol + 2;
      state_ = State::kHeaders;
      continue;
    }
    if (state_ == State::kHeaders) {
      // A CRLF right after the boundary line means a part with no headers; otherwise the block
      // ends at the blank line, which Headers does not see.
      size_t end = rest.starts_with("\r\n") ? 0 : rest.find("\r\n\r\n");
      if (end == std::string_view::npos) {
        if (rest.size() > kMaxHeaderBlock) return Fail("multipart: part headers too large");
        break;
      }
      if (auto st = Headers(rest.substr(0, end)); !st) return st;
      pos += end + (end == 0 ? 2 : 4);
      state_ = State::kBody;
      continue;
    }
    break;
  }
  // Drops what was processed; an unfinished boundary line or header block stays in buf_ for the
  // next Write.
  consumed();
  return Ok();
}

Status MultipartForm::Finish() {
  // Any state but kDone, including a body that never reached its first boundary, means the message
  // was cut short.
  if (state_ != State::kDone) return Fail("multipart: NextPart: unexpected EOF");
  return Ok();
}

}  // namespace q9::http
