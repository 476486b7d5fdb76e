// The builder's report sink over the session's report channel: installed while a rebuild
// session exists, so that the builder's findings reach the application's report log.
#pragma once
#include "BuilderReportSink.h"

// The process-wide sink that forwards to the current session.
BuilderReportSink& SessionBuilderReportSink();
