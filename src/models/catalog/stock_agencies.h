#pragma once
// The stock agencies the program knows, one row each, with everything that differs
// between them: the built-in stock definition the catalog is seeded with (the row
// order is the order the built-in definitions are listed in), the host-transfer
// profile an agency that takes direct uploads starts with, the rules its uploads
// and metadata sets follow, and its built-in stock policy. The id is the text of
// the agency everywhere it is stored or sent (stock definition name, destination
// id, metadata set name); code compares the enum and turns it into text only there.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "models/catalog/policy_records.h"

namespace quillet::models {

enum class StockAgency {
  shutterstock,
  adobestock,
  vecteezy,
  depositphotos,
  pond5,
  dreamstime,
  getty,
  canva,
  alamy,
  envato,
  mplus,
  a123rf,
  freepik,
  pixta,
  mostphotos,
  motionelements,
  motionarray,
};

// The profile seeded for an agency that accepts uploads by FTP, FTPS or SFTP, and
// what its server needs beyond the protocol.
struct AgencyHostTransfer {
  std::string_view title, protocol, host;
  std::int64_t port = 0;
  bool two_connections_at_most = false;     // turns a third connection away
  bool passive_address_unreachable = false;  // its passive replies name an address that cannot be reached
};

// The agency's own members of its metadata set beside the common fields.
enum class AgencySetExtras {
  none,
  price_audio_looped,  // price, includesAudio, looped (from the common looped-video flag)
  case_number,         // caseNumber
  fictional_models,    // fictionalModels (from the common AI-generated-people flag)
  extended_licenses,   // licenseWEl, licensePEl, licenseSREl, licenseSRElPrice
};

// How the remote file name is made when the agency's own naming applies.
enum class AgencyRemoteNames {
  as_is,
  underscored,  // stem of letters, digits, '_' and '-', at most 180, '_' before the suffix
  hyphenated,   // stem of letters, digits and '-', extension lower-cased, '-' before the suffix
};

struct AgencyAiRule {
  ProviderPolicyState state;
  EnforcementMode enforcement;
};

// The file rules built in for an agency; empty lists and none: no rule.
struct AgencyFileRules {
  std::span<const std::string_view> still_extensions{};  // photo, illustration and vector
  std::span<const std::string_view> video_extensions{};
  std::optional<std::int64_t> max_file_bytes{};         // of each kind that has extensions
  std::span<const std::string_view> sized_extensions{};  // each with the two bounds below
  std::int64_t sized_min_bytes = 0, sized_max_bytes = 0;
  std::optional<std::int64_t> max_image_pixels{};
};

struct StockAgencyRow {
  StockAgency agency;
  std::string_view id;
  // The built-in stock definition.
  std::string_view title, current_subject, icon, contributor_link;
  std::optional<AgencyHostTransfer> host_transfer{};
  AgencySetExtras set_extras = AgencySetExtras::none;
  AgencyRemoteNames remote_names = AgencyRemoteNames::as_is;
  // Artwork (vector, illustration) other than JPEG goes as its preview.
  bool artwork_as_preview = false;
  // A job may title the files with their descriptions without the connector
  // declaring it can.
  bool titles_from_description = false;
  // Its contributor connector warns about keywords no one has gone through.
  bool warns_unrefined_keywords = false;
  // The built-in stock policy.
  std::optional<AgencyAiRule> ai_provider{}, ai_generated_people{};
  AgencyFileRules file{};
  FilenameMode filename_mode = FilenameMode::Preserve;
};

namespace stock_agency_detail {
inline constexpr std::string_view kVecteezyStill[] = {"jpg", "jpeg", "eps", "png", "psd"};
inline constexpr std::string_view kVecteezyVideo[] = {"mp4", "mov", "r3d", "mogrt"};
inline constexpr std::string_view kVecteezySized[] = {"eps", "jpeg", "jpg"};
inline constexpr AgencyAiRule kAllowed{ProviderPolicyState::Allowed, EnforcementMode::Allow};
inline constexpr AgencyAiRule kBlocked{ProviderPolicyState::NotAllowed, EnforcementMode::Block};
}  // namespace stock_agency_detail

// Icons are the agencies' site icons; links their contributor portal pages.
inline constexpr StockAgencyRow kStockAgencies[] = {
    {.agency = StockAgency::shutterstock,
     .id = "shutterstock",
     .title = "Shutterstock",
     .current_subject = "shutterstock",
     .icon = "https://www.shutterstock.com/favicon.ico",
     .contributor_link = "https://submit.shutterstock.com/",
     .host_transfer = AgencyHostTransfer{"Shutterstock FTPS", "ftps-explicit", "ftps.shutterstock.com", 21},
     .set_extras = AgencySetExtras::case_number,
     .remote_names = AgencyRemoteNames::underscored,
     .artwork_as_preview = true,
     .titles_from_description = true,
     .ai_provider = stock_agency_detail::kBlocked,
     .filename_mode = FilenameMode::StockDefault},
    {.agency = StockAgency::adobestock,
     .id = "adobestock",
     .title = "Adobe Stock",
     .current_subject = "adobestock",
     .icon = "https://stock.adobe.com/favicon.ico",
     .contributor_link = "https://contributor.stock.adobe.com/",
     .host_transfer = AgencyHostTransfer{"Adobe Stock SFTP", "sftp", "sftp.contributor.adobestock.com", 22},
     .set_extras = AgencySetExtras::fictional_models,
     .titles_from_description = true,
     .ai_provider = stock_agency_detail::kAllowed},
    {.agency = StockAgency::vecteezy,
     .id = "vecteezy",
     .title = "Vecteezy",
     .current_subject = "vecteezy",
     .icon = "https://www.vecteezy.com/favicon.ico",
     .contributor_link = "https://www.vecteezy.com/upload",
     .host_transfer = AgencyHostTransfer{"Vecteezy SFTP", "sftp", "sftp.vecteezy.com", 22},
     .remote_names = AgencyRemoteNames::hyphenated,
     .file = {.still_extensions = stock_agency_detail::kVecteezyStill,
              .video_extensions = stock_agency_detail::kVecteezyVideo,
              .max_file_bytes = 10'000'000'000,
              .sized_extensions = stock_agency_detail::kVecteezySized,
              .sized_min_bytes = 1'000'000,
              .sized_max_bytes = 50'000'000},
     .filename_mode = FilenameMode::StockDefault},
    {.agency = StockAgency::depositphotos,
     .id = "depositphotos",
     .title = "Depositphotos",
     .current_subject = "depositphotos",
     .icon = "https://depositphotos.com/favicon.ico",
     .contributor_link = "https://depositphotos.com/upload.html",
     .host_transfer = AgencyHostTransfer{.title = "Depositphotos FTP",
                                         .protocol = "ftp",
                                         .host = "ftp.depositphotos.com",
                                         .port = 21,
                                         .passive_address_unreachable = true}},
    {.agency = StockAgency::pond5,
     .id = "pond5",
     .title = "Pond5",
     .current_subject = "pond5",
     .icon = "https://www.pond5.com/favicon.ico",
     .contributor_link = "https://www.pond5.com/upload",
     .host_transfer = AgencyHostTransfer{"Pond5 FTP", "ftp", "ftp.pond5.com", 21},
     .set_extras = AgencySetExtras::price_audio_looped,
     .ai_provider = stock_agency_detail::kBlocked},
    {.agency = StockAgency::dreamstime,
     .id = "dreamstime",
     .title = "Dreamstime",
     .current_subject = "dreamstime",
     .icon = "https://www.dreamstime.com/favicon.ico",
     .contributor_link = "https://www.dreamstime.com/upload",
     .host_transfer = AgencyHostTransfer{"Dreamstime FTP", "ftp", "upload.dreamstime.com", 21},
     .set_extras = AgencySetExtras::extended_licenses,
     .ai_provider = stock_agency_detail::kAllowed,
     .ai_generated_people = stock_agency_detail::kBlocked,
     .file = {.max_image_pixels = 70'000'000}},
    {.agency = StockAgency::getty,
     .id = "getty",
     .title = "Getty",
     .current_subject = "getty",
     .icon = "https://www.gettyimages.com/favicon.ico",
     .contributor_link = "https://esp.gettyimages.com/",
     .warns_unrefined_keywords = true},
    {.agency = StockAgency::canva,
     .id = "canva",
     .title = "Canva",
     .current_subject = "canva",
     .icon = "https://www.canva.com/favicon.ico",
     .contributor_link = "https://www.canva.com/contributors/"},
    {.agency = StockAgency::alamy,
     .id = "alamy",
     .title = "Alamy",
     .current_subject = "alamy",
     .icon = "https://www.alamy.com/favicon.ico",
     .contributor_link = "https://www.alamy.com/contributor/",
     .host_transfer = AgencyHostTransfer{"Alamy FTP", "ftp", "upload.alamy.com", 21}},
    {.agency = StockAgency::envato,
     .id = "envato",
     .title = "Envato",
     .current_subject = "envato",
     .icon = "https://elements.envato.com/favicon.ico",
     .contributor_link = "https://author.envato.com/",
     .host_transfer = AgencyHostTransfer{"Envato Stock Video FTPS", "ftps-explicit", "ftp.envato.com", 21}},
    {.agency = StockAgency::mplus,
     .id = "mplus",
     .title = "Microstock+",
     .current_subject = "mplus",
     .icon = "https://microstockplus.com/favicon.ico",
     .contributor_link = "https://microstockplus.com/",
     .host_transfer = AgencyHostTransfer{"Microstock+ FTP", "ftp", "ftp.microstockplus.com", 21}},
    {.agency = StockAgency::a123rf,
     .id = "a123rf",
     .title = "123RF",
     .current_subject = "a123rf",
     .icon = "https://www.123rf.com/favicon.ico",
     .contributor_link = "https://www.123rf.com/contributor/",
     .host_transfer = AgencyHostTransfer{"123RF Photos / Illustrations FTP", "ftp", "ftp.123rf.com", 21}},
    {.agency = StockAgency::freepik,
     .id = "freepik",
     .title = "Magnific",
     .current_subject = "magnific",
     .icon = "https://www.freepik.com/favicon.ico",
     .contributor_link = "https://contributor.freepik.com/",
     .host_transfer = AgencyHostTransfer{"Magnific SFTP", "sftp", "sftp.freepik.com", 60022}},
    {.agency = StockAgency::pixta,
     .id = "pixta",
     .title = "PIXTA",
     .current_subject = "pixta",
     .icon = "https://pixtastock.com/favicon.ico",
     .contributor_link = "https://creator.pixtastock.com/"},
    {.agency = StockAgency::mostphotos,
     .id = "mostphotos",
     .title = "Mostphotos",
     .current_subject = "mostphotos",
     .icon = "https://www.mostphotos.com/favicon.ico",
     .contributor_link = "https://www.mostphotos.com/upload",
     .host_transfer = AgencyHostTransfer{"Mostphotos FTP", "ftp", "ftp.mostphotos.com", 21}},
    {.agency = StockAgency::motionelements,
     .id = "motionelements",
     .title = "MotionElements",
     .current_subject = "motionelements",
     .icon = "https://www.motionelements.com/favicon.ico",
     .contributor_link = "https://www.motionelements.com/contributor",
     .host_transfer = AgencyHostTransfer{.title = "MotionElements FTPS",
                                         .protocol = "ftps-explicit",
                                         .host = "ftp.motionelements.com",
                                         .port = 21,
                                         .two_connections_at_most = true}},
    {.agency = StockAgency::motionarray,
     .id = "motionarray",
     .title = "Motion Array",
     .current_subject = "motionarray",
     .icon = "https://motionarray.com/favicon.ico",
     .contributor_link = "https://motionarray.com/contributors/"},
};

constexpr const StockAgencyRow& stock_agency_row(StockAgency agency) {
  return kStockAgencies[static_cast<std::size_t>(agency)];
}

constexpr std::string_view stock_agency_id(StockAgency agency) { return stock_agency_row(agency).id; }

// The row whose id is exactly the text (case and spaces count); none for any other.
constexpr const StockAgencyRow* stock_agency_row_named(std::string_view id) {
  for (const StockAgencyRow& row : kStockAgencies)
    if (row.id == id) return &row;
  return nullptr;
}

constexpr std::optional<StockAgency> stock_agency_named(std::string_view id) {
  if (const StockAgencyRow* row = stock_agency_row_named(id)) return row->agency;
  return std::nullopt;
}

// The set extras of the agency with exactly that id; none for any other name.
constexpr AgencySetExtras stock_agency_set_extras(std::string_view id) {
  const StockAgencyRow* row = stock_agency_row_named(id);
  return row ? row->set_extras : AgencySetExtras::none;
}

// The seeded host of the agency whose server has the quirk (exactly one has each).
constexpr std::string_view stock_agency_host_where(bool AgencyHostTransfer::*quirk) {
  for (const StockAgencyRow& row : kStockAgencies)
    if (row.host_transfer && (*row.host_transfer).*quirk) return row.host_transfer->host;
  return {};
}

static_assert(std::ranges::all_of(kStockAgencies,
                                  [](const StockAgencyRow& row) { return &stock_agency_row(row.agency) == &row; }),
              "rows in enum order");

}  // namespace quillet::models
