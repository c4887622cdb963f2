// Replays fuzz inputs through a target without libFuzzer: every file named
// on the command line, and every file below every folder named there.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

void replay(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  // Stream-buffer iterators keep whitespace bytes that formatted reading would drop. A file that
  // cannot be opened yields no bytes, and the target still runs, on size 0.
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  // Printed before the call, so if the target ends the process, the last such line names the
  // input.
  std::fprintf(stderr, "replaying %s (%zu bytes)\n", file.c_str(), bytes.size());
  LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t count = 0;
  for (int i = 1; i < argc; ++i) {
    std::filesystem::path root(argv[i]);
    if (std::filesystem::is_directory(root)) {
      std::vector<std::filesystem::path> files;
      for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
        if (entry.is_regular_file()) files.push_back(entry.path());
      // Directory iteration order is unspecified; sorting makes each folder replay in a repeatable
      // order.
      std::sort(files.begin(), files.end());
      for (const auto& file : files) replay(file), ++count;
    } else if (std::filesystem::exists(root)) {
      replay(root), ++count;
    } else {
      // Inputs named earlier have already been replayed by now; later ones are not.
      std::fprintf(stderr, "no such input: %s\n", argv[i]);
      return 2;
    }
  }
  // An empty folder raises no error above, so this keeps a run that tested nothing from exiting
  // with 0.
  if (count == 0) {
    std::fprintf(stderr, "no inputs replayed\n");
    return 2;
  }
  std::printf("%zu inputs replayed without a fault\n", count);
  return 0;
}
