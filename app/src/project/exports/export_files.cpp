#include "project/exports/export_files.hpp"

#include "common/files/output_file.hpp"
#include "project/exports/clip_export.hpp"

namespace project::exports {

std::expected<void, common::Error> write_file(const std::filesystem::path& path, std::string_view bytes) {
  auto written = common::files::replace_output(path, bytes);
  if (!written)
    return std::unexpected(common::Error::failed("Cannot write " + path.string() + ": " + written.error().message()));
  return written;
}

std::expected<void, common::Error> write_companion(const std::filesystem::path& path, std::string_view bytes,
                                                   const std::filesystem::path& source) {
  if (auto distinct = project::exports::ensure_distinct_media_paths(source, path); !distinct)
    return std::unexpected(distinct.error());
  return write_file(path, bytes);
}

}  // namespace project::exports
