// The two helper modes of the executable, chosen on the command line before
// anything needs a display: "--analyze" reads a Job from standard input and
// answers one Analysis (or null); "--live" answers one guess line per block.
// Both end with status 0 whatever happens; diagnostics go to standard error.
#pragma once

#include <cstdio>

namespace zib {

int run_analysis_helper(std::FILE* in, std::FILE* out);
int run_live_helper(std::FILE* in, std::FILE* out);

}  // namespace zib
