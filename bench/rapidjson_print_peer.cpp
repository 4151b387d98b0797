// rapidjson-print-peer FILE: the peer of brindle-json for bench/brindle-json-vs-rapidjson.sh.
// Reads FILE whole, parses it into RapidJSON's DOM (correctly rounded doubles, as brindle reads
// them) and prints it as compact JSON with a final newline, as brindle-json does (RapidJSON keeps
// the members' order instead of sorting them). Exit status: 0 printed; 1 rejected; 2 bad usage or
// an unreadable file.
#pragma GCC diagnostic push
#if !defined(__clang__)  // gcc only: clang has no such warning and would warn of the name
#pragma GCC diagnostic ignored "-Wclass-memaccess"
#endif
#include <rapidjson/document.h>
#include <rapidjson/filewritestream.h>
#include <rapidjson/writer.h>
#pragma GCC diagnostic pop

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2 || std::strcmp(argv[1], "--help") == 0) {
    std::fputs("usage: rapidjson-print-peer FILE\n", stderr);
    return 2;
  }
  std::FILE* file = std::fopen(argv[1], "rb");
  if (file == nullptr) {
    std::fprintf(stderr, "rapidjson-print-peer: cannot read %s\n", argv[1]);
    return 2;
  }
  std::string text;
  // Sized once for the file, as brindle-json does.
  if (std::fseek(file, 0, SEEK_END) == 0) {
    const long size = std::ftell(file);
    if (size > 0) text.reserve(static_cast<std::size_t>(size));
    std::rewind(file);
  }
  char buffer[1 << 16];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, n);
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) {
    std::fprintf(stderr, "rapidjson-print-peer: cannot read %s\n", argv[1]);
    return 2;
  }
  rapidjson::Document document;
  document.Parse<rapidjson::kParseFullPrecisionFlag>(text.data(), text.size());
  if (document.HasParseError()) {
    std::fputs("rapidjson-print-peer: the document is not accepted\n", stderr);
    return 1;
  }
  // Written out as it is made, through a 64 KiB buffer, as brindle-json does.
  char outBuffer[1 << 16];
  rapidjson::FileWriteStream out(stdout, outBuffer, sizeof outBuffer);
  rapidjson::Writer<rapidjson::FileWriteStream> writer(out);
  document.Accept(writer);
  out.Flush();
  std::fputc('\n', stdout);
  return std::fflush(stdout) == 0 ? 0 : 2;
}
