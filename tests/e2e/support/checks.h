// Expectations shared by the end-to-end tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/e2e/support/e2e.h"

namespace e2e {

// Each stored row is a whole record of the device whose blocks are the
// instrument's registers after the given sweep.
void expect_history_follows_instrument(const std::vector<StoredRow>& rows, std::uint32_t data_id,
                                       std::uint64_t unit_seed, const std::vector<int>& sweeps);

// The code-801 export shows the last round's points as the driver's view
// does (single-precision quotient) and its update time. The driver
// rebuilds its view only when the round's time stamp, to the second, has
// moved: of rounds within one second the view holds the first.
void expect_export_shows_last_round(const std::string& export_path,
                                    const std::vector<StoredRow>& rows);

// One hand-over per stored row, carrying the same bytes, and one history
// event per row naming it.
void expect_events_match_history(const std::string& events_path,
                                 const std::vector<StoredRow>& rows);

// One round event per poll round, the completed ones timed up to their
// hand-over within the round's whole span, the failed ones without one.
void expect_round_events(const std::string& events_path, std::size_t rounds, std::size_t completed);

}  // namespace e2e
