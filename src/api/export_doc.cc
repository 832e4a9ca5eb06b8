// The export document's writer and its event-driven reader.
#include "api/export_doc.h"

#include <sys/mman.h>

#include <boost/json/basic_parser_impl.hpp>
#include <optional>
#include <variant>

namespace q9::api {
namespace {

using store::ExportData;

// --- writing ----------------------------------------------------------------------------------

// A JSON string literal of text; bytes that are not UTF-8 become U+FFFD, so the document always
// reads back.
void AppendString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xf]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    // The length of a well-formed sequence starting here, or 0.
    size_t len = 0;
    std::uint32_t cp = 0;
    // 0xc2..0xdf lead two bytes (0xc0 and 0xc1 could only encode overlong forms), 0xe0..0xef
    // three, and 0xf0..0xf4 four. A continuation byte or any other byte in lead position leaves
    // len at 0, so it is invalid. cp starts with the lead's payload bits.
    if (c >= 0xc2 && c <= 0xdf) {
      len = 2;
      cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3;
      cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4;
      cp = c & 0x07;
    }
    // A sequence cut short by the end of the text is invalid.
    bool ok = len > 0 && i + len <= text.size();
    // Each following byte must be 10xxxxxx, and its six bits are shifted in. For c3 a9: cp starts
    // at 0x03, then (0x03 << 6) | 0x29 = 0xe9.
    for (size_t k = 1; ok && k < len; ++k) {
      auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xc0) != 0x80) ok = false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    // Rejects overlong three- and four-byte forms, UTF-16 surrogates and values above U+10FFFF.
    // For example, ed a0 80 decodes to 0xd800 and is replaced.
    if (ok && ((len == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) ||
               (len == 4 && (cp < 0x10000 || cp > 0x10ffff)))) {
      ok = false;
    }
    if (ok) {
      out.append(text.substr(i, len));
      i += len;
    } else {
      // Only the bad lead byte is replaced and skipped; the bytes after it are examined again, so
      // each stray continuation byte gives its own U+FFFD.
      out += "\xef\xbf\xbd";
      ++i;
    }
  }
  out.push_back('"');
}

// Decimal digits appended straight onto `out`, without a temporary string.
void AppendInt(std::string& out, std::int64_t v) {
  fmt::format_to(std::back_inserter(out), "{}", v);
}

// A section is an array of arrays: first the header of column names, then one array of integers
// per row. Two samples give [["ts","app_id"],[10,3],[16,3]]. `cells` must return values in the
// header's column order, since the reader maps cells by position.
template <typename Row, size_t N, typename Cells>
void AppendSection(std::string& out, const char* (&header)[N], const std::vector<Row>& rows,
                   Cells cells) {
  out += '[';
  out += '[';
  for (size_t i = 0; i < N; ++i) {
    if (i) out += ',';
    AppendString(out, header[i]);
  }
  out += ']';
  for (const Row& row : rows) {
    out += ",[";
    auto values = cells(row);
    for (size_t i = 0; i < values.size(); ++i) {
      if (i) out += ',';
      AppendInt(out, values[i]);
    }
    out += ']';
  }
  out += ']';
}

// These column orders must match the cell lambdas below and the reader's SectionOf columns; the
// reader skips the header, so a mismatch is silent.
const char* kHourlyHeader[] = {"hour_start", "app_id", "seconds"};
const char* kSamplesHeader[] = {"ts", "app_id"};
const char* kWebsiteHourlyHeader[] = {"hour_start", "website_id", "app_id", "seconds"};
const char* kWebsiteSamplesHeader[] = {"ts", "website_id", "app_id"};

}  // namespace

