// What the command handlers print: shared line formats and the openers that
// report their own failure the way every command does.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console.h"
#include "index.h"
#include "retention.h"
#include "search.h"
#include "service_config.h"
#include "store.h"

namespace pellor::keepd {

// At most n Unicode characters: longer text keeps its first n - 1 and gets "…".
std::string truncate_with_ellipsis(std::string_view text, size_t n);
// The first n Unicode characters (all of them when there are fewer).
std::string first_characters(std::string_view text, size_t n);

// "  <date time>  <from>  ->  <to>  |  <subject>  [<digest12>]\n"
std::string format_search_hit_line(const SearchHit& hit);
// {"id":…,"from":…,"to":…,"subject":…,"arrived":N,"date":…} without blanks.
std::string format_search_hit_json(const SearchHit& hit);

// The report of `keepd retention` for the given side files and records at
// as_of; damage found on the way goes to `damage`. Records that cannot be read are the error.
[[nodiscard]] Result<std::string> format_retention_report(const RetentionSidecar& sidecar,
                                                          const RetentionRecords& records, std::uint64_t as_of,
                                                          SideFileDamage* damage = nullptr);

// "reindex: <object path> " + kNotItsRecord + "\n"
std::string object_mismatch_line(const std::string& object_path);
// "reindex: <object path> " + kStrayObject + "\n"
std::string stray_object_line(const std::string& object_path);

// "damaged side file: <text>" on standard error, one line each.
void print_side_file_damage(const SideFileDamage& damage, Console& console);

// The sidecar of index_dir; on failure "open retention sidecar: <error>" is
// printed and nothing is returned (the command then ends with status 1).
std::optional<RetentionSidecar> open_sidecar_or_report(const std::string& index_dir, Console& console);
// The store; on failure its store_fatal_line is printed and nothing is returned
// (the command then ends with status 1).
std::optional<ObjectStore> open_store_or_report(const Config& config, Console& console);

}  // namespace pellor::keepd
