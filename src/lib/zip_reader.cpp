#include "lib/zip_reader.h"

#include <zip.h>

#include <algorithm>

namespace quillet {
namespace {

struct EntryCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

// Host systems in the upper byte of "version made by" that carry a Unix mode in the
// upper half of the external attributes.
constexpr std::uint8_t kZipOpsysUnix = ZIP_OPSYS_UNIX;

}  // namespace

void ZipReader::Closer::operator()(zip* archive) const { zip_discard(archive); }

ZipReader::ZipReader(zip* archive) : archive_(archive) {}
ZipReader::ZipReader(ZipReader&&) noexcept = default;
ZipReader& ZipReader::operator=(ZipReader&&) noexcept = default;
ZipReader::~ZipReader() = default;

Result<ZipReader> ZipReader::open_memory(std::string_view bytes) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (!source) {
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return Error{std::move(text)};
  }
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (!archive) {
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    zip_source_free(source);
    return Error{std::move(text)};
  }
  zip_error_fini(&error);
  return ZipReader(archive);
}

std::uint64_t ZipReader::entry_count() const {
  const zip_int64_t n = zip_get_num_entries(archive_.get(), 0);
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

Result<ZipEntryInfo> ZipReader::entry(std::uint64_t index) const {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive_.get(), index, ZIP_FL_ENC_RAW, &st) != 0) return Error{zip_strerror(archive_.get())};
  ZipEntryInfo info;
  if (st.valid & ZIP_STAT_NAME) info.name = st.name;
  if (st.valid & ZIP_STAT_SIZE) info.size = st.size;
  if (st.valid & ZIP_STAT_COMP_METHOD) info.method = st.comp_method;
  if (st.valid & ZIP_STAT_ENCRYPTION_METHOD) info.encrypted = st.encryption_method != ZIP_EM_NONE;
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive_.get(), index, 0, &opsys, &attributes) == 0 && opsys == kZipOpsysUnix)
    info.unix_mode = attributes >> 16;
  return info;
}

std::optional<std::uint64_t> ZipReader::locate(std::string_view name) const {
  const zip_int64_t index = zip_name_locate(archive_.get(), std::string(name).c_str(), ZIP_FL_ENC_RAW);
  if (index < 0) return std::nullopt;
  return static_cast<std::uint64_t>(index);
}

Result<std::string> ZipReader::read(std::uint64_t index, std::uint64_t bound, std::uint64_t reserve) const {
  std::unique_ptr<zip_file_t, EntryCloser> file(zip_fopen_index(archive_.get(), index, 0));
  if (!file) return Error{zip_strerror(archive_.get())};
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(std::min(reserve, bound)));
  constexpr std::uint64_t kBlock = 64 * 1024;
  while (bytes.size() < bound) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, bound - bytes.size()));
    const std::size_t at = bytes.size();
    bytes.resize(at + want);
    const zip_int64_t n = zip_fread(file.get(), bytes.data() + at, want);
    if (n < 0) return Error{zip_file_strerror(file.get())};
    bytes.resize(at + static_cast<std::size_t>(n));
    if (n == 0) break;
  }
  return bytes;
}

}  // namespace quillet