// The members come in a fixed order, and `device` only when one is set. `str` writes a key, a
// value and a trailing comma, so each object closes with a member written without `str`, which
// leaves no comma before the brace.
std::string WriteExportDocument(const ExportData& d) {
  std::string out;
  // Rough per-row byte estimates, so a large export grows the string few times; an underestimate
  // only costs reallocation.
  out.reserve(256 + d.Apps.size() * 160 + d.Hourly.size() * 24 + d.WebsiteHourly.size() * 30 +
              d.Samples.size() * 16 + d.WebsiteSamples.size() * 20);
  auto key = [&](const char* name) {
    AppendString(out, name);
    out += ':';
  };
  auto str = [&](const char* name, const std::string& value) {
    key(name);
    AppendString(out, value);
    out += ',';
  };
  out += '{';
  key("schema_version");
  AppendInt(out, d.SchemaVersion);
  out += ',';
  key("exported_at");
  AppendInt(out, d.ExportedAt);
  out += ',';
  if (d.Device) {
    key("device");
    out += '{';
    str("id", d.Device->ID);
    str("name", d.Device->Name);
    key("written_at");
    AppendInt(out, d.Device->WrittenAt);
    out += ',';
    key("sample_interval");
    AppendInt(out, d.Device->SampleInterval);
    out += "},";
  }
  key("apps");
  out += '[';
  for (size_t i = 0; i < d.Apps.size(); ++i) {
    const store::ExportApp& a = d.Apps[i];
    // A comma goes before every object but the first.
    out += i ? ",{" : "{";
    key("id");
    AppendInt(out, a.ID);
    out += ',';
    str("name", a.Name);
    str("category", a.Category);
    str("tag", a.Tag);
    str("title", a.Title);
    str("color", a.Color);
    key("is_browser");
    out += a.IsBrowser ? "true," : "false,";
    key("created_at");
    AppendInt(out, a.CreatedAt);
    out += '}';
  }
  out += "],";
  key("websites");
  out += '[';
  for (size_t i = 0; i < d.Websites.size(); ++i) {
    const store::ExportWebsite& w = d.Websites[i];
    out += i ? ",{" : "{";
    key("id");
    AppendInt(out, w.ID);
    out += ',';
    str("host", w.Host);
    str("category", w.Category);
    str("tag", w.Tag);
    str("title", w.Title);
    str("color", w.Color);
    key("created_at");
    AppendInt(out, w.CreatedAt);
    out += '}';
  }
  out += "],";
  key("hourly");
  // Each row becomes a fixed-size array in the header's column order: hour start, app id, seconds.
  AppendSection(out, kHourlyHeader, d.Hourly, [](const store::ExportHourlyRow& r) {
    return std::array<std::int64_t, 3>{r.HourStart, r.AppID, r.Seconds};
  });
  out += ',';
  key("samples");
  AppendSection(out, kSamplesHeader, d.Samples, [](const store::ExportSampleRow& r) {
    return std::array<std::int64_t, 2>{r.TS, r.AppID};
  });
  out += ',';
  key("website_hourly");
  AppendSection(out, kWebsiteHourlyHeader, d.WebsiteHourly,
                [](const store::ExportWebsiteHourlyRow& r) {
                  return std::array<std::int64_t, 4>{r.HourStart, r.WebsiteID, r.AppID, r.Seconds};
                });
  out += ',';
  key("website_samples");
  AppendSection(out, kWebsiteSamplesHeader, d.WebsiteSamples,
                [](const store::ExportWebsiteSampleRow& r) {
                  return std::array<std::int64_t, 3>{r.TS, r.WebsiteID, r.AppID};
                });
  out += ',';
  // The color is written by hand, not with `str`, so the object closes without a trailing comma.
  key("tag_colors");
  out += '[';
  for (size_t i = 0; i < d.TagColors.size(); ++i) {
    out += i ? ",{" : "{";
    str("tag", d.TagColors[i].Tag);
    key("color");
    AppendString(out, d.TagColors[i].Color);
    out += '}';
  }
  out += "],";
  key("goals");
  out += '[';
  for (size_t i = 0; i < d.Goals.size(); ++i) {
    const store::Goal& g = d.Goals[i];
    out += i ? ",{" : "{";
    key("id");
    AppendInt(out, g.ID);
    out += ',';
    str("kind", g.Kind);
    str("target_key", g.TargetKey);
    str("period", g.Period);
    str("direction", g.Direction);
    key("seconds");
    AppendInt(out, g.Seconds);
    out += ',';
    key("enabled");
    out += g.Enabled ? "true," : "false,";
    key("created_at");
    AppendInt(out, g.CreatedAt);
    out += '}';
  }
  out += "]}";
  return out;
}

// --- reading ----------------------------------------------------------------------------------

