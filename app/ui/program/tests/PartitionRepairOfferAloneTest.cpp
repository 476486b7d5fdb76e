// The repair offered after a drive-list build for a disk whose main GUID partition map is gone
// but whose backup map is sound: a real loop disk, the program's own list build through the real
// hurried server, and the offer answered through its box both ways. Repair rewrites only the
// main map area and says so; Later changes no byte.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <string>
#include <vector>

#include "AppTestSupport.h"
#include "DriveInfoClass.h"
#include "RealServerSuite.h"
#include "app/core/PlixAppController.h"
#include "drives/DriveList.h"

namespace {

constexpr char kRepairOfferHFSPlusType[] = "48465300-0000-11AA-AA11-00306543ECAC";
constexpr size_t kMainMapBytes = 34 * 512;

struct OfferSeen {
  QString text, info;
  bool named = false;
};

// Answers every alert box: the offer for this test's disk with the chosen button, an offer for
// any other disk of the machine with Later, any other box with its first button.
class OfferAnswerer {
 public:
  OfferAnswerer(QString diskName, QString answer) : mDisk(std::move(diskName)), mAnswer(std::move(answer)) {
    QObject::connect(&mTimer, &QTimer::timeout, [this] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box || box == mLast) return;
      mLast = box;
      const bool named = box->text().contains(mDisk);
      seen.push_back({box->text(), box->informativeText(), named});
      const QString wanted = named ? mAnswer : QStringLiteral("Later");
      QAbstractButton* chosen = nullptr;
      for (QAbstractButton* button : box->buttons()) {
        if (!chosen || button->text() == wanted) chosen = button;
        if (button->text() == wanted) break;
      }
      if (chosen) chosen->click();
    });
    mTimer.start(0);
  }
  // What was shown about this test's disk, in order.
  std::vector<OfferSeen> Ours() const {
    std::vector<OfferSeen> ours;
    for (const OfferSeen& s : seen)
      if (s.named) ours.push_back(s);
    return ours;
  }
  std::vector<OfferSeen> seen;

 private:
  QString mDisk, mAnswer;
  QPointer<QMessageBox> mLast;
  QTimer mTimer;
};

class PartitionRepairOfferAloneTest : public bwtest::RealServerSuite {
 protected:
  void SetUp() override {
    RealServerSuite::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    apptest::EnsureApplication();
  }
  void TearDown() override { DisposeDriveList(); }
};

TEST_F(PartitionRepairOfferAloneTest, TheOfferRepairsOnlyTheMainMapOrLeavesTheDiskAlone) {
  struct Case {
    const char* what;
    const char* answer;
    bool repaired;
  } cases[] = {{"repair", "Repair", true}, {"later", "Later", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string image = Image(std::string("offer-") + c.what + ".img", 16 << 20);
    Run({"sfdisk", "-q", image}, std::string("label: gpt\nsize=4M, type=") + kRepairOfferHFSPlusType + ", name=\"Mac HD\"\n");
    if (HasFatalFailure()) return;
    const std::string sound = bwtest::ReadFileBytes(image);
    std::string damaged = sound;
    damaged.replace(0, kMainMapBytes, std::string(kMainMapBytes, '\0'));
    bwtest::WriteFileBytes(image, damaged);
    bwtest::LoopDevice loop(image);
    const QString name = QString::fromStdString(loop.Name());

    PlixAppController app;
    OfferAnswerer answerer(name, QString::fromLatin1(c.answer));
    const int32_t status = app.BuildDriveList();
    EXPECT_EQ(status, 0);
    const std::vector<OfferSeen> ours = answerer.Ours();
    ASSERT_GE(ours.size(), 1u);
    EXPECT_EQ(ours[0].text, QStringLiteral("Repair the partition map of %1?").arg(name));
    const std::string after = bwtest::ReadFileBytes(image);
    if (c.repaired) {
      ASSERT_EQ(ours.size(), 2u);
      // The success alert, not the failure's (which gives the error as its second line).
      EXPECT_TRUE(ours[1].text.contains(name));
      EXPECT_FALSE(ours[1].text.contains(QStringLiteral("could not"))) << ours[1].text.toStdString();
      EXPECT_EQ(ours[1].text, QStringLiteral("The partition map of %1 was repaired.").arg(name));
      EXPECT_EQ(static_cast<unsigned char>(after[450]), 0xEE) << "the protective entry's type";
      EXPECT_EQ(after.substr(512, 8), "EFI PART");
      // The main map is the backup's copy; nothing past it changed.
      EXPECT_EQ(after.substr(1024, kMainMapBytes - 1024), sound.substr(1024, kMainMapBytes - 1024));
      EXPECT_EQ(after.substr(kMainMapBytes), damaged.substr(kMainMapBytes));
      EXPECT_FALSE(app.IsBusy());
    } else {
      EXPECT_EQ(ours.size(), 1u);
      EXPECT_TRUE(after == damaged) << "nothing was written";
    }
    DisposeDriveList();
  }
}

}  // namespace
