// The one table of failure words, for ZelErrorText and so for every host.
#include <zelimgio/errors.h>
#include <zelimgio/metadata.h>
#include <zelimgio/registry.h>
#include <zelimgio/storage.h>
#include <zelimgio/ui.h>

namespace {

// Turns an HRESULT into a short English phrase that a host can show to a user. Two constant tables
// pair codes with words: a general one, and a small one for codes that mean something else while a
// file is being written. The lookup rules out success codes first, then tries the writing table if
// the context asks for it, then the general table, and ends with a fixed word. Nothing is
// allocated or changed at run time, so concurrent calls need no lock.
struct Text {
  // Compared as a whole value, severity and facility included. A bare Win32 code therefore matches
  // no row until HRESULT_FROM_WIN32 has wrapped it: ERROR_FILE_NOT_FOUND is 2, but its row holds
  // 0x80070002.
  HRESULT hr;
  // A string literal, handed to the caller as it is. The phrases carry no final full stop, so a
  // host can set them inside a longer message.
  const char* words;
};

// Searched from the top, and the first equal code wins, so a value listed twice, even under two
// names, gets the words of the earlier row. Similar failures from different facilities are
// different values and need a row each: a missing file is 0x80070002 from Win32 but 0x80030002
// from storage. A code written as an unsigned hex literal needs the cast to HRESULT, because brace
// initialisation rejects the narrowing to a signed type.
constexpr Text kTexts[] = {
    {E_FAIL, "the file is damaged, truncated or of a kind this reader does not support"},
    {E_NOTIMPL, "this kind of image is not supported"},
    {E_NOINTERFACE, "the object does not offer that interface"},
    {E_OUTOFMEMORY, "not enough memory"},
    {E_INVALIDARG, "invalid argument or image layout"},
    {E_UNEXPECTED, "unexpected internal failure"},
    {E_POINTER, "invalid pointer"},
    {E_ACCESSDENIED, "permission denied"},
    {CLASS_E_NOAGGREGATION, "the class cannot be aggregated"},
    {CLASS_E_CLASSNOTAVAILABLE, "the class is not available"},
    {REGDB_E_CLASSNOTREG, "the class is not registered"},
    {CO_E_CLASSSTRING, "not a class identifier or ProgID"},
    {CO_E_DLLNOTFOUND, "the module file cannot be loaded"},
    {CO_E_ERRORINDLL, "the module lacks an entry point"},
    {CO_E_BAD_PATH, "the registry names the module by a relative path"},
    {CAT_E_CATIDNOEXIST, "the component category does not exist"},
    {CAT_E_NODESCRIPTION, "the component category has no description in that locale"},
    {TYPE_E_CANTLOADLIBRARY, "the type library cannot be loaded"},
    {TYPE_E_LIBNOTREGISTERED, "the type library is not registered"},
    {TYPE_E_REGISTRYACCESS, "the type library's registry entries cannot be read or written"},
    {HRESULT_FROM_WIN32(ERROR_OPEN_FAILED), "cannot open the file"},
    {HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), "file not found"},
    {HRESULT_FROM_WIN32(ERROR_CANCELLED), "cancelled"},
    {HRESULT_FROM_WIN32(ERROR_ALREADY_INITIALIZED), "the object was already initialised"},
    {HRESULT_FROM_WIN32(ERROR_CANTOPEN), "cannot open the registry key"},
    {HRESULT_FROM_WIN32(ERROR_CANTREAD), "cannot read the registry value"},
    {HRESULT_FROM_WIN32(ERROR_CANTWRITE), "cannot write"},
    {HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND),
     "a library that the platform loads on first use cannot be loaded (libsqlite3.so.0, or "
     "libzelplatform-storage.so or libzelplatform-terminal.so beside libzelplatform.so)"},
    {HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND),
     "a part of the platform beside libzelplatform.so is from another build"},
    {static_cast<HRESULT>(0xC7000001u), "Unknown image file format"},
    {ZEL_E_METADATA_TOO_LARGE, "a metadata block is larger than the output format can hold"},
    // The registry's Win32 codes, as its calls and registration pass them on.
    {HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND), "the registry file's folder does not exist"},
    {HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), "permission denied"},
    {HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE), "invalid registry key handle"},
    {HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY), "not enough memory"},
    {HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER), "invalid argument"},
    {HRESULT_FROM_WIN32(ERROR_DISK_FULL), "the disk is full"},
    {HRESULT_FROM_WIN32(ERROR_BAD_PATHNAME), "invalid registry key name"},
    {HRESULT_FROM_WIN32(ERROR_BUSY), "the registry is locked by another process; try again"},
    {HRESULT_FROM_WIN32(ERROR_BAD_FILE_TYPE),
     "the registry path names no regular file (left as it is)"},
    {HRESULT_FROM_WIN32(ERROR_MORE_DATA), "the buffer is too small"},
    {HRESULT_FROM_WIN32(ERROR_NO_MORE_ITEMS), "no more items"},
    {HRESULT_FROM_WIN32(ERROR_BADDB),
     "the registry file is damaged or not a registry (left as it is)"},
    {HRESULT_FROM_WIN32(ERROR_BADKEY), "the registry key is damaged"},
    {HRESULT_FROM_WIN32(ERROR_REGISTRY_IO_FAILED), "reading or writing the registry file failed"},
    {HRESULT_FROM_WIN32(ERROR_KEY_DELETED), "the registry key was deleted"},
    {HRESULT_FROM_WIN32(ERROR_INVALID_OWNER),
     "refused: the registry file or a folder above it belongs to neither you nor root"},
    {HRESULT_FROM_WIN32(ERROR_INVALID_ACL),
     "refused: others can write the registry file or a folder above it"},
    {STG_E_INVALIDFUNCTION, "the storage does not offer that call"},
    {STG_E_FILENOTFOUND, "file not found"},
    {STG_E_PATHNOTFOUND, "folder not found"},
    {STG_E_ACCESSDENIED, "permission denied"},
    {STG_E_INSUFFICIENTMEMORY, "not enough memory"},
    {STG_E_INVALIDPOINTER, "invalid pointer"},
    {STG_E_WRITEFAULT, "cannot write the file"},
    {STG_E_READFAULT, "cannot read the file"},
    {STG_E_SHAREVIOLATION, "the file is in use by another program"},
    {STG_E_FILEALREADYEXISTS, "the file already exists"},
    {STG_E_INVALIDPARAMETER, "invalid argument"},
    {STG_E_MEDIUMFULL, "the disk is full"},
    {STG_E_INVALIDHEADER, "not a settings file"},
    {STG_E_INVALIDNAME, "invalid storage or stream name"},
    {STG_E_UNIMPLEMENTEDFUNCTION, "the storage does not offer that call"},
    {STG_E_INVALIDFLAG, "invalid storage mode"},
    {STG_E_NOTCURRENT, "the storage was changed since it was opened"},
    {STG_E_REVERTED, "the storage was reverted or is gone"},
    {STG_E_DOCFILECORRUPT, "the file is damaged or truncated (left as it is)"},
    {ZEL_E_NOTERMINAL, "no terminal to show the settings on (/dev/tty cannot be opened)"},
    {ZEL_E_TERMUNSET, "TERM is empty or unset"},
    {ZEL_E_TERMUNKNOWN, "the terminal named by TERM has no terminfo entry"},
    {ZEL_E_TERMUNUSABLE, "the terminal cannot show the settings"},
};

// Where an exporter gives a code another meaning than reading does.
constexpr Text kWriteTexts[] = {
    {E_FAIL, "cannot write the file (the disk may be full)"},
    {E_INVALIDARG, "the image is too large for this format"},
};

}  // namespace

// The result is never null and points to static text, which the caller must not free or modify.
// The phrase does not contain the code, so a host that wants the number must print it itself.
ZEL_API const char* ZelErrorText(HRESULT hr, DWORD context) {
  // Tests the sign of the code, not equality with S_OK, so S_FALSE also counts as no failure.
  if (SUCCEEDED(hr)) return "no failure";
  // Must run before the general search, which has its own rows for the same codes. E_FAIL while
  // writing gives "cannot write the file (the disk may be full)"; in another context it gives the
  // words about a damaged file. A code without a writing row, such as E_OUTOFMEMORY, falls through
  // to the general table.
  if (context == ZEL_TEXT_WRITING)
    for (const Text& t : kWriteTexts)
      if (t.hr == hr) return t.words;
  for (const Text& t : kTexts)
    if (t.hr == hr) return t.words;
  // Reached by any failure code that has no row, so a new code works before it gets words of its
  // own.
  return "failed";
}