namespace {

namespace json = boost::json;

// The top-level members the reader knows. Any other key maps to kNone, and its value is skipped
// whatever it holds.
enum class Member {
  kNone,
  kSchemaVersion,
  kExportedAt,
  kDevice,
  kApps,
  kWebsites,
  kTagColors,
  kGoals,
  kHourly,
  kSamples,
  kWebsiteHourly,
  kWebsiteSamples,
};

// Exact, case-sensitive match by linear scan over eleven names.
Member MemberOf(std::string_view key) {
  static const std::pair<std::string_view, Member> kMembers[] = {
      {"schema_version", Member::kSchemaVersion},
      {"exported_at", Member::kExportedAt},
      {"device", Member::kDevice},
      {"apps", Member::kApps},
      {"websites", Member::kWebsites},
      {"tag_colors", Member::kTagColors},
      {"goals", Member::kGoals},
      {"hourly", Member::kHourly},
      {"samples", Member::kSamples},
      {"website_hourly", Member::kWebsiteHourly},
      {"website_samples", Member::kWebsiteSamples},
  };
  for (const auto& [name, member] : kMembers) {
    if (name == key) return member;
  }
  return Member::kNone;
}

// A section's name, for messages, and its columns. The column count is the number of cells a row
// must have.
struct SectionInfo {
  const char* name;
  std::vector<const char*> columns;
};

// Null for members that are not sections; Begin, Value and the row code use that as the test for
// being a section.
const SectionInfo* SectionOf(Member m) {
  static const SectionInfo kHourly{"hourly", {"hour_start", "app_id", "seconds"}};
  static const SectionInfo kSamples{"samples", {"ts", "app_id"}};
  static const SectionInfo kWebsiteHourly{"website_hourly",
                                          {"hour_start", "website_id", "app_id", "seconds"}};
  static const SectionInfo kWebsiteSamples{"website_samples", {"ts", "website_id", "app_id"}};
  switch (m) {
    case Member::kHourly:
      return &kHourly;
    case Member::kSamples:
      return &kSamples;
    case Member::kWebsiteHourly:
      return &kWebsiteHourly;
    case Member::kWebsiteSamples:
      return &kWebsiteSamples;
    default:
      return nullptr;
  }
}

// Non-list members give the empty string, which callers test through its first character. The
// device object is named here too, for messages about its fields.
const char* ListName(Member m) {
  switch (m) {
    case Member::kApps:
      return "apps";
    case Member::kWebsites:
      return "websites";
    case Member::kTagColors:
      return "tag_colors";
    case Member::kGoals:
      return "goals";
    case Member::kDevice:
      return "device";
    default:
      return "";
  }
}

// What a JSON value is, for messages.
enum class Kind { kObject, kArray, kString, kInt, kUint, kDouble, kBool, kNull };
// All three numeric kinds read as "number" in messages.
const char* KindName(Kind k) {
  switch (k) {
    case Kind::kObject:
      return "object";
    case Kind::kArray:
      return "array";
    case Kind::kString:
      return "string";
    case Kind::kInt:
    case Kind::kUint:
    case Kind::kDouble:
      return "number";
    case Kind::kBool:
      return "bool";
    case Kind::kNull:
      return "null";
  }
  return "value";
}

// One scalar as the parser delivered it.
struct Scalar {
  // Only the member matching `kind` is meaningful: `i` for kInt, `b` for kBool, `s` for kString.
  // `s` views text_, which is cleared right after the value is handled.
  Kind kind = Kind::kNull;
  std::int64_t i = 0;
  bool b = false;
  std::string_view s;
};

// Asks the kernel to back a large, freshly reserved block with huge pages where it can, so that
// filling it takes one page fault per 2 MiB instead of one per 4 KiB; page faults are what filling
// hundreds of megabytes of rows mostly costs. Only whole huge pages inside the block are marked,
// and a refusal changes nothing.
void AskForLargePages(void* data, size_t bytes) {
  // kHuge is 2 MiB, and blocks under 8 MiB are left alone. The start is rounded up and the end
  // rounded down to 2 MiB boundaries. For data at 0x1000 and 10 MiB: begin 0x200000, end 0xa01000
  // rounded down to 0xa00000, so 8 MiB is marked. madvise's result is ignored.
  constexpr std::uintptr_t kHuge = 2 << 20;
  if (bytes < 4 * kHuge) return;
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(kHuge - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// The kind of the innermost open container: the document object, a list array, one list element or
// the device object, a section's outer array, one data row, or anything whose contents are
// ignored.
enum class Frame { kTop, kList, kItem, kSection, kRow, kSkip };

}  // namespace

// The state of one streaming read. The parser calls Handler, which forwards to Begin, End, Value
// and the key and text helpers. The frame stack, `member`, `top_key` and `field` together decide
// where each scalar lands in `data`.
struct ExportDocumentReader::Impl {
  // The SAX handler boost::json's parser calls.
  struct Handler {
    // Set to the largest size_t so the parser itself caps nothing; the reader's own row and text
    // limits apply instead.
    static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);

    Impl* self;

    bool on_document_begin(json::error_code&) { return true; }
    bool on_document_end(json::error_code&) { return true; }
    // Go runs after Begin so that a limit passed while opening a container, such as one list item
    // too many, stops the parser at once.
    bool on_object_begin(json::error_code& ec) {
      self->Begin(Kind::kObject);
      return self->Go(ec);
    }
    bool on_object_end(std::size_t, json::error_code&) {
      self->End();
      return true;
    }
    bool on_array_begin(json::error_code& ec) {
      self->Begin(Kind::kArray);
      return self->Go(ec);
    }
    bool on_array_end(std::size_t, json::error_code& ec) {
      self->End();
      return self->Go(ec);
    }
    // A key may arrive in several pieces; all go through AppendKey's cap, and the frame is updated
    // only when the last piece comes.
    bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
      self->AppendKey(s);
      return true;
    }
    bool on_key(json::string_view s, std::size_t, json::error_code&) {
      self->AppendKey(s);
      self->SetKey();
      return true;
    }
    bool on_string_part(json::string_view s, std::size_t, json::error_code& ec) {
      if (self->WantsString()) self->AppendText(s);
      return self->Go(ec);
    }
    // Go is checked before Value, so text that passed a limit is never stored. text_ is cleared
    // after every string, kept or not.
    bool on_string(json::string_view s, std::size_t, json::error_code& ec) {
      if (self->WantsString()) self->AppendText(s);
      if (!self->Go(ec)) return false;
      self->Value({Kind::kString, 0, false, self->text_});
      self->text_.clear();
      return true;
    }
    bool on_number_part(json::string_view, json::error_code&) { return true; }
    bool on_int64(std::int64_t v, json::string_view, json::error_code& ec) {
      self->Value({Kind::kInt, v});
      return self->Go(ec);
    }
    // Only integers above INT64_MAX arrive here; only the kind is kept, and Integer reports it as
    // out of range.
    bool on_uint64(std::uint64_t, json::string_view, json::error_code& ec) {
      self->Value({Kind::kUint});
      return self->Go(ec);
    }
    // Numbers with a fraction or an exponent arrive as doubles; only the kind is kept, and Integer
    // rejects them.
    bool on_double(double, json::string_view, json::error_code& ec) {
      self->Value({Kind::kDouble});
      return self->Go(ec);
    }
    bool on_bool(bool v, json::error_code& ec) {
      self->Value({Kind::kBool, 0, v});
      return self->Go(ec);
    }
    bool on_null(json::error_code& ec) {
      self->Value({Kind::kNull});
      return self->Go(ec);
    }
    bool on_comment_part(json::string_view, json::error_code&) { return true; }
    bool on_comment(json::string_view, json::error_code&) { return true; }
  };

