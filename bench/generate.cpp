// Writes one synthetic customer vault document to a file.
// usage: vault2csv_generate KIND MEGABYTES SEED OUTPUT
//   KIND: pretty, compact, one-string, escapes, many-members, repeated-list, deep-merchant,
//   long-numbers, empty-billing, null-billing, empty-shipping, tiny-customers, shared-id
#include <cstdio>
#include <cstdlib>
#include <string>

#include "vault_generator.h"

int main(int argc, char** argv) {
  using namespace vault2csv::bench;
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s KIND MEGABYTES SEED OUTPUT\n", argv[0]);
    return 2;
  }
  std::optional<DocumentKind> kind = FindDocumentKind(argv[1]);
  if (!kind) {
    std::fprintf(stderr, "unknown document kind: %s\n", argv[1]);
    return 2;
  }
  std::uint64_t megabytes = std::strtoull(argv[2], nullptr, 10);
  std::uint64_t seed = std::strtoull(argv[3], nullptr, 10);
  std::FILE* out = std::fopen(argv[4], "wb");
  if (out == nullptr) {
    std::perror(argv[4]);
    return 1;
  }
  bool ok = true;
  GenerateDocument(*kind, megabytes * 1000000, seed, [&](std::string_view piece) {
    ok = ok && std::fwrite(piece.data(), 1, piece.size(), out) == piece.size();
  });
  ok = std::fclose(out) == 0 && ok;
  if (!ok) {
    std::perror(argv[4]);
    return 1;
  }
  return 0;
}
