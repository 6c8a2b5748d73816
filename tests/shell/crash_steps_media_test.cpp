// The operations that write media files and move the user's files, cut at each of
// their durable steps: whatever the cut, each user file is whole where it was or
// where it went, each medium reads back the metadata it had or the metadata it
// got, the catalog and the sidecars agree, and nothing left behind blocks the next
// file change.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "db/repository/assets/asset_rows.h"
#include "db/repository/metadata/committed.h"
#include "db/repository/metadata/lookups.h"
#include "file_changes/compound_recovery/compound_test_support.h"
#include "file_changes/relocation_recovery/relocation_journal.h"
#include "file_changes/relocation_recovery/relocation_staging.h"
#include "lib/json/write.h"
#include "lib/never_stopped.h"
#include "media/exiftool/embedded_read.h"
#include "media/exiftool/exiftool_fixtures.h"
#include "profile/data_root.h"
#include "services/services.h"
#include "sidecars/quillet_sidecar/sidecar_publishing.h"
#include "support/crash_cuts.h"
#include "support/temp_dir.h"

// GLib's own reading of the user's folders (libglib comes with the core library);
// declared here, since its headers are not on this test's path.
extern "C" const char* g_get_home_dir(void);
extern "C" const char* g_get_user_data_dir(void);

namespace quillet {
namespace {
namespace crash_media {

namespace fs = std::filesystem;
using test::crash::CutReport;
using test::crash::expect;
using test::crash::Failure;
using test::crash::Operation;
using test::crash::Program;
using test::crash::State;
using test::crash::Step;
using test::crash::expect_whole_in_every_mode;

// ---- Fixture helpers -----------------------------------------------------------------

std::string json_text(std::string_view text) { return json::write_compact(json::Value(text)); }

std::string id_list(const std::vector<std::string>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) out += (i ? "," : "") + json_text(ids[i]);
  return out + "]";
}

fs::path media_of(const fs::path& root) { return root / "media"; }

void index_media(Program& p, const fs::path& root) {
  const std::string media = media_of(root).string();
  p.call("index_folder", R"({"rootFolder":)" + json_text(media) + R"(,"workspaceRoots":[)" + json_text(media) + "]}");
}

// The catalog's asset id of each file (a compound asset under each member's path).
std::map<fs::path, std::string> catalog_ids(Program& p, const fs::path& root) {
  std::map<fs::path, std::string> ids;
  const json::Value assets =
      p.value("load_catalog_assets", R"({"rootFolders":[)" + json_text(media_of(root).string()) + "]}");
  for (const json::Value& a : assets.as_array()) {
    const std::string& id = a.find("id")->as_string();
    ids[a.find("fullPath")->as_string()] = id;
    if (const json::Value* files = a.find("files"); files && files->is_array())
      for (const json::Value& f : files->as_array()) ids[f.find("fullPath")->as_string()] = id;
  }
  return ids;
}

std::string id_of(Program& p, const fs::path& root, const fs::path& file) {
  const auto ids = catalog_ids(p, root);
  auto it = ids.find(file);
  if (it == ids.end()) throw Failure("the catalog has no asset for " + file.string());
  return it->second;
}

// A small JPEG with its own bytes (the same picture, a different comment), and
// title, description and keywords in its XMP.
// The fixtures' metadata: title "<title>", description "About <title>", keywords
// [<first>, <title>]; as ExifTool arguments, with `more` after them...
std::vector<std::string> described_tags(const std::string& title, const std::string& first,
                                        std::vector<std::string> more = {}) {
  std::vector<std::string> tags{"-XMP-dc:Title=" + title, "-XMP-dc:Description=About " + title,
                                "-XMP-dc:Subject=" + first, "-XMP-dc:Subject=" + title};
  tags.insert(tags.end(), more.begin(), more.end());
  return tags;
}

// ...and as the metadata value of one asset in a command's input.
std::string described_value(const std::string& id, const std::string& title, const std::string& first) {
  return R"({"assetId":)" + json_text(id) + R"(,"title":)" + json_text(title) + R"(,"description":)" +
         json_text("About " + title) + R"(,"keywords":[)" + json_text(first) + "," + json_text(title) + "]}";
}

fs::path make_described_jpeg(const fs::path& path, const std::string& title) {
  test::make_jpeg(path);
  test::exiftool_set(path, described_tags(title, "one",
                                          {"-EXIF:Artist=Someone", "-IPTC:Credit=Agency",
                                           "-Comment=" + path.filename().string()}));
  expect(fs::exists(path), "ffmpeg or exiftool made no " + path.string());
  return path;
}

// What names these files' bytes at their paths, for what is read of them once for
// all the runs of an operation (remembered).
std::string bytes_key(std::string_view what, const std::vector<fs::path>& files) {
  std::string key(what);
  for (const fs::path& f : files) key += "\n" + f.string() + " " + test::crash::file_digest(f);
  return key;
}

// What the program's own reader finds in each file: title, description, keywords.
// A torn or missing file reads as empty, which no fixture file is.
// The same bytes at the same path read the same: each set of them is read once for
// all the runs of an operation.
void observe_metadata(Program& p, const std::vector<fs::path>& files, State& state) {
  const std::string read_back = test::crash::remembered(bytes_key("embedded metadata", files), [&] {
    std::vector<models::Asset> assets;
    for (const fs::path& f : files) assets.push_back(test::asset(f.string(), f));
    auto read = media::exiftool::read_embedded_metadata(p.services().tools(), assets, never_stopped());
    expect(read.ok(), "ExifTool did not read the files: " + (read ? std::string() : read.error()));
    std::string lines;
    for (const media::exiftool::AssetEmbeddedMetadata& r : *read)
      lines += r.metadata.title + " / " + r.metadata.description + " / " + test::crash::join(r.metadata.keywords, ",") + "\n";
    return lines;
  });
  std::istringstream lines(read_back);
  std::string line;
  for (const fs::path& f : files) {
    expect(static_cast<bool>(std::getline(lines, line)), "ExifTool read fewer files than it was given");
    state["metadata of " + f.filename().string()] = line;
  }
}

// The committed title, description and keywords of each asset, and whether it has a draft.
void observe_committed(Program& p, const std::vector<std::string>& ids, State& state) {
  auto drafts = db::list_metadata_drafts(p.services().catalog());
  expect(drafts.ok(), "the drafts do not read");
  for (const std::string& id : ids) {
    auto m = db::load_committed_metadata(p.services().catalog(), id);
    expect(m.ok(), "the committed metadata of " + id + " does not read");
    state["committed " + id] = m->title + " / " + m->description + " / " + test::crash::join(m->keywords, ",");
    state["draft " + id] = std::find(drafts->begin(), drafts->end(), id) != drafts->end() ? "yes" : "no";
  }
}

// Where a user file is among the places it may be, with its bytes: exactly one
// place holds it whole before and after the operation.
std::string whereabouts(const std::vector<std::pair<std::string, fs::path>>& places) {
  std::vector<std::string> found;
  for (const auto& [label, path] : places)
    if (fs::exists(fs::symlink_status(path))) found.push_back(label + " " + test::crash::file_digest(path));
  return found.empty() ? "nowhere" : test::crash::join(found, " and ");
}

// Whether an asset's sidecar that disagrees with the catalog is still the one its
// fixture left behind the catalog, untouched by an operation that never got to it.
using LeftBehind = std::function<bool(Program&, const models::Asset&, const models::QuilletSidecarDocument& on_disk)>;

// Each catalog asset's sidecar holds what the catalog would publish for it now (or
// is one `left_behind` accepts), and each asset's files are where the catalog says.
// Right after a failing disk, a sidecar noted for republishing may lag, and files
// may be away from where the catalog says while the journal of their change waits
// for the next file change to finish or roll it back.
void expect_catalog_and_sidecars_agree(Program& p, const LeftBehind& left_behind = {}) {
  namespace sc = sidecars::quillet_sidecar;
  db::CatalogPool& pool = p.services().catalog();
  auto ids = db::list_asset_ids(pool);
  expect(ids.ok(), "the catalog's asset ids do not read");
  for (const std::string& id : *ids) {
    auto asset = db::load_asset(pool, id);
    expect(asset.ok() && asset->has_value(), "asset " + id + " does not load");
    auto owner = sc::sidecar_owner_of(pool, id);
    expect(owner.ok(), "no sidecar owner for " + id);
    const fs::path path = sc::quillet_sidecar_path(*owner);
    if (test::crash::right_after_a_fault() && (!fs::exists((*asset)->full_path) || !fs::exists(path)) &&
        test::crash::file_change_pending(p))
      continue;
    expect(fs::exists((*asset)->full_path), "the catalog names " + (*asset)->full_path + ", which is not there");
    const bool noted = test::crash::right_after_a_fault() &&
                       (test::crash::noted_for_republish(p, owner->id) || test::crash::noted_for_republish(p, id));
    expect(noted || fs::exists(path), "the sidecar " + path.string() + " of " + id + " is missing");
    auto on_disk = sc::load_quillet_sidecar_document(path);
    expect(on_disk.ok() || noted,
           "the sidecar " + path.string() + " does not read: " + (on_disk ? "" : on_disk.error()));
    auto built = sc::build_quillet_sidecar_document(pool, owner->id);
    expect(built.ok(), "no document for " + owner->id);
    expect(noted || *on_disk == *built || (left_behind && left_behind(p, **asset, *on_disk)),
           "the sidecar " + path.string() + " disagrees with the catalog");
  }
}

// A file change goes through: no journal or marker left behind blocks it.
void expect_file_changes_work(Program& p, const fs::path& root) {
  p.call("create_subfolder", R"({"parent":)" + json_text(media_of(root).string()) + R"(,"name":"after-the-cut"})");
}

// A failing disk in an asset's own sidecar gives the atomic write's error,
// settingsWrite; a folder's flush after the sidecar's rename is best effort. The
// compound journals, the sidecar republish journal, the catalog and the cleanup
// after the commit answer with texts that name a path or the catalog's error, no
// code of their own.
std::optional<std::string> own_sidecar_code(const Step& step) {
  if (step.op == "flush_folder") return std::nullopt;
  const std::string name = step.path.filename().string();
  if (name.ends_with(".quillet") || (name.find(".quillet.") != std::string::npos && name.ends_with(".tmp")))
    return "quillet:settingsWrite|";
  return "";
}

// What every operation leaves, whatever the cut.
void expect_consistent(Program& p, const fs::path& root) {
  expect_catalog_and_sidecars_agree(p);
  expect_file_changes_work(p, root);
}

void publish_sidecars(Program& p) {
  const json::Value r = p.value("sync_quillet_sidecars", R"({"assetIds":[]})");
  expect(r.find("failures")->as_array().empty(), "sidecars not published: " + json::write_compact(r));
}

void expect_success(const json::Value& reply, std::size_t count, std::string_view what) {
  const json::Value* n = reply.find("successCount");
  const json::Value* errors = reply.find("errors");
  expect(n && n->as_u64() == count && errors && errors->as_array().empty(),
         std::string(what) + " did not succeed for all: " + json::write_compact(reply));
}

// ---- Writing drafts into a compound asset ---------------------------------------------

// The members of one picture: the drawing, its JPEG and the XMP beside them.
struct Compound {
  fs::path eps, jpg, xmp;
  explicit Compound(const fs::path& root)
      : eps(media_of(root) / "pic.eps"), jpg(media_of(root) / "pic.jpg"), xmp(media_of(root) / "pic.xmp") {}
  std::vector<fs::path> files() const { return {eps, jpg, xmp}; }
};

Operation committing_drafts_of_a_compound_asset() {
  Operation op;
  op.name = "commit_metadata_drafts of an EPS+JPEG+XMP compound asset";
  op.crash_model =
      "power loss for the compound-write journal, its backups and the sidecar (through the seam); process death "
      "for the catalog and for what ExifTool writes into the members";
  op.prepare = [](Program& p, const fs::path& root) {
    const Compound c(root);
    fs::create_directories(media_of(root));
    make_described_jpeg(c.jpg, "Before");
    file_changes::compound_recovery::testing::make_plain_eps(c.eps);
    test::exiftool_set(c.eps, described_tags("Before", "one"));
    test::run_ok("exiftool", described_tags("Before", "one", {"-q", c.xmp.string()}));
    expect(fs::exists(c.xmp), "exiftool made no XMP");
    index_media(p, root);
    const std::string id = id_of(p, root, c.jpg);
    expect(id == id_of(p, root, c.eps), "the EPS and the JPEG are not one asset");
    p.call("save_metadata", R"({"metadata":)" + described_value(id, "Before", "one") + "}");
    p.call("save_metadata_draft", R"({"metadataValue":)" + described_value(id, "After", "two") + "}");
    publish_sidecars(p);
  };
  op.run = [](Program& p, const fs::path& root) {
    const std::string id = id_of(p, root, Compound(root).jpg);
    expect_success(p.value("commit_metadata_drafts", R"({"assetIds":[)" + json_text(id) + "]}"), 1, "the commit");
  };
  op.observe = [](Program& p, const fs::path& root) {
    State state;
    observe_metadata(p, Compound(root).files(), state);
    observe_committed(p, {id_of(p, root, Compound(root).jpg)}, state);
    return state;
  };
  op.check = expect_consistent;
  op.again = [](Program& p, const fs::path& root) {
    const std::string id = id_of(p, root, Compound(root).jpg);
    p.call("save_metadata_draft", R"({"metadataValue":{"assetId":)" + json_text(id) +
                                      R"(,"title":"Again","description":"","keywords":["again"]}})");
    expect_success(p.value("commit_metadata_drafts", R"({"assetIds":[)" + json_text(id) + "]}"), 1, "the commit again");
  };
  op.fault_code = test::crash::first_answered(own_sidecar_code);
  return op;
}

// ---- Writing the committed metadata into several files ---------------------------------

// Three photos under scripts/crash_test, two in the suite: past the second, each
// file's steps take the shapes of the one before.
std::vector<fs::path> written_photos(const fs::path& root) {
  std::vector<fs::path> photos{media_of(root) / "p1.jpg", media_of(root) / "p2.jpg"};
  if (test::crash::every_step()) photos.push_back(media_of(root) / "p3.jpg");
  return photos;
}

std::vector<std::string> ids_of(Program& p, const fs::path& root, const std::vector<fs::path>& files) {
  const auto ids = catalog_ids(p, root);
  std::vector<std::string> out;
  for (const fs::path& f : files) {
    auto it = ids.find(f);
    if (it == ids.end()) throw Failure("the catalog has no asset for " + f.string());
    out.push_back(it->second);
  }
  return out;
}

// The title the program's reader finds in one file.
std::string title_in_file(Program& p, const fs::path& file) {
  State state;
  observe_metadata(p, {file}, state);
  const std::string& m = state["metadata of " + file.filename().string()];
  return m.substr(0, m.find(" / "));
}

Operation writing_committed_metadata_into_three_files() {
  Operation op;
  op.name = "write_file_metadata_many over " + std::to_string(written_photos({}).size()) +
            " files whose sidecars are behind the catalog";
  op.crash_model =
      "power loss for the compound-write journal, its backups and the sidecars (through the seam); process death for "
      "the catalog and for what ExifTool writes into the files";
  op.prepare = [](Program& p, const fs::path& root) {
    fs::create_directories(media_of(root));
    for (const fs::path& f : written_photos(root)) make_described_jpeg(f, "Before");
    index_media(p, root);
    publish_sidecars(p);
    // Saved in the catalog alone: the files and the sidecars still say "Before".
    for (const std::string& id : ids_of(p, root, written_photos(root)))
      p.call("save_metadata", R"({"metadata":)" + described_value(id, "After", "two") + "}");
  };
  op.run = [](Program& p, const fs::path& root) {
    expect_success(
        p.value("write_file_metadata_many", R"({"assetIds":)" + id_list(ids_of(p, root, written_photos(root))) + "}"),
        written_photos(root).size(),
        "the write");
  };
  op.observe = [](Program& p, const fs::path& root) {
    State state;
    observe_metadata(p, written_photos(root), state);
    observe_committed(p, ids_of(p, root, written_photos(root)), state);
    return state;
  };
  // A sidecar may still be behind the catalog only where the write never reached its file.
  op.check = [](Program& p, const fs::path& root) {
    expect_catalog_and_sidecars_agree(p, [](Program& p, const models::Asset& asset, const auto& on_disk) {
      return on_disk.metadata.title != "After" && title_in_file(p, asset.full_path) == "Before";
    });
    expect_file_changes_work(p, root);
  };
  op.fault_code = test::crash::first_answered(own_sidecar_code);
  return op;
}

// ---- Writing new values into one photo -------------------------------------------------

fs::path one_photo(const fs::path& root) { return media_of(root) / "w.jpg"; }

Operation writing_new_values_into_one_photo() {
  Operation op;
  op.name = "write_file_metadata of new values into 1 file";
  op.crash_model =
      "power loss for the compound-write journal, its backups and the sidecar (through the seam); process death for "
      "the catalog and for what ExifTool writes into the file";
  op.prepare = [](Program& p, const fs::path& root) {
    fs::create_directories(media_of(root));
    make_described_jpeg(one_photo(root), "Before");
    index_media(p, root);
    const std::string id = id_of(p, root, one_photo(root));
    p.call("save_metadata", R"({"metadata":)" + described_value(id, "Before", "one") + "}");
    publish_sidecars(p);
  };
  op.run = [](Program& p, const fs::path& root) {
    const std::string id = id_of(p, root, one_photo(root));
    expect_success(p.value("write_file_metadata", R"({"assetId":)" + json_text(id) + R"(,"metadataValue":)" +
                                                      described_value(id, "After", "two") + "}"),
                   1, "the write");
  };
  op.observe = [](Program& p, const fs::path& root) {
    State state;
    observe_metadata(p, {one_photo(root)}, state);
    observe_committed(p, {id_of(p, root, one_photo(root))}, state);
    return state;
  };
  op.check = expect_consistent;
  op.fault_code = test::crash::first_answered(own_sidecar_code);
  return op;
}

// ---- Bringing the members of a compound asset into agreement ---------------------------

// A drawing without text and its JPEG with some: the JPEG's values stand for the asset.
struct DisagreeingPair {
  fs::path eps, jpg;
  explicit DisagreeingPair(const fs::path& root) : eps(media_of(root) / "pair.eps"), jpg(media_of(root) / "pair.jpg") {}
};

Operation syncing_the_members_of_a_compound_asset() {
  Operation op;
  op.name = "sync_compound_members of an EPS+JPEG compound asset whose members disagree";
  op.crash_model =
      "power loss for the compound-write journal, its backups and the sidecar (through the seam); process death for "
      "the catalog and for what ExifTool writes into the members";
  op.prepare = [](Program& p, const fs::path& root) {
    const DisagreeingPair pair(root);
    fs::create_directories(media_of(root));
    make_described_jpeg(pair.jpg, "Source");
    file_changes::compound_recovery::testing::make_plain_eps(pair.eps);
    index_media(p, root);
    const std::string id = id_of(p, root, pair.jpg);
    expect(id == id_of(p, root, pair.eps), "the EPS and the JPEG are not one asset");
    p.call("save_metadata", R"({"metadata":)" + described_value(id, "Before", "one") + "}");
    publish_sidecars(p);
  };
  op.run = [](Program& p, const fs::path& root) {
    const std::string id = id_of(p, root, DisagreeingPair(root).jpg);
    expect_success(p.value("sync_compound_members", R"({"assetIds":[)" + json_text(id) + "]}"), 1, "the sync");
  };
  op.observe = [](Program& p, const fs::path& root) {
    const DisagreeingPair pair(root);
    State state;
    observe_metadata(p, {pair.eps, pair.jpg}, state);
    observe_committed(p, {id_of(p, root, pair.jpg)}, state);
    return state;
  };
  op.check = expect_consistent;
  op.fault_code = test::crash::first_answered(own_sidecar_code);
  return op;
}

// ---- Stripping the other metadata ------------------------------------------------------

fs::path clip_of(const fs::path& root) { return media_of(root) / "clip.mp4"; }

// The tags that are not title, description or keywords of each file, as ExifTool
// prints them ("-" for one the file lacks), from one ExifTool run; read once for
// all the runs of an operation that leave the same bytes.
std::map<fs::path, std::string> other_tags(const std::vector<fs::path>& files) {
  const std::string printed = test::crash::remembered(bytes_key("other tags", files), [&] {
    auto exe = locate_tool("exiftool", "QUILLET_UNUSED_PATH", process_tool_search_context(read_program_environment()));
    expect(exe.has_value(), "no exiftool");
    std::vector<std::string> args{"-s3", "-f", "-EXIF:Artist", "-IPTC:Credit", "-XMP-dc:Creator"};
    for (const fs::path& f : files) args.push_back(f.string());
    auto out = run_tool(*exe, args, std::stop_token(), "cancelled");
    expect(out.ok(), "exiftool did not run: " + (out ? std::string() : out.error()));
    return out->stdout_bytes;
  });
  // One file's lines alone, or "======== <path>" before each file's lines.
  std::map<fs::path, std::string> tags;
  std::istringstream lines(printed);
  fs::path current = files.size() == 1 ? files.front() : fs::path();
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("======== ", 0) == 0) {
      current = line.substr(9);
      continue;
    }
    if (line.find("image files read") != std::string::npos) continue;
    tags[current] += line + "|";
  }
  return tags;
}

