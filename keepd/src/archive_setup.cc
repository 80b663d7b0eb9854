#include "archive_setup.h"

#include "manifest_folder.h"
#include "platform/fs.h"
#include "store.h"

namespace pellor::keepd {

std::optional<std::string> archive_never_set_up(const Config& config) {
  const std::string staging = fs::join_path(config.archive_dir, kStagingDirName);
  const std::string catalog = fs::join_path(config.index_dir, "catalog.tsv");
  if (fs::is_dir(staging) || fs::name_exists(catalog)) return std::nullopt;
  // Objects (or anything else) in it: used, whatever is missing now, and for the check to judge.
  if (auto entries = fs::list_dir(config.archive_dir); !entries || !entries->empty()) {
    if (entries || !entries.error().is_not_found()) return std::nullopt;
  }
  // Last: the check's own listing of this folder is what reports its faults.
  if (!list_manifests(config.manifest_dir).empty()) return std::nullopt;
  return config.archive_dir + " was never set up (no " + std::string(kStagingDirName) + " folder, no manifest in " +
         config.manifest_dir + ", no catalog.tsv in " + config.index_dir + ")";
}

std::string never_set_up_advice(const Config& config) {
  return "; run keepd init with this configuration (" + config_file_label(config.config_file) + "), or set " +
         kConfigVariable + " to the archive's keepd.cfg";
}

}  // namespace pellor::keepd
