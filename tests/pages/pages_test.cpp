// The four pages driven like a user through the input API, with real exporters
// where their settings allow the case and logging stand-ins where not.
#include <cstring>
#include <string>

#include "server/page_resources.h"
#include "tests/pages/pages_test_support.h"

namespace {

using namespace pagetest;
using namespace zel::page_control;

// One row for each page. cx and cy are in dialog units: they are compared as they stand with the
// template, and after conversion to pixels with what GetPageInfo reports.
struct PageCase {
  const char* name;
  Factory create;
  zel::PageResourceIds ids;
  const char16_t* title;
  short cx, cy;
};
const PageCase kPages[] = {
    {"targa", zel::CreateTargaProp, zel::targa::kFormat.page.ids, u"&Targa", 87, 65},
    {"bitmap", zel::CreateBitmapProp, zel::bitmap::kFormat.page.ids, u"&Bitmap", 86, 53},
    {"jpeg", zel::CreateJpegProp, zel::jpeg::kFormat.page.ids, u"&Jpeg", 222, 94},
    {"png", zel::CreatePngProp, zel::png::kFormat.page.ids, u"&Png", 224, 71},
};

// Takes over a string that the page allocated: the text is copied first and the original then
// freed, so each result may be passed here only once. A null becomes "<null>", because building a
// string from a null pointer is undefined, and the comparison then fails with readable text.
std::u16string Own(LPOLESTR s) {
  std::u16string out = s ? s : u"<null>";
  CoTaskMemFree(s);
  return out;
}

TEST(PageResources, IdsAreUniqueAndEveryPageFindsItsTemplateAndStrings) {
  AnnounceResources();
  const auto& table = zel::server::kPageResources;
  // Each pair is compared once. An id may occur twice as long as the types differ, and the pages
  // rely on that: the dialog and its help text are both found under ids.dialog.
  for (std::size_t i = 0; i < std::size(table); ++i)
    for (std::size_t j = i + 1; j < std::size(table); ++j)
      EXPECT_FALSE(table[i].id == table[j].id && !std::strcmp(table[i].type, table[j].type))
          << table[i].id;
  for (const PageCase& c : kPages) {
    const ZelResource* dialog = ZelFindResource(zel::PageModule(), "DIALOG", c.ids.dialog);
    ASSERT_NE(dialog, nullptr) << c.name;
    auto* t = static_cast<const ZelDialogTemplate*>(dialog->data);
    // The style must match exactly, so an added bit such as WS_VISIBLE fails here as surely as a
    // missing one.
    EXPECT_EQ(t->style, static_cast<DWORD>(WS_CHILD | DS_SETFONT));
    EXPECT_EQ(t->cx, c.cx);
    EXPECT_EQ(t->cy, c.cy);
    EXPECT_STREQ(t->fontName, "MS Sans Serif");
    for (std::uint32_t id : {c.ids.title, c.ids.helpFile, c.ids.docString}) {
      char text[64];
      EXPECT_GT(LoadStringA(zel::PageModule(), id, text, sizeof text), 0) << id;
    }
    // The help, under the context Help names, describes every check box and
    // every labelled control on a line of its own.
    const ZelResource* help = ZelFindResource(zel::PageModule(), kHelpTextResource, c.ids.dialog);
    ASSERT_NE(help, nullptr) << c.name;
    // The newline in front lets the first line be found by the same search as the others. It also
    // balances the size check: 100 characters of help make a text of 101, and the resource's size
    // is 101 with its closing zero.
    std::string text = "\n" + std::string(static_cast<const char*>(help->data));
    EXPECT_EQ(text.size(), help->size) << c.name;  // one terminating zero
    for (const ZelDialogItem& item : t->items) {
      std::string label = item.text;
      // The mask leaves only the button's kind, so other style bits on a check box do not hide it
      // from this test.
      bool check =
          !std::strcmp(item.className, WC_BUTTON) && (item.style & BS_TYPEMASK) == BS_AUTOCHECKBOX;
      // Other items count only when their text ends in a colon. The empty case is tested first
      // because back() on an empty string is undefined.
      if (!check && (label.empty() || label.back() != ':')) continue;
      // A check box labelled "Abc" is looked up as "Abc:" at the start of a line with a space
      // after it, while a label that already ends in a colon is used unchanged.
      if (label.back() != ':') label += ':';
      EXPECT_NE(text.find("\n" + label + " "), std::string::npos) << c.name << ": " << label;
    }
  }
}

TEST(PageInfo, TextsSizeAndHelpOfEveryPage) {
  AnnounceResources();
  for (const PageCase& c : kPages) {
    SCOPED_TRACE(c.name);
    ComPtr<IPropertyPage> page;
    // The page has neither site nor objects nor window here, so its information and help must come
    // from the resources alone.
    ASSERT_EQ(c.create(nullptr, IidOf<IPropertyPage>(), page.put_void()), S_OK);
    PROPPAGEINFO info{};
    ASSERT_EQ(page->GetPageInfo(&info), S_OK);
    EXPECT_EQ(Own(info.pszTitle), c.title);
    EXPECT_EQ(Own(info.pszHelpFile), u"ZELIMGIO.hlp");
    EXPECT_EQ(Own(info.pszDocString), u"Your Help String");
    EXPECT_EQ(info.dwHelpContext, 0u);
    SIZE expected = {c.cx, c.cy};
    // Converts in place, so from here on expected holds pixels.
    ZelDialogUnitsToPixels(&expected);
    EXPECT_EQ(info.size.cx, expected.cx);
    EXPECT_EQ(info.size.cy, expected.cy);
    EXPECT_EQ(page->GetPageInfo(nullptr), E_POINTER);

    ASSERT_EQ(page->Help(u"/usr/share/help"), S_OK);
    ZelHelpRequest request{};
    ASSERT_TRUE(ZelLastHelpRequest(&request));
    // The directory and the file name are joined with a backslash, even when the directory is
    // written with slashes.
    EXPECT_STREQ(request.helpFile, "/usr/share/help\\ZELIMGIO.hlp");
    EXPECT_EQ(request.command, HELP_CONTEXT);
    EXPECT_EQ(request.data, c.ids.dialog);
  }
}

// Replaces the registered resources of the page module for the length of the test. The closing
// AnnounceResources puts the full table back, since later tests in the same process look up their
// templates and strings there.
TEST(PageInfo, MissingTemplateAndMissingStrings) {
  // A module without the pages' resources: no template, no texts.
  static constexpr ZelResource kOnlyTitle[] = {{"STRING", 125, "&Jpeg", 6}};
  // The table holds one entry, the title string. Its size of 6 is the five characters of "&Jpeg"
  // and the closing zero.
  ZelRegisterModule(zel::PageModule(), "test_pages", kOnlyTitle, 1);
  ComPtr<IPropertyPage> page;
  ASSERT_EQ(zel::CreateJpegProp(nullptr, IidOf<IPropertyPage>(), page.put_void()), S_OK);
  PROPPAGEINFO info{};
  // The title can still be found, but the size comes from the template, and without it the whole
  // call fails.
  EXPECT_EQ(page->GetPageInfo(&info), E_UNEXPECTED);
  RECT rect = {0, 0, 10, 10};
  EXPECT_EQ(page->Activate(nullptr, &rect, 1), S_OK);  // nothing to create from
  // Activate succeeded without making a window, so the calls that need one fail, while Apply has
  // nothing to store and succeeds.
  EXPECT_EQ(page->Show(SW_SHOW), E_UNEXPECTED);
  EXPECT_EQ(page->Move(&rect), E_UNEXPECTED);
  EXPECT_EQ(page->Apply(), S_OK);
  // The last request outlives the page that made it and may stem from an earlier test. The check
  // therefore compares the state before and after Help and does not expect an empty one.
  ZelHelpRequest before{};
  ZelLastHelpRequest(&before);
  std::string last = before.helpFile ? before.helpFile : "";
  EXPECT_EQ(page->Help(u"dir"), S_OK);  // no help-file string: no request
  ZelHelpRequest after{};
  ZelLastHelpRequest(&after);
  EXPECT_EQ(std::string(after.helpFile ? after.helpFile : ""), last);
  AnnounceResources();
}

class Pages : public PageTest {};

TEST_F(Pages, ProtocolErrorsAndTheSecondSite) {
  ComPtr<ITargaExportCtrl> exporter;
  ASSERT_EQ(zel::CreateTargaExport(nullptr, IidOf<ITargaExportCtrl>(), exporter.put_void()), S_OK);
  Open(zel::CreateTargaProp, {exporter.get()});
  EXPECT_EQ(page_->SetObjects(1, nullptr), E_POINTER);
  EXPECT_EQ(page_->Activate(parent_, nullptr, 1), E_POINTER);
  EXPECT_EQ(page_->Move(nullptr), E_POINTER);

  // The raw pointer gives access to the recorded calls, but the reference in other is what keeps
  // the object alive.
  CSite* second = nullptr;
  auto other = Make<IPropertyPageSite, CSite>(&second);
  // A page that already has a site refuses another. The click that follows shows that the refusal
  // also left the first site connected.
  EXPECT_EQ(page_->SetPageSite(other.get()), E_UNEXPECTED);
  ZelUserClick(Item(kRle));
  EXPECT_EQ(Notices(), 1u);  // the first site still hears
  EXPECT_TRUE(second->statusChanges.empty());

  // Paint is neither key nor mouse; Tab inside the page is the page's.
  MSG paint = {Item(kRle), WM_PAINT, 0, 0, 0, {0, 0}};
  // S_FALSE tells the frame that the page did not use the message, S_OK that it did.
  EXPECT_EQ(page_->TranslateAccelerator(&paint), S_FALSE);
  MSG tab = {Item(kRle), WM_KEYDOWN, VK_TAB, 0, 0, {0, 0}};
  EXPECT_EQ(page_->TranslateAccelerator(&tab), S_OK);

  // The frame rewrites the extended style; the page adds the control parent.
  SetWindowLongPtr(Window(), GWL_EXSTYLE, 0);
  // Zero was written, yet the control-parent bit is there when read back. The ordinary style below
  // goes through unaltered, so the page touches the extended style alone.
  EXPECT_TRUE(GetWindowLongPtr(Window(), GWL_EXSTYLE) & WS_EX_CONTROLPARENT);
  LONG_PTR style = GetWindowLongPtr(Window(), GWL_STYLE);
  SetWindowLongPtr(Window(), GWL_STYLE, style);
  EXPECT_EQ(GetWindowLongPtr(Window(), GWL_STYLE), style);

  EXPECT_EQ(page_->Deactivate(), S_OK);
  // Deactivate destroys the window, which puts Show back in the state of a page that was never
  // activated.
  EXPECT_EQ(Window(), nullptr);
  EXPECT_EQ(page_->Show(SW_SHOW), E_UNEXPECTED);
}

TEST_F(Pages, BitmapFrom24To16MarksDirtyOnceAndApplies) {
  zel::CBitmapExport* impl = nullptr;
  auto exporter = Make<IBitmapExportCtrl, zel::CBitmapExport>(&impl);
  // Set before Open, because the page fills its controls from the exporter when it is activated.
  // With 24 bits the box stands on entry 1 of 3.
  ASSERT_EQ(exporter->put_Type(24), S_OK);
  Open(zel::CreateBitmapProp, {exporter.get()});
  EXPECT_EQ(SendMessage(Item(kType), CB_GETCOUNT, 0, 0), 3);
  EXPECT_EQ(Selection(kType), 1);
  EXPECT_FALSE(Dirty());

  // Chosen by text here and by index below. This entry is index 2, as the selection after Apply
  // confirms.
  ASSERT_TRUE(ZelUserChooseItem(Item(kType), "16 bit/pixel"));
  EXPECT_TRUE(Dirty());
  EXPECT_EQ(siteImpl_->statusChanges, std::vector<DWORD>{PROPPAGESTATUS_DIRTY});
  // Two more changes while the page is already dirty: the site was told at the first one and must
  // not be told again.
  ASSERT_TRUE(ZelUserChooseItem(Item(kType), 0));
  ASSERT_TRUE(ZelUserChooseItem(Item(kType), 2));
  EXPECT_EQ(Notices(), 1u);

  EXPECT_EQ(page_->Apply(), S_OK);
  BYTE type = 0;
  exporter->get_Type(&type);
  EXPECT_EQ(type, 16);
  EXPECT_FALSE(Dirty());
  // Apply clears the dirty state and leaves the box on the entry for the stored 16 bits.
  EXPECT_EQ(Selection(kType), 2);
}

TEST_F(Pages, TargaAppliesToEveryExporterAndSkipsOtherObjects) {
  ComPtr<ITargaExportCtrl> a, b, c;
  for (auto* p : {&a, &b, &c})
    ASSERT_EQ(zel::CreateTargaExport(nullptr, IidOf<ITargaExportCtrl>(), p->put_void()), S_OK);
  a->put_Type(16);
  a->put_RLE(1);
  ComPtr<IPngExportCtrl> stranger;
  ASSERT_EQ(zel::CreatePngExport(nullptr, IidOf<IPngExportCtrl>(), stranger.put_void()), S_OK);
  // The list starts with an object of another kind and has a null in the middle. The page must
  // pass over both, show the first Targa exporter it meets and still reach the two after the gap.
  Open(zel::CreateTargaProp, {stranger.get(), a.get(), nullptr, b.get(), c.get()});
  EXPECT_EQ(Selection(kType), 2);  // the first exporter's 16 bits
  EXPECT_TRUE(Checked(kRle));

  // Index 1 stands for 24 bits, and the click clears the box that was set from the exporter. The
  // two changes together give one notice.
  ZelUserChooseItem(Item(kType), 1);
  ZelUserClick(Item(kRle));
  EXPECT_EQ(Notices(), 1u);
  EXPECT_EQ(page_->Apply(), S_OK);
  for (auto* p : {&a, &b, &c}) {
    BYTE type = 0;
    // Starts at 1, the opposite of the expected value, so a getter that wrote nothing would be
    // noticed.
    LONG rle = 1;
    (*p)->get_Type(&type);
    (*p)->get_RLE(&rle);
    EXPECT_EQ(type, 24);
    EXPECT_EQ(rle, 0);
  }
  LONG compression = -1;
  stranger->get_Compression(&compression);
  EXPECT_EQ(compression, 6) << "the PNG exporter kept its default";
}

TEST_F(Pages, ApplyAfterInitExportKeepsTheExportersSettings) {
  ComPtr<IZelImageExport> exporter;
  ASSERT_EQ(zel::CreateTargaExport(nullptr, IidOf<IZelImageExport>(), exporter.put_void()), S_OK);
  // From here on the exporter refuses new settings. It must happen before Apply, which still
  // answers S_OK and then shows the exporter's values again in place of the user's choices.
  ASSERT_EQ(exporter->InitExport(zeltest::TempPath("after-init.tga").c_str()), S_OK);
  Open(zel::CreateTargaProp, {exporter.get()});
  EXPECT_EQ(Selection(kType), 0);
  ZelUserChooseItem(Item(kType), 2);
  ZelUserClick(Item(kRle));
  EXPECT_EQ(page_->Apply(), S_OK);
  EXPECT_EQ(Selection(kType), 0);  // the exporter refused and shows its own
  EXPECT_FALSE(Checked(kRle));
  EXPECT_FALSE(Dirty());
}

// The dirty mark of the Targa page outlives its window, whereas activating the PNG page clears it.
// In both cases the click was never applied, so it does not reach the exporter.
TEST_F(Pages, TargaStaysDirtyAcrossActivationsWhilePngStartsClean) {
  ComPtr<IUnknown> targa, png;
  ASSERT_EQ(zel::CreateTargaExport(nullptr, IidOf<IUnknown>(), targa.put_void()), S_OK);
  Open(zel::CreateTargaProp, {targa.get()});
  ZelUserClick(Item(kRle));
  page_->Deactivate();
  Activate();
  EXPECT_TRUE(Dirty());
  EXPECT_FALSE(Checked(kRle));  // the controls show the exporter again
  page_->Deactivate();
  // The first page is taken down in order, window, then site, then reference, before Open puts the
  // next page into the same fixture member.
  page_->SetPageSite(nullptr);
  page_.reset();

  ASSERT_EQ(zel::CreatePngExport(nullptr, IidOf<IUnknown>(), png.put_void()), S_OK);
  Open(zel::CreatePngProp, {png.get()});
  ZelUserClick(Item(kInterlaced));
  page_->Deactivate();
  Activate();
  EXPECT_FALSE(Dirty());
}

TEST_F(Pages, PngTrackbarDirtiesEvenInPlaceAndApplies) {
  ComPtr<IPngExportCtrl> exporter;
  ASSERT_EQ(zel::CreatePngExport(nullptr, IidOf<IPngExportCtrl>(), exporter.put_void()), S_OK);
  Open(zel::CreatePngProp, {exporter.get()});
  EXPECT_EQ(Position(kCompression), 6);
  EXPECT_EQ(Text(kLevel), "6");
  EXPECT_EQ(SendMessage(Item(kCompression), TBM_GETRANGEMAX, 0, 0), 9);
  // Ten ticks for a highest position of 9: one for each level from 0 to 9.
  EXPECT_EQ(SendMessage(Item(kCompression), TBM_GETNUMTICS, 0, 0), 10);
  EXPECT_FALSE(Dirty());
  // The thumb is dropped where it already stood, at 6. The page reacts to the notification and
  // does not compare values, so this alone makes it dirty.
  ASSERT_TRUE(ZelUserDragTrackbar(Item(kCompression), {6}));
  EXPECT_TRUE(Dirty());

  ZelUserDragTrackbar(Item(kCompression), {8, 9});
  EXPECT_EQ(Text(kLevel), "9");  // the level follows the thumb
  // The keys take the same path as the mouse: Left goes from 9 to 8 and the text follows, then End
  // goes back to 9, the value that Apply stores.
  SendMessage(Item(kCompression), WM_KEYDOWN, VK_LEFT, 0);
  EXPECT_EQ(Text(kLevel), "8");
  SendMessage(Item(kCompression), WM_KEYDOWN, VK_END, 0);
  ZelUserClick(Item(kInterlaced));
  EXPECT_EQ(Notices(), 1u);
  EXPECT_EQ(page_->Apply(), S_OK);
  LONG compression = 0, interlaced = 0;
  exporter->get_Compression(&compression);
  exporter->get_Interlaced(&interlaced);
  EXPECT_EQ(compression, 9);
  EXPECT_EQ(interlaced, 1);
}

// The colour type box shows the exporter's value and puts one only when
// changed, so that an untouched page leaves the record without it.
TEST_F(Pages, PngColourTypePutOnlyWhenChanged) {
  ComPtr<IPngExportColour> exporter;
  ASSERT_EQ(zel::CreatePngExport(nullptr, IidOf<IPngExportColour>(), exporter.put_void()), S_OK);
  ComPtr<IPersistStream> persist;
  exporter->QueryInterface(IidOf<IPersistStream>(), persist.put_void());
  Open(zel::CreatePngProp, {exporter.get()});
  EXPECT_FALSE(Checked(kColour));
  // Changes another setting so that Apply has work to do. The record must still have the length it
  // has without a colour type.
  ZelUserClick(Item(kInterlaced));
  EXPECT_EQ(page_->Apply(), S_OK);
  std::uint64_t size = 0;
  ComPtr<IStream> stream;
  ASSERT_EQ(ZelCreateMemoryStream(nullptr, 0, stream.put()), S_OK);
  ASSERT_EQ(persist->Save(stream.get(), 1), S_OK);
  // Moving by zero from the end returns the end position, which is the number of bytes saved.
  stream->Seek(0, STREAM_SEEK_END, &size);
  EXPECT_EQ(size, 24u);

  ZelUserClick(Item(kColour));
  EXPECT_TRUE(Dirty());
  EXPECT_EQ(page_->Apply(), S_OK);
  LONG colour = 0;
  exporter->get_ColourType(&colour);
  EXPECT_EQ(colour, pngColourFromPicture);
  // The second click puts RGBA explicitly. Once the box has been changed, clearing it is a choice
  // that is stored too.
  ZelUserClick(Item(kColour));
  EXPECT_EQ(page_->Apply(), S_OK);
  exporter->get_ColourType(&colour);
  EXPECT_EQ(colour, pngColourRgba);
}

TEST_F(Pages, PngCompressionBeyondTheRangeShowsAndAppliesTheEnd) {
  CFakePng* fake = nullptr;
  auto settings = Make<IPngExportCtrl, CFakePng>(&fake);
  Open(zel::CreatePngProp, {settings.get()});
  EXPECT_EQ(Position(kCompression), 9);
  EXPECT_EQ(Text(kLevel), "9");
  EXPECT_EQ(page_->Apply(), S_OK);
  EXPECT_EQ(fake->puts, (std::vector<std::string>{"Compression(9)", "Interlaced(0)"}));
}

}  // namespace
