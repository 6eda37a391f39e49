// Corpus replay driver for compilers without libFuzzer: feeds each named file to the target once.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "cannot open %s\n", argv[i]);
      return 2;
    }
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // An exact-size heap copy, so the sanitizers catch any read past the input.
    std::vector<std::uint8_t> copy(bytes.begin(), bytes.end());
    auto* data = copy.empty() ? nullptr : copy.data();
    LLVMFuzzerTestOneInput(data, copy.size());
  }
  std::printf("replayed %d inputs\n", argc - 1);
  return 0;
}
