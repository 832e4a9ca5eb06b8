// The whole database as one record, for the export document, backups and restores: the catalogue,
// tag colours, goals, folded hours and raw samples not yet folded. Applications and websites
// carry export numbers (their place in the lists) instead of database ids, and every row of the
// time sections refers to those numbers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "store/catalog.h"

namespace q9::store {

inline constexpr std::int64_t kBackupSchemaVersion = 1;
// The most rows a backup section may hold: more raw samples than two hours could ever leave
// unfolded, more hours than years of use could fill.
inline constexpr std::int64_t kMaxBackupSamples = 100'000;
inline constexpr std::int64_t kMaxBackupHourly = 2'200'000;
// The most entries each catalogue list (apps, websites, tag_colors, goals) may hold: far more
// than years of use register.
inline constexpr std::int64_t kMaxBackupListRows = 100'000;
// The longest text one field of those lists may hold (what the dashboard's 64 KiB request bodies
// can carry), and the most text all of them may hold together. With the row limits these bound
// what a document that passes costs in memory, and so what reading any refused one costs.
inline constexpr size_t kMaxBackupTextBytes = 65'536;
inline constexpr size_t kMaxBackupTextTotal = 64u << 20;
// The longest application name the sampler records; an imported name over it is skipped.
inline constexpr size_t kMaxAppNameBytes = 200;

struct ExportApp {
  std::int64_t ID = 0;  // export number
  std::string Name;
  std::string Category;
  std::string Tag;
  std::string Title;
  std::string Color;
  bool IsBrowser = false;
  std::int64_t CreatedAt = 0;
  bool operator==(const ExportApp&) const = default;
};

struct ExportWebsite {
  std::int64_t ID = 0;  // export number
  std::string Host;     // the rule text
  std::string Category;
  std::string Tag;
  std::string Title;
  std::string Color;
  std::int64_t CreatedAt = 0;
  bool operator==(const ExportWebsite&) const = default;
};

struct ExportHourlyRow {
  std::int64_t HourStart = 0;
  std::int64_t AppID = 0;
  std::int64_t Seconds = 0;
  bool operator==(const ExportHourlyRow&) const = default;
};

struct ExportSampleRow {
  std::int64_t TS = 0;
  std::int64_t AppID = 0;
  bool operator==(const ExportSampleRow&) const = default;
};

struct ExportWebsiteHourlyRow {
  std::int64_t HourStart = 0;
  std::int64_t WebsiteID = 0;
  std::int64_t AppID = 0;
  std::int64_t Seconds = 0;
  bool operator==(const ExportWebsiteHourlyRow&) const = default;
};

struct ExportWebsiteSampleRow {
  std::int64_t TS = 0;
  std::int64_t WebsiteID = 0;
  std::int64_t AppID = 0;
  bool operator==(const ExportWebsiteSampleRow&) const = default;
};

struct ExportTagColor {
  std::string Tag;
  std::string Color;
  bool operator==(const ExportTagColor&) const = default;
};

// Who wrote a device file: present only in the documents the computers of one person leave in
// their shared folder, absent from exports and backups.
struct ExportDevice {
  std::string ID;
  std::string Name;
  std::int64_t WrittenAt = 0;       // Unix seconds
  std::int64_t SampleInterval = 0;  // seconds one raw sample stands for; 0 = not given
  bool operator==(const ExportDevice&) const = default;
};

struct ExportData {
  std::int64_t SchemaVersion = 0;
  std::int64_t ExportedAt = 0;
  std::optional<ExportDevice> Device;
  std::vector<ExportApp> Apps;
  std::vector<ExportWebsite> Websites;
  std::vector<ExportHourlyRow> Hourly;
  std::vector<ExportSampleRow> Samples;
  std::vector<ExportWebsiteHourlyRow> WebsiteHourly;
  std::vector<ExportWebsiteSampleRow> WebsiteSamples;
  std::vector<ExportTagColor> TagColors;
  std::vector<Goal> Goals;
  bool operator==(const ExportData&) const = default;
};

// What an import added, row by row.
struct ImportResult {
  std::int64_t AppsAdded = 0;
  std::int64_t WebsitesAdded = 0;
  std::int64_t TagColorsAdded = 0;
  std::int64_t GoalsAdded = 0;
  std::int64_t HourlyAdded = 0;
  std::int64_t WebsiteHourlyAdded = 0;
  std::int64_t SamplesAdded = 0;
  std::int64_t WebsiteSamplesAdded = 0;
  bool operator==(const ImportResult&) const = default;
};

// What a backup holds, for the restore's dry run.
struct BackupSummary {
  std::int64_t Apps = 0;
  std::int64_t Websites = 0;
  std::int64_t Goals = 0;
  std::int64_t ActivityFrom = 0;  // Unix seconds; 0 when there is no activity
  std::int64_t ActivityTo = 0;
  std::int64_t Seconds = 0;
  bool operator==(const BackupSummary&) const = default;
};

// "backup schema_version is newer than this build", wrapped as
// "…: backup is v%d, this build understands up to v%d".
const Error& ErrBackupSchema();
// "backup has more rows than Q9 could have recorded", wrapped as "…: %d %s rows, at most %d".
const Error& ErrBackupRowLimit();

// "backup holds longer text than Q9 keeps", wrapped as "…: apps row %d name is over %d bytes" or
// "…: over %d bytes of text in its lists".
const Error& ErrBackupTextLimit();

// The limits a document must keep before anything of it is written, checked in the order
// schema_version, samples, website_samples, hourly, website_hourly, apps, websites, tag_colors,
// goals; the first failure.
Status checkBackup(const ExportData& data);

}  // namespace q9::store
