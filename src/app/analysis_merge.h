// The application's side of clip analysis: queueing clips for the "analysis"
// thread, and merging a finished analysis into its clip on the UI thread
// (key, tempo, beat grid and chords; an untouched automatic trim snapped to
// whole bars; the library saved half a second later).
#pragma once

#include <string>

#include "analysis/records.h"
#include "model/recording.h"

namespace zib {

struct AppState;

// Starts the "analysis" thread on first use; never fails (a clip that cannot
// be queued is simply not analysed).
void queue_analysis(AppState& app, const Recording& rec);
// Every stale clip of the library, in library order (once at start-up).
void queue_stale_analyses(AppState& app);

// Writes the analysis into one record: the clip in the library, and the same
// for its copies in the undo and redo records. True when it was the clip's
// first analysis.
bool apply_analysis(Recording& rec, const Analysis& analysis, bool auto_trim);

// The AnalysisDone handler: drops the result when no clip has this id and
// master file any more.
void merge_analysis(AppState& app, Analysis analysis, const std::string& clip_id,
                    const std::string& master_file);

}  // namespace zib
