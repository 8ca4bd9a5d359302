// Runs a fuzz target once on each input file, without libFuzzer: the corpus
// replay of the test suites (any compiler, with or without sanitizers).
//
//   <target>_replay FILE_OR_DIRECTORY...    every file, directories walked in
//                                           name order; fails when none is found
//   <target>_replay --make-corpus DIRECTORY writes the target's seed inputs
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
// Optional: the target's seed inputs.
extern "C" __attribute__((weak)) int kvlFuzzMakeCorpus(const char* directory);

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--make-corpus") == 0) {
    if (!kvlFuzzMakeCorpus) {
      std::fprintf(stderr, "this target makes no corpus\n");
      return 2;
    }
    return kvlFuzzMakeCorpus(argv[2]);
  }
  std::vector<fs::path> inputs;
  for (int i = 1; i < argc; ++i) {
    const fs::path arg(argv[i]);
    if (fs::is_directory(arg)) {
      for (const auto& entry : fs::directory_iterator(arg)) {
        if (entry.is_regular_file()) inputs.push_back(entry.path());
      }
    } else {
      inputs.push_back(arg);
    }
  }
  std::sort(inputs.begin(), inputs.end());
  if (inputs.empty()) {
    std::fprintf(stderr, "no input found\n");
    return 2;
  }
  for (const auto& path : inputs) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", path.c_str());
      return 2;
    }
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    std::printf("%s (%zu bytes)\n", path.filename().c_str(), bytes.size());
    std::fflush(stdout);
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
  }
  std::printf("%zu passed, 0 failed\n", inputs.size());
  return 0;
}