  // A depth limit of 64 bounds nesting. expected_bytes is 0 from the default constructor, which
  // turns off the section pre-sizing in ClearSection.
  explicit Impl(std::uint64_t expected)
      : parser(json::parse_options{.max_depth = 64}, Handler{this}), expected_bytes(expected) {}

  json::basic_parser<Handler> parser;
  const std::uint64_t expected_bytes;
  ExportData data;
  // A content error does not stop parsing; the first is kept, and Finish reports it only once the
  // whole document has parsed.
  std::optional<Error> error;  // the first error of content
  // A limit the document went past: reading stops at once, whatever follows.
  std::optional<Error> stopped;
  size_t text_total = 0;  // bytes of text kept in the lists so far

  // One frame per open container; the top frame decides what the next key or value means.
  std::vector<Frame> stack;
  std::string key_;               // the key being read
  std::string top_key;            // the member of the top object whose value comes next
  std::string field;              // the member of a list item whose value comes next
  Member member = Member::kNone;  // the list or section being read
  std::string text_;              // a string value being read
  // The section being read: inner arrays seen, and the current row's cells.
  std::int64_t section_arrays = 0;
  std::vector<std::int64_t> cells;
  // Every cell is counted, even past the last column, so EndRow can tell a short row. cell_error
  // is the first bad cell of the current row, reported when the row ends.
  std::int64_t cell_count = 0;
  std::optional<Error> cell_error;

  // The first content error wins; later ones are dropped.
  void Fail(Error err) {
    if (!error) error = std::move(err);
  }
  // The first limit wins; Go stops the parser from its next callback onward.
  void Stop(Error err) {
    if (!stopped) stopped = std::move(err);
  }
  // Whether the parser goes on; once a limit is passed it stops, with an error code the caller
  // replaces by the limit's message.
  bool Go(json::error_code& ec) {
    // The parser gets a generic error code. Write and Finish check `stopped` before the code, so
    // the caller sees the limit's message.
    if (!stopped) return true;
    ec = json::error::exception;
    return false;
  }

  // A key longer than every member name is no member; only its start is kept, so a key of any
  // length costs nothing.
  static constexpr size_t kKeyKept = 32;
  // At most kKeyKept + 1 bytes are kept. Every member and field name is shorter than that, so a
  // truncated long key still matches nothing. A 100-byte piece keeps 33 bytes, and later pieces
  // add nothing because key_ is already past 32.
  void AppendKey(json::string_view s) {
    if (key_.size() <= kKeyKept) key_.append(s.data(), std::min(s.size(), kKeyKept + 1 - key_.size()));
  }

