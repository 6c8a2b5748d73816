#pragma once
// A published connector version made installed here. Trust rests on what the
// program carries itself: a package comes only from the cloud's own origin and
// download path, and is installed only when its size, SHA-256 and the maker's
// Ed25519 signature (the built-in key, never one from the network) hold, and its
// manifest is the version the catalog entry names.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/connector_catalog.h"
#include "cloud/endpoint.h"
#include "lib/result.h"
#include "lib/url.h"
#include "models/automation/connectors.h"

namespace quillet {
class Services;
}

namespace quillet::cloud {

inline constexpr std::uint64_t kMaxConnectorPackageBytes = 128ull * 1024 * 1024;

// The entry's URL when it has the base URL's origin (scheme, host, effective port)
// and its normalised path lies under "/downloads/connectors/". Errors:
// err::cloud_not_configured, err::cloud_invalid_api_url, err::cloud_connector_download_url,
// err::cloud_connector_download_url_untrusted.
Result<ParsedUrl> check_connector_download_url(const CloudEndpoint& endpoint, std::string_view url);

// Whether `name` is one that connector_download_path gives a download of a
// catalog entry: "<id>-<version>-<uuid>.quillet-connector", a plain id, a semantic
// version and a lower-case hyphenated UUID. Such a file outlives its download only
// when a kill cut the download short.
bool is_connector_download_name(std::string_view name);

// Size, digest (any letter case) and signature of the package bytes against the
// entry, with the endpoint's key or the given public key (32 bytes).
// Errors: err::cloud_connector_download_too_large, err::cloud_connector_sha256_mismatch and the id,
// err::cloud_connector_updates_not_configured, err::cloud_connector_signature_invalid and the id.
Status verify_connector_package(const CloudEndpoint& endpoint, const ConnectorCatalogItem& item,
                                std::string_view bytes);
Status verify_connector_package(const ConnectorCatalogItem& item, std::string_view bytes,
                                const std::optional<std::string>& public_key);

// Activates an intact, usable copy of exactly that version when one is installed;
// otherwise downloads, verifies, inspects and installs the package through a
// temporary file in cloud/downloads that is gone afterwards whatever happened.
// Serialised within the program, so no version is installed by two at once.
// Returns the installed-connector listing after the change. The program's exit
// abandons the download: "quillet:automationPreparationCancelled".
Result<ConnectorListing> download_connector_package(Services& services, const ConnectorCatalogItem& item);

}  // namespace quillet::cloud
