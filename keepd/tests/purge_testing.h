// Purge and retention results in the plain forms tests compare.
#pragma once

#include <string>
#include <vector>

#include "purge.h"
#include "retention.h"

namespace pellor::keepd {

// The texts alone, in order.
inline std::vector<std::string> damage_texts(const SideFileDamage& damage) {
  std::vector<std::string> out;
  out.reserve(damage.size());
  for (const auto& d : damage) out.push_back(d.text);
  return out;
}

// The candidates of a list of records, gathered.
inline std::vector<PurgeCandidate> list_purge_candidates(const RetentionSidecar& sidecar,
                                                         const std::vector<RetentionRecord>& records, std::uint64_t t,
                                                         SideFileDamage* damage = nullptr) {
  std::vector<PurgeCandidate> out;
  // A list in memory always reads.
  auto found = PurgeCandidates::find(sidecar, records, t, damage);
  if (found)
    (void)found->for_each([&](const PurgeCandidate& c) {
      out.push_back(c);
      return true;
    });
  return out;
}

}  // namespace pellor::keepd