Operation stripping_other_metadata() {
  Operation op;
  // The photo with a draft, a plain photo under scripts/crash_test (in the suite its
  // steps would take the shapes of the first's), and the clip.
  const bool plain_photo = test::crash::every_step();
  op.name = plain_photo ? "strip_other_metadata of two photos and a clip" : "strip_other_metadata of a photo and a clip";
  op.crash_model =
      "power loss for the strip journal and its byte copies (through the seam); process death for the catalog and "
      "for what ExifTool writes into the files";
  auto photos = [plain_photo](const fs::path& root) {
    std::vector<fs::path> out{media_of(root) / "s1.jpg"};
    if (plain_photo) out.push_back(media_of(root) / "s2.jpg");
    return out;
  };
  auto files = [photos](const fs::path& root) {
    std::vector<fs::path> out = photos(root);
    out.push_back(clip_of(root));
    return out;
  };
  op.prepare = [files, photos](Program& p, const fs::path& root) {
    fs::create_directories(media_of(root));
    for (const fs::path& f : photos(root)) make_described_jpeg(f, "Kept");
    test::make_mp4(clip_of(root));
    test::exiftool_set(clip_of(root), described_tags("Kept", "one", {"-XMP-dc:Creator=Someone"}));
    index_media(p, root);
    for (const std::string& id : ids_of(p, root, files(root)))
      p.call("save_metadata", R"({"metadata":)" + described_value(id, "Kept", "one") + "}");
    publish_sidecars(p);
    // The strip writes and commits the draft: the first photo's sidecar changes too.
    p.call("save_metadata_draft",
           R"({"metadataValue":)" + described_value(id_of(p, root, media_of(root) / "s1.jpg"), "Drafted", "two") + "}");
  };
  op.run = [files](Program& p, const fs::path& root) {
    expect_success(p.value("strip_other_metadata", R"({"assetIds":)" + id_list(ids_of(p, root, files(root))) + "}"),
                   files(root).size(), "the strip");
  };
  op.observe = [files](Program& p, const fs::path& root) {
    State state;
    observe_metadata(p, files(root), state);
    const std::map<fs::path, std::string> tags = other_tags(files(root));
    for (const fs::path& f : files(root)) {
      auto it = tags.find(f);
      state["other tags of " + f.filename().string()] = it == tags.end() ? "unread" : it->second;
    }
    observe_committed(p, ids_of(p, root, files(root)), state);
    return state;
  };
  op.check = expect_consistent;
  op.fault_code = test::crash::first_answered(own_sidecar_code);
  return op;
}

