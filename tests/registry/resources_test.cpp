// Module resources, type-library registration and help requests.
#include "registry/registry_helpers.h"

namespace {

using zeltest::GetString;
using zeltest::KeyExists;
using zeltest::Subkeys;

std::string Text(REFGUID g) {
  // A GUID in braces has 38 characters: 32 digits, 4 dashes and 2 braces. The last byte is for the
  // zero.
  char t[39];
  ZelGuidToText(g, t);
  return t;
}

constexpr GUID kLib = {0x22220001, 0, 0, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr IID kItfA = {0x22220002, 0, 0, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr IID kItfB = {0x22220003, 0, 0, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr ZelTypeLibInterface kInterfaces[] = {{&kItfA, "IA", "IA Interface", nullptr, 0},
                                               {&kItfB, "IB", "IB Interface", nullptr, 0}};
// Version 2.1 and language 0x409 come back in the key paths checked below, as "2.1" and "409".
constexpr ZelTypeLib kLibrary = {
    &kLib, "TestLib", "Test 2.1 Type Library", 2, 1, 0x409, kInterfaces, 2, nullptr, 0};
constexpr char kHello[] = "Hello";
constexpr ZelMessage kMessages[] = {{0xC0000001u, "First\r\n"}, {7, "Seven"}};
constexpr ZelVersionString kVersion[] = {{"FileVersion", "2.1"}};
// Lookups hand out the address of an entry in this table, not a copy, so the table and the data it
// points to have to outlive the announcement.
constexpr ZelResource kTable[] = {
    {"STRING", 12, kHello, sizeof kHello},
    {"TYPELIB", 1, &kLibrary, sizeof kLibrary},
    {"MESSAGETABLE", 1, kMessages, sizeof kMessages},
    {"VERSION", 1, kVersion, sizeof kVersion},
};

// A module of this test's own, announced for the life of the fixture.
class Resources : public zeltest::RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    // The path serves as a name to look up; the test loads no library from it.
    ASSERT_EQ(ZelRegisterModule(module_, "/opt/test/libtest.so", kTable, std::size(kTable)), S_OK);
  }
  void TearDown() override {
    // Also runs after a test that has already withdrawn the module itself, so a second call has to
    // do no harm.
    ZelUnregisterModule(module_);
    RegistryTest::TearDown();
  }
  // A made-up value that is not null. It only identifies the module and is never followed by the
  // tests.
  HMODULE module_ = reinterpret_cast<HMODULE>(std::uintptr_t{0x1000});
};

TEST_F(Resources, FoundByTypeAndIdWhileTheModuleIsAnnounced) {
  EXPECT_EQ(ZelFindModule("/opt/test/libtest.so"), module_);
  EXPECT_EQ(ZelFindResource(module_, "STRING", 12), &kTable[0]);
  EXPECT_EQ(ZelFindResource(module_, "STRING", 13), nullptr);
  EXPECT_EQ(ZelFindResource(module_, "DIALOG", 12), nullptr);
  char buffer[8];
  // The result leaves out the zero, although the resource's size counts it.
  EXPECT_EQ(LoadStringA(module_, 12, buffer, sizeof buffer), 5);
  EXPECT_STREQ(buffer, "Hello");
  EXPECT_EQ(LoadStringA(module_, 12, buffer, 3), 2);  // cut to fit, always terminated
  EXPECT_STREQ(buffer, "He");
  // An unknown id also empties the buffer, so the "He" of the call before does not linger.
  EXPECT_EQ(LoadStringA(module_, 99, buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "");
  // Seven characters and the zero fill the 8 bytes exactly.
  EXPECT_EQ(ZelFormatModuleMessage(module_, 0xC0000001u, buffer, sizeof buffer), 7u);
  EXPECT_STREQ(buffer, "First\r\n");
  // Unlike a string, a message that does not fit is not cut: the result is 0.
  EXPECT_EQ(ZelFormatModuleMessage(module_, 0xC0000001u, buffer, 4), 0u);
  EXPECT_STREQ(ZelGetVersionString(module_, "FileVersion"), "2.1");
  EXPECT_EQ(ZelGetVersionString(module_, "Comments"), nullptr);
  char path[12];
  // The path has 20 characters; 11 of them and the zero fit into 12 bytes.
  EXPECT_EQ(GetModuleFileNameA(module_, path, sizeof path), 11u);
  EXPECT_STREQ(path, "/opt/test/l");

  ZelUnregisterModule(module_);
  EXPECT_EQ(ZelFindResource(module_, "STRING", 12), nullptr);
  EXPECT_EQ(ZelFindModule("/opt/test/libtest.so"), nullptr);
}

TEST_F(Resources, TypeLibraryRegistersAndUnregisters) {
  const ZelTypeLib* lib = nullptr;
  // Only an announced module's path leads to a type library.
  EXPECT_EQ(ZelLoadTypeLib("/opt/other.so", &lib), TYPE_E_CANTLOADLIBRARY);
  ASSERT_EQ(ZelLoadTypeLib("/opt/test/libtest.so", &lib), S_OK);
  ASSERT_EQ(lib, &kLibrary);
  ASSERT_EQ(ZelRegisterTypeLib(lib, "/opt/test/libtest.so", "/opt/test"), S_OK);
  std::string base = "TypeLib\\" + Text(kLib) + "\\2.1";
  EXPECT_EQ(GetString(base), "Test 2.1 Type Library");
  EXPECT_EQ(GetString(base + "\\409\\win32"), "/opt/test/libtest.so");
  EXPECT_EQ(GetString(base + "\\HELPDIR"), "/opt/test");
  // The key holds the interface's short name, not the longer "IB Interface" of the table.
  EXPECT_EQ(GetString("Interface\\" + Text(kItfB)), "IB");
  EXPECT_EQ(GetString("Interface\\" + Text(kItfB) + "\\TypeLib", "Version"), "2.1");
  char path[64];
  EXPECT_EQ(ZelQueryPathOfRegTypeLib(kLib, 2, 1, 0x409, path, sizeof path), S_OK);
  EXPECT_STREQ(path, "/opt/test/libtest.so");
  // The library is registered as 2.1 only, so asking for 1.0 finds nothing.
  EXPECT_EQ(ZelQueryPathOfRegTypeLib(kLib, 1, 0, 0x409, path, sizeof path),
            TYPE_E_LIBNOTREGISTERED);

  // An interface that belongs to no library here, planted to show that unregistering removes the
  // library's own two and leaves others alone.
  ASSERT_EQ(
      zeltest::SetString("Interface\\{00000000-0000-0000-0000-000000000001}", nullptr, "Other"), 0);
  ASSERT_EQ(ZelUnRegisterTypeLib(kLib, 2, 1, 0x409), S_OK);
  // 2.1 was the only version, so the library's whole key goes, not just the version below it.
  EXPECT_FALSE(KeyExists("TypeLib\\" + Text(kLib)));
  EXPECT_EQ(Subkeys("Interface"),
            std::vector<std::string>{"{00000000-0000-0000-0000-000000000001}"});
  EXPECT_EQ(ZelUnRegisterTypeLib(kLib, 2, 1, 0x409), TYPE_E_LIBNOTREGISTERED);
}

// Notes the request in the string behind `context`. It agrees to HELP_CONTEXT alone, so a test can
// tell that WinHelpA passes on this answer and not a fixed one.
BOOL Viewer(const ZelHelpRequest* r, void* context) {
  *static_cast<std::string*>(context) = std::string(r->helpFile) + "#" + std::to_string(r->data);
  return r->command == HELP_CONTEXT;
}

TEST(Help, RequestsAreRecordedAndHandedToTheViewer) {
  ZelHelpRequest last{};
  // No viewer is set yet: the request still succeeds and is kept for ZelLastHelpRequest.
  EXPECT_TRUE(WinHelpA(nullptr, "ZELIMGIO.hlp", HELP_FINDER, 0));
  ASSERT_TRUE(ZelLastHelpRequest(&last));
  EXPECT_STREQ(last.helpFile, "ZELIMGIO.hlp");
  EXPECT_EQ(last.command, HELP_FINDER);
  std::string seen;
  ZelSetHelpViewer(Viewer, &seen);
  EXPECT_TRUE(WinHelpA(nullptr, "pages.hlp", HELP_CONTEXT, 42));
  EXPECT_EQ(seen, "pages.hlp#42");
  EXPECT_FALSE(WinHelpA(nullptr, "pages.hlp", HELP_QUIT, 0));  // the viewer's answer
  // The viewer writes into the local `seen`, so it has to be removed before that string goes.
  ZelSetHelpViewer(nullptr, nullptr);
}

}  // namespace