  // Text of a list item's field, counted against the limits of one field and of all fields.
  void AppendText(json::string_view s) {
    // The per-field limit is checked first, then the total. The row named is ListSize - 1, the
    // item most recently added.
    if (text_.size() + s.size() > store::kMaxBackupTextBytes) {
      return Stop(Errorf("{}: {} row {} {} is over {} bytes", store::ErrBackupTextLimit(),
                         ListName(member), ListSize(member) - 1, field,
                         store::kMaxBackupTextBytes));
    }
    // text_total counts only text that was kept, across every list and item of the document.
    if (text_total + s.size() > store::kMaxBackupTextTotal) {
      return Stop(Errorf("{}: over {} bytes of text in its lists", store::ErrBackupTextLimit(),
                         store::kMaxBackupTextTotal));
    }
    text_total += s.size();
    text_.append(s.data(), s.size());
  }

  // Stops once a list or section holds one row more than its limit.
  void CheckRows(const char* name, size_t rows, std::int64_t max) {
    // `rows` includes the newest row, so with a limit of 3, the fourth row stops the read.
    if (static_cast<std::int64_t>(rows) > max) {
      Stop(Errorf("{}: {} {} rows, at most {}", store::ErrBackupRowLimit(), rows, name, max));
    }
  }
  bool Failed() const { return error.has_value(); }

  // A key goes to top_key or to field depending on the innermost frame; keys inside skipped or
  // other containers are dropped. key_ is cleared for the next key.
  void SetKey() {
    if (!stack.empty() && stack.back() == Frame::kTop) top_key = key_;
    if (!stack.empty() && stack.back() == Frame::kItem) field = key_;
    key_.clear();
  }

  // Whether the string now being read is kept (a text field of a list item); others are not
  // stored.
  bool WantsString() {
    // Strings are kept only for string fields. Once a content error is recorded, no more text is
    // kept, so the text limits stop applying.
    return !stack.empty() && stack.back() == Frame::kItem && !Failed() &&
           std::holds_alternative<std::string*>(FieldTarget(field));
  }

  void Push(Frame f) { stack.push_back(f); }

  Error TypeError(Kind got, std::string_view want, std::string_view where) {
    return Error(fmt::format("json: cannot read {} into {} {}", KindName(got), want, where));
  }

  // A value starts (a container) or is complete (a scalar).
  void Begin(Kind kind) {
    // A document that is not an object fails, and its whole content is skipped.
    if (stack.empty()) {
      if (kind == Kind::kObject) return Push(Frame::kTop);
      Fail(TypeError(kind, "object", "backup document"));
      return Push(Frame::kSkip);
    }
    switch (stack.back()) {
      case Frame::kSkip:
        return Push(Frame::kSkip);
      case Frame::kTop: {
        // Every container directly under the top object sets `member` from its key, so `member`
        // always names the list or section being read.
        member = MemberOf(top_key);
        if (member == Member::kDevice) {
          if (kind != Kind::kObject) {
            Fail(TypeError(kind, "object", "device"));
            return Push(Frame::kSkip);
          }
          // A repeated device object replaces the earlier one, as ClearList and ClearSection below
          // make a repeated list or section start over rather than append.
          data.Device.emplace();
          field.clear();
          return Push(Frame::kItem);
        }
        if (SectionOf(member)) {
          if (kind != Kind::kArray) {
            Fail(Errorf("{} section: {}", SectionOf(member)->name,
                        Error(fmt::format("want an array of arrays, got {}", KindName(kind)))));
            return Push(Frame::kSkip);
          }
          ClearSection(member);
          section_arrays = 0;
          return Push(Frame::kSection);
        }
        if (*ListName(member)) {
          if (kind != Kind::kArray) {
            Fail(TypeError(kind, "array", ListName(member)));
            return Push(Frame::kSkip);
          }
          ClearList(member);
          return Push(Frame::kList);
        }
        // A container given for schema_version or exported_at is a type error; a container under
        // an unknown key is skipped silently.
        if (member != Member::kNone) Fail(TypeError(kind, "integer", top_key));
        return Push(Frame::kSkip);
      }
      case Frame::kList:
        if (kind != Kind::kObject) {
          Fail(TypeError(kind, "object", std::string(ListName(member)) + " element"));
          return Push(Frame::kSkip);
        }
        // AddItem may stop the read at the row limit; the frame is still pushed, and the handler's
        // Go ends parsing.
        AddItem();
        field.clear();
        return Push(Frame::kItem);
      case Frame::kItem:
        // A container as a field value fails only for a known field; under an unknown field it is
        // simply skipped.
        if (!field.empty() && Known(field)) {
          Fail(TypeError(kind, "field", std::string(ListName(member)) + "." + field));
        }
        return Push(Frame::kSkip);
      case Frame::kSection: {
        const SectionInfo* info = SectionOf(member);
        if (kind != Kind::kArray) {
          Fail(Errorf("{} section: {}", info->name,
                      Error(fmt::format("want an array of arrays, got {} in it", KindName(kind)))));
          return Push(Frame::kSkip);
        }
        // The first inner array is the header, whatever it holds.
        if (section_arrays++ == 0) return Push(Frame::kSkip);
        cells.clear();
        cell_count = 0;
        cell_error.reset();
        return Push(Frame::kRow);
      }
      case Frame::kRow:
        // A nested container inside a row counts as one cell, which Integer rejects by its kind;
        // its contents are skipped.
        Cell({kind});
        return Push(Frame::kSkip);
    }
  }

