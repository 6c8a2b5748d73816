#pragma once
// Requests and results of the settings exchange commands.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/json/record_decl.h"
#include "lib/json/value.h"
#include "models/host_transfer/host_transfer_profile.h"
#include "models/catalog/policy_records.h"

namespace quillet {

struct SettingsExportRequest {
  bool statuses = false;
  bool stocks = false;
  bool metadata_sets = false;
  bool rule_settings = false;
  bool csv_export_profiles = false;
  bool trademark_words = false;
  bool stop_lists = false;
  bool app_prefs = false;
  bool keyboard_shortcuts = false;
  bool ftp_connections = false;
  bool include_ftp_passwords = false;
  bool prompts = false;

  bool operator==(const SettingsExportRequest&) const = default;
};
QUILLET_JSON_RECORD(SettingsExportRequest);

enum class SettingsImportMode { Merge, Replace, Skip };
QUILLET_JSON_ENUM(SettingsImportMode);

struct SettingsImportModeByGroup {
  SettingsImportMode statuses = SettingsImportMode::Merge;
  SettingsImportMode stocks = SettingsImportMode::Merge;
  SettingsImportMode metadata_sets = SettingsImportMode::Merge;
  SettingsImportMode rule_settings = SettingsImportMode::Merge;
  SettingsImportMode csv_export_profiles = SettingsImportMode::Merge;
  SettingsImportMode trademark_words = SettingsImportMode::Merge;
  SettingsImportMode stop_lists = SettingsImportMode::Merge;
  SettingsImportMode app_prefs = SettingsImportMode::Merge;
  SettingsImportMode keyboard_shortcuts = SettingsImportMode::Merge;
  SettingsImportMode ftp_connections = SettingsImportMode::Merge;
  SettingsImportMode prompts = SettingsImportMode::Merge;

  bool operator==(const SettingsImportModeByGroup&) const = default;
};
QUILLET_JSON_RECORD(SettingsImportModeByGroup);

struct SettingsImportRequest {
  std::string path;
  SettingsImportModeByGroup modes;

  bool operator==(const SettingsImportRequest&) const = default;
};
QUILLET_JSON_RECORD(SettingsImportRequest);

// A host-transfer profile as it travels between installations: the profile's own
// fields, then its login and the stock account it was linked to. Read only from an
// object; the password is present only when the export asked for passwords.
struct PortableProfile {
  std::string id;
  std::string title;
  models::TransferProtocol protocol = models::TransferProtocol::Ftp;
  std::string host;
  uint16_t port = 0;
  std::string remote_directory;
  std::optional<std::string> host_key_sha256;  // written as null when absent
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<PortableAccount> linked_account;

  bool operator==(const PortableProfile&) const = default;
};
QUILLET_JSON_RECORD(PortableProfile);

// The content of an FTP connections file ("quillet-ftp-connections"); its `format`
// member is looked at before this record is read.
struct FtpV1 {
  uint32_t format_version = 1;
  std::string exported_at;
  std::vector<PortableProfile> profiles;

  bool operator==(const FtpV1&) const = default;
};
QUILLET_JSON_RECORD(FtpV1);

struct FtpExchangeFailure {
  std::string title;
  std::string error;

  bool operator==(const FtpExchangeFailure&) const = default;
};
QUILLET_JSON_RECORD(FtpExchangeFailure);

struct FtpExchangeResult {
  uint64_t added = 0;
  uint64_t updated = 0;
  uint64_t skipped = 0;
  uint64_t unlinked = 0;
  std::vector<FtpExchangeFailure> failed;

  bool operator==(const FtpExchangeResult&) const = default;
};
QUILLET_JSON_RECORD(FtpExchangeResult);

struct SettingsImportGroupResult {
  std::string group;
  uint64_t added = 0;
  uint64_t updated = 0;
  std::vector<std::string> warnings;
  std::optional<FtpExchangeResult> ftp;  // left out when absent

  bool operator==(const SettingsImportGroupResult&) const = default;
};
QUILLET_JSON_RECORD(SettingsImportGroupResult);

struct SettingsImportSkip {
  std::string group;
  std::string reason;
  std::optional<uint64_t> count;  // left out when absent

  bool operator==(const SettingsImportSkip&) const = default;
};
QUILLET_JSON_RECORD(SettingsImportSkip);

struct SettingsImportSummary {
  std::string source_format;
  std::optional<std::string> source_version;
  std::vector<SettingsImportGroupResult> imported;
  std::vector<SettingsImportSkip> skipped;
  std::vector<json::Value> raw_csv_formats;  // left out when empty

  bool operator==(const SettingsImportSummary&) const = default;
};
QUILLET_JSON_RECORD(SettingsImportSummary);

struct SettingsImportDetection {
  std::string format;
  SettingsImportSummary preview;

  bool operator==(const SettingsImportDetection&) const = default;
};
QUILLET_JSON_RECORD(SettingsImportDetection);

}  // namespace quillet
