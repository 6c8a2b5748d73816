/*
 * Holds a fixed table of names and hands it out as owned strings. The table is a compile-time
 * constant, so a caller who edits the returned list changes neither the table nor what later calls
 * return. There is no state to prepare and no call order to keep. Nothing here matches or filters
 * text; the entries go out exactly as spelled, in lower case and with their spaces and
 * punctuation.
 */
#include "models/trademark_words.h"

#include <array>
#include <string_view>

namespace quillet::models {

namespace {

// Brand, product and landmark names that stock agencies refuse in metadata.
// Near-duplicates ("nestle" and "nestlé") are separate entries on purpose.
constexpr std::array<std::string_view, 203> kDefaultTrademarkWords = {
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
    "heinz", "hellmann's", "kellogg's", "nesquik", "trix", "reese's", "starbucks",
    "mcdonald's", "burger king", "kfc", "domino's", "nike", "adidas", "reebok", "new balance",
    "asics", "levi's", "wrangler", "zara", "uniqlo", "hollister", "calvin klein", "gucci",
    "prada", "louis vuitton", "chanel", "dior", "versace", "dolce & gabbana", "burberry",
    "armani", "michael kors", "kate spade", "cartier", "rolex", "swarovski", "google", "ikea",
    "lego", "disney", "netflix", "spotify", "playstation", "xbox", "mastercard", "budweiser",
    "marlboro", "nescafé", "gillette", "pampers", "colgate", "pantene", "unilever", "nestlé",
    "l'oréal", "nivea", "500px", "ipad", "iphone", "volkswagen", "barbie", "fifa", "siemens",
    "sperry", "vw", "nasa", "fortnite", "dji", "mavic", "instagram", "kawasaki", "wii",
    "scania", "pikachu", "vespa", "post-it", "botox", "ipod", "eiffel", "stonehenge",
    "sagrada", "firefox", "photoshop", "yamaha", "mtv", "j.crew", "gibson", "sims", "pixar",
    "warcraft", "spider-man", "spiderman", "flintstones", "wiz", "kanagawa", "motul",
    "winnie pooh", "boeing", "colosseum", "facebook", "whatsapp", "youtube", "tiktok",
    "snapchat", "pinterest", "linkedin", "reddit", "skype", "airbnb", "paypal", "minecraft",
    "roblox", "pokemon", "pokémon", "hello kitty", "tiffany & co", "ray-ban", "bose", "dyson",
    "hasbro", "mattel",
};

}  // namespace

// The element count in the table's type has to follow every edit of the list. With 203 declared, a
// 204th entry does not compile, but a list of only 202 still does: the last element is then an
// empty view and would come out of here as an empty string.
std::vector<std::string> default_trademark_words() {
  // Each string is built from its view's stored length, so an accented entry such as "nescafé"
  // keeps all its bytes.
  return std::vector<std::string>(kDefaultTrademarkWords.begin(), kDefaultTrademarkWords.end());
}

}  // namespace quillet::models
