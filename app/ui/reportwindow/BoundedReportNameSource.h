// Catalog names for rows rendered on the main thread, with a bounded wait. The server link's
// catalog look-ups may wait minutes for an answer; the window must not. A look-up that has no
// answer within the bound names the item "bad name" (the renderer's word for a name it could
// not get) and is logged; it goes on in the background, and while it does, further look-ups
// answer at once without a name, so the link never carries two requests.
#pragma once
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "ReportRenderer.h"

// The wait for one look-up on the main thread.
inline constexpr std::chrono::milliseconds kMainThreadNameLookupBound{3000};

class BoundedReportNameSource : public ReportNameSource {
 public:
  explicit BoundedReportNameSource(std::shared_ptr<ReportNameSource> names,
                                   std::chrono::milliseconds bound = kMainThreadNameLookupBound);
  ~BoundedReportNameSource() override;

  bool NodeWithPath(uint32_t cnid, ReportCatalogNode* node) override;
  bool Node(uint32_t cnid, ReportCatalogNode* node) override;

 private:
  struct Lookup;
  bool Run(uint32_t cnid, bool withPath, ReportCatalogNode* node);

  std::shared_ptr<ReportNameSource> mNames;
  std::chrono::milliseconds mBound;
  std::shared_ptr<Lookup> mPending;  // a look-up past its bound, still running
};