// ---- Moving five assets and renaming a folder ------------------------------------------

// Copies of one small JPEG, each with bytes of its own after the picture.
void make_photo_copies(const fs::path& folder, const std::vector<std::string>& names, const fs::path& scratch) {
  const fs::path model = test::make_jpeg(scratch / "model.jpg");
  const std::string bytes = test::read_file(model);
  expect(!bytes.empty(), "ffmpeg made no JPEG");
  fs::create_directories(folder);
  for (const std::string& name : names) test::write_bytes(folder / name, bytes + name);
  fs::remove(model);
}

const std::vector<std::string> kMoved{"m1.jpg", "m2.jpg", "m3.jpg", "m4.jpg", "m5.jpg"};
const std::vector<std::string> kGrouped{"g1.jpg", "g2.jpg"};

fs::path sidecar_name(const std::string& name) { return fs::path(name).replace_extension(".quillet"); }

// Each catalogued file name (unique in these fixtures) -> its record's full path.
std::map<std::string, std::string> catalog_paths(Program& p, const fs::path& root) {
  std::map<std::string, std::string> paths;
  for (const auto& [path, id] : catalog_ids(p, root)) paths[path.filename().string()] = path.string();
  return paths;
}

std::vector<std::string> ids_named(Program& p, const fs::path& root, const std::vector<std::string>& names) {
  std::map<std::string, std::string> by_name;
  for (const auto& [path, id] : catalog_ids(p, root)) by_name[path.filename().string()] = id;
  std::vector<std::string> ids;
  for (const std::string& n : names) {
    auto it = by_name.find(n);
    if (it == by_name.end()) throw Failure("the catalog has no asset named " + n);
    ids.push_back(it->second);
  }
  return ids;
}