  void End() {
    if (stack.empty()) return;
    Frame f = stack.back();
    stack.pop_back();
    // The row is closed and stored when its array ends; leaving an item clears the pending field
    // name.
    if (f == Frame::kRow) EndRow();
    if (f == Frame::kItem) field.clear();
  }

  // Handles a complete scalar at the current position.
  void Value(const Scalar& v) {
    if (stack.empty()) {
      Fail(TypeError(v.kind, "object", "backup document"));
      return;
    }
    switch (stack.back()) {
      case Frame::kSkip:
        return;
      case Frame::kTop: {
        Member m = MemberOf(top_key);
        // Scalars under unknown keys are ignored. A null for a known member clears it: it resets
        // the device, or empties the list or the section. A null schema_version or exported_at
        // leaves the earlier value.
        if (m == Member::kNone || v.kind == Kind::kNull) {
          if (v.kind == Kind::kNull) NullMember(m);
          return;
        }
        if (m == Member::kDevice) return Fail(TypeError(v.kind, "object", "device"));
        if (const SectionInfo* info = SectionOf(m)) {
          Fail(Errorf("{} section: {}", info->name,
                      Error(fmt::format("want an array of arrays, got {}", KindName(v.kind)))));
          return;
        }
        if (*ListName(m)) {
          Fail(TypeError(v.kind, "array", ListName(m)));
          return;
        }
        std::int64_t n = 0;
        if (auto st = Integer(v, &n); !st) return Fail(Errorf("{}: {}", top_key, st.error()));
        (m == Member::kSchemaVersion ? data.SchemaVersion : data.ExportedAt) = n;
        return;
      }
      case Frame::kList:
        if (v.kind == Kind::kNull) {
          // Adding the element still counts against the list's row limit.
          AddItem();  // a null element reads as an empty one
          return;
        }
        Fail(TypeError(v.kind, "object", std::string(ListName(member)) + " element"));
        return;
      case Frame::kItem:
        return ItemField(v);
      case Frame::kSection:
        // The first null takes the header's place. Each later null is a row with zero cells, which
        // EndRow reports as "want N cells, got 0".
        if (v.kind == Kind::kNull) {
          // A null row has no cells.
          if (section_arrays++ == 0) return;
          cells.clear();
          cell_count = 0;
          cell_error.reset();
          EndRow();
          return;
        }
        Fail(Errorf("{} section: {}", SectionOf(member)->name,
                    Error(fmt::format("want an array of arrays, got {} in it", KindName(v.kind)))));
        return;
      case Frame::kRow:
        return Cell(v);
    }
  }

  // Only kInt is accepted. Values above INT64_MAX and numbers with a fraction or exponent arrive
  // as other kinds, and each gets its own message.
  static Status Integer(const Scalar& v, std::int64_t* out) {
    if (v.kind == Kind::kInt) {
      *out = v.i;
      return Ok();
    }
    if (v.kind == Kind::kUint) return q9::Fail("json: number out of range of a 64-bit integer");
    return q9::Fail(fmt::format("json: want an integer, got {}", KindName(v.kind)));
  }

  // Cells past the last column are counted but not stored. After a row's first bad cell, the rest
  // of that row is not examined.
  void Cell(const Scalar& v) {
    const SectionInfo* info = SectionOf(member);
    std::int64_t index = cell_count++;
    if (index >= static_cast<std::int64_t>(info->columns.size()) || cell_error) return;
    std::int64_t n = 0;
    if (auto st = Integer(v, &n); !st) {
      cell_error = Errorf("{} row {} {}: {}", info->name, section_arrays - 2,
                          info->columns[static_cast<size_t>(index)], st.error());
      return;
    }
    cells.push_back(n);
  }

