// The JPEG page's coupled controls: trackbar and quality box, the smoothing
// box behind its check box.
#include "tests/pages/pages_test_support.h"

namespace {

using namespace pagetest;
using namespace zel::page_control;

// Both open helpers rely on the page reading its settings while Open runs, so whatever a test
// wants to see on the page must be in the exporter before that call.
class JpegPage : public PageTest {
 protected:
  // A real exporter with the given settings, the page open on it.
  ComPtr<IJpegExportCtrl> OpenOn(BYTE quality, LONG method, LONG smoothing) {
    ComPtr<IJpegExportCtrl> exporter;
    EXPECT_EQ(zel::CreateJpegExport(nullptr, IidOf<IJpegExportCtrl>(), exporter.put_void()), S_OK);
    exporter->put_Quality(quality);
    exporter->put_DCTMethod(method);
    exporter->put_Smoothing(smoothing);
    exporter->put_Baseline(0);  // every flag 0
    Open(zel::CreateJpegProp, {exporter.get()});
    return exporter;
  }
  // Unlike OpenOn, this does not open the page: the test first sets fields on the fake, then calls
  // Open itself. fake_ holds the reference and the returned pointer is borrowed, so a second call
  // drops the earlier fake unless the test has copied fake_.
  CFakeJpeg* OpenOnFake(std::vector<std::string>* log) {
    CFakeJpeg* fake = nullptr;
    fake_ = Make<IJpegExportCtrl, CFakeJpeg>(&fake);
    fake->log = log;
    return fake;
  }
  ComPtr<IJpegExportCtrl> fake_;
};

TEST_F(JpegPage, ShowsTheExportersSettingsAndStartsClean) {
  auto exporter = OpenOn(75, 1, 0);
  EXPECT_EQ(Position(kQualityBar), 75);
  EXPECT_EQ(Text(kQualityBox), "75");
  EXPECT_TRUE(Checked(kDctFast));
  EXPECT_FALSE(Checked(kDctAccurate));
  EXPECT_FALSE(Checked(kDctFloat));
  EXPECT_FALSE(Checked(kSmoothing));
  // With smoothing 0 the check box is clear, and the box behind it is disabled but still filled.
  EXPECT_FALSE(IsWindowEnabled(Item(kSmoothingBox)));
  EXPECT_EQ(Text(kSmoothingBox), "0");
  for (int id : {kBaseline, kProgressive, kOptimized, kGrayscale}) EXPECT_FALSE(Checked(id));
  EXPECT_EQ(SendMessage(Item(kQualityBar), TBM_GETRANGEMAX, 0, 0), 100);
  EXPECT_EQ(SendMessage(Item(kQualityBar), TBM_GETPAGESIZE, 0, 0), 10);
  EXPECT_EQ(SendMessage(Item(kQualityBox), EM_GETLIMITTEXT, 0, 0), 3);
  // Filling the controls while opening changes their texts and positions too; none of that may
  // count as an edit by the user.
  EXPECT_FALSE(Dirty());
  EXPECT_EQ(Notices(), 0u);
}

TEST_F(JpegPage, SmoothingOfTheExporterTicksTheBox) {
  OpenOn(75, 0, 30);
  EXPECT_TRUE(Checked(kSmoothing));
  EXPECT_TRUE(IsWindowEnabled(Item(kSmoothingBox)));
  EXPECT_EQ(Text(kSmoothingBox), "30");
  EXPECT_FALSE(Dirty());
}

TEST_F(JpegPage, SmoothingBeyondTheRangeIsHeldLimited) {
  std::vector<std::string> log;
  CFakeJpeg* fake = OpenOnFake(&log);
  fake->smoothing = 150;
  Open(zel::CreateJpegProp, {fake_.get()});
  EXPECT_EQ(Text(kSmoothingBox), "150");
  EXPECT_TRUE(Checked(kSmoothing));
  EXPECT_FALSE(Dirty());
  // Drops the seven reads made by Open, so that the indexes below count from the first write.
  log.clear();
  page_->Apply();
  // Smoothing is the last of the seven settings written, hence index 6. The 150 is shown as read
  // and only cut to 100 on the way out.
  EXPECT_EQ(log[6], "jpeg put_Smoothing(100)");
}

TEST_F(JpegPage, TypingAndDeletingTheQuality) {
  auto exporter = OpenOn(75, 0, 0);
  // An empty box counts as 0 for the trackbar, while the box itself stays empty until it loses the
  // focus.
  ASSERT_TRUE(ZelUserClearText(Item(kQualityBox)));
  EXPECT_EQ(Position(kQualityBar), 0);
  EXPECT_TRUE(Dirty());
  // 250 fits the three characters but not the range: the bar stops at 100 and the text stays as
  // typed, so that typing is not disturbed.
  ASSERT_TRUE(ZelUserType(Item(kQualityBox), "250"));
  EXPECT_EQ(Position(kQualityBar), 100);
  EXPECT_EQ(Text(kQualityBox), "250");
  ZelUserKey('5');  // beyond the three characters
  EXPECT_EQ(Text(kQualityBox), "250");
  ASSERT_TRUE(ZelUserFocus(Item(kQualityBar)));  // leaving the box
  EXPECT_EQ(Text(kQualityBox), "100");
  ZelUserClearText(Item(kQualityBox));
  ZelUserFocus(Item(kBaseline));
  EXPECT_EQ(Text(kQualityBox), "0");
  // All the edits above give one notice, because only the step from clean to dirty is reported.
  EXPECT_EQ(Notices(), 1u);
  page_->Apply();
  // Starts at a value that is neither the old 75 nor the expected 0, so a getter that wrote
  // nothing would be noticed.
  BYTE quality = 99;
  exporter->get_Quality(&quality);
  EXPECT_EQ(quality, 0);
}

TEST_F(JpegPage, TrackbarThereAndBackIsDirtyAndAppliesWhereItStands) {
  auto exporter = OpenOn(75, 0, 0);
  ASSERT_TRUE(ZelUserDragTrackbar(Item(kQualityBar), {75}));
  EXPECT_FALSE(Dirty()) << "a notification that leaves the position changes nothing";
  ASSERT_TRUE(ZelUserDragTrackbar(Item(kQualityBar), {40}));
  EXPECT_EQ(Text(kQualityBox), "40");
  // From 40 through 60 back to the 75 it opened with. The page does not compare with the
  // exporter's value, so it stays dirty.
  ASSERT_TRUE(ZelUserDragTrackbar(Item(kQualityBar), {60, 75}));
  EXPECT_EQ(Text(kQualityBox), "75");
  EXPECT_TRUE(Dirty());
  ASSERT_TRUE(ZelUserClickTrackbarChannel(Item(kQualityBar), false));
  EXPECT_EQ(Text(kQualityBox), "65");  // a page of 10, read from the trackbar
  ZelUserDragTrackbar(Item(kQualityBar), {75});
  page_->Apply();
  BYTE quality = 0;
  exporter->get_Quality(&quality);
  EXPECT_EQ(quality, 75);
  EXPECT_FALSE(Dirty());
}

TEST_F(JpegPage, SmoothingClearedThenAppliedWritesZero) {
  auto exporter = OpenOn(75, 0, 30);
  ASSERT_TRUE(ZelUserClick(Item(kSmoothing)));
  EXPECT_FALSE(IsWindowEnabled(Item(kSmoothingBox)));
  EXPECT_TRUE(Dirty());
  page_->Apply();
  LONG smoothing = -1;
  exporter->get_Smoothing(&smoothing);
  EXPECT_EQ(smoothing, 0);
  EXPECT_EQ(Text(kSmoothingBox), "0");
  EXPECT_FALSE(IsWindowEnabled(Item(kSmoothingBox)));
  // Ticking again offers the 0 that is now held.
  ZelUserClick(Item(kSmoothing));
  EXPECT_TRUE(IsWindowEnabled(Item(kSmoothingBox)));
  EXPECT_EQ(Text(kSmoothingBox), "0");
  ASSERT_TRUE(ZelUserType(Item(kSmoothingBox), "45"));
  page_->Apply();
  exporter->get_Smoothing(&smoothing);
  EXPECT_EQ(smoothing, 45);
}

TEST_F(JpegPage, FlagsAndMethodReachTheExporter) {
  auto exporter = OpenOn(75, 0, 0);
  // Four clicks on a clean page, one notice. Progressive is left out so that the test also sees a
  // flag that must stay 0.
  for (int id : {kBaseline, kOptimized, kGrayscale, kDctFloat}) ASSERT_TRUE(ZelUserClick(Item(id)));
  EXPECT_EQ(Notices(), 1u);
  page_->Apply();
  LONG v = 0;
  exporter->get_Baseline(&v);
  EXPECT_EQ(v, 1);
  exporter->get_Optimized(&v);
  EXPECT_EQ(v, 1);
  exporter->get_Grayscale(&v);
  EXPECT_EQ(v, 1);
  exporter->get_Progressive(&v);
  EXPECT_EQ(v, 0);
  exporter->get_DCTMethod(&v);
  // The methods are numbered 0 for accurate, 1 for fast and 2 for float.
  EXPECT_EQ(v, 2);
  EXPECT_TRUE(Checked(kDctFloat));
}

TEST_F(JpegPage, FailingDctMethodIsIgnored) {
  std::vector<std::string> log;
  CFakeJpeg* fake = OpenOnFake(&log);
  // The fake's getter then stores 0 and returns E_FAIL; the page shows method 0 and writes it back
  // as the third setting.
  fake->failDct = true;
  Open(zel::CreateJpegProp, {fake_.get()});
  EXPECT_TRUE(Checked(kDctAccurate));
  log.clear();
  page_->Apply();
  EXPECT_EQ(log[2], "jpeg put_DCTMethod(0)");
}

TEST_F(JpegPage, TwoExportersServedInOrderAndRefreshReadsTheFirst) {
  std::vector<std::string> log;
  CFakeJpeg* first = OpenOnFake(&log);
  // Keeps the first fake alive, since the next OpenOnFake replaces fake_.
  auto a = fake_;
  CFakeJpeg* second = OpenOnFake(&log);
  second->name = "second";
  second->quality = 20;
  first->name = "first";
  // The second fake keeps method 0 and quality 20. Neither value may show up, because both
  // exporters receive what was read from the first.
  first->dct = 1;
  Open(zel::CreateJpegProp, {a.get(), fake_.get()});
  const std::vector<std::string> reads = {
      "first get_Quality",   "first get_Baseline",    "first get_DCTMethod", "first get_Grayscale",
      "first get_Optimized", "first get_Progressive", "first get_Smoothing"};
  EXPECT_EQ(log, reads);
  log.clear();
  ZelUserDragTrackbar(Item(kQualityBar), {90});
  page_->Apply();
  // All seven writes go to the first exporter before the second gets its own, in the same order as
  // the reads. The quality is the dragged 90, the method the first exporter's 1.
  std::vector<std::string> expected;
  for (const char* who : {"first", "second"})
    for (const char* put :
         {"put_Quality(90)", "put_Baseline(0)", "put_DCTMethod(1)", "put_Grayscale(0)",
          "put_Optimized(0)", "put_Progressive(0)", "put_Smoothing(0)"})
      expected.push_back(std::string(who) + " " + put);
  expected.insert(expected.end(), reads.begin(), reads.end());  // the refresh
  EXPECT_EQ(log, expected);
}

}  // namespace
