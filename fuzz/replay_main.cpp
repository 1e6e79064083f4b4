// Replays fuzz inputs as a plain program: every file under the given folders
// (or the given files) is run once. A crash or sanitizer report fails the run,
// and so does a file the target left in the temporary folder.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {
void RunFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}
}  // namespace

namespace {

// The temporary folder's files named for this process: a file a target
// leaves behind, told apart from one an earlier process of the same number left.
std::set<std::string> OwnTemporaries() {
  const std::string mark = "zelimg-fuzz-" + std::to_string(::getpid()) + ".";
  std::set<std::string> names;
  std::error_code error;
  for (const auto& e :
       std::filesystem::directory_iterator(std::filesystem::temp_directory_path(), error))
    if (e.path().filename().string().starts_with(mark)) names.insert(e.path().string());
  return names;
}

}  // namespace

int main(int argc, char** argv) {
  const std::set<std::string> before = OwnTemporaries();
  int count = 0;
  for (int i = 1; i < argc; ++i) {
    std::filesystem::path p(argv[i]);
    if (std::filesystem::is_directory(p)) {
      for (const auto& e : std::filesystem::recursive_directory_iterator(p))
        if (e.is_regular_file()) RunFile(e.path()), ++count;
    } else {
      RunFile(p), ++count;
    }
  }
  std::printf("replayed %d inputs\n", count);
  for (const std::string& name : OwnTemporaries())
    if (!before.count(name)) {
      std::printf("left behind: %s\n", name.c_str());
      return 1;
    }
  return count > 0 ? 0 : 1;
}