  // Once any content error is recorded, rows are no longer stored. A short row fails before a bad
  // cell is reported, and extra cells are tolerated. The row is stored before the limit check, but
  // passing the limit fails the whole read.
  void EndRow() {
    const SectionInfo* info = SectionOf(member);
    const auto want = static_cast<std::int64_t>(info->columns.size());
    const std::int64_t row = section_arrays - 2;
    if (Failed()) return;
    if (cell_count < want) {
      return Fail(Error(
          fmt::format("{} row {}: want {} cells, got {}", info->name, row, want, cell_count)));
    }
    if (cell_error) return Fail(*cell_error);
    const auto& c = cells;
    switch (member) {
      case Member::kHourly:
        data.Hourly.push_back({c[0], c[1], c[2]});
        break;
      case Member::kSamples:
        data.Samples.push_back({c[0], c[1]});
        break;
      case Member::kWebsiteHourly:
        data.WebsiteHourly.push_back({c[0], c[1], c[2], c[3]});
        break;
      case Member::kWebsiteSamples:
        data.WebsiteSamples.push_back({c[0], c[1], c[2]});
        break;
      default:
        break;
    }
    // row + 1 is the section's row count so far.
    CheckRows(info->name, static_cast<size_t>(row + 1), SectionLimit(member));
  }

  // Hour rows and website-hour rows share one limit; samples and website samples share another.
  static std::int64_t SectionLimit(Member m) {
    return m == Member::kHourly || m == Member::kWebsiteHourly ? store::kMaxBackupHourly
                                                               : store::kMaxBackupSamples;
  }

  size_t ListSize(Member m) const {
    switch (m) {
      case Member::kApps:
        return data.Apps.size();
      case Member::kWebsites:
        return data.Websites.size();
      case Member::kTagColors:
        return data.TagColors.size();
      case Member::kGoals:
        return data.Goals.size();
      default:
        return 0;
    }
  }

  // Each kind of row is given the smallest byte size it can take, so expected_bytes / min_bytes
  // bounds the rows the document can hold. The reservation is capped by the limit.
  void ClearSection(Member m) {
    // The fewest bytes a row takes in the document ("[1,2]," for a sample), so the most rows the
    // expected size could hold.
    auto room = [&](auto& rows, std::uint64_t min_bytes, std::int64_t limit) {
      rows.clear();
      const std::uint64_t most = std::min<std::uint64_t>(expected_bytes / min_bytes,
                                                         static_cast<std::uint64_t>(limit));
      // The reservation only grows, and only a freshly reserved block is offered for huge pages.
      if (rows.capacity() < most) {
        rows.reserve(static_cast<size_t>(most));
        AskForLargePages(rows.data(), rows.capacity() * sizeof(rows[0]));
      }
    };
    switch (m) {
      case Member::kHourly:
        room(data.Hourly, 8, store::kMaxBackupHourly);
        break;
      case Member::kSamples:
        room(data.Samples, 6, store::kMaxBackupSamples);
        break;
      case Member::kWebsiteHourly:
        room(data.WebsiteHourly, 10, store::kMaxBackupHourly);
        break;
      case Member::kWebsiteSamples:
        room(data.WebsiteSamples, 8, store::kMaxBackupSamples);
        break;
      default:
        break;
    }
  }
  // Empties the list so a repeated member replaces, not extends, the earlier one.
  void ClearList(Member m) {
    switch (m) {
      case Member::kApps:
        data.Apps.clear();
        break;
      case Member::kWebsites:
        data.Websites.clear();
        break;
      case Member::kTagColors:
        data.TagColors.clear();
        break;
      case Member::kGoals:
        data.Goals.clear();
        break;
      default:
        break;
    }
  }
  // Only the call that matches `m` has an effect; the others fall through their default cases.
  void NullMember(Member m) {
    if (m == Member::kDevice) data.Device.reset();
    ClearSection(m);
    ClearList(m);
  }
  // At the limit no item is added, and Stop records one more than the limit. A goal starts
  // disabled, so a goal without "enabled" reads as off.
  void AddItem() {
    if (ListSize(member) >= static_cast<size_t>(store::kMaxBackupListRows)) {
      return CheckRows(ListName(member), ListSize(member) + 1, store::kMaxBackupListRows);
    }
    switch (member) {
      case Member::kApps:
        data.Apps.emplace_back();
        break;
      case Member::kWebsites:
        data.Websites.emplace_back();
        break;
      case Member::kTagColors:
        data.TagColors.emplace_back();
        break;
      case Member::kGoals:
        data.Goals.emplace_back().Enabled = false;
        break;
      default:
        break;
    }
  }

