// The builder's report sink: the interface the volume library defines (volume/ReportSink.h),
// installed process-wide by the rebuild server over its session's report channel. While no
// rebuild session exists there is no sink, and the builder sends and logs nothing.
#pragma once
#include "volume/ReportSink.h"

// The current sink, null while no rebuild session exists.
BuilderReportSink* GetBuilderReportSink();
// Installs the sink (null removes it); the caller keeps ownership.
void SetBuilderReportSink(BuilderReportSink* sink);
