// How zelimg reaches the components: through the registry and the query
// objects, as any host does, with the export settings kept in a settings file.
#pragma once

#include <zelimgio/storage.h>
#include <zelimgio/zelimgio.h>

#include <string>
#include <vector>

#include "platform/settings_stream.h"

namespace zelimg {

// The module beside zelimg.
std::string BundledModule();

// Runs a module's registration (or unregistration) as one registry transaction.
HRESULT RegisterModule(const std::string& module, bool add);

// Makes sure the query classes are registered with a module file that exists;
// registers the bundled module when they are not.
HRESULT EnsureRegistered();

HRESULT CreateImportQuery(ComPtr<IZelImageImportQuery>& query);
// A failure of the two above in words, naming the registry file.
std::string DescribeReach(HRESULT hr);
// Why an importer or exporter could not be created or set up, in words: a
// registry entry that names a module that cannot serve the class is named
// with that module, other failures as DescribeFailure (DescribeWriteFailure
// for an exporter) says them.
std::string DescribeObjectFailure(HRESULT hr, const CLSID* clsid, bool exporter);
HRESULT CreateExportQuery(ComPtr<IZelImageExportQuery>& query);

// One line of a filter string: "Targa Files (*.tga)|*.tga|" gives the name
// and the extensions (".tga"). Lines count from 1, as filter indexes do.
struct FilterLine {
  std::string name;
  std::vector<std::string> extensions;
};
std::vector<FilterLine> ParseFilterString(const std::string& filters);
// The filter string of a query, or empty on failure (with `hr` set).
std::string ImportFilters(IZelImageImportQuery* query, HRESULT* hr);
std::string ExportFilters(IZelImageExportQuery* query, HRESULT* hr);
// The 1-based line whose extensions hold the file name's extension, or that
// of its format when the CLI knows the extension as another spelling; 0: none.
int LineForFile(const std::vector<FilterLine>& lines, const std::string& fileName);
std::string LowerExtension(const std::string& fileName);

// Why a file cannot be read, in the system's words ("No such file or
// directory", "Is a directory") or as "the file is empty", or empty when it
// can be opened and has bytes to read.
std::string InputProblem(const std::string& file);
// "a named pipe, not a regular file" and the like for a file that exists and
// is neither a regular file nor a folder; empty otherwise. Judged without
// opening the file.
std::string SpecialFileProblem(const std::string& file);

// $XDG_CONFIG_HOME/zelimgio/settings.stg (~/.config/zelimgio/settings.stg).
std::string DefaultSettingsPath();
// Opens the settings file transacted and never commits it, so nothing done to
// it reaches the file. A file that does not exist gives S_OK and a null storage.
HRESULT OpenSettingsForReading(const std::string& path, ComPtr<IStorage>& storage);
using zel::SettingsStreamName;

}  // namespace zelimg