  // The fields of one list item: where each is stored and of which type.
  using Target = std::variant<std::monostate, std::string*, std::int64_t*, bool*>;
  // Returns a pointer into the last added item or the device, typed by the field's kind; unknown
  // names give monostate. The names mirror those WriteExportDocument writes.
  Target FieldTarget(std::string_view name) {
    switch (member) {
      case Member::kApps: {
        store::ExportApp& a = data.Apps.back();
        if (name == "id") return &a.ID;
        if (name == "name") return &a.Name;
        if (name == "category") return &a.Category;
        if (name == "tag") return &a.Tag;
        if (name == "title") return &a.Title;
        if (name == "color") return &a.Color;
        if (name == "is_browser") return &a.IsBrowser;
        if (name == "created_at") return &a.CreatedAt;
        break;
      }
      case Member::kWebsites: {
        store::ExportWebsite& w = data.Websites.back();
        if (name == "id") return &w.ID;
        if (name == "host") return &w.Host;
        if (name == "category") return &w.Category;
        if (name == "tag") return &w.Tag;
        if (name == "title") return &w.Title;
        if (name == "color") return &w.Color;
        if (name == "created_at") return &w.CreatedAt;
        break;
      }
      case Member::kDevice: {
        store::ExportDevice& d = *data.Device;
        if (name == "id") return &d.ID;
        if (name == "name") return &d.Name;
        if (name == "written_at") return &d.WrittenAt;
        if (name == "sample_interval") return &d.SampleInterval;
        break;
      }
      case Member::kTagColors: {
        store::ExportTagColor& t = data.TagColors.back();
        if (name == "tag") return &t.Tag;
        if (name == "color") return &t.Color;
        break;
      }
      case Member::kGoals: {
        store::Goal& g = data.Goals.back();
        if (name == "id") return &g.ID;
        if (name == "kind") return &g.Kind;
        if (name == "target_key") return &g.TargetKey;
        if (name == "period") return &g.Period;
        if (name == "direction") return &g.Direction;
        if (name == "seconds") return &g.Seconds;
        if (name == "enabled") return &g.Enabled;
        if (name == "created_at") return &g.CreatedAt;
        break;
      }
      default:
        break;
    }
    return std::monostate{};
  }
  // Whether a name is one of the current list's fields.
  bool Known(std::string_view name) {
    return !std::holds_alternative<std::monostate>(FieldTarget(name));
  }

  // The field name is cleared first, so the next key starts fresh. Unknown fields and nulls leave
  // the item's default values, and a wrong type records an error naming list.field.
  void ItemField(const Scalar& v) {
    Target target = FieldTarget(field);
    const std::string where = std::string(ListName(member)) + "." + field;
    field.clear();
    if (std::holds_alternative<std::monostate>(target) || v.kind == Kind::kNull) return;
    if (auto* s = std::get_if<std::string*>(&target)) {
      if (v.kind != Kind::kString) return Fail(TypeError(v.kind, "string", where));
      **s = std::string(v.s);
    } else if (auto* i = std::get_if<std::int64_t*>(&target)) {
      if (auto st = Integer(v, *i); !st) return Fail(Errorf("{}: {}", where, st.error()));
    } else if (auto* b = std::get_if<bool*>(&target)) {
      if (v.kind != Kind::kBool) return Fail(TypeError(v.kind, "bool", where));
      **b = v.b;
    }
  }
};

// With an expected size of 0, sections are not pre-sized.
ExportDocumentReader::ExportDocumentReader() : impl_(std::make_unique<Impl>(0)) {}
ExportDocumentReader::ExportDocumentReader(std::uint64_t expected_bytes)
    : impl_(std::make_unique<Impl>(expected_bytes)) {}
ExportDocumentReader::~ExportDocumentReader() = default;

bool ExportDocumentReader::Done() const { return impl_->parser.done(); }

// Pieces are fed as more input to come. After the document is complete, further pieces are
// ignored. A limit error is reported here, but content errors wait for Finish.
Status ExportDocumentReader::Write(std::string_view piece) {
  if (impl_->parser.done() || piece.empty()) return Ok();
  json::error_code ec;
  impl_->parser.write_some(true, piece.data(), piece.size(), ec);
  if (impl_->stopped) return Fail(*impl_->stopped);
  if (ec) return Fail(Error(ec.message()));
  return Ok();
}

// Tells the parser the input has ended; an incomplete document becomes "unexpected EOF". Syntax
// and limit errors win over content errors. The data is moved out, so only the first successful
// Finish returns it.
Result<ExportData> ExportDocumentReader::Finish() {
  if (!impl_->parser.done()) {
    json::error_code ec;
    impl_->parser.write_some(false, nullptr, 0, ec);
    if (impl_->stopped) return Fail(*impl_->stopped);
    if (ec) return Fail(Error(ec == json::error::incomplete ? "unexpected EOF" : ec.message()));
    if (!impl_->parser.done()) return Fail("unexpected EOF");
  }
  if (impl_->error) return Fail(*impl_->error);
  return std::move(impl_->data);
}

// Reads a whole document held in memory as one piece, without an expected size.
Result<ExportData> ReadExportDocument(std::string_view json) {
  ExportDocumentReader reader;
  if (auto st = reader.Write(json); !st) return Fail(st.error());
  return reader.Finish();
}

}  // namespace q9::api
