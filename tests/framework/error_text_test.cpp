// ZelErrorText over every code the library and its platform answer: each has
// words of its own, written as the tail of a message.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <zelimgio/errors.h>
#include <zelimgio/metadata.h>
#include <zelimgio/registry.h>
#include <zelimgio/storage.h>
#include <zelimgio/ui.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

#include "framework/errors.h"
#include "platform/buffered_file.h"

namespace {

// The codes the module, the queries, the pages, the platform's registry,
// class creation, storage and frame return, and the Win32 codes of the
// registry calls as registration passes them on.
constexpr HRESULT kReturned[] = {
    E_FAIL,
    E_NOTIMPL,
    E_NOINTERFACE,
    E_OUTOFMEMORY,
    E_INVALIDARG,
    E_UNEXPECTED,
    E_POINTER,
    E_ACCESSDENIED,
    CLASS_E_NOAGGREGATION,
    CLASS_E_CLASSNOTAVAILABLE,
    REGDB_E_CLASSNOTREG,
    CO_E_CLASSSTRING,
    CO_E_DLLNOTFOUND,
    CO_E_ERRORINDLL,
    CO_E_BAD_PATH,
    CAT_E_CATIDNOEXIST,
    CAT_E_NODESCRIPTION,
    TYPE_E_CANTLOADLIBRARY,
    TYPE_E_LIBNOTREGISTERED,
    TYPE_E_REGISTRYACCESS,
    HRESULT_FROM_WIN32(ERROR_OPEN_FAILED),
    HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND),
    HRESULT_FROM_WIN32(ERROR_CANCELLED),
    HRESULT_FROM_WIN32(ERROR_ALREADY_INITIALIZED),
    HRESULT_FROM_WIN32(ERROR_CANTOPEN),
    HRESULT_FROM_WIN32(ERROR_CANTREAD),
    HRESULT_FROM_WIN32(ERROR_CANTWRITE),
    HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND),
    HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND),
    HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND),
    HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED),
    HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE),
    HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY),
    HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER),
    HRESULT_FROM_WIN32(ERROR_DISK_FULL),
    HRESULT_FROM_WIN32(ERROR_BAD_PATHNAME),
    HRESULT_FROM_WIN32(ERROR_BUSY),
    HRESULT_FROM_WIN32(ERROR_BAD_FILE_TYPE),
    HRESULT_FROM_WIN32(ERROR_MORE_DATA),
    HRESULT_FROM_WIN32(ERROR_NO_MORE_ITEMS),
    HRESULT_FROM_WIN32(ERROR_BADDB),
    HRESULT_FROM_WIN32(ERROR_BADKEY),
    HRESULT_FROM_WIN32(ERROR_REGISTRY_IO_FAILED),
    HRESULT_FROM_WIN32(ERROR_KEY_DELETED),
    HRESULT_FROM_WIN32(ERROR_INVALID_OWNER),
    HRESULT_FROM_WIN32(ERROR_INVALID_ACL),
    STG_E_INVALIDFUNCTION,
    STG_E_FILENOTFOUND,
    STG_E_PATHNOTFOUND,
    STG_E_ACCESSDENIED,
    STG_E_INSUFFICIENTMEMORY,
    STG_E_INVALIDPOINTER,
    STG_E_WRITEFAULT,
    STG_E_READFAULT,
    STG_E_SHAREVIOLATION,
    STG_E_FILEALREADYEXISTS,
    STG_E_INVALIDPARAMETER,
    STG_E_MEDIUMFULL,
    STG_E_INVALIDHEADER,
    STG_E_INVALIDNAME,
    STG_E_UNIMPLEMENTEDFUNCTION,
    STG_E_INVALIDFLAG,
    STG_E_NOTCURRENT,
    STG_E_REVERTED,
    STG_E_DOCFILECORRUPT,
    ZEL_E_NOTERMINAL,
    ZEL_E_TERMUNSET,
    ZEL_E_TERMUNKNOWN,
    ZEL_E_TERMUNUSABLE,
    ZEL_E_METADATA_TOO_LARGE,
    static_cast<HRESULT>(0xC7000001u),  // the message table's unknown format
};

