// Replays fuzz inputs without libFuzzer: every file named on the command line, or found in a
// directory named there, is fed once to LLVMFuzzerTestOneInput.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size);

static void RunFile(const std::filesystem::path& APath) {
  std::ifstream In(APath, std::ios::binary);
  std::vector<uint8_t> Data((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
  LLVMFuzzerTestOneInput(Data.data(), Data.size());
}

int main(int argc, char** argv) {
  size_t Count = 0;
  for (int I = 1; I < argc; ++I) {
    std::filesystem::path Path(argv[I]);
    if (std::filesystem::is_directory(Path)) {
      std::vector<std::filesystem::path> Files;
      for (const auto& Entry : std::filesystem::recursive_directory_iterator(Path))
        if (Entry.is_regular_file()) Files.push_back(Entry.path());
      std::sort(Files.begin(), Files.end());
      for (const auto& File : Files) {
        RunFile(File);
        ++Count;
      }
    } else {
      RunFile(Path);
      ++Count;
    }
  }
  std::printf("replayed %zu inputs\n", Count);
  return 0;
}
