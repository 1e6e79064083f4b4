// Failures in words: what a failing HRESULT of the library or its platform
// means, for a host's messages. Provided by libzelplatform.so.
#pragma once

#include <zelimgio/com.h>

// Where the code came from, when a code means more than one thing: E_FAIL from
// an exporter (InitExport, StartWriting, its final state) is a write error,
// E_INVALIDARG there a picture too large for the format.
constexpr DWORD ZEL_TEXT_READING = 0;
constexpr DWORD ZEL_TEXT_WRITING = 1;

// One sentence in lower case, without a final stop, saying what `hr` means:
// "file not found", "the disk is full". Never null; the text is static and
// needs no freeing. A code the library never returns gives "failed"; a
// success code gives "no failure".
ZEL_API const char* ZelErrorText(HRESULT hr, DWORD context);

// The errno value of the calling thread's last failed file open by an
// importer or exporter (InitImport, InitExport, GetImportObject,
// GetExportObject), or 0 when the last open succeeded. Their result,
// HRESULT_FROM_WIN32(ERROR_OPEN_FAILED), is the same for a missing input, a
// missing output folder or a file that may not be read; this tells them
// apart (ENOENT, EACCES, EISDIR...), for strerror.
ZEL_API int ZelLastOpenError();
