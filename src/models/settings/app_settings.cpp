#include "models/settings/app_settings.h"

#include <iterator>

namespace quillet {

std::vector<std::string> app_settings_default_trademark_words() {
  static const char* const kWords[] = {
      "samsung", "sony", "lg", "panasonic", "asus", "acer", "lenovo", "microsoft", "nikon", "gopro",
      "jbl", "sennheiser", "philips", "xiaomi", "huawei", "oppo", "oneplus", "vivo", "motorola",
      "nokia", "garmin", "fitbit", "casio", "toshiba", "western digital", "seagate", "logitech",
      "razer", "nvidia", "amd", "chevrolet", "bmw", "mercedes-benz", "mercedes", "audi", "honda",
      "toyota", "nissan", "volvo", "porsche", "lamborghini", "ferrari", "aston martin", "bentley",
      "rolls-royce", "land rover", "chrysler", "cadillac", "subaru", "mazda", "kia", "hyundai",
      "mitsubishi", "suzuki", "renault", "maserati", "mclaren", "bugatti", "coca-cola", "pepsi",
      "fanta", "dr. pepper", "red bull", "gatorade", "powerade", "nestle", "hershey's", "snickers",
      "m&m's", "kitkat", "twix", "milka", "lindt", "cadbury", "oreo", "chips ahoy!", "ritz",
      "lay's", "doritos", "cheetos", "tostitos", "pringles", "heinz", "hellmann's", "kellogg's",
      "nesquik", "trix", "reese's", "starbucks", "mcdonald's", "burger king", "kfc", "domino's",
      "nike", "adidas", "reebok", "new balance", "asics", "levi's", "wrangler", "zara", "uniqlo",
      "hollister", "calvin klein", "gucci", "prada", "louis vuitton", "chanel", "dior", "versace",
      "dolce & gabbana", "burberry", "armani", "michael kors", "kate spade", "cartier", "rolex",
      "swarovski", "google", "ikea", "lego", "disney", "netflix", "spotify", "playstation", "xbox",
      "mastercard", "budweiser", "marlboro", "nescafé", "gillette", "pampers", "colgate", "pantene",
      "unilever", "nestlé", "l'oréal", "nivea", "500px", "ipad", "iphone", "volkswagen", "barbie",
      "fifa", "siemens", "sperry", "vw", "nasa", "fortnite", "dji", "mavic", "einstein",
      "instagram", "kawasaki", "wii", "scania", "pikachu", "da vinci", "vespa", "post-it", "botox",
      "ipod", "eiffel", "stonehenge", "sagrada", "firefox", "photoshop", "yamaha", "mtv", "j.crew",
      "gibson", "van gogh", "sims", "pixar", "warcraft", "spider-man", "spiderman", "flintstones",
      "picasso", "dali", "wiz", "kanagawa", "banksy", "motul", "winnie pooh", "boeing", "colosseum",
      "facebook", "whatsapp", "youtube", "tiktok", "snapchat", "pinterest", "linkedin", "reddit",
      "skype", "airbnb", "paypal", "minecraft", "roblox", "pokemon", "pokémon", "hello kitty",
      "tiffany & co", "ray-ban", "bose", "dyson", "hasbro", "mattel",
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