void relocate(Program& p, const std::vector<std::string>& ids, const fs::path& to) {
  p.call("relocate_assets", R"({"request":{"assetIds":)" + id_list(ids) + R"(,"destinationFolder":)" +
                                json_text(to.string()) + R"(,"basenameTemplate":"{name}"}})");
}

void rename_folder(Program& p, const fs::path& folder, std::string_view name) {
  p.call("rename_folder", R"({"fullPath":)" + json_text(folder.string()) + R"(,"newName":)" + json_text(name) + "}");
}

Operation moving_five_assets_and_renaming_a_folder() {
  Operation op;
  op.name = "moving 5 assets and renaming a folder";
  op.crash_model =
      "power loss for the relocation journal, the moves and the folder rename with its marker (through the seam); "
      "process death for the catalog";
  op.prepare = [](Program& p, const fs::path& root) {
    make_photo_copies(media_of(root) / "from", kMoved, root);
    make_photo_copies(media_of(root) / "group", kGrouped, root);
    fs::create_directories(media_of(root) / "to");
    index_media(p, root);
    publish_sidecars(p);
  };
  op.run = [](Program& p, const fs::path& root) {
    relocate(p, ids_named(p, root, kMoved), media_of(root) / "to");
    rename_folder(p, media_of(root) / "group", "renamed");
  };
  // Right after a failing disk, a move whose undo failed too leaves its members at
  // their staging paths under the journal, for the next file change to roll back.
  op.observe = [](Program& p, const fs::path& root) {
    State state;
    const fs::path media = media_of(root);
    std::map<std::string, fs::path> staged;
    if (test::crash::right_after_a_fault()) {
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(p.services().profile().relocation_recovery_dir(), ec))
        if (auto loaded = file_changes::relocation_recovery::read_relocation_journal(entry.path())) {
          const auto staging = file_changes::relocation_recovery::temporary_paths_for_moves(loaded->plan);
          for (std::size_t i = 0; i < staging.size(); ++i)
            if (fs::exists(staging[i])) staged[loaded->plan.moves[i].source.filename().string()] = staging[i];
        }
    }
    auto at = [&](const std::string& name, const char* a, const char* b) {
      const std::string seen = whereabouts({{a, media / a / name}, {b, media / b / name}});
      auto it = staged.find(name);
      return seen == "nowhere" && it != staged.end()
                 ? test::crash::noted_to_catch_up("staged " + test::crash::file_digest(it->second))
                 : seen;
    };
    auto place = [&](const std::string& name, const char* a, const char* b) {
      state["file " + name] = at(name, a, b);
      const std::string sidecar = sidecar_name(name).string();
      state["file " + sidecar] = at(sidecar, a, b);
    };
    for (const std::string& name : kMoved) place(name, "from", "to");
    for (const std::string& name : kGrouped) place(name, "group", "renamed");
    for (const auto& [name, path] : catalog_paths(p, root))
      state["catalog " + name] = fs::path(path).lexically_relative(media).string();
    return state;
  };
  op.check = expect_consistent;
  op.again = [](Program& p, const fs::path& root) {
    relocate(p, ids_named(p, root, kMoved), media_of(root) / "from");
    const fs::path group =
        fs::exists(media_of(root) / "renamed") ? media_of(root) / "renamed" : media_of(root) / "group";
    rename_folder(p, group, "again");
  };
  // The relocation answers with texts that name a path or the catalog's error, no
  // code of its own. The folder's rename answers folderRenameFailed on the disk and
  // in the catalog's update after the flush of the folder holding it; the commits
  // of its marker and the recovery guard answer with the catalog's text.
  op.fault_code = test::crash::first_answered([](const Step& step) -> std::optional<std::string> {
    if (step.op == "rename_no_replace" && step.path.filename() == "renamed") return "quillet:folderRenameFailed|";
    if (step.op == "commit" && step.op_before == "flush_folder" && step.path_before.filename() == "media")
      return "quillet:folderRenameFailed|";
    return "";
  });
  return op;
}

