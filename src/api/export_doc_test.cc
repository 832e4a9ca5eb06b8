// The export document: what the writer produces, and how the reader takes documents apart,
// including the section and cell errors.
#include "api/export_doc.h"

#include <gtest/gtest.h>

namespace q9::api {
namespace {

store::ExportData Sample() {
  store::ExportData d;
  d.SchemaVersion = 1;
  d.ExportedAt = 1'700'000'000;
  d.Apps = {{0, "Editor \"Pro\"", "productive", "code", "Editor", "#abc", false, 1},
            {1, "Browser\xff", "neutral", "", "", "", true, 2}};
  d.Websites = {{0, "*.example.com/docs", "personal", "", "", "", 3}};
  d.Hourly = {{1'699'999'200, 0, 3000}, {1'699'999'200, 1, 600}};
  d.Samples = {{1'700'000'005, 1}};
  d.WebsiteHourly = {{1'699'999'200, 0, 1, 500}};
  d.WebsiteSamples = {{1'700'000'005, 0, 1}};
  d.TagColors = {{"code", "#123456"}};
  d.Goals = {{4, "tag", "code", "weekly", "at_least", 36000, true, 5}};
  return d;
}

TEST(ExportDocumentTest, WritesCompactSectionsAndReadsThemBack) {
  store::ExportData empty;
  empty.SchemaVersion = 1;
  EXPECT_EQ(WriteExportDocument(empty),
            R"({"schema_version":1,"exported_at":0,"apps":[],"websites":[],)"
            R"("hourly":[["hour_start","app_id","seconds"]],"samples":[["ts","app_id"]],)"
            R"("website_hourly":[["hour_start","website_id","app_id","seconds"]],)"
            R"("website_samples":[["ts","website_id","app_id"]],"tag_colors":[],"goals":[]})");

  store::ExportData d = Sample();
  std::string doc = WriteExportDocument(d);
  EXPECT_NE(doc.find(R"("hourly":[["hour_start","app_id","seconds"],[1699999200,0,3000],)"),
            std::string::npos)
      << doc;
  // Bytes that are not UTF-8 are written as U+FFFD, so the document always reads back.
  EXPECT_NE(doc.find("Browser\xef\xbf\xbd"), std::string::npos);
  auto back = ReadExportDocument(doc);
  ASSERT_TRUE(back) << back.error().message();
  d.Apps[1].Name = "Browser\xef\xbf\xbd";
  EXPECT_EQ(*back, d);

  // Fed one byte at a time, the same.
  ExportDocumentReader reader;
  for (char c : doc) ASSERT_TRUE(reader.Write(std::string_view(&c, 1)));
  auto bytewise = reader.Finish();
  ASSERT_TRUE(bytewise) << bytewise.error().message();
  EXPECT_EQ(*bytewise, d);
}

TEST(ExportDocumentTest, ADeviceFileSaysWhichDeviceWroteIt) {
  store::ExportData d = Sample();
  d.Device = store::ExportDevice{"0123456789abcdef0123456789abcdef", "Desk \"top\"", 1'700'000'100, 5};
  std::string doc = WriteExportDocument(d);
  EXPECT_NE(doc.find(R"("exported_at":1700000000,"device":{"id":"0123456789abcdef0123456789abcdef",)"
                     R"("name":"Desk \"top\"","written_at":1700000100,"sample_interval":5},"apps":)"),
            std::string::npos)
      << doc;
  d.Apps[1].Name = "Browser\xef\xbf\xbd";
  auto back = ReadExportDocument(doc);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, d);

  // A document without one has none; one of the wrong shape is refused, naming the member.
  EXPECT_FALSE(ReadExportDocument(WriteExportDocument(Sample()))->Device);
  for (const char* bad : {R"({"device":[]})", R"({"device":"laptop"})",
                          R"({"device":{"id":7}})", R"({"device":{"written_at":"now"}})"}) {
    auto r = ReadExportDocument(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().message().find("device"), std::string::npos) << r.error().message();
  }
}

TEST(ExportDocumentTest, ReadsWhatOtherWritersMayProduce) {
  auto d = ReadExportDocument(R"({
    "future_member": {"x": [1, 2, {"y": null}]},
    "schema_version": 1,
    "apps": [{"id": 10, "name": "A", "extra": [1], "category": "work"}, null],
    "hourly": [["anything", {"x": 1}], [1699999200, 10, 60, "fourth cell ignored", {}]],
    "samples": [["ts", "app_id"]],
    "website_hourly": [],
    "goals": [{"kind": "total", "period": "daily", "direction": "at_most", "seconds": 60}]
  } and then whatever comes after)");
  ASSERT_TRUE(d) << d.error().message();
  ASSERT_EQ(d->Apps.size(), 2u);
  EXPECT_EQ(d->Apps[0].ID, 10);
  EXPECT_EQ(d->Apps[0].Category, "work");
  EXPECT_EQ(d->Apps[1], store::ExportApp{});
  EXPECT_EQ(d->Hourly, (std::vector<store::ExportHourlyRow>{{1699999200, 10, 60}}));
  EXPECT_TRUE(d->Samples.empty());
  ASSERT_EQ(d->Goals.size(), 1u);
  EXPECT_FALSE(d->Goals[0].Enabled);
}

TEST(ExportDocumentTest, SectionAndCellErrorsNameWhereTheyAre) {
  struct Case {
    const char* doc;
    const char* want;
  } cases[] = {
      {R"({"hourly":[["h"],[1,2]]})", "hourly row 0: want 3 cells, got 2"},
      {R"({"hourly":[["h"],[1,2,3],[1]]})", "hourly row 1: want 3 cells, got 1"},
      {R"({"hourly":[["h"],[1,"2",3]]})", "hourly row 0 app_id: json: want an integer, got string"},
      {R"({"hourly":[["h"],[1.5,"2",3]]})",
       "hourly row 0 hour_start: json: want an integer, got number"},
      {R"({"hourly":[["h"],[1,2,18446744073709551615]]})",
       "hourly row 0 seconds: json: number out of range of a 64-bit integer"},
      {R"({"samples":[["h"],[1,2],[3,null]]})",
       "samples row 1 app_id: json: want an integer, got null"},
      {R"({"samples":[["h"],["x"]]})", "samples row 0: want 2 cells, got 1"},
      {R"({"website_hourly":[["h"],[1,{},3,4]]})",
       "website_hourly row 0 website_id: json: want an integer, got object"},
      {R"({"website_samples":[["h"],[1,2,true]]})",
       "website_samples row 0 app_id: json: want an integer, got bool"},
      {R"({"hourly":{"a":1}})", "hourly section: want an array of arrays, got object"},
      {R"({"samples":[["h"],5]})", "samples section: want an array of arrays, got number in it"},
      {R"({"website_samples":"x"})",
       "website_samples section: want an array of arrays, got string"},
      {R"({"schema_version":"1"})", "schema_version: json: want an integer, got string"},
      {R"({"apps":[{"name":5}]})", "json: cannot read number into string apps.name"},
      {R"([1])", "json: cannot read array into object backup document"},
      // A broken document reports the break, not what came before it.
      {R"({"hourly":[["h"],[1]], "x": )", "unexpected EOF"},
      {R"({"schema_version":1,)", "unexpected EOF"},
      {"", "unexpected EOF"},
  };
  for (const Case& c : cases) {
    auto d = ReadExportDocument(c.doc);
    ASSERT_FALSE(d) << c.doc;
    EXPECT_EQ(d.error().message(), c.want) << c.doc;
  }
}

// Lists, sections and text are counted while the document is read, and reading stops at the
// first limit passed, however much follows: the reader never holds more than the limits allow.
TEST(ExportDocumentTest, StopsAtTheFirstLimitPassedWhileReading) {
  auto repeat = [](std::string_view item, std::int64_t n) {
    std::string out;
    out.reserve(static_cast<size_t>(n) * (item.size() + 1));
    for (std::int64_t i = 0; i < n; ++i) {
      if (i) out += ',';
      out += item;
    }
    return out;
  };
  const std::string big(store::kMaxBackupTextBytes, 'a');
  const std::string too_long = big + "a";
  const auto lists = store::kMaxBackupListRows;
  struct Case {
    std::string name;
    std::string doc;       // ends in something unreadable, which a reader that read on would report
    std::string want;      // the error; empty when the document is within its limits
  };
  const std::string tail = ",\"broken\":";
  const std::vector<Case> cases = {
      {"apps at the limit", "{\"apps\":[" + repeat("{}", lists) + "]}", ""},
      {"apps one past", "{\"apps\":[" + repeat("{}", lists + 1) + "]" + tail,
       "backup has more rows than Q9 could have recorded: 100001 apps rows, at most 100000"},
      {"null goals one past", "{\"goals\":[" + repeat("null", lists + 1) + "]" + tail,
       "backup has more rows than Q9 could have recorded: 100001 goals rows, at most 100000"},
      {"tag colours one past", "{\"tag_colors\":[" + repeat("{}", lists + 1) + tail,
       "backup has more rows than Q9 could have recorded: 100001 tag_colors rows, at most "
       "100000"},
      {"samples one past",
       "{\"samples\":[[]," + repeat("[1,2]", store::kMaxBackupSamples + 1) + tail,
       "backup has more rows than Q9 could have recorded: 100001 samples rows, at most 100000"},
      {"website samples at the limit",
       "{\"website_samples\":[[]," + repeat("[1,2,3]", store::kMaxBackupSamples) + "]}", ""},
      {"a name at the limit", "{\"apps\":[{\"name\":\"" + big + "\"}]}", ""},
      {"a name one byte over", "{\"apps\":[{},{\"name\":\"" + too_long + "\"}]" + tail,
       "backup holds longer text than Q9 keeps: apps row 1 name is over 65536 bytes"},
      {"a title over", "{\"websites\":[{\"title\":\"" + too_long + tail,
       "backup holds longer text than Q9 keeps: websites row 0 title is over 65536 bytes"},
      {"text over the total",
       "{\"apps\":[" + repeat("{\"title\":\"" + big + "\"}", 1025) + tail,
       "backup holds longer text than Q9 keeps: over 67108864 bytes of text in its lists"},
      // Text the reader does not keep costs nothing and is not limited.
      {"unknown members and keys of any length",
       "{\"" + too_long + "\":\"" + too_long + "\",\"apps\":[{\"x\":\"" + too_long + "\",\"" +
           too_long + "\":1}]}",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // In small pieces, as a restore reads an archive entry.
    ExportDocumentReader reader;
    Status st = Ok();
    for (size_t at = 0; st && at < c.doc.size(); at += 4096) {
      st = reader.Write(std::string_view(c.doc).substr(at, 4096));
    }
    if (c.want.empty()) {
      ASSERT_TRUE(st) << st.error().message();
      auto d = reader.Finish();
      EXPECT_TRUE(d) << d.error().message();
      continue;
    }
    ASSERT_FALSE(st) << "read on past the limit";
    EXPECT_EQ(st.error().message(), c.want);
    const bool limit = Is(st.error(), store::ErrBackupRowLimit()) ||
                       Is(st.error(), store::ErrBackupTextLimit());
    EXPECT_TRUE(limit);
  }
}

}  // namespace
}  // namespace q9::api
