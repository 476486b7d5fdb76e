// The process-wide report sink of the builder.
#include "BuilderReportSink.h"

namespace {
BuilderReportSink* gBuilderReportSink = nullptr;
}

BuilderReportSink* GetBuilderReportSink() { return gBuilderReportSink; }
void SetBuilderReportSink(BuilderReportSink* sink) { gBuilderReportSink = sink; }