// ---- Deleting three assets to the trash ------------------------------------------------

// GIO's trash is the one of $XDG_DATA_HOME when the file is on the device of $HOME,
// both read from the environment once per process. The test points both, before
// any cut starts, at links that the fixture then aims at folders of its own root:
// each cut's trash is copied and restored with the fixture, and nothing reaches the
// machine's own trash.
class FixtureTrash {
 public:
  FixtureTrash() {
    for (const char* name : {"HOME", "XDG_DATA_HOME"})
      if (const char* v = std::getenv(name)) saved_.emplace_back(name, std::string(v));
    ::setenv("HOME", (links_ / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (links_ / "data-home").c_str(), 1);
  }
  ~FixtureTrash() {
    ::unsetenv("HOME");
    ::unsetenv("XDG_DATA_HOME");
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }
  // In the fixture's first child: the links aimed at the root.
  static void aim(const fs::path& root) {
    const fs::path links = fs::path(std::getenv("HOME")).parent_path();
    fs::create_directory_symlink(root, links / "home");
    fs::create_directory_symlink(root / "data-home", links / "data-home");
  }
  static fs::path trashed(const fs::path& root, const std::string& name) {
    return root / "data-home" / "Trash" / "files" / name;
  }
  // Before anything is trashed: GIO's own reading of the two folders lands in the
  // fixture, on the device of its media.
  static void expect_inside(const fs::path& root) {
    const fs::path home = fs::canonical(g_get_home_dir());
    const fs::path data = fs::canonical(g_get_user_data_dir());
    const fs::path real_root = fs::canonical(root);
    expect(home == real_root && data == real_root / "data-home",
           "the trash would not be the fixture's: home " + home.string() + ", data " + data.string());
    struct stat a {
    }, b{};
    expect(::stat(home.c_str(), &a) == 0 && ::stat(media_of(root).c_str(), &b) == 0 && a.st_dev == b.st_dev,
           "the media are not on the device of the fixture's home");
  }

 private:
  test::TempDir links_;
  std::vector<std::pair<std::string, std::string>> saved_;
};

const std::vector<std::string> kTrashed{"t1.jpg", "t2.jpg", "t3.jpg"};

Operation deleting_three_assets_to_the_trash() {
  Operation op;
  op.name = "deleting 3 assets to the trash";
  op.crash_model =
      "power loss for the delete journal and its marker (through the seam); process death for the catalog and the "
      "trash";
  op.prepare = [](Program& p, const fs::path& root) {
    FixtureTrash::aim(root);
    make_photo_copies(media_of(root), {"t1.jpg", "t2.jpg", "t3.jpg", "kept.jpg", "spare.jpg"}, root);
    FixtureTrash::expect_inside(root);
    index_media(p, root);
    publish_sidecars(p);
  };
  op.run = [](Program& p, const fs::path& root) {
    FixtureTrash::expect_inside(root);
    const json::Value r = p.value("delete_assets", R"({"assetIds":)" + id_list(ids_named(p, root, kTrashed)) + "}");
    expect(r.find("deletedAssetIds")->as_array().size() == 3, "not all deleted: " + json::write_compact(r));
  };
  op.observe = [](Program& p, const fs::path& root) {
    State state;
    for (const std::string& name : kTrashed)
      for (const std::string& file : {name, sidecar_name(name).string()})
        state["file " + file] =
            whereabouts({{"in place", media_of(root) / file}, {"in the trash", FixtureTrash::trashed(root, file)}});
    const auto paths = catalog_paths(p, root);
    for (const std::string name : {"t1.jpg", "t2.jpg", "t3.jpg", "kept.jpg"})
      state["catalog " + name] = paths.contains(name) ? "listed" : "gone";
    return state;
  };
  op.check = expect_consistent;
  op.again = [](Program& p, const fs::path& root) {
    FixtureTrash::expect_inside(root);
    p.call("delete_assets", R"({"assetIds":)" + id_list(ids_named(p, root, {"spare.jpg"})) + "}");
    expect(fs::exists(FixtureTrash::trashed(root, "spare.jpg")), "the spare did not reach the fixture's trash");
  };
  // No coded error is checked: the delete's journal and marker answer with texts
  // that name the path, its rows' commit with the catalog's text, and the recycle
  // bin, whose failure answers deleteTrashFailed, is written outside the seam.
  return op;
}

// ---- Copying three committed assets ----------------------------------------------------

const std::vector<std::string> kCopied{"c1.jpg", "c2.jpg", "c3.jpg"};

std::string copy_name(const std::string& name, const std::string& suffix) {
  return fs::path(name).stem().string() + suffix + ".jpg";
}

void copy_into(Program& p, const fs::path& root, const fs::path& folder, const std::string& suffix) {
  const json::Value r = p.value("copy_assets", R"({"request":{"assetIds":)" + id_list(ids_named(p, root, kCopied)) +
                                                   R"(,"destinationFolder":)" + json_text(folder.string()) +
                                                   R"(,"basenameTemplate":)" + json_text("{name}" + suffix) + "}}");
  expect(r.find("assets")->as_array().size() == kCopied.size(), "not every copy catalogued: " + json::write_compact(r));
}

Operation copying_three_committed_assets() {
  Operation op;
  op.name = "copying 3 committed assets";
  op.crash_model =
      "power loss for the copy journal and its marker, the staged copies' flushes, the placing renames and the "
      "sidecars (through the seam); process death for the catalog and the copied bytes";
  op.prepare = [](Program& p, const fs::path& root) {
    make_photo_copies(media_of(root) / "from", kCopied, root);
    fs::create_directories(media_of(root) / "to");
    index_media(p, root);
    const std::vector<std::string> ids = ids_named(p, root, kCopied);
    for (std::size_t i = 0; i < ids.size(); ++i)
      p.call("save_metadata", R"({"metadata":)" + described_value(ids[i], "Copied " + kCopied[i], "one") + "}");
    publish_sidecars(p);
  };
  op.run = [](Program& p, const fs::path& root) { copy_into(p, root, media_of(root) / "to", "-copy"); };
  // Each copy: not there, or there, catalogued with its source's text, and its
  // sidecar saying so; and nothing of the copy's own left in the folder. Right after
  // a failing disk, a copy taken back may keep its row, and the copy its
  // temporaries, while its journal waits for the next file change to settle them.
  op.observe = [](Program& p, const fs::path& root) {
    namespace sc = sidecars::quillet_sidecar;
    State state;
    db::CatalogPool& pool = p.services().catalog();
    const fs::path to = media_of(root) / "to";
    const bool pending = test::crash::right_after_a_fault() && test::crash::file_change_pending(p);
    for (const std::string& name : kCopied) {
      const fs::path copy = to / copy_name(name, "-copy");
      auto row = db::find_asset_by_path(pool, copy.native());
      expect(row.ok(), "the catalog does not read");
      std::string seen = fs::exists(copy) ? test::crash::file_digest(copy) : "no file";
      if (*row) {
        auto m = db::load_committed_metadata(pool, (**row).id);
        expect(m.ok(), "the committed metadata of " + copy.string() + " does not read");
        seen += " / catalogued " + m->title;
      }
      auto on_disk = sc::load_quillet_sidecar_document(to / sidecar_name(copy_name(name, "-copy")));
      if (on_disk) seen += " / sidecar " + on_disk->metadata.title;
      state["copy of " + name] = pending && !fs::exists(copy) && *row ? test::crash::noted_to_catch_up(seen) : seen;
    }
    std::vector<std::string> own;
    for (const auto& e : fs::directory_iterator(to))
      if (e.path().filename().string().front() == '.' || e.path().extension() == ".tmp")
        own.push_back(e.path().filename().string());
    const std::string temporaries = test::crash::join(own);
    state["temporaries"] = pending && !own.empty() ? test::crash::noted_to_catch_up(temporaries) : temporaries;
    return state;
  };
  op.check = expect_consistent;
  op.again = [](Program& p, const fs::path& root) {
    fs::create_directories(media_of(root) / "again");
    copy_into(p, root, media_of(root) / "again", "-again");
  };
  // Copying into the destination folder (a staged copy flushed, then renamed into
  // place) answers copyFailed. The copy's journal and the folder's flushes are the
  // program's own, and cataloguing the copies and projecting their sidecars answer
  // with texts of no code of their own.
  op.fault_code = test::crash::first_answered([](const Step& step) -> std::optional<std::string> {
    const bool staged = step.op == "flush_file" && step.path.filename().string().starts_with(".quillet-copy-");
    if (step.path.parent_path().filename() == "to" && (staged || step.op == "rename_no_replace"))
      return "quillet:copyFailed|";
    return "";
  });
  return op;
}

// ---- A status over fifty assets --------------------------------------------------------

constexpr int kStatusAssets = 50;

std::vector<std::string> status_names() {
  std::vector<std::string> names;
  for (int i = 0; i < kStatusAssets; ++i) names.push_back("s" + std::to_string(i) + ".jpg");
  return names;
}

bool has_marker(const models::QuilletSidecarDocument& doc, std::string_view name) {
  return std::any_of(doc.markers.begin(), doc.markers.end(), [&](const auto& m) { return m.name == name; });
}

Operation a_status_over_fifty_assets() {
  Operation op;
  op.name = "a status over 50 assets, their sidecars republished";
  op.crash_model =
      "power loss for the republish-pending journal and the sidecars (through the seam); process death for the "
      "catalog";
  op.prepare = [](Program& p, const fs::path& root) {
    make_photo_copies(media_of(root), status_names(), root);
    index_media(p, root);
    publish_sidecars(p);
  };
  op.run = [](Program& p, const fs::path& root) {
    const json::Value r = p.value("set_asset_status", R"({"request":{"assetIds":)" +
                                                          id_list(ids_named(p, root, status_names())) +
                                                          R"(,"markerName":"mine","at":"2026-01-02T03:04:05Z"}})");
    expect(r.find("errors")->as_array().empty(), "the status did not reach every asset: " + json::write_compact(r));
  };
  op.observe = [](Program& p, const fs::path& root) {
    namespace sc = sidecars::quillet_sidecar;
    State state;
    db::CatalogPool& pool = p.services().catalog();
    const std::vector<std::string> names = status_names();
    const std::vector<std::string> ids = ids_named(p, root, names);
    for (std::size_t i = 0; i < ids.size(); ++i) {
      auto built = sc::build_quillet_sidecar_document(pool, ids[i]);
      expect(built.ok(), "no document for " + ids[i]);
      state["catalog " + names[i]] = has_marker(*built, "mine") ? "marked" : "unmarked";
      auto on_disk = sc::load_quillet_sidecar_document(media_of(root) / sidecar_name(names[i]));
      state["sidecar " + names[i]] = !on_disk                       ? "unreadable: " + on_disk.error()
                                     : has_marker(*on_disk, "mine") ? "marked"
                                                                    : "unmarked";
    }
    return state;
  };
  op.check = expect_consistent;
  // The sidecars it changes show it at once; the others may still wait for the
  // next start, noted, when the disk failed.
  op.again = [](Program& p, const fs::path& root) {
    p.call("set_asset_status", R"({"request":{"assetIds":)" + id_list(ids_named(p, root, {"s0.jpg", "s1.jpg"})) +
                                   R"(,"markerName":"again"}})");
    for (const char* name : {"s0.jpg", "s1.jpg"}) {
      auto on_disk = sidecars::quillet_sidecar::load_quillet_sidecar_document(media_of(root) / sidecar_name(name));
      expect(on_disk.ok() && has_marker(*on_disk, "again"), std::string("the sidecar of ") + name + " lacks the status");
    }
  };
  op.fault_code = test::crash::first_answered(own_sidecar_code);
  return op;
}

// ---- Converting .ims-props files to own sidecars ---------------------------------------

const std::vector<std::string> kConverted{"i1.jpg", "i2.jpg", "i3.jpg"};

std::string ims_props_of(const std::string& name) {
  return R"({"assetId":"ims-)" + name + R"(:acc","props":{"":{"title":"From )" + name +
         R"(","keywords":"sky, sea","mature":"TRUE"}}})";
}

