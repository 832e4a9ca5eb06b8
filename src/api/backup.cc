// The export download and the backup and restore endpoints. A backup is a ZIP archive holding the
// export document as its one entry, optionally sealed with WinZip AES-256; a restore reads an
// uploaded archive as a stream (memory up to 32 MiB, an unnamed file in the data directory
// beyond), checks it, and either summarises it (a dry run) or merges it in one transaction.
#include <boost/json.hpp>
#include <ctime>
#include <filesystem>

#include "api/export_doc.h"
#include "api/json.h"
#include "api/middleware.h"
#include "api/server.h"
#include "api/website_entry.h"
#include "archive/zip.h"
#include "core/strings.h"
#include "http/multipart.h"
#include "store/store.h"

namespace q9::api {
namespace {

constexpr size_t kUploadLimit = 268'435'456;    // 256 MiB of request body
constexpr size_t kUploadMemory = 33'554'432;    // kept in memory; beyond, in a file
constexpr size_t kDocumentLimit = 268'435'456;  // inflated bytes of the entry read at most
constexpr const char* kBackupEntry = "q9-backup.json";

// The restore's two prepared answers: `error`, then `code`.
void writeErrorBody(http::Response& res, const char* message, const char* code) {
  boost::json::object body;
  body["error"] = message;
  body["code"] = code;
  writeJSON(res, 400, body);
}

bool IsBackupLimit(const Error& err) {
  return Is(err, store::ErrBackupRowLimit()) || Is(err, store::ErrBackupTextLimit());
}

std::string DownloadName(std::time_t now, bool protected_archive) {
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  return fmt::format("q9-backup-{}{}.zip", stamp, protected_archive ? "-protected" : "");
}

}  // namespace

Result<std::string> buildBackupZip(std::string_view json, std::string_view password) {
  return archive::BuildSingleEntryZip(kBackupEntry, json, password, std::time(nullptr));
}

const archive::ZipEntry* pickBackupJSONEntry(const archive::ZipReader& zip) {
  const archive::ZipEntry* fallback = nullptr;
  for (const archive::ZipEntry& entry : zip.Entries()) {
    if (entry.directory) continue;
    if (entry.name == kBackupEntry) return &entry;
    if (!fallback && LowerASCII(entry.name).ends_with(".json")) fallback = &entry;
  }
  return fallback;
}

bool isPasswordError(const Error& err) {
  const std::string& m = err.message();
  return m.find("invalid password") != std::string::npos ||
         m.find("wrong password") != std::string::npos ||
         m.find("MAC verification failed") != std::string::npos;
}

void Server::exportDocument(http::Request& req, http::Response& res) {
  auto data = options_.store->Export(req.ctx);
  if (!data) return writeError(res, 500, data.error());
  res.status = 200;
  res.headers.Set("Content-Type", "application/json");
  res.headers.Set("Cache-Control", "no-store");
  res.headers.Set("Content-Disposition", "attachment; filename=\"q9-export.json\"");
  std::string body = WriteExportDocument(*data);
  body += '\n';
  res.SetBody(std::move(body));
}

void Server::backup(http::Request& req, http::Response& res) {
  std::string password;
  const std::string length = req.headers.Get("Content-Length");
  const bool has_body = req.headers.Has("Transfer-Encoding") || (!length.empty() && length != "0");
  if (has_body) {
    if (auto st = decodeJSON(res, req, {Bind("password", &password)}); !st) {
      return writeError(res, 400, st.error());
    }
  }
  auto data = options_.store->Export(req.ctx);
  if (!data) return writeError(res, 500, data.error());
  std::string json = WriteExportDocument(*data);
  data = store::ExportData();  // the document is all that is needed from here
  auto zip = buildBackupZip(json, password);
  if (!zip) return writeError(res, 500, zip.error());
  res.status = 200;
  res.headers.Set("Content-Type", "application/zip");
  res.headers.Set(
      "Content-Disposition",
      "attachment; filename=" + Quote(DownloadName(std::time(nullptr), !password.empty())));
  res.headers.Set("Content-Length", std::to_string(zip->size()));
  res.SetBody(std::move(*zip));
}

std::shared_ptr<http::BodySink> Server::restoreSink(const http::Request& head) {
  // Nothing is written to disk for a request the checks in front of the handler will refuse.
  if (head.peer == http::PeerKind::kOtherAccount) return nullptr;
  const std::string origin = head.headers.Get("Origin");
  if (!origin.empty() && !originAllowed(origin, head)) return nullptr;
  const std::string dir = std::filesystem::path(options_.store->path()).parent_path().string();
  auto form = http::MultipartForm::Create(head.headers.Get("Content-Type"), dir.empty() ? "." : dir,
                                    kUploadMemory);
  if (!form) return nullptr;
  return std::shared_ptr<http::BodySink>(std::move(*form));
}

void Server::restore(http::Request& req, http::Response& res) {
  auto* form = dynamic_cast<http::MultipartForm*>(req.sink.get());
  if (!form) {
    auto why = http::MultipartForm::Create(req.headers.Get("Content-Type"), ".", 0);
    return writeError(res, 400,
                      Errorf("parse upload: {}", why ? Error("request refused") : why.error()));
  }
  if (req.body_too_large) {
    return writeError(res, 400, Errorf("parse upload: {}", Error("http: request body too large")));
  }
  if (req.body_error) return writeError(res, 400, Errorf("parse upload: {}", *req.body_error));
  if (auto st = form->Finish(); !st)
    return writeError(res, 400, Errorf("parse upload: {}", st.error()));

  const http::MultipartForm::File* file = form->FileField("file");
  if (!file) return writeError(res, 400, Error("missing \"file\" form field"));
  if (file->size == 0) return writeError(res, 400, Error("uploaded file is empty"));
  const std::string password = form->Value("password");

  auto zip = file->fd >= 0 ? archive::ZipReader::OpenFile(file->fd, file->size)
                           : archive::ZipReader::OpenMemory(file->memory);
  if (!zip) return writeError(res, 400, Errorf("read zip: {}", zip.error()));
  const archive::ZipEntry* entry = pickBackupJSONEntry(**zip);
  if (!entry) return writeError(res, 400, Error("zip contains no backup JSON"));
  if (entry->encrypted && password.empty()) {
    return writeErrorBody(res, "backup is encrypted; password required", "password_required");
  }
  auto reader = (*zip)->Open(*entry, entry->encrypted ? password : "");
  if (!reader) {
    if (entry->encrypted && isPasswordError(reader.error())) {
      return writeErrorBody(res, "wrong password", "password_wrong");
    }
    return writeError(res, 400, Errorf("open zip entry: {}", reader.error()));
  }

  // The document, read as it inflates; at most 256 MiB of it, whatever the archive claims (its
  // claim only sizes the room set aside for the rows). The rest of the entry after the document
  // is still read (within the limit) so that its checksum or authentication code is checked.
  ExportDocumentReader doc(std::min<std::uint64_t>(entry->size, kDocumentLimit));
  std::string chunk(64 * 1024, '\0');
  size_t total = 0;
  std::optional<Error> failure;
  while (total < kDocumentLimit) {
    const size_t want = std::min(chunk.size(), kDocumentLimit - total);
    auto n = (*reader)->Read(chunk.data(), want);
    if (!n) {
      failure = n.error();
      break;
    }
    if (*n == 0) break;
    total += *n;
    if (auto st = doc.Write(std::string_view(chunk.data(), *n)); !st) {
      failure = st.error();
      break;
    }
  }
  Result<store::ExportData> data =
      failure ? Result<store::ExportData>(Fail(*failure)) : doc.Finish();
  if (!data) {
    if (entry->encrypted && isPasswordError(data.error())) {
      return writeErrorBody(res, "wrong password", "password_wrong");
    }
    // A document past a limit is refused in the words the store's own check uses.
    if (IsBackupLimit(data.error())) return writeError(res, 400, data.error());
    return writeError(res, 400, Errorf("decode backup JSON: {}", data.error()));
  }

  if (form->Value("dry_run") == "1") {
    auto summary = options_.store->InspectBackup(*data);
    if (!summary) return writeError(res, 400, summary.error());
    boost::json::object body;
    body["apps"] = summary->Apps;
    body["websites"] = summary->Websites;
    body["goals"] = summary->Goals;
    body["activity_from"] = summary->ActivityFrom;
    body["activity_to"] = summary->ActivityTo;
    body["seconds"] = summary->Seconds;
    return writeJSON(res, 200, body);
  }
  // A rule text the dashboard could not name again (to change or delete the rule) is left out,
  // as its own add path would refuse it; the import skips a rule without text.
  for (store::ExportWebsite& w : data->Websites) {
    auto rule = normalizeWebsiteEntry(w.Host, Wildcard::kAllow, Strictness::kLenient);
    if (!rule || *rule != w.Host) w.Host.clear();
  }
  auto result = options_.store->Import(req.ctx, *data);
  if (!result) {
    const bool refused =
        Is(result.error(), store::ErrBackupSchema()) || IsBackupLimit(result.error());
    return writeError(res, refused ? 400 : 500, result.error());
  }
  boost::json::object body;
  body["apps_added"] = result->AppsAdded;
  body["websites_added"] = result->WebsitesAdded;
  body["tag_colors_added"] = result->TagColorsAdded;
  body["goals_added"] = result->GoalsAdded;
  body["hourly_added"] = result->HourlyAdded;
  body["website_hourly_added"] = result->WebsiteHourlyAdded;
  body["samples_added"] = result->SamplesAdded;
  body["website_samples_added"] = result->WebsiteSamplesAdded;
  writeJSON(res, 200, body);
}

void Server::MountBackup(http::Router& router) {
  router.Handle("GET /api/export",
                [this](http::Request& q, http::Response& r) { exportDocument(q, r); });
  router.Handle("POST /api/backup", [this](http::Request& q, http::Response& r) { backup(q, r); });
  router.HandleStream(
      "POST /api/restore", [this](const http::Request& head) { return restoreSink(head); },
      [this](http::Request& q, http::Response& r) { restore(q, r); }, kUploadLimit);
}

}  // namespace q9::api
