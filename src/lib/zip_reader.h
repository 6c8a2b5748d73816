#pragma once
// Reading ZIP archives held in memory (libzip): the central directory's entries and
// an entry's content through a bound, so that a small declared size cannot inflate
// without limit. Errors are the ZIP reader's plain messages; callers code them.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/result.h"

struct zip;  // libzip's zip_t

namespace quillet {

struct ZipEntryInfo {
  std::string name;         // as recorded, raw bytes
  std::uint64_t size = 0;   // declared uncompressed size
  std::uint16_t method = 0; // compression method; 0 stored, 8 deflate
  bool encrypted = false;
  std::optional<std::uint32_t> unix_mode;  // present when made on a Unix host
};

inline constexpr std::uint16_t kZipStored = 0;
inline constexpr std::uint16_t kZipDeflate = 8;

class ZipReader {
 public:
  // Opens `bytes` (end-of-central-directory record and central directory); the
  // bytes must outlive the reader.
  static Result<ZipReader> open_memory(std::string_view bytes);

  ZipReader(ZipReader&&) noexcept;
  ZipReader& operator=(ZipReader&&) noexcept;
  ~ZipReader();

  std::uint64_t entry_count() const;
  Result<ZipEntryInfo> entry(std::uint64_t index) const;
  // Index of the entry named exactly `name`, or none.
  std::optional<std::uint64_t> locate(std::string_view name) const;
  // Opens and reads the entry, stopping once `bound` bytes are read: content longer
  // than the bound comes back as `bound` bytes, so a caller that must tell "too
  // long" asks for one byte more than it accepts. `reserve` sizes the buffer up
  // front. Fails on a damaged header, an encrypted entry, a method libzip cannot
  // decode, corrupt data or a CRC mismatch (at the end of the data).
  Result<std::string> read(std::uint64_t index, std::uint64_t bound, std::uint64_t reserve = 0) const;

 private:
  struct Closer {
    void operator()(zip* archive) const;
  };
  explicit ZipReader(zip* archive);
  std::unique_ptr<zip, Closer> archive_;
};

}  // namespace quillet