Operation converting_ims_props_to_own_sidecars() {
  Operation op;
  op.name = "converting .ims-props to own sidecars";
  op.crash_model = "power loss for the sidecars (through the seam); process death for the catalog";
  op.prepare = [](Program& p, const fs::path& root) {
    make_photo_copies(media_of(root), kConverted, root);
    index_media(p, root);
    publish_sidecars(p);
    // Written after the scan, so that only the conversion takes them in.
    for (const std::string& name : kConverted)
      test::write_text(media_of(root) / fs::path(name).replace_extension(".ims-props"), ims_props_of(name));
  };
  op.run = [](Program& p, const fs::path& root) {
    const json::Value r =
        p.value("convert_ims_props_to_quillet",
                R"({"assetIds":)" + id_list(ids_named(p, root, kConverted)) + R"(,"disposition":"keep"})");
    expect(r.find("failures")->as_array().empty() && r.find("succeededAssetIds")->as_array().size() == 3,
           "the conversion did not succeed for all: " + json::write_compact(r));
  };
  op.observe = [](Program& p, const fs::path& root) {
    namespace sc = sidecars::quillet_sidecar;
    State state;
    const std::vector<std::string> ids = ids_named(p, root, kConverted);
    observe_committed(p, ids, state);
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const fs::path ims = media_of(root) / fs::path(kConverted[i]).replace_extension(".ims-props");
      state["file " + ims.filename().string()] = test::crash::file_digest(ims);
      auto on_disk = sc::load_quillet_sidecar_document(media_of(root) / sidecar_name(kConverted[i]));
      state["sidecar " + kConverted[i]] =
          !on_disk ? "unreadable: " + on_disk.error()
                   : on_disk->metadata.title + " / " + test::crash::join(on_disk->metadata.keywords, ",");
    }
    return state;
  };
  op.check = expect_consistent;
  op.fault_code = test::crash::first_answered(own_sidecar_code);
  return op;
}

}  // namespace crash_media

