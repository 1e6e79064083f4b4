/*
 * Pins how the standard component category manager stores and answers: descriptions per locale,
 * class membership, enumerators and error results. The fixture creates one manager object and
 * holds two of its interfaces. Tests change categories through reg_ and read them back through
 * info_ or straight from the registry keys, so the stored layout is checked along with the calls.
 * The registry file is fresh for each test, which is why exact lists and counts can be expected.
 */
#include <algorithm>

#include "platform/test_hooks.h"
#include "registry/registry_helpers.h"

namespace {

using zeltest::GetString;
using zeltest::KeyExists;
using zeltest::Subkeys;

constexpr CATID kCatA = {0x11110001, 0, 0, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr CATID kCatB = {0x11110002, 0, 0, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr CATID kCatC = {0x11110003, 0, 0, {1, 2, 3, 4, 5, 6, 7, 8}};
// The three differ only in their first field, so that field decides their order. kHigh has its top
// bit set: compared as signed numbers it would come first, not last.
constexpr CLSID kLow = {0x0000000A, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
constexpr CLSID kMid = {0x7A310001, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
constexpr CLSID kHigh = {0xF0000000, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};

std::string Text(REFGUID g) {
  // A GUID in braces takes 38 characters, and one more holds the terminating zero.
  char t[39];
  ZelGuidToText(g, t);
  return t;
}

class Categories : public zeltest::RegistryTest {
 protected:
  void SetUp() override {
    // Runs first because it points the registry at this test's own file; anything that opened the
    // registry earlier would work on another one.
    RegistryTest::SetUp();
    ASSERT_EQ(CoCreateInstance(CLSID_StdComponentCategoriesMgr, nullptr, CLSCTX_ALL,
                               IidOf<ICatRegister>(), reg_.put_void()),
              S_OK);
    ASSERT_EQ(reg_.query(info_), S_OK);
  }
  // Leaves the enumerator at its end. Fetching one at a time allows a null count, since S_OK
  // already says that one element arrived.
  std::vector<GUID> Drain(IEnumGUID* e) {
    std::vector<GUID> out;
    GUID g;
    while (e->Next(1, &g, nullptr) == S_OK) out.push_back(g);
    return out;
  }
  // With the defaults, required categories play no part in the choice. A count of 0 is different:
  // the caller then offers none, and classes that require one are left out.
  std::vector<GUID> ClassesOf(ULONG implCount, const CATID* impl, ULONG reqCount = ULONG(-1),
                              const CATID* req = nullptr) {
    ComPtr<IEnumGUID> e;
    EXPECT_EQ(info_->EnumClassesOfCategories(implCount, impl, reqCount, req, e.put()), S_OK);
    // A failed call has been reported by the line above; the empty list keeps the null pointer
    // from being used.
    return e ? Drain(e.get()) : std::vector<GUID>{};
  }
  // The caller owns the returned string, so it is copied and then freed. When none comes back,
  // `text` keeps what an earlier call put there.
  HRESULT Describe(REFGUID cat, LCID lcid, std::u16string* text) {
    LPOLESTR s = nullptr;
    HRESULT hr = info_->GetCategoryDesc(cat, lcid, &s);
    if (s) {
      *text = s;
      CoTaskMemFree(s);
    }
    return hr;
  }
  ComPtr<ICatRegister> reg_;
  ComPtr<ICatInformation> info_;
};

TEST_F(Categories, DescriptionsAreKeptPerLocale) {
  CATEGORYINFO infos[] = {{kCatA, 0x800, u"Import things"},
                          {kCatA, 0x409, u"Einfuhr \u00e9"},
                          {kCatB, 0x407, u"Only German"}};
  ASSERT_EQ(reg_->RegisterCategories(3, infos), S_OK);
  // The value's name is the locale in hexadecimal without a prefix: 0x800 becomes "800".
  EXPECT_EQ(GetString("Component Categories\\" + Text(kCatA), "800"), "Import things");
  // Read through the narrow functions the text is UTF-8, so U+00E9 arrives as the two bytes C3 A9.
  EXPECT_EQ(GetString("Component Categories\\" + Text(kCatA), "409"), "Einfuhr \xC3\xA9");
  std::u16string text;
  EXPECT_EQ(Describe(kCatA, 0x409, &text), S_OK);
  EXPECT_EQ(text, u"Einfuhr \u00e9");
  EXPECT_EQ(Describe(kCatA, 0x40C, &text), S_OK);  // falls back to the system default
  EXPECT_EQ(text, u"Import things");
  EXPECT_EQ(Describe(kCatB, 0x800, &text), S_OK);  // then to any description
  EXPECT_EQ(text, u"Only German");
  EXPECT_EQ(Describe(kCatC, 0x800, &text), CAT_E_CATIDNOEXIST);

  ComPtr<IEnumCATEGORYINFO> all;
  ASSERT_EQ(info_->EnumCategories(0x800, all.put()), S_OK);
  // Room for one more than exists: kCatA has two descriptions but counts as one category, so two
  // entries come back with S_FALSE.
  CATEGORYINFO got[3];
  ULONG n = 0;
  EXPECT_EQ(all->Next(3, got, &n), S_FALSE);
  ASSERT_EQ(n, 2u);
  EXPECT_EQ(got[0].catid, kCatA);
  EXPECT_EQ(std::u16string(got[0].szDescription), u"Import things");
  EXPECT_EQ(got[1].catid, kCatB);

  ASSERT_EQ(reg_->UnRegisterCategories(1, const_cast<CATID*>(&kCatA)), S_OK);
  EXPECT_FALSE(KeyExists("Component Categories\\" + Text(kCatA)));
  EXPECT_EQ(reg_->UnRegisterCategories(1, const_cast<CATID*>(&kCatA)), S_OK);  // already gone
}

TEST_F(Categories, ClassesOfACategoryComeInClassIdentifierOrder) {
  CATID a = kCatA, b = kCatB;
  // Registered as high, low, mid, so the order low, mid, high expected below cannot come from the
  // order of writing.
  for (const CLSID* c : {&kHigh, &kLow, &kMid})
    ASSERT_EQ(reg_->RegisterClassImplCategories(*c, 1, &a), S_OK);
  ASSERT_EQ(reg_->RegisterClassImplCategories(kMid, 1, &b), S_OK);
  ASSERT_EQ(zeltest::SetString("CLSID\\not-a-guid", nullptr, "x"), 0);  // skipped
  EXPECT_EQ(Subkeys("CLSID\\" + Text(kMid) + "\\Implemented Categories"),
            (std::vector<std::string>{Text(kCatA), Text(kCatB)}));

  EXPECT_EQ(ClassesOf(1, &a), (std::vector<GUID>{kLow, kMid, kHigh}));
  EXPECT_EQ(ClassesOf(1, &b), (std::vector<GUID>{kMid}));
  CATID c = kCatC;
  EXPECT_TRUE(ClassesOf(1, &c).empty());
  // A class needs only one of the listed categories: kMid has kCatB but not kCatC.
  CATID either[] = {kCatB, kCatC};
  EXPECT_EQ(ClassesOf(2, either), (std::vector<GUID>{kMid}));
  EXPECT_EQ(ClassesOf(ULONG(-1), nullptr).size(), 3u);

  // A class that requires a category is listed only when the caller offers it.
  ASSERT_EQ(reg_->RegisterClassReqCategories(kHigh, 1, &c), S_OK);
  // kHigh now requires kCatC and nothing is offered, so it drops out; offering kCatC brings it
  // back.
  EXPECT_EQ(ClassesOf(1, &a, 0, nullptr), (std::vector<GUID>{kLow, kMid}));
  EXPECT_EQ(ClassesOf(1, &a, 1, &c), (std::vector<GUID>{kLow, kMid, kHigh}));
  // S_FALSE is a success code too, so the exact value is compared.
  EXPECT_EQ(info_->IsClassOfCategories(kHigh, 1, &a, 0, nullptr), S_FALSE);
  EXPECT_EQ(info_->IsClassOfCategories(kLow, 1, &a, 0, nullptr), S_OK);

  ComPtr<IEnumGUID> impl;
  ASSERT_EQ(info_->EnumImplCategoriesOfClass(kMid, impl.put()), S_OK);
  EXPECT_EQ(Drain(impl.get()), (std::vector<GUID>{kCatA, kCatB}));
}

TEST_F(Categories, RemovingTheLastMembershipRemovesTheFolder) {
  CATID a = kCatA, b = kCatB;
  ASSERT_EQ(reg_->RegisterClassImplCategories(kLow, 1, &a), S_OK);
  ASSERT_EQ(reg_->RegisterClassImplCategories(kLow, 1, &b), S_OK);
  std::string folder = "CLSID\\" + Text(kLow) + "\\Implemented Categories";
  ASSERT_EQ(reg_->UnRegisterClassImplCategories(kLow, 1, &a), S_OK);
  EXPECT_EQ(Subkeys(folder), std::vector<std::string>{Text(kCatB)});
  ASSERT_EQ(reg_->UnRegisterClassImplCategories(kLow, 1, &b), S_OK);
  EXPECT_FALSE(KeyExists(folder));
  // Only the emptied folder goes. The class's own key stays, as it can hold other entries.
  EXPECT_TRUE(KeyExists("CLSID\\" + Text(kLow)));
  // Removing from a class that is not registered at all is no failure.
  EXPECT_EQ(reg_->UnRegisterClassImplCategories(kHigh, 1, &a), S_OK);
}

TEST_F(Categories, EnumeratorsStepSkipResetAndClone) {
  CATID a = kCatA;
  for (const CLSID* c : {&kLow, &kMid, &kHigh})
    ASSERT_EQ(reg_->RegisterClassImplCategories(*c, 1, &a), S_OK);
  ComPtr<IEnumGUID> e;
  ASSERT_EQ(info_->EnumClassesOfCategories(1, &a, 0, nullptr, e.put()), S_OK);
  GUID g[2];
  ULONG n = 0;
  EXPECT_EQ(e->Next(2, g, nullptr), E_POINTER);  // more than one needs a count
  // The refused call above must not have moved the position: skipping one from the start leaves
  // kMid and kHigh, which the next call for two returns in full.
  EXPECT_EQ(e->Skip(1), S_OK);
  ComPtr<IEnumGUID> copy;
  ASSERT_EQ(e->Clone(copy.put()), S_OK);
  EXPECT_EQ(e->Next(2, g, &n), S_OK);
  EXPECT_EQ(g[1], kHigh);
  EXPECT_EQ(e->Next(1, g, &n), S_FALSE);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(copy->Next(1, g, &n), S_OK);  // the clone kept its own place
  EXPECT_EQ(g[0], kMid);
  EXPECT_EQ(e->Skip(5), S_FALSE);
  EXPECT_EQ(e->Reset(), S_OK);
  EXPECT_EQ(e->Next(1, g, &n), S_OK);
  EXPECT_EQ(g[0], kLow);
}

TEST_F(Categories, RegistryFailuresComeBackAsResults) {
  // With 0 allowed, the very first write fails.
  ZelRegFailWritesAfter(0, static_cast<LONG>(ERROR_ACCESS_DENIED));
  CATEGORYINFO info{kCatA, 0x800, u"x"};
  EXPECT_EQ(reg_->RegisterCategories(1, &info), HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
  CATID a = kCatA;
  EXPECT_EQ(reg_->RegisterClassImplCategories(kLow, 1, &a),
            HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
  // Lifted before the argument checks, so their results cannot come from the failing writes.
  ZelRegFailWritesAfter(-1, 0);
  EXPECT_EQ(reg_->RegisterCategories(1, nullptr), E_POINTER);
  ComPtr<IEnumGUID> e;
  EXPECT_EQ(info_->EnumClassesOfCategories(1, nullptr, 0, nullptr, e.put()), E_INVALIDARG);
}

}  // namespace
