// Catalog names with a bounded wait.
#include "BoundedReportNameSource.h"

#include <thread>

#include "core/Log.h"

// Runs each look-up on a detached thread and waits for it no longer than the bound. Caller and
// thread share one Lookup, filled in under its lock, so a late answer still has a valid place to
// go. A late look-up stays in mPending and bars new ones until it is done.
struct BoundedReportNameSource::Lookup {
  std::mutex lock;
  std::condition_variable answered;
  bool done = false;
  bool found = false;
  ReportCatalogNode node;
};

BoundedReportNameSource::BoundedReportNameSource(std::shared_ptr<ReportNameSource> names,
                                                 std::chrono::milliseconds bound)
    : mNames(std::move(names)), mBound(bound) {}

// A look-up still running keeps what it uses alive (its own share of the name source).
BoundedReportNameSource::~BoundedReportNameSource() = default;

bool BoundedReportNameSource::NodeWithPath(uint32_t cnid, ReportCatalogNode* node) { return Run(cnid, true, node); }

bool BoundedReportNameSource::Node(uint32_t cnid, ReportCatalogNode* node) { return Run(cnid, false, node); }

bool BoundedReportNameSource::Run(uint32_t cnid, bool withPath, ReportCatalogNode* node) {
  if (!mNames || !node) return false;
  if (mPending) {
    std::lock_guard<std::mutex> hold(mPending->lock);
    if (!mPending->done) return false;  // the link is still busy with the earlier look-up
  }
  // The late answer is dropped, as it may belong to another item.
  mPending.reset();
  auto lookup = std::make_shared<Lookup>();
  // Captures neither this nor node, because both may be gone when the answer comes.
  std::thread([lookup, names = mNames, cnid, withPath] {
    ReportCatalogNode found;
    const bool ok = withPath ? names->NodeWithPath(cnid, &found) : names->Node(cnid, &found);
    std::lock_guard<std::mutex> hold(lookup->lock);
    lookup->found = ok;
    lookup->node = std::move(found);
    lookup->done = true;
    lookup->answered.notify_all();
  }).detach();
  std::unique_lock<std::mutex> hold(lookup->lock);
  // The predicate also covers an answer that came before the wait began.
  if (!lookup->answered.wait_for(hold, mBound, [&] { return lookup->done; })) {
    WriteLogMessage("No catalog name for node %u within %lld ms; the report row shows \"bad name\".\n", cnid,
                    static_cast<long long>(mBound.count()));
    mPending = lookup;
    return false;
  }
  if (lookup->found) *node = lookup->node;
  return lookup->found;
}