namespace cm = crash_media;

TEST(CrashSteps, CommittingDraftsOfACompoundAsset) {
  cm::expect_whole_in_every_mode(cm::committing_drafts_of_a_compound_asset());
}

TEST(CrashSteps, WritingCommittedMetadataIntoThreeFiles) {
  cm::expect_whole_in_every_mode(cm::writing_committed_metadata_into_three_files());
}

TEST(CrashSteps, WritingNewValuesIntoOneFile) {
  cm::expect_whole_in_every_mode(cm::writing_new_values_into_one_photo());
}

TEST(CrashSteps, SyncingTheMembersOfACompoundAsset) {
  cm::expect_whole_in_every_mode(cm::syncing_the_members_of_a_compound_asset());
}

TEST(CrashSteps, StrippingOtherMetadata) { cm::expect_whole_in_every_mode(cm::stripping_other_metadata()); }

TEST(CrashSteps, MovingFiveAssetsAndRenamingAFolder) {
  cm::expect_whole_in_every_mode(cm::moving_five_assets_and_renaming_a_folder());
}

TEST(CrashSteps, DeletingThreeAssetsToTheTrash) {
  const cm::FixtureTrash trash;
  cm::expect_whole_in_every_mode(cm::deleting_three_assets_to_the_trash());
}

TEST(CrashSteps, CopyingThreeCommittedAssets) {
  cm::expect_whole_in_every_mode(cm::copying_three_committed_assets());
}

TEST(CrashSteps, AStatusOverFiftyAssetsRepublishesTheirSidecars) {
  cm::expect_whole_in_every_mode(cm::a_status_over_fifty_assets());
}

TEST(CrashSteps, ConvertingImsPropsToOwnSidecars) {
  cm::expect_whole_in_every_mode(cm::converting_ims_props_to_own_sidecars());
}

}  // namespace
}  // namespace quillet
