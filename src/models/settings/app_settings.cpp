#include "models/settings/app_settings.h"

#include <iterator>

#include "models/settings/json_field_forms.h"

namespace quillet {

std::vector<std::string> app_settings_default_trademark_words() {
  static const char* const kWords[] = {
      "samsung", "sony", "lg", "panasonic", "asus", "acer", "lenovo", "microsoft", "nikon",
      "gopro", "jbl", "sennheiser", "philips", "xiaomi", "huawei", "oppo", "oneplus", "vivo",
      "motorola", "nokia", "garmin", "fitbit", "casio", "toshiba", "western digital", "seagate",
      "logitech", "razer", "nvidia", "amd", "chevrolet", "bmw", "mercedes-benz", "mercedes",
      "audi", "honda", "toyota", "nissan", "volvo", "porsche", "lamborghini", "ferrari",
      "aston martin", "bentley", "rolls-royce", "land rover", "chrysler", "cadillac", "subaru",
      "mazda", "kia", "hyundai", "mitsubishi", "suzuki", "renault", "maserati", "mclaren",
      "bugatti", "coca-cola", "pepsi", "fanta", "dr. pepper", "red bull", "gatorade", "powerade",
      "nestle", "hershey's", "snickers", "m&m's", "kitkat", "twix", "milka", "lindt", "cadbury",
      "oreo", "chips ahoy!", "ritz", "lay's", "doritos", "cheetos", "tostitos", "pringles",
      "heinz", "hellmann's", "kellogg's", "nesquik", "trix", "reese's", "starbucks", "mcdonald's",
      "burger king", "kfc", "domino's", "nike", "adidas", "reebok", "new balance", "asics",
      "levi's", "wrangler", "zara", "uniqlo", "hollister", "calvin klein", "gucci", "prada",
      "louis vuitton", "chanel", "dior", "versace", "dolce & gabbana", "burberry", "armani",
      "michael kors", "kate spade", "cartier", "rolex", "swarovski", "google", "ikea", "lego",
      "disney", "netflix", "spotify", "playstation", "xbox", "mastercard", "budweiser", "marlboro",
      "nescafé", "gillette", "pampers", "colgate", "pantene", "unilever", "nestlé", "l'oréal",
      "nivea", "500px", "ipad", "iphone", "volkswagen", "barbie", "fifa", "siemens", "sperry",
      "vw", "nasa", "fortnite", "dji", "mavic", "einstein", "instagram", "kawasaki", "wii",
      "scania", "pikachu", "da vinci", "vespa", "post-it", "botox", "ipod", "eiffel", "stonehenge",
      "sagrada", "firefox", "photoshop", "yamaha", "mtv", "j.crew", "gibson", "van gogh", "sims",
      "pixar", "warcraft", "spider-man", "spiderman", "flintstones", "picasso", "dali", "wiz",
      "kanagawa", "banksy", "motul", "winnie pooh", "boeing", "colosseum", "facebook", "whatsapp",
      "youtube", "tiktok", "snapchat", "pinterest", "linkedin", "reddit", "skype", "airbnb",
      "paypal", "minecraft", "roblox", "pokemon", "pokémon", "hello kitty", "tiffany & co",
      "ray-ban", "bose", "dyson", "hasbro", "mattel",
  };
  return std::vector<std::string>(std::begin(kWords), std::end(kWords));
}

std::vector<CsvExportProfile> app_settings_default_csv_profiles() {
  std::vector<CsvExportProfile> builtin = default_csv_export_profiles();
  std::vector<CsvExportProfile> out;
  out.reserve(builtin.size() + 1);
  out.push_back(default_csv_profile());
  for (CsvExportProfile& p : builtin) out.push_back(std::move(p));
  return out;
}

AppSettings default_app_settings() {
  AppSettings s;
  s.csvExportProfiles = app_settings_default_csv_profiles();
  s.activeCsvExportProfileId = "default";
  s.trademarkWords = app_settings_default_trademark_words();
  return s;
}

}  // namespace quillet

// ----- JSON forms

