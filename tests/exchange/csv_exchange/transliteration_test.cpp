/*
 * Checks how Cyrillic is spelled in Latin letters, on whole strings, on broken UTF-8 and on single
 * characters.
 */
#include "exchange/csv_exchange/transliteration.h"

#include <gtest/gtest.h>

#include <string>

namespace quillet::exchange::csv_exchange {
namespace {

// Only the first Latin letter takes the capital, whatever surrounds it: ЁЖИК becomes YoZhYK. Hard
// and soft signs vanish, while apostrophes and letters such as Ў stay.
TEST(Transliteration, SpellsRussianAndUkrainianLettersInLatin) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"IMG_0042 (copy).JPG", "IMG_0042 (copy).JPG"},
      {"Щука.jpg", "Shchuka.jpg"},
      {"ЁЖИК", "YoZhYK"},
      {"Об'єкт", "Ob'yekt"},
      {"Об’єкт", "Ob’yekt"},
      {"Підʼїзд", "Pidʼyizd"},
      {"Съёмка", "Syomka"},
      {"ЪЬъь", ""},
      {"Ґанок", "Ganok"},
      {"Ганок", "Ganok"},
      {"Єва є", "Yeva ye"},
      {"ИЙЫийы", "YYYyyy"},
      {"Эхо Ёлки Їжак Іван", "Ekho Yolky Yizhak Ivan"},
      {"Ўзбек Ђ Ѐѝ", "Ўzbek Ђ Ѐѝ"},
      {"Юля Яна Цех Чай Шум Хор", "Yulya Yana Tsekh Chay Shum Khor"},
  };
  for (const Case& c : cases) EXPECT_EQ(transliterate_cyrillic(c.in), c.out) << c.in;
}

// \xFF never occurs in UTF-8, and \xD0 needs a continuation byte that the next letter does not
// supply. Both stay, and conversion resumes right after them.
TEST(Transliteration, LeavesBytesThatAreNotUtf8AsTheyAre) {
  const std::string in = std::string("а\xFF") + "\xD0" + "б";
  EXPECT_EQ(transliterate_cyrillic(in), std::string("a\xFF\xD0") + "b");
}

TEST(Transliteration, OneCharacter) {
  EXPECT_EQ(transliterate_cyrillic_char(U'Щ'), "Shch");
  EXPECT_EQ(transliterate_cyrillic_char(U'ь'), "");
  EXPECT_EQ(transliterate_cyrillic_char(U'Ў'), "Ў");
  EXPECT_EQ(transliterate_cyrillic_char(U'x'), "x");
  EXPECT_EQ(transliterate_cyrillic_char(U'😀'), "😀");
}

}  // namespace
}  // namespace quillet::exchange::csv_exchange
