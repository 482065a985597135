// The two helper modes of the executable, chosen on the command line before
// anything needs a display: "--analyze" reads a Job from standard input and
// answers one Analysis (or null); "--live" answers one guess line per block.
// Both end with status 0, except "--analyze" given a job it cannot read (1);
// diagnostics, the reason for a null answer included, go to standard error.
#pragma once

#include <cstdio>
#include <span>
#include <string_view>

namespace zib {

// What process lists show for the helpers (their argv[0] and process name).
inline constexpr const char* analysis_helper_name = "zib-analyze";
inline constexpr const char* live_helper_name = "zib-live";

// `thread_share` above 0 bounds the threads the analysis takes.
int run_analysis_helper(std::FILE* in, std::FILE* out, unsigned thread_share = 0);
// The share of "--threads=N" among the helper's arguments, 0 without one.
unsigned helper_thread_share(std::span<const std::string_view> args);
int run_live_helper(std::FILE* in, std::FILE* out);

}  // namespace zib
