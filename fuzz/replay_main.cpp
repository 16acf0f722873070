// The fuzz target as a plain program: replays its seeds and every file given
// (a folder stands for the files in it), or writes the seeds into a folder
// for libFuzzer to start from.
//
//   fuzz_<target> [FILE|FOLDER ...]     replay seeds and inputs
//   fuzz_<target> --write-seeds FOLDER  write the seeds
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/fuzz_target.h"

namespace fs = std::filesystem;

namespace {

std::vector<uint8_t> ReadInput(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

int WriteSeeds(const fs::path& folder) {
  fs::create_directories(folder);
  const std::vector<std::vector<uint8_t>> seeds = FuzzSeeds();
  for (size_t n = 0; n < seeds.size(); ++n) {
    std::ofstream out(folder / ("seed-" + std::to_string(n)), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(seeds[n].data()), static_cast<std::streamsize>(seeds[n].size()));
    if (!out) {
      std::fprintf(stderr, "can't write the seeds into %s\n", folder.string().c_str());
      return 1;
    }
  }
  return 0;
}

// The files to replay for one argument, in name order; hidden files skipped.
bool Inputs(const fs::path& path, std::vector<fs::path>* inputs) {
  std::error_code ec;
  if (fs::is_regular_file(path, ec)) {
    inputs->push_back(path);
    return true;
  }
  if (!fs::is_directory(path, ec)) return false;
  std::vector<fs::path> found;
  for (const fs::directory_entry& entry : fs::directory_iterator(path, ec))
    if (entry.is_regular_file() && entry.path().filename().string()[0] != '.') found.push_back(entry.path());
  std::sort(found.begin(), found.end());
  inputs->insert(inputs->end(), found.begin(), found.end());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--write-seeds") return WriteSeeds(argv[2]);
  size_t replayed = 0;
  for (const std::vector<uint8_t>& seed : FuzzSeeds()) {
    LLVMFuzzerTestOneInput(seed.data(), seed.size());
    ++replayed;
  }
  for (int i = 1; i < argc; ++i) {
    std::vector<fs::path> inputs;
    if (!Inputs(argv[i], &inputs)) {
      std::fprintf(stderr, "%s: no such file or folder\n", argv[i]);
      return 2;
    }
    for (const fs::path& input : inputs) {
      const std::vector<uint8_t> bytes = ReadInput(input);
      LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
      ++replayed;
    }
  }
  std::printf("%zu inputs replayed\n", replayed);
  return 0;
}
