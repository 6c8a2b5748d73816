#pragma once
// Signed connector packages served by the fake cloud: each package is a real
// archive (Python's zipfile), published under /downloads/connectors/<name> with a
// catalog entry carrying its digest and the fake cloud's signature.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "cloud/connector_catalog.h"
#include "connectors/package_fixture.h"
#include "fake_cloud.h"
#include "lib/sha256.h"
#include "support/temp_dir.h"

namespace quillet::test {

class PackageShelf {
 public:
  explicit PackageShelf(FakeCloud& cloud) : cloud_(cloud) {}

  // Builds the package and serves it; the entry describes it. `manifest_version`
  // and `manifest_min_app`: what the archive's manifest says, when it should differ.
  cloud::ConnectorCatalogItem publish(const std::string& id, const std::string& version,
                                      const std::string& min_app = "0.1.0", const std::string& title = "",
                                      const std::string& manifest_version = "") {
    const std::string name = id + "-" + version + ".zip";
    const std::filesystem::path zip = dir_ / name;
    connectors::test::write_package(zip, id, manifest_version.empty() ? version : manifest_version,
                                    connectors::test::default_files(), min_app);
    const std::string bytes = read_text(zip);
    {
      std::lock_guard lock(served_->mu);
      served_->bytes["/downloads/connectors/" + name] = bytes;
    }
    return {id,
            title.empty() ? "Connector " + id : title,
            version,
            min_app,
            FakeCloud::origin() + "/downloads/connectors/" + name,
            sha256_hex(bytes),
            cloud_.sign(bytes)};
  }
  std::string bytes_at(const std::string& path) { return served_->at(path); }
  // The handler that serves every published package (404 for anything else).
  void serve(const std::string& catalog_json = "") {
    cloud_.server().on([served = served_, catalog_json](const httplib::Request& req, httplib::Response& res) {
      if (req.path == "/api/v1/connectors/catalog") {
        res.set_content(catalog_json, "application/json");
        return;
      }
      const std::string bytes = served->at(req.path);
      if (bytes.empty()) {
        res.status = 404;
        return;
      }
      res.set_content(bytes, "application/zip");
    });
  }

 private:
  FakeCloud& cloud_;
  TempDir dir_;
  // The server's handler holds it too: a request the program still makes while the
  // test ends (a stopping worker's) must not read a shelf that is gone.
  struct Served {
    std::string at(const std::string& path) {
      std::lock_guard lock(mu);
      auto found = bytes.find(path);
      return found == bytes.end() ? std::string() : found->second;
    }
    std::mutex mu;
    std::map<std::string, std::string> bytes;
  };
  std::shared_ptr<Served> served_ = std::make_shared<Served>();
};

}  // namespace quillet::test