namespace quillet {

QUILLET_JSON_ENUM_DEFINE(SidecarPersistenceMode,
    {Dual, "dual"}, {Quillet, "quillet"}, {Imstocker, "imstocker"});

QUILLET_JSON_RECORD_DEFINE(CloudSettings,
    field<&Self::autoCheckAppUpdates>("autoCheckAppUpdates").defaulted(),
    field<&Self::autoUpdateConnectors>("autoUpdateConnectors").defaulted());

// In the array form lastFolder, imstockerAccountId, windowWidth, windowHeight and
// activeCsvExportProfileId must be present (they have no default); every other key
// behaves as in the object form.
QUILLET_JSON_RECORD_DEFINE(AppSettings,
    field<&Self::language>("language"),
    field<&Self::theme>("theme").defaulted(),
    field<&Self::thumbnailSize>("thumbnailSize"),
    field<&Self::gridColumns>("gridColumns"),
    field<&Self::recentFolders>("recentFolders"),
    field<&Self::lastFolder>("lastFolder"),
    field<&Self::lastSubfolder>("lastSubfolder").defaulted(),
    field<&Self::imstockerAccountId>("imstockerAccountId"),
    field<&Self::sidecarPersistenceMode>("sidecarPersistenceMode").defaulted(),
    field<&Self::sortField>("sortField"),
    field<&Self::sortDirection>("sortDirection"),
    field<&Self::filterImages>("filterImages"),
    field<&Self::filterVideos>("filterVideos"),
    field<&Self::filterVectors>("filterVectors"),
    field<&Self::automationSkipExistingMetadata>("automationSkipExistingMetadata").defaulted(),
    field<&Self::workspaceScrollPositions>("workspaceScrollPositions"),
    field<&Self::workspaceExpandedFolders>("workspaceExpandedFolders").defaulted(),
    field<&Self::sidebarWidth>("sidebarWidth"),
    field<&Self::inspectorWidth>("inspectorWidth"),
    field<&Self::inspectorPreviewHeight>("inspectorPreviewHeight"),
    field<&Self::windowWidth>("windowWidth"),
    field<&Self::windowHeight>("windowHeight"),
    field<&Self::windowMaximized>("windowMaximized").defaulted(),
    field<&Self::uiScale>("uiScale").defaulted(),
    field<&Self::ftpParallelUploads>("ftpParallelUploads"),
    field<&Self::csvExportProfiles,
          ComputedDefault<std::vector<CsvExportProfile>, &app_settings_default_csv_profiles>>(
        "csvExportProfiles").defaulted(),
    field<&Self::activeCsvExportProfileId>("activeCsvExportProfileId"),
    field<&Self::csvExportSelectedProfileIds>("csvExportSelectedProfileIds").defaulted(),
    field<&Self::importMergeMode>("importMergeMode").defaulted(),
    field<&Self::importIgnoreExtensions>("importIgnoreExtensions").defaulted(),
    field<&Self::trademarkWords,
          ComputedDefault<std::vector<std::string>, &app_settings_default_trademark_words>>(
        "trademarkWords").defaulted(),
    field<&Self::stopLists>("stopLists").defaulted(),
    field<&Self::keyboardShortcuts>("keyboardShortcuts").defaulted(),
    field<&Self::collectionOrder>("collectionOrder").defaulted(),
    field<&Self::destinationConnectorPreferences>("destinationConnectorPreferences").defaulted(),
    field<&Self::destinationConnectorOrder>("destinationConnectorOrder").defaulted(),
    field<&Self::hostTransferProfileOrder>("hostTransferProfileOrder").defaulted(),
    field<&Self::cloud>("cloud").defaulted());

Result<AppSettings> app_settings_from_value(const json::Value& value) {
  return json::from_value<AppSettings>(value);
}

std::string serialize_app_settings_ipc(const AppSettings& settings) {
  return json::to_json(settings);
}

Result<CloudSettings> cloud_settings_from_value(const json::Value& value) {
  return json::from_value<CloudSettings>(value);
}

json::Value cloud_settings_to_value(const CloudSettings& cloud) { return json::to_value(cloud); }

Result<SidecarPersistenceMode> sidecar_persistence_mode_from_value(const json::Value& value) {
  return json::from_value<SidecarPersistenceMode>(value);
}

json::Value sidecar_persistence_mode_to_value(SidecarPersistenceMode mode) {
  return json::to_value(mode);
}

}  // namespace quillet