// Words for the tail of "FILE: cannot read as PNG: ...": no final stop, no
// number, no leading capital but a name's.
void ExpectWords(HRESULT hr, DWORD context) {
  const std::string words = ZelErrorText(hr, context);
  EXPECT_NE(words, "failed");
  ASSERT_FALSE(words.empty());
  EXPECT_NE(words.back(), '.');
  EXPECT_EQ(words.find("0x"), std::string::npos);
  const bool name = words.rfind("TERM", 0) == 0 || words.rfind("Unknown image", 0) == 0;
  EXPECT_TRUE(name || std::islower(static_cast<unsigned char>(words[0])));
}

TEST(ErrorText, EveryReturnedCodeHasWords) {
  for (HRESULT hr : kReturned) {
    SCOPED_TRACE(::testing::Message() << std::hex << static_cast<unsigned>(hr));
    ExpectWords(hr, ZEL_TEXT_READING);
    ExpectWords(hr, ZEL_TEXT_WRITING);
  }
}

// Every HRESULT the failure values below the COM methods map to is covered.
TEST(ErrorText, EveryMappedFailureHasWords) {
  for (std::int32_t value = 0; value < 80; ++value) {
    const HRESULT hr = zel::HResultFromError(value);
    if (FAILED(hr)) ExpectWords(hr, ZEL_TEXT_READING);
  }
}

TEST(ErrorText, WritingAndSuccessAndUnknownCodes) {
  EXPECT_STREQ(ZelErrorText(E_FAIL, ZEL_TEXT_WRITING),
               "cannot write the file (the disk may be full)");
  EXPECT_STREQ(ZelErrorText(E_INVALIDARG, ZEL_TEXT_WRITING),
               "the image is too large for this format");
  EXPECT_STREQ(ZelErrorText(E_FAIL, ZEL_TEXT_READING),
               "the file is damaged, truncated or of a kind this reader does not support");
  EXPECT_STREQ(ZelErrorText(E_OUTOFMEMORY, ZEL_TEXT_WRITING), "not enough memory");
  EXPECT_STREQ(ZelErrorText(S_OK, ZEL_TEXT_READING), "no failure");
  EXPECT_STREQ(ZelErrorText(S_FALSE, ZEL_TEXT_WRITING), "no failure");
  EXPECT_STREQ(ZelErrorText(static_cast<HRESULT>(0x8BADF00Du), ZEL_TEXT_READING), "failed");
}

// The errno of a failed open is kept for the thread, so that a host can tell
// a missing input from a missing output folder; a good open clears it.
TEST(ErrorText, LastOpenErrorTellsWhyAnOpenFailed) {
  char dir[] = "/tmp/zel-open-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string base = dir;
  EXPECT_EQ(
      zel::BufferedFile::Open((base + "/missing.tga").c_str(), zel::BufferedFile::kRead, false),
      nullptr);
  EXPECT_EQ(ZelLastOpenError(), ENOENT);
  EXPECT_EQ(zel::BufferedFile::Open(dir, zel::BufferedFile::kWrite, true), nullptr);
  EXPECT_EQ(ZelLastOpenError(), EISDIR);
  {
    auto made =
        zel::BufferedFile::Open((base + "/made.tga").c_str(), zel::BufferedFile::kWrite, true);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(ZelLastOpenError(), 0);
  }
  EXPECT_EQ(
      zel::BufferedFile::Open((base + "/no/out.tga").c_str(), zel::BufferedFile::kWrite, true),
      nullptr);
  EXPECT_EQ(ZelLastOpenError(), ENOENT);
  ::unlink((base + "/made.tga").c_str());
  ::rmdir(dir);
}

}  // namespace
