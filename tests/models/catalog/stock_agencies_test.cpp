#include "models/catalog/stock_agencies.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace quillet::models {
namespace {

// A duplicated id would make two rows seed one stock definition and every lookup
// find only the first of them.
TEST(StockAgencies, EachIdNamesItsOwnRow) {
  std::set<std::string_view> ids;
  for (const StockAgencyRow& row : kStockAgencies) {
    EXPECT_TRUE(ids.insert(row.id).second) << row.id;
    EXPECT_EQ(stock_agency_named(row.id), row.agency) << row.id;
    EXPECT_EQ(stock_agency_id(row.agency), row.id);
    EXPECT_FALSE(row.title.empty()) << row.id;
    EXPECT_FALSE(row.current_subject.empty()) << row.id;
  }
  EXPECT_EQ(ids.size(), 17u);
}

// Callers that fold or trim do so before the lookup; the table itself matches the
// stored text as it is.
TEST(StockAgencies, LookupMatchesTheTextExactly) {
  for (std::string_view text : {"Pond5", " pond5", "pond5 ", "pond", "", "magnific", "adobe"}) {
    EXPECT_EQ(stock_agency_named(text), std::nullopt) << '"' << text << '"';
    EXPECT_EQ(stock_agency_set_extras(text), AgencySetExtras::none) << '"' << text << '"';
  }
  EXPECT_EQ(stock_agency_set_extras("pond5"), AgencySetExtras::price_audio_looped);
  EXPECT_EQ(stock_agency_set_extras("dreamstime"), AgencySetExtras::extended_licenses);
}

// Only the first row with a server quirk is found: a second one would be ignored
// without a word.
TEST(StockAgencies, EachServerQuirkBelongsToOneSeededHost) {
  for (bool AgencyHostTransfer::*quirk :
       {&AgencyHostTransfer::two_connections_at_most, &AgencyHostTransfer::passive_address_unreachable}) {
    int holders = 0;
    for (const StockAgencyRow& row : kStockAgencies)
      if (row.host_transfer && (*row.host_transfer).*quirk) ++holders;
    EXPECT_EQ(holders, 1);
  }
  EXPECT_EQ(stock_agency_host_where(&AgencyHostTransfer::two_connections_at_most), "ftp.motionelements.com");
  EXPECT_EQ(stock_agency_host_where(&AgencyHostTransfer::passive_address_unreachable), "ftp.depositphotos.com");
}

}  // namespace
}  // namespace quillet::models
