// Hand-written readers and writers, to be replaced by record declarations.
#include "lib/json/parse.h"
#include "lib/json/write.h"
#include "profile/profile_backup.h"

namespace quillet {

Result<std::string> write_backup_manifest(const Manifest& m) {
  json::Writer w(json::Writer::Style::Pretty);
  w.begin_object();
  w.key("formatVersion"); w.uint_value(m.formatVersion);
  w.key("appVersion"); w.string_value(m.appVersion);
  w.key("databaseVersion");
  if (m.databaseVersion) w.int_value(*m.databaseVersion); else w.null_value();
  w.key("entries");
  w.begin_array();
  for (auto& e : m.entries) {
    w.begin_object();
    w.key("path"); w.string_value(e.path);
    w.key("bytes"); w.uint_value(e.bytes);
    w.key("sha256"); w.string_value(e.sha256);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return w.take();
}

Result<Manifest> read_backup_manifest(std::string_view text) {
  auto v = QTRY(json::parse_json_value(text));
  if (!v.is_object()) return fail("bad");
  Manifest m;
  for (auto& [k, x] : v.as_object())
    if (k != "formatVersion" && k != "appVersion" && k != "databaseVersion" && k != "entries") return fail("unknown field");
  auto* f = v.find("formatVersion"); if (!f || !f->is_u64()) return fail("bad");
  m.formatVersion = f->as_u64();
  auto* a = v.find("appVersion"); if (!a || !a->is_string()) return fail("bad");
  m.appVersion = a->as_string();
  auto* d = v.find("databaseVersion");
  if (d && !d->is_null()) {
    if (d->is_u64()) m.databaseVersion = (int64_t)d->as_u64();
    else if (d->is_i64()) m.databaseVersion = d->as_i64();
    else return fail("bad");
  }
  auto* es = v.find("entries"); if (!es || !es->is_array()) return fail("bad");
  for (auto& e : es->as_array()) {
    if (!e.is_object() || e.as_object().size() != 3) return fail("bad");
    auto* p = e.find("path"); auto* b = e.find("bytes"); auto* s = e.find("sha256");
    if (!p || !p->is_string() || !b || !b->is_u64() || !s || !s->is_string()) return fail("bad");
    m.entries.push_back({p->as_string(), b->as_u64(), s->as_string()});
  }
  return m;
}

}  // namespace quillet
